#include "commands/token/agent.h"

#include <fmt/format.h>
#include <unistd.h>

#include <limits>
#include <utility>

#include "base/encoding.h"
#include "base/escape.h"
#include "base/json.h"
#include "base/output.h"
#include "base/process.h"
#include "base/shown.h"
#include "base/try_void.h"
#include "cli/entries.h"
#include "commands/common/dates.h"
#include "commands/common/share_role.h"
#include "commands/common/user_settings.h"
#include "commands/common/vault_selector.h"
#include "commands/token/shared.h"
#include "kivo/auth/info.h"
#include "kivo/client.h"
#include "kivo/vaults/list.h"
#include "kivo_cli_config.h"
#include "tavik/https_get.h"

namespace kivo::cli {

namespace pat = personal_access_token;

namespace {

base::Error unknown_vault_error(base::Error lookup, std::string_view vault_name) {
  return std::move(lookup).context(fmt::format("Failed to find vault: {}", vault_name));
}

void write_optional(base::json::Writer& w, std::string_view key, const std::optional<std::string>& value) {
  w.key(key);
  if (value) {
    w.string(*value);
  } else {
    w.null();
  }
}

// The agent's token and the instructions, printed before anything that can
// still fail.
base::Result<void> print_agent_token(const base::SecretString& token_text, std::string_view instruction) {
  const base::SecretString json = format_agent_token_json(token_text, instruction);
  return base::write_stdout(json.view());
}

boost::asio::awaitable<base::Result<void>> run_create(const KivoClient& client,
                                                                       AgentCommand::Create create) {
  if (auto allowed = pat::check_token_management_allowed(client); !allowed) {
    co_return base::fail(std::move(allowed.error()).context("Failed to create agent"));
  }
  auto expire = compute_expiration_timestamp(create.expiration);
  if (!expire) co_return std::unexpected(std::move(expire.error()));
  auto request = new_create_token_request(std::move(create.name), *expire);
  if (!request) co_return std::unexpected(std::move(request.error()));
  request->is_agent = true;
  // Everything that can fail on its own comes before the agent exists, so
  // that its token text is always shown once it does.
  auto instruction = co_await fetch_agent_instructions();
  if (!instruction) co_return std::unexpected(std::move(instruction.error()));
  std::vector<std::string> share_ids;
  for (const std::string& name : create.vaults) {
    auto share_id = co_await share_id_of(client, VaultSelector::vault_name(name), unknown_vault_error);
    if (!share_id) co_return std::unexpected(std::move(share_id.error()));
    share_ids.push_back(std::move(*share_id));
  }
  auto created = co_await pat::create_personal_access_token(client, std::move(*request));
  if (!created) co_return base::fail(std::move(created.error()).context("Failed to create agent"));
  for (std::size_t i = 0; i < share_ids.size(); ++i) {
    api::ShareRole viewer;
    viewer.kind = api::ShareRole::Kind::Viewer;
    auto granted = co_await pat::grant_personal_access_token_access(client, created->id, share_ids[i], std::nullopt,
                                                                    viewer);
    if (!granted) {
      // A token that could not be shown is lost with it: that failure comes first.
      KIVO_CO_TRY_VOID(print_agent_token(created->personal_access_token, *instruction));
      co_return base::fail(
          std::move(granted.error()).context(fmt::format("Failed to grant access to vault: {}", create.vaults[i])));
    }
  }
  co_return print_agent_token(created->personal_access_token, *instruction);
}

boost::asio::awaitable<base::Result<void>> run_list(const KivoClient& client, AgentCommand::List list) {
  auto format = co_await resolve_output_format(client.features, list.output, {});
  if (!format) co_return std::unexpected(std::move(format.error()));
  auto tokens = co_await pat::list_personal_access_tokens(client);
  if (!tokens) co_return base::fail(std::move(tokens.error()).context("Failed to list personal access tokens"));
  std::vector<pat::PersonalAccessToken> agents;
  for (pat::PersonalAccessToken& t : *tokens) {
    if (t.is_agent) agents.push_back(std::move(t));
  }
  co_return base::write_stdout(*format == OutputFormat::Json ? format_agent_list_json(agents)
                                                             : format_agent_lines(agents));
}

boost::asio::awaitable<base::Result<void>> run_delete(const KivoClient& client,
                                                                       AgentCommand::Delete del) {
  auto agent = co_await find_agent_by_name(client, del.name);
  if (!agent) co_return std::unexpected(std::move(agent.error()));
  auto deleted = co_await pat::delete_personal_access_token(client, agent->id);
  if (!deleted) co_return base::fail(std::move(deleted.error()).context("Failed to delete agent"));
  co_return base::write_stdout(fmt::format("Agent '{}' deleted successfully\n", del.name));
}

boost::asio::awaitable<base::Result<void>> run_renew(const KivoClient& client,
                                                                      AgentCommand::Renew renew) {
  auto agent = co_await find_agent_by_name(client, renew.name);
  if (!agent) co_return std::unexpected(std::move(agent.error()));
  auto expire = compute_expiration_timestamp(renew.expiration);
  if (!expire) co_return std::unexpected(std::move(expire.error()));
  // Downloaded before the renewal, so that the new token text is shown once
  // the service has issued it.
  auto instruction = co_await fetch_agent_instructions();
  if (!instruction) co_return std::unexpected(std::move(instruction.error()));
  auto renewed = co_await pat::renew_personal_access_token(client, agent->id, *expire);
  if (!renewed) co_return base::fail(std::move(renewed.error()).context("Failed to renew agent"));
  if (renew.output == OutputFormat::Human) {
    KIVO_CO_TRY_VOID(base::write_stdout(renewed->personal_access_token.view()));
    co_return base::write_stdout("\n");
  }
  co_return print_agent_token(renewed->personal_access_token, *instruction);
}

boost::asio::awaitable<base::Result<void>> run_grant(std::shared_ptr<KivoClient> client,
                                                                      AgentAccessCommand::Grant grant) {
  auto agent = co_await find_agent_by_name(*client, grant.name);
  if (!agent) co_return std::unexpected(std::move(agent.error()));
  auto target = co_await resolve_grant_target(client, grant);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto granted = co_await pat::grant_personal_access_token_access(*client, agent->id, std::move(target->share_id),
                                                                  std::move(target->item_id), share_role_from_arg(grant.role));
  if (!granted) co_return base::fail(std::move(granted.error()).context("Failed to grant agent access"));
  co_return base::write_stdout("Agent access granted successfully\n");
}

boost::asio::awaitable<base::Result<void>> run_revoke(const KivoClient& client,
                                                                       AgentAccessCommand::Revoke revoke) {
  auto agent = co_await find_agent_by_name(client, revoke.name);
  if (!agent) co_return std::unexpected(std::move(agent.error()));
  auto revoked = co_await pat::revoke_personal_access_token_access(client, agent->id, std::move(revoke.share_id));
  if (!revoked) co_return base::fail(std::move(revoked.error()).context("Failed to revoke agent access"));
  co_return base::write_stdout("Agent access revoked successfully\n");
}

// The token whose records are listed: in a token or agent session the
// session's own, else the named agent.
boost::asio::awaitable<base::Result<std::string>> monitored_token_id(
    const KivoClient& client, const std::optional<std::string>& name) {
  if (client_restricted(client)) {
    auto self = co_await info::get_personal_access_token_self(client);
    if (!self) co_return base::fail(std::move(self.error()).context("Error retrieving current personal access token ID"));
    if (!self->personal_access_token_id || self->personal_access_token_id->empty()) {
      co_return base::fail(
          base::Error("No token identifier in the answer").context("Error retrieving current personal access token ID"));
    }
    co_return std::move(*self->personal_access_token_id);
  }
  if (!name) co_return base::fail("Agent name is required when logged in as a user account");
  auto agent = co_await find_agent_by_name(client, *name);
  if (!agent) co_return std::unexpected(std::move(agent.error()));
  co_return std::move(agent->id);
}

boost::asio::awaitable<base::Result<void>> run_monitor(const KivoClient& client,
                                                                        AgentCommand::Monitor monitor) {
  auto format = co_await resolve_output_format(client.features, monitor.output, {});
  if (!format) co_return std::unexpected(std::move(format.error()));
  auto id = co_await monitored_token_id(client, monitor.name);
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto records = co_await pat::list_pat_monitor_records(client, *id, monitor.limit);
  if (!records) co_return base::fail(std::move(records.error()).context("Error fetching monitor records"));
  co_return base::write_stdout(*format == OutputFormat::Json ? format_monitor_json(*records)
                                                             : format_monitor_lines(*records));
}

boost::asio::awaitable<base::Result<void>> run_instructions() {
  auto text = co_await fetch_agent_instructions();
  if (!text) co_return std::unexpected(std::move(text.error()));
  // A downloaded document, shown as written (its code blocks keep their tabs
  // and line ends); nothing else in it drives the terminal.
  co_return base::write_stdout(base::format_shown("{}\n", base::shown(*text, base::LineBreaks::Document)));
}

}  // namespace

boost::asio::awaitable<base::Result<pat::PersonalAccessToken>> find_agent_by_name(const KivoClient& client,
                                                                                const std::string& name) {
  auto tokens = co_await pat::list_personal_access_tokens(client);
  if (!tokens) co_return base::fail(std::move(tokens.error()).context("Failed to list personal access tokens"));
  for (pat::PersonalAccessToken& t : *tokens) {
    if (t.is_agent && t.name == name) co_return std::move(t);
  }
  co_return base::fail(fmt::format("Agent not found: {}", name));
}

boost::asio::awaitable<base::Result<std::string>> fetch_agent_instructions(std::string site) {
  // The whole body is read, but no more than one byte past the cap is kept:
  // the length is what the size error reports.
  std::string body;
  std::uint64_t length = 0;
  tavik::HttpGetOptions options;
  options.max_body_bytes = std::numeric_limits<std::uint64_t>::max();
  options.sink = [&body, &length](std::span<const std::uint8_t> piece) -> base::Result<void> {
    length += piece.size();
    const std::uint64_t room = kAgentInstructionsMaxBytes + 1 - std::min<std::uint64_t>(body.size(), kAgentInstructionsMaxBytes + 1);
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(room, piece.size()));
    body.append(reinterpret_cast<const char*>(piece.data()), take);
    return {};
  };
  auto download = tavik::https_get(site + std::string(kAgentInstructionsPath), std::move(options));
  auto answer = co_await std::move(download);
  if (!answer && answer.error().is<tavik::BodyReadFailed>()) {
    co_return base::fail(std::move(answer.error()).context("Failed to read agent instructions response"));
  }
  if (!answer) co_return base::fail(std::move(answer.error()).context("Failed to fetch agent instructions"));
  if (answer->status >= 400 && answer->status <= 599) {
    co_return base::fail(
        base::Error(fmt::format("HTTP status {}", answer->status)).context("Agent instructions URL returned an error status"));
  }
  if (length > kAgentInstructionsMaxBytes) {
    co_return base::fail(
        fmt::format("Agent instructions response too large ({} bytes, max {})", length, kAgentInstructionsMaxBytes));
  }
  if (auto fault = base::utf8_error_text(body)) {
    co_return base::fail(base::Error(*fault).context("Agent instructions response is not valid UTF-8"));
  }
  co_return body;
}

