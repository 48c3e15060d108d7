#include "commands/vault/invite.h"

#include <unistd.h>

#include "base/json.h"
#include "base/output.h"
#include "base/process.h"
#include "base/shown.h"
#include "cli/entries.h"
#include "kivo/invites/accept.h"

namespace kivo::cli {

namespace {

void write_invite(base::json::Writer& w, const PendingInviteEntry& e, bool with_token) {
  w.begin_object();
  if (with_token) {
    w.key("token");
    w.string(e.token);
  }
  w.key("invite_type");
  w.string(e.vault ? "vault" : "item");
  w.key("inviter");
  w.string(e.inviter_email);
  if (e.vault) {
    w.key("name");
    w.string(e.vault->content.name);
  }
  w.end_object();
}

template <class Entries, class Entry>
std::string invite_list_json(const Entries& entries, Entry entry_of, bool with_token) {
  base::json::Writer w(base::json::Style::Pretty);
  w.begin_object();
  w.key("invites");
  w.begin_array();
  for (const auto& e : entries) write_invite(w, entry_of(e), with_token);
  w.end_array();
  w.end_object();
  return w.take() + "\n";
}

template <class Entries, class Entry>
std::string invite_lines(const Entries& entries, Entry entry_of) {
  std::string out;
  for (const auto& e : entries) out += format_invite_line(entry_of(e));
  return out;
}

const PendingInviteEntry& personal(const PendingInviteEntry& e) { return e; }
const PendingInviteEntry& of_group(const PendingGroupInviteEntry& e) { return e.entry; }

boost::asio::awaitable<base::Result<void>> run_group_list(const KivoClient& client, InviteGroupCommand::List list) {
  auto invites = co_await list_group_invites(client);
  if (!invites) co_return base::fail(std::move(invites.error()).context("Error fetching group invites"));
  co_return base::write_stdout(list.output == OutputFormat::Json ? format_group_invite_list_json(*invites)
                                                                 : invite_lines(*invites, of_group));
}

boost::asio::awaitable<base::Result<void>> run_group_accept(const KivoClient& client,
                                                            InviteGroupCommand::Accept accept) {
  auto accepted = co_await accept_group_invite(client, std::move(accept.invite_id));
  if (!accepted) co_return base::fail(std::move(accepted.error()).context("Error accepting group invite"));
  co_return base::Result<void>{};
}

boost::asio::awaitable<base::Result<void>> run_list(const KivoClient& client, InviteCommand::List list) {
  auto invites = co_await list_invites(client);
  if (!invites) co_return base::fail(std::move(invites.error()).context("Error listing invites"));
  co_return base::write_stdout(list.output == OutputFormat::Json ? format_invite_list_json(*invites)
                                                                 : invite_lines(*invites, personal));
}

boost::asio::awaitable<base::Result<void>> run_accept(const KivoClient& client, InviteCommand::Accept accept) {
  auto accepted = co_await accept_invite(client, std::move(accept.invite_id));
  if (!accepted) co_return base::fail(std::move(accepted.error()).context("Error accepting invite"));
  co_return base::Result<void>{};
}

boost::asio::awaitable<base::Result<void>> run_reject(const KivoClient& client, InviteCommand::Reject reject) {
  auto rejected = co_await reject_invite(client, std::move(reject.invite_id));
  if (!rejected) co_return base::fail(std::move(rejected.error()).context("Error rejecting invite"));
  co_return base::Result<void>{};
}

// The flows are made in statements of their own: g++ 12 destroys the
// argument objects of a call inside a co_await expression twice.
boost::asio::awaitable<base::Result<void>> run_group(const KivoClient& client, InviteGroupCommand command) {
  using C = InviteGroupCommand;
  auto flow = std::visit(
      Entries{
          [&](C::List& a) { return run_group_list(client, std::move(a)); },
          [&](C::Accept& a) { return run_group_accept(client, std::move(a)); },
      },
      command.value);
  co_return co_await std::move(flow);
}

}  // namespace

std::string format_invite_line(const PendingInviteEntry& entry) {
  if (!entry.vault) return base::format_shown("- [{}]: Type=Item | From {}\n", entry.id, entry.inviter_email);
  return base::format_shown("- [{}]: Type=Vault | Vault={} | From {}\n", entry.id, entry.vault->content.name,
                            entry.inviter_email);
}

std::string format_invite_list_json(const std::vector<PendingInviteEntry>& entries) {
  return invite_list_json(entries, personal, true);
}

std::string format_group_invite_list_json(const std::vector<PendingGroupInviteEntry>& entries) {
  return invite_list_json(entries, of_group, false);
}

boost::asio::awaitable<base::Result<void>> run_invite_command(SessionCommandContext context, InviteCommand command) {
  const KivoClient& c = *context.client;
  using C = InviteCommand;
  auto flow = std::visit(
      Entries{
          [&](C::List& a) { return run_list(c, std::move(a)); },
          [&](C::Accept& a) { return run_accept(c, std::move(a)); },
          [&](C::Reject& a) { return run_reject(c, std::move(a)); },
          [&](C::Group& a) { return run_group(c, std::move(a)); },
      },
      command.value);
  co_return co_await std::move(flow);
}

}  // namespace kivo::cli
