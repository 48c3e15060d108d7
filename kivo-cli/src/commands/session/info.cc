#include "commands/session/info.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <system_error>

#include "base/blocking.h"
#include "base/json.h"
#include "base/os_error.h"
#include "base/output.h"
#include "base/process.h"
#include "base/shown.h"
#include "base/text.h"
#include "commands/common/user_settings.h"
#include "commands/session/session.h"
#include "features/session_dir.h"
#include "kivo/auth/environment.h"
#include "kivo/auth/info.h"
#include "kivo/client.h"
#include "kivo/telemetry/usage_events.h"
#include "update/install_method.h"
#include "update/release_track.h"

namespace kivo::cli {

namespace {

std::string info_json(const InfoOutput& info) {
  base::json::Writer w(base::json::Style::Pretty);
  w.begin_object();
  auto optional_text = [&w](std::string_view key, const std::optional<std::string>& value) {
    if (!value) return;
    w.key(key);
    w.string(*value);
  };
  optional_text("env", info.env);
  w.key("release_track");
  w.string(info.release_track);
  w.key("id");
  w.string(info.id);
  optional_text("username", info.username);
  optional_text("email", info.email);
  optional_text("personal_access_token_name", info.personal_access_token_name);
  optional_text("install_source", info.install_source);
  w.key("session_has_lock");
  w.boolean(info.session_has_lock);
  if (info.session_lock_after_seconds) {
    w.key("session_lock_after_seconds");
    w.integer(*info.session_lock_after_seconds);
  }
  w.end_object();
  return w.take() + "\n";
}

std::string info_human(const InfoOutput& info) {
  std::string out;
  if (info.env) out += fmt::format("- ENV: {}\n", *info.env);
  out += fmt::format("- Release track: {}\n", info.release_track);
  if (info.personal_access_token_name) {
    out += base::format_shown("- Personal Access Token: {}\n", *info.personal_access_token_name);
  } else {
    out += base::format_shown("- ID: {}\n", info.id);
    if (info.username) out += base::format_shown("- Username: {}\n", *info.username);
    if (info.email) out += base::format_shown("- Email: {}\n", *info.email);
  }
  if (info.install_source) out += fmt::format("- Install source: {}\n", *info.install_source);
  if (!info.session_has_lock) {
    out += "- Session has lock: no\n";
  } else if (info.session_lock_after_seconds) {
    out += fmt::format("- Session has lock: yes (locks after {} seconds of inactivity)\n",
                       *info.session_lock_after_seconds);
  } else {
    out += "- Session has lock: yes\n";
  }
  return out;
}

// The release track and the install source, the same for every account.
boost::asio::awaitable<base::Result<void>> fill_install_details(InfoOutput& info) {
  auto track = co_await read_release_track();
  info.release_track = track ? std::move(*track) : std::string("stable");
  auto method = detect_package_manager_install();
  if (!method) co_return std::unexpected(std::move(method.error()));
  if (*method != InstallMethod::Standard) info.install_source = std::string(install_method_name(*method));
  co_return base::Result<void>{};
}

}  // namespace

std::optional<std::string> environment_text(const tavik::Env& env) {
  if (env.is_prod()) return std::nullopt;
  auto stored = auth::serialized_env_from_env(env);
  // Only a custom text that does not parse has no stored form.
  if (!stored) return "Custom: " + stored.error().message();
  const auth::SerializedEnv& serialized = *stored;
  if (auto* atlas = std::get_if<auth::SerializedEnv::Atlas>(&serialized.value)) {
    return "Atlas: " + (atlas->name ? "Some(" + base::json::debug_quote(*atlas->name) + ")" : std::string("None"));
  }
  if (auto* custom = std::get_if<auth::SerializedEnv::Custom>(&serialized.value)) {
    return "Custom: " + auth::custom_env_debug_text(custom->env);
  }
  return std::nullopt;
}

base::Result<std::string> format_info(const InfoOutput& info, OutputFormat format) {
  if (format == OutputFormat::Json) return info_json(info);
  return info_human(info);
}

base::Result<void> print_info(const InfoOutput& info, OutputFormat format) {
  auto text = format_info(info, format);
  if (!text) return std::unexpected(std::move(text.error()));
  return base::write_stdout(*text);
}

boost::asio::awaitable<base::Result<void>> run_info_command(SessionCommandContext context, InfoCommand command) {
  std::shared_ptr<KivoClient> client = std::move(context.client);
  std::shared_ptr<auth::SharedSessionStore> store = std::move(context.store);
  co_await emit_telemetry_event(*client, kivo::CommandExecutedEvent("info"));
  SessionLockState lock = co_await refresh_session_lock_state(client, store);

  auto resolved = co_await resolve_output_format(client->features, command.output, {});
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  const OutputFormat format = *resolved;

  InfoOutput info;
  info.session_has_lock = lock.has_lock;
  info.session_lock_after_seconds = lock.lock_after_seconds;
  if (client->account_type == kivo::AccountType::User) {
    auto account = co_await info::get_account_info(*client);
    if (!account) co_return base::fail(std::move(account.error()).context("Error getting user info"));
    info.env = environment_text(account->env);
    auto details = co_await fill_install_details(info);
    if (!details) co_return details;
    info.id = std::move(account->user.id);
    info.username = std::move(account->user.name);
    info.email = std::move(account->user.email);
  } else {
    auto name = co_await info::get_personal_access_token_info(*client);
    if (!name) co_return base::fail(std::move(name.error()).context("Error getting personal access token name"));
    auto details = co_await fill_install_details(info);
    if (!details) co_return details;
    info.id = "N/A";
    info.personal_access_token_name =
        client->account_type == kivo::AccountType::AgentSession ? "[Agent] " + *name : std::move(*name);
  }

  auto printed = print_info(info, format);
  if (!printed) co_return base::fail(std::move(printed.error()).context("Error printing info"));
  co_return base::Result<void>{};
}

}  // namespace kivo::cli