boost::asio::awaitable<base::Result<std::string>> fetch_agent_instructions() {
  co_return co_await fetch_agent_instructions(KIVO_CLI_DOWNLOAD_SITE);
}

std::string format_agent_lines(const std::vector<pat::PersonalAccessToken>& agents) {
  if (agents.empty()) return "No agents found\n";
  std::string out;
  for (const pat::PersonalAccessToken& a : agents) {
    out += base::format_shown("- [{}]: {}", a.id, a.name);
    if (a.expire_time) out += " (expires: " + format_unix_date(*a.expire_time) + ")";
    out += "\n";
  }
  return out;
}

std::string format_agent_list_json(const std::vector<pat::PersonalAccessToken>& agents) {
  base::json::Writer w(base::json::Style::Pretty);
  w.begin_array();
  for (const pat::PersonalAccessToken& a : agents) {
    w.begin_object();
    w.key("pat_id");
    w.string(a.id);
    w.key("name");
    w.string(a.name);
    write_expire_time(w, a.expire_time);
    w.end_object();
  }
  w.end_array();
  return w.take() + "\n";
}

base::SecretString format_agent_token_json(const base::SecretString& token_text, std::string_view instruction) {
  base::json::Writer w(base::json::Style::Pretty);
  w.begin_object();
  w.key("token");
  w.string(token_text.view());
  w.key("instruction");
  w.string(instruction);
  w.end_object();
  base::SecretString out = base::SecretString::take(w.take());
  out.append("\n");
  return out;
}

