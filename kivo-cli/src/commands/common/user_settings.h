// The stored user settings that change what commands do when an option is
// left out: `default_format` and `default_share_id` in `user_settings`,
// read for the user bound to the client features. Reading never writes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "cli/value_lists.h"
#include "kivo-db/models/user_setting.h"
#include "kivo/client_fwd.h"

namespace kivo::cli {

using UserSettingKey = db::UserSettingKey;

// The current user's stored value for `key`; nothing without a bound user,
// without a row, or for a NULL value. Errors: "Error getting cli client
// features", "Error getting database connection", "Error getting user
// setting", each around its cause.
boost::asio::awaitable<base::Result<std::optional<std::string>>> get_current_user_setting(
    const std::shared_ptr<ClientFeatures>& features, UserSettingKey key);

// The stored texts "human" and "json" exactly; any other text is dropped
// silently.
std::optional<OutputFormat> output_format_from_setting(const std::string& text);

boost::asio::awaitable<base::Result<std::optional<OutputFormat>>> get_default_format(
    const std::shared_ptr<ClientFeatures>& features);

// The context some commands put around a failed read of the default format.
inline constexpr std::string_view kDefaultFormatContext = "could not get default format";

// The output form of a command: `requested` when given (the database is not
// touched), else the stored default, else human. A failed read comes back
// under `failure_context`, or unchanged when that is empty.
boost::asio::awaitable<base::Result<OutputFormat>> resolve_output_format(const std::shared_ptr<ClientFeatures>& features,
                                                                         std::optional<OutputFormat> requested,
                                                                         std::string_view failure_context);

// The default vault of a command that names its vault by `share_id` or
// `vault_name`: when neither is given, `share_id` becomes the stored
// default vault. Without one, `missing` is the error, or both stay empty
// when there is no `missing`. A failed read is returned unchanged.
boost::asio::awaitable<base::Result<void>> fill_default_vault(const std::shared_ptr<ClientFeatures>& features,
                                                             std::optional<std::string>& share_id,
                                                             const std::optional<std::string>& vault_name,
                                                             std::optional<std::string_view> missing);

}  // namespace kivo::cli
