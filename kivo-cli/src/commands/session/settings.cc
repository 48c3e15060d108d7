/*
 * Shows, stores and removes per-user settings in the local database. `run_settings_command` picks
 * the flow with `std::visit`, and `set_setting` does the same once more for the setting to store.
 * Values are checked before they are stored: a format against two fixed words, a vault by looking
 * it up. Each database access then goes through `user_connection`, which yields the user id and a
 * connection together, so no statement runs without a logged-in user. The success line is written
 * only after the statement succeeded.
 */
#include "commands/session/settings.h"

#include <fmt/format.h>
#include <unistd.h>

#include <variant>

#include "base/json.h"
#include "base/output.h"
#include "base/process.h"
#include "base/shown.h"
#include "cli/entries.h"
#include "commands/common/one_of_two.h"
#include "features/cli_client_features.h"
#include "kivo-db/db.h"
#include "kivo/client.h"
#include "kivo/vaults/list.h"

namespace kivo::cli {

namespace asio = boost::asio;

namespace {

// Ties a stored key to the name that `settings view` prints for it.
struct Shown {
  db::UserSettingKey key;
  std::string_view name;
};
// The order here is the order of the printed lines, whatever the order of the rows. A key missing
// from this table is never shown, even when it is stored.
constexpr Shown kShown[] = {
    {db::UserSettingKey::DefaultShareId, "default-vault"},
    {db::UserSettingKey::DefaultFormat, "default-format"},
};

// The bound user and a connection, for one statement.
struct UserConnection {
  std::string user_id;
  db::PooledConnection conn;
};

// The steps run in the order features, connection, user, and the first that fails decides the
// message. A missing user gets a fixed text, since there is no error to wrap.
asio::awaitable<base::Result<UserConnection>> user_connection(const std::shared_ptr<ClientFeatures>& features) {
  auto cli = cli_client_features(features);
  if (!cli) co_return std::unexpected(std::move(cli.error()).context("Error getting cli client features"));
  auto conn = co_await db::get_db_connection(cli->db_pool());
  if (!conn) co_return std::unexpected(std::move(conn.error()).context("Error getting database connection"));
  auto user_id = co_await current_user_id(*cli);
  if (!user_id) co_return base::fail("No user is logged in");
  co_return UserConnection{std::move(*user_id), std::move(*conn)};
}

asio::awaitable<base::Result<void>> store_setting(const std::shared_ptr<ClientFeatures>& features,
                                                                    db::UserSettingKey key, std::string value) {
  auto target = co_await user_connection(features);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // The lambda holds its own copies of the user id, key and value. The connection is only lent:
  // `target` stays in this frame until the task was awaited.
  auto task = db::run_on_connection(target->conn, [user = target->user_id, key, value](db::Connection& c) {
    return db::set_user_setting(c, user, key, value);
  });
  auto stored = co_await std::move(task);
  if (!stored) co_return std::unexpected(std::move(stored.error()).context("Error saving setting"));
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> remove_setting(const std::shared_ptr<ClientFeatures>& features,
                                                                     db::UserSettingKey key) {
  auto target = co_await user_connection(features);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // The delete takes the key as text, where `set_user_setting` takes the enum value. The text goes
  // into a string that the lambda can copy and own.
  std::string key_text(db::user_setting_key_text(key));
  auto task = db::run_on_connection(target->conn, [user = target->user_id, key_text](db::Connection& c) {
    return db::delete_user_setting(c, user, key_text);
  });
  auto removed = co_await std::move(task);
  if (!removed) co_return std::unexpected(std::move(removed.error()).context("Error removing setting"));
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> view_settings(const std::shared_ptr<ClientFeatures>& features) {
  auto target = co_await user_connection(features);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // Fetches all of the user's rows in one statement; `format_settings_view` then chooses which of
  // them appear.
  auto task = db::run_on_connection(target->conn, [user = target->user_id](db::Connection& c) {
    return db::list_user_settings(c, user);
  });
  auto rows = co_await std::move(task);
  if (!rows) co_return std::unexpected(std::move(rows.error()).context("Error listing settings"));
  co_return base::write_stdout(format_settings_view(*rows));
}

// The vault's share id and name, once it is known to exist.
asio::awaitable<base::Result<OpenedVault>> find_default_vault(
    const KivoClient& client, const SettingsSetCommand::DefaultVault& set) {
  // Relies on the caller having checked that exactly one of the two options is set. Without a name
  // the share id is therefore present, and `*set.share_id` below may be read.
  if (set.vault_name) co_return co_await find_vault_by_name(client, *set.vault_name);
  auto vaults = co_await list_vaults(client);
  if (!vaults) co_return std::unexpected(std::move(vaults.error()).context("Error listing vaults"));
  // The loop variable is not const so that the match can be moved out of the list, which is
  // dropped right after.
  for (auto& vault : *vaults) {
    if (vault.share_id == *set.share_id) co_return std::move(vault);
  }
  co_return base::fail(fmt::format("Could not find vault with share ID {}", *set.share_id));
}

asio::awaitable<base::Result<void>> set_default_format(std::shared_ptr<KivoClient> client,
                                                       SettingsSetCommand::DefaultFormat format) {
  // Compared as written, so "JSON" and "Human" are refused. The check comes before
  // `store_setting`, so this command never stores a format other than these two.
  if (format.format != "human" && format.format != "json") {
    co_return base::fail(
        fmt::format("Invalid format {}: expected human or json", base::json::debug_quote(format.format)));
  }
  // `client` is held by value, which keeps `features`, passed on by reference, alive while the
  // statement runs.
  auto stored = co_await store_setting(client->features, db::UserSettingKey::DefaultFormat, format.format);
  if (!stored) co_return stored;
  co_return base::write_stdout(fmt::format("Default output format set to {}\n", format.format));
}

asio::awaitable<base::Result<void>> set_default_vault(std::shared_ptr<KivoClient> client,
                                                      SettingsSetCommand::DefaultVault vault_args) {
  // Checked first, so that giving both options or neither fails without a request, and so that
  // `find_default_vault` can rely on it.
  auto chosen =
      require_exactly_one_option(vault_args.share_id, vault_args.vault_name, one_text(kShareIdOrVaultNameMessage));
  if (!chosen) co_return std::unexpected(std::move(chosen.error()));
  auto vault = co_await find_default_vault(*client, vault_args);
  if (!vault) co_return std::unexpected(std::move(vault.error()));
  // Takes the id from the vault that was found, not from the arguments: with `--vault-name` there
  // is no share id among them.
  auto stored = co_await store_setting(client->features, db::UserSettingKey::DefaultShareId, vault->share_id);
  if (!stored) co_return stored;
  co_return base::write_stdout(
      base::format_shown("Default vault set to {} ({})\n", vault->content.name, vault->share_id));
}

// The flows are made in statements of their own: g++ 12 destroys the
// argument objects of a call inside a co_await expression twice.
asio::awaitable<base::Result<void>> set_setting(std::shared_ptr<KivoClient> client, SettingsSetCommand command) {
  using C = SettingsSetCommand;
  // Each flow takes its arguments by value, so they move into its own coroutine frame at the call.
  // It can then outlive the lambda, which is gone before the flow is awaited.
  auto flow = std::visit(
      Entries{
          [&](C::DefaultFormat& a) { return set_default_format(std::move(client), std::move(a)); },
          [&](C::DefaultVault& a) { return set_default_vault(std::move(client), std::move(a)); },
      },
      command.value);
  co_return co_await std::move(flow);
}

asio::awaitable<base::Result<void>> unset_setting(std::shared_ptr<KivoClient> client,
                                                  SettingsCommand::Unset unset) {
  // One flag picks both the key and the message, which keeps the two in step. Anything that is not
  // the default vault counts as the default format, so a third setting needs more than this flag.
  const bool vault = std::holds_alternative<SettingsUnsetCommand::DefaultVault>(unset.value);
  auto removed = co_await remove_setting(
      client->features, vault ? db::UserSettingKey::DefaultShareId : db::UserSettingKey::DefaultFormat);
  if (!removed) co_return removed;
  co_return base::write_stdout(vault ? "Default vault unset\n" : "Default output format unset\n");
}

}  // namespace

// Prints a line for every entry of `kShown`, stored or not. With a single row that sets the
// default format to json, the result is "default-vault: (not set)" and then "default-format:
// json".
std::string format_settings_view(const std::vector<db::UserSettingRow>& rows) {
  std::string out;
  for (const Shown& shown : kShown) {
    std::string_view key = db::user_setting_key_text(shown.key);
    const std::string* value = nullptr;
    for (const auto& row : rows) {
      // A row whose value is null is passed over and so reads as not set. The pointer refers into
      // `rows`, which the caller holds for the whole call. The search does not stop at a match, so
      // the last of several would win.
      if (row.setting_key == key && row.setting_value) value = &*row.setting_value;
    }
    out += fmt::format("{}: {}\n", shown.name, value ? std::string_view(*value) : std::string_view("(not set)"));
  }
  return out;
}

asio::awaitable<base::Result<void>> run_settings_command(SessionCommandContext context, SettingsCommand command) {
  // Stays in this frame until the chosen flow ended. The view flow depends on that, as it takes
  // `features` by reference and does not own the client. The other two flows take the client
  // itself, and `std::visit` runs just one of the three, so the pointer is moved at most once.
  std::shared_ptr<KivoClient> client = std::move(context.client);
  using C = SettingsCommand;
  auto flow = std::visit(
      Entries{
          [&](C::View&) { return view_settings(client->features); },
          [&](C::Set& a) { return set_setting(std::move(client), std::move(a)); },
          [&](C::Unset& a) { return unset_setting(std::move(client), std::move(a)); },
      },
      command.value);
  co_return co_await std::move(flow);
}

}  // namespace kivo::cli
