// The stored user settings that change what commands do when an option is
// left out: `default_format` and `default_share_id` in `user_settings`,
// read for the user bound to the client features. Reading never writes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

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

// `requested` when given (the database is not touched), else the stored
// default, else human. A failed read is "could not get default format"
// around the cause.
boost::asio::awaitable<base::Result<OutputFormat>> resolve_output_format(const std::shared_ptr<ClientFeatures>& features,
                                                                         std::optional<OutputFormat> requested);

}  // namespace kivo::cli
