#include "commands/token/personal_access_token.h"

#include <fmt/format.h>
#include <unistd.h>

#include <utility>

#include "base/json.h"
#include "base/output.h"
#include "base/process.h"
#include "base/shown.h"
#include "base/text.h"
#include "base/try_void.h"
#include "cli/entries.h"
#include "commands/common/dates.h"
#include "commands/common/one_of_two.h"
#include "commands/common/share_role.h"
#include "commands/common/user_settings.h"
#include "commands/token/shared.h"
#include "kivo/api/ids.h"
#include "kivo/client.h"
#include "kivo/permission/role.h"

namespace kivo::cli {

namespace pat = personal_access_token;

namespace {

base::Result<void> print_new_token(OutputFormat format, const base::SecretString& token_text, std::string_view pat_id) {
  if (format == OutputFormat::Json) {
    const base::SecretString json = format_new_token_json(token_text, pat_id);
    return base::write_stdout(json.view());
  }
  if (auto written = base::write_stdout(token_text.view()); !written) return written;
  return base::write_stdout("\n");
}

boost::asio::awaitable<base::Result<void>> run_create(const KivoClient& client,
                                                                       PersonalAccessTokenCommand::Create create) {
  auto format = co_await resolve_output_format(client.features, create.output, kDefaultFormatContext);
  if (!format) co_return std::unexpected(std::move(format.error()));
  auto expire = compute_expiration_timestamp(create.expiration);
  if (!expire) co_return std::unexpected(std::move(expire.error()));
  auto request = new_create_token_request(std::move(create.name), *expire);
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto created = co_await pat::create_personal_access_token(client, std::move(*request));
  if (!created) co_return std::unexpected(std::move(created.error()));
  co_return print_new_token(*format, created->personal_access_token, created->id);
}

boost::asio::awaitable<base::Result<void>> run_list(const KivoClient& client,
                                                                     PersonalAccessTokenCommand::List list) {
  auto format = co_await resolve_output_format(client.features, list.output, {});
  if (!format) co_return std::unexpected(std::move(format.error()));
  auto tokens = co_await pat::list_personal_access_tokens(client);
  if (!tokens) co_return base::fail(std::move(tokens.error()).context("Failed to list personal access tokens"));
  co_return base::write_stdout(*format == OutputFormat::Json ? format_token_list_json(*tokens)
                                                             : format_token_lines(*tokens));
}

boost::asio::awaitable<base::Result<void>> run_delete(const KivoClient& client,
                                                                       PersonalAccessTokenCommand::Delete del) {
  if (!api::is_valid_id(del.personal_access_token_id)) {
    co_return base::fail(fmt::format("Not a valid personal access token id: {}", del.personal_access_token_id));
  }
  auto deleted = co_await pat::delete_personal_access_token(client, std::move(del.personal_access_token_id));
  if (!deleted) co_return base::fail(std::move(deleted.error()).context("Error deleting personal access token"));
  co_return base::write_stdout("Personal access token deleted successfully\n");
}

boost::asio::awaitable<base::Result<void>> run_renew(const KivoClient& client,
                                                                      PersonalAccessTokenCommand::Renew renew) {
  auto selector = personal_access_token_selector_from_args(std::move(renew.personal_access_token_id),
                                                           std::move(renew.personal_access_token_name));
  if (!selector) co_return std::unexpected(std::move(selector.error()));
  auto format = co_await resolve_output_format(client.features, renew.output, kDefaultFormatContext);
  if (!format) co_return std::unexpected(std::move(format.error()));
  auto id = co_await resolve_personal_access_token_id(client, *selector);
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto expire = compute_expiration_timestamp(renew.expiration);
  if (!expire) co_return std::unexpected(std::move(expire.error()));
  auto renewed = co_await pat::renew_personal_access_token(client, *id, *expire);
  if (!renewed) co_return std::unexpected(std::move(renewed.error()));
  co_return print_new_token(*format, renewed->personal_access_token, *id);
}

boost::asio::awaitable<base::Result<void>> run_grant(std::shared_ptr<KivoClient> client,
                                                                      PersonalAccessTokenAccessCommand::Grant grant) {
  auto selector = personal_access_token_selector_from_args(std::move(grant.personal_access_token_id),
                                                           std::move(grant.personal_access_token_name));
  if (!selector) co_return std::unexpected(std::move(selector.error()));
  auto id = co_await resolve_personal_access_token_id(*client, *selector);
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto target = co_await resolve_grant_target(client, grant);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto granted = co_await pat::grant_personal_access_token_access(*client, *id, std::move(target->share_id),
                                                                  std::move(target->item_id), share_role_from_arg(grant.role));
  if (!granted) co_return base::fail(std::move(granted.error()).context("Failed to grant personal access token access"));
  co_return base::write_stdout("Personal access token access granted successfully\n");
}

boost::asio::awaitable<base::Result<void>> run_revoke(const KivoClient& client,
                                                                       PersonalAccessTokenAccessCommand::Revoke revoke) {
  auto selector = personal_access_token_selector_from_args(std::move(revoke.personal_access_token_id),
                                                           std::move(revoke.personal_access_token_name));
  if (!selector) co_return std::unexpected(std::move(selector.error()));
  auto id = co_await resolve_personal_access_token_id(client, *selector);
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto revoked = co_await pat::revoke_personal_access_token_access(client, *id, std::move(revoke.share_id));
  if (!revoked) {
    // A failed send already carries the message; an answer the service
    // refused does not.
    constexpr const char* kFailed = "Failed to revoke personal access token access";
    if (revoked.error().message() == kFailed) co_return std::unexpected(std::move(revoked.error()));
    co_return base::fail(std::move(revoked.error()).context(kFailed));
  }
  co_return base::write_stdout("Personal access token access revoked successfully\n");
}

boost::asio::awaitable<base::Result<void>> run_list_access(
    const KivoClient& client, PersonalAccessTokenAccessCommand::ListAccess list) {
  auto selector = personal_access_token_selector_from_args(std::move(list.personal_access_token_id),
                                                           std::move(list.personal_access_token_name));
  if (!selector) co_return std::unexpected(std::move(selector.error()));
  auto format = co_await resolve_output_format(client.features, list.output, {});
  if (!format) co_return std::unexpected(std::move(format.error()));
  auto id = co_await resolve_personal_access_token_id(client, *selector);
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto grants = co_await pat::list_personal_access_token_grants(client, *id);
  if (!grants) co_return base::fail(std::move(grants.error()).context("Failed to list personal access token access"));
  co_return base::write_stdout(*format == OutputFormat::Json ? format_access_json(*grants)
                                                             : format_access_lines(*grants));
}

std::string_view grant_type_name(api::TargetType type) {
  switch (type) {
    case api::TargetType::Vault: return "vault";
    case api::TargetType::Item: return "item";
    case api::TargetType::Folder: return "folder";
  }
  return "vault";
}

}  // namespace

base::Result<PersonalAccessTokenSelector> personal_access_token_selector_from_args(std::optional<std::string> id,
                                                                                 std::optional<std::string> name) {
  auto chosen = require_exactly_one_option(std::move(id), std::move(name),
                                           one_text("Please provide either --pat-id or --pat-name"));
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  if (chosen->which == ChosenOption::Which::First || api::is_valid_id(chosen->value)) {
    return PersonalAccessTokenSelector{PersonalAccessTokenSelector::Kind::Id, std::move(chosen->value)};
  }
  return PersonalAccessTokenSelector{PersonalAccessTokenSelector::Kind::Name, std::move(chosen->value)};
}

boost::asio::awaitable<base::Result<std::string>> resolve_personal_access_token_id(
    const KivoClient& client, const PersonalAccessTokenSelector& selector) {
  if (selector.kind == PersonalAccessTokenSelector::Kind::Id) co_return selector.value;
  auto tokens = co_await pat::list_personal_access_tokens(client);
  if (!tokens) co_return base::fail(std::move(tokens.error()).context("Failed to list personal access tokens"));
  for (pat::PersonalAccessToken& t : *tokens) {
    if (t.name == selector.value) co_return std::move(t.id);
  }
  co_return base::fail(fmt::format("Personal access token not found: {}", selector.value));
}

std::string format_token_lines(const std::vector<pat::PersonalAccessToken>& tokens) {
  if (tokens.empty()) return "No personal access tokens found\n";
  std::string out;
  for (const pat::PersonalAccessToken& t : tokens) {
    out += base::format_shown("- [{}]: {}{}", t.id, t.is_agent ? "[Agent] " : "", t.name);
    if (t.expire_time) out += " (expires: " + format_unix_date(*t.expire_time) + ")";
    out += "\n";
  }
  return out;
}

std::string format_token_list_json(const std::vector<pat::PersonalAccessToken>& tokens) {
  base::json::Writer w(base::json::Style::Pretty);
  w.begin_array();
  for (const pat::PersonalAccessToken& t : tokens) {
    w.begin_object();
    w.key("pat_id");
    w.string(t.id);
    w.key("name");
    w.string(t.name);
    write_expire_time(w, t.expire_time);
    w.key("is_agent");
    w.boolean(t.is_agent);
    w.end_object();
  }
  w.end_array();
  return w.take() + "\n";
}

base::SecretString format_new_token_json(const base::SecretString& token_text, std::string_view pat_id) {
  base::json::Writer w(base::json::Style::Pretty);
  w.begin_object();
  w.key("env_var");
  w.string(token_text.view());
  w.key("pat_id");
  w.string(pat_id);
  w.end_object();
  base::SecretString out = base::SecretString::take(w.take());
  out.append("\n");
  return out;
}

std::string format_access_lines(const std::vector<pat::AccessGrant>& grants) {
  if (grants.empty()) return "No access grants found for this personal access token\n";
  std::string out = "Personal access token access grants:\n\n";
  for (const pat::AccessGrant& g : grants) {
    const char* type = g.type == api::TargetType::Vault ? "Vault" : g.type == api::TargetType::Item ? "Item" : "Folder";
    out += base::format_shown("- [{}] {} | Type={} | Role={}", g.share_id, g.name, type, share_role_display(g.role));
    if (g.expire_time) out += " | Expires: " + format_access_expiry(*g.expire_time);
    out += "\n";
  }
  return out;
}

std::string format_access_json(const std::vector<pat::AccessGrant>& grants) {
  base::json::Writer w(base::json::Style::Pretty);
  w.begin_array();
  for (const pat::AccessGrant& g : grants) {
    w.begin_object();
    w.key("type");
    w.string(grant_type_name(g.type));
    w.key("share_id");
    w.string(g.share_id);
    w.key("role");
    write_share_role_json(w, g.role);
    if (g.expire_time) {
      w.key("expire_time");
      w.integer(*g.expire_time);
    }
    switch (g.type) {
      case api::TargetType::Vault:
        w.key("vault_name");
        w.string(g.name);
        break;
      case api::TargetType::Item:
        w.key("item_title");
        w.string(g.name);
        w.key("item_id");
        w.string(g.target_id);
        break;
      case api::TargetType::Folder:
        w.key("folder_name");
        w.string(g.name);
        w.key("folder_id");
        w.string(g.target_id);
        break;
    }
    w.end_object();
  }
  w.end_array();
  return w.take() + "\n";
}

boost::asio::awaitable<base::Result<void>> run_personal_access_token_command(SessionCommandContext context,
                                                                             PersonalAccessTokenCommand command) {
  const KivoClient& c = *context.client;
  using C = PersonalAccessTokenCommand;
  using A = PersonalAccessTokenAccessCommand;
  auto flow = std::visit(
      Entries{
          [&](C::Create& a) { return run_create(c, std::move(a)); },
          [&](C::List& a) { return run_list(c, std::move(a)); },
          [&](C::Delete& a) { return run_delete(c, std::move(a)); },
          [&](C::Renew& a) { return run_renew(c, std::move(a)); },
          [&](C::Access& access) {
            return std::visit(Entries{
                                  [&](A::Grant& a) { return run_grant(context.client, std::move(a)); },
                                  [&](A::Revoke& a) { return run_revoke(c, std::move(a)); },
                                  [&](A::ListAccess& a) { return run_list_access(c, std::move(a)); },
                              },
                              access.value);
          },
      },
      command.value);
  co_return co_await std::move(flow);
}

}  // namespace kivo::cli
