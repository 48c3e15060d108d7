// `item view` (also `item get` and `item show`): one item in full, as text
// or as JSON with its attachments' descriptions, or the value of one field.
//
// Viewing is a read: it is refused when the vault's sharing policy hides
// item contents, reported to the service as a read, and in agent sessions
// reported to the monitor before anything is printed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "base/result.h"
#include "base/secret.h"
#include "commands/common/item_context.h"
#include "kivo/item/get_one.h"
#include "kivo/shares/share.h"

namespace kivo::cli {

// Errors: "Error retrieving share {}" over `get_share`'s error;
// "Viewing the contents of this item is not allowed by policy" (no cause,
// `ensure_share_allows_viewing`).
boost::asio::awaitable<base::Result<void>> ensure_item_view_allowed(const ItemCommandContext& ctx,
                                                                    const std::string& share_id);

// The human layout: "- Title: ", "- ID: ", "- ShareID: ", "- Item ID: ",
// "- Last used: " lines, "- Note: " when there is one, "------", the
// contents text and a second "------" when it is not empty, then the
// attachments (name, size, type, ID and an empty line each).
base::SecretString format_item_view(const ItemWithAttachments& item);

}  // namespace kivo::cli
