/*
 * Reads the bound user's settings from the database and uses them in place of options that were
 * left out. Both the output format and the default vault come through get_current_user_setting,
 * which keeps a failed read (an error) apart from an absent setting (an empty optional). Callers
 * decide what absence means: Human for the format, an optional error for the vault.
 */
#include "commands/common/user_settings.h"

#include "features/cli_client_features.h"
#include "kivo-db/db.h"

namespace kivo::cli {

boost::asio::awaitable<base::Result<std::optional<std::string>>> get_current_user_setting(
    const std::shared_ptr<ClientFeatures>& features, UserSettingKey key) {
  auto cli = cli_client_features(features);
  if (!cli) co_return std::unexpected(std::move(cli.error()).context("Error getting cli client features"));
  auto conn = co_await db::get_db_connection(cli->db_pool());
  if (!conn) co_return std::unexpected(std::move(conn.error()).context("Error getting database connection"));
  auto user_id = co_await current_user_id(*cli);
  // No user is treated like no setting. The connection is taken before this test, so a database
  // failure is reported even when no user is bound.
  if (!user_id) co_return std::optional<std::string>{};
  std::string key_text(db::user_setting_key_text(key));
  // The closure carries its own user and key text; the connection it works on stays in this frame
  // until the await below is done.
  auto select = db::run_on_connection(*conn, [user = *user_id, key_text](db::Connection& c) {
    return db::select_user_setting(c, user, key_text);
  });
  auto row = co_await std::move(select);
  if (!row) co_return std::unexpected(std::move(row.error()).context("Error getting user setting"));
  // Two layers: the outer result is the query's failure, the inner optional a missing row.
  if (!*row) co_return std::optional<std::string>{};
  co_return std::move((*row)->setting_value);
}

std::optional<OutputFormat> output_format_from_setting(const std::string& text) {
  if (text == "human") return OutputFormat::Human;
  if (text == "json") return OutputFormat::Json;
  return std::nullopt;
}

boost::asio::awaitable<base::Result<std::optional<OutputFormat>>> get_default_format(
    const std::shared_ptr<ClientFeatures>& features) {
  auto stored = co_await get_current_user_setting(features, UserSettingKey::DefaultFormat);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (!*stored) co_return std::optional<OutputFormat>{};
  // The match is exact, so a stored "JSON" counts as no default and resolve_output_format ends at
  // Human.
  co_return output_format_from_setting(**stored);
}

boost::asio::awaitable<base::Result<OutputFormat>> resolve_output_format(const std::shared_ptr<ClientFeatures>& features,
                                                                         std::optional<OutputFormat> requested,
                                                                         std::string_view failure_context) {
  // Returning first also means that an explicit format works when the settings cannot be read.
  if (requested) co_return *requested;
  auto stored = co_await get_default_format(features);
  if (!stored) {
    if (failure_context.empty()) co_return std::unexpected(std::move(stored.error()));
    co_return std::unexpected(std::move(stored.error()).context(std::string(failure_context)));
  }
  co_return stored->value_or(OutputFormat::Human);
}

boost::asio::awaitable<base::Result<void>> fill_default_vault(const std::shared_ptr<ClientFeatures>& features,
                                                             std::optional<std::string>& share_id,
                                                             const std::optional<std::string>& vault_name,
                                                             std::optional<std::string_view> missing) {
  // With only a vault name given, share_id stays empty, and the caller still has to look the name
  // up.
  if (share_id || vault_name) co_return base::Result<void>{};
  auto stored = co_await get_current_user_setting(features, UserSettingKey::DefaultShareId);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (!*stored && missing) co_return base::fail(std::string(*missing));
  share_id = std::move(*stored);
  co_return base::Result<void>{};
}

}  // namespace kivo::cli