std::string format_monitor_lines(const std::vector<pat::PatMonitorRecord>& records) {
  if (records.empty()) return "No monitor records found\n";
  std::string out;
  for (const pat::PatMonitorRecord& r : records) {
    std::string vault = "unknown vault";
    std::string item = "-";
    std::string reason;
    if (r.payload) {
      if (r.payload->vault_name) vault = *r.payload->vault_name;
      if (r.payload->item_name) item = *r.payload->item_name;
      if (!r.payload->reason.empty()) reason = " reason=\"" + r.payload->reason + "\"";
    }
    out += base::format_shown("{} action={} vault=\"{}\" item=\"{}\" {}\n", format_local_date_time(r.action_time),
                              api::pat_monitor_action_name(r.action), vault, item, reason);
  }
  return out;
}

std::string format_monitor_json(const std::vector<pat::PatMonitorRecord>& records) {
  base::json::Writer w(base::json::Style::Pretty);
  w.begin_array();
  for (const pat::PatMonitorRecord& r : records) {
    w.begin_object();
    w.key("record_id");
    w.string(r.record_id);
    w.key("vault_id");
    w.string(r.vault_id);
    write_optional(w, "object_id", r.object_id);
    w.key("action");
    w.string(api::pat_monitor_action_name(r.action));
    w.key("payload");
    if (r.payload) {
      w.begin_object();
      w.key("reason");
      w.string(r.payload->reason);
      write_optional(w, "vault_name", r.payload->vault_name);
      write_optional(w, "item_name", r.payload->item_name);
      w.end_object();
    } else {
      w.null();
    }
    w.key("action_time");
    w.string(format_rfc3339_utc(r.action_time));
    w.end_object();
  }
  w.end_array();
  return w.take() + "\n";
}

boost::asio::awaitable<base::Result<void>> run_agent_command(SessionCommandContext context, AgentCommand command) {
  const KivoClient& c = *context.client;
  using C = AgentCommand;
  auto flow = std::visit(
      Entries{
          [&](C::Create& a) { return run_create(c, std::move(a)); },
          [&](C::List& a) { return run_list(c, std::move(a)); },
          [&](C::Delete& a) { return run_delete(c, std::move(a)); },
          [&](C::Monitor& a) { return run_monitor(c, std::move(a)); },
          [&](C::Access& access) {
            return std::visit(Entries{
                                  [&](AgentAccessCommand::Grant& a) { return run_grant(context.client, std::move(a)); },
                                  [&](AgentAccessCommand::Revoke& a) { return run_revoke(c, std::move(a)); },
                              },
                              access.value);
          },
          [&](C::Renew& a) { return run_renew(c, std::move(a)); },
          [&](C::Instructions&) { return run_instructions(); },
      },
      command.value);
  co_return co_await std::move(flow);
}

}  // namespace kivo::cli
