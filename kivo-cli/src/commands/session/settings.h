// The `settings` command: view, set and unset the logged-in user's stored
// settings (`default_share_id` and `default_format` in `user_settings`),
// which commands read when an option is left out (commands/common/user_settings.h).
//
// `settings view` prints one line per setting, "default-vault: <share id>"
// and "default-format: <human|json>", with "(not set)" for one that is not
// stored. `set default-vault` stores the share id of a vault that exists
// (named by `--share-id` or by `--vault-name`, exactly one of them);
// `set default-format` takes "human" or "json" exactly.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "cli/records/session.h"
#include "commands/common/session_context.h"
#include "kivo-db/models/user_setting.h"
#include "kivo/client_fwd.h"
#include "kivo/shares/open_key.h"

namespace kivo::cli {

inline constexpr std::string_view kShareIdOrVaultNameMessage = "Please provide either --share-id or --vault-name";

// The `settings view` lines for the user's stored rows (keys ascending).
std::string format_settings_view(const std::vector<db::UserSettingRow>& rows);

// Errors: "Please provide either --share-id or --vault-name"; "Invalid
// format {}: expected human or json"; "Could not find vault with share ID
// {}" and the vault lookup's errors; "No user is logged in"; "Error getting
// cli client features", "Error getting database connection", "Error
// listing settings", "Error saving setting", "Error removing setting", each
// over its cause.
boost::asio::awaitable<base::Result<void>> run_settings_command(SessionCommandContext context,
                                                                SettingsCommand command);

}  // namespace kivo::cli
