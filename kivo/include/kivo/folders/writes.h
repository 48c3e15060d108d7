// Folder writes: create, rename, move and delete one folder of a vault share.
//
// A new folder gets a fresh 32-byte key, sealed for its place: with the
// share's latest key at the top of the vault, or with the parent's key (at
// the parent's key rotation) inside another folder. The name travels in the
// folder content, sealed with the folder's own key. A rename seals a new
// content with the existing key; a move seals the same key for the new
// place (one entry, for that wrapping key only); a delete sends only the ID.
// Every successful write drops the share's cached folder list; a create
// also stores the new key locally. The checks the client makes before a
// write are those of kivo/permission/permission.h (a move has none; the
// service decides, also for a move below the folder itself).
// Log targets: `kivo::folder::create`, `kivo::folder::update`,
// `kivo::folder::move_folder`, `kivo::folder::delete`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "base/result.h"
#include "kivo/client_fwd.h"

namespace kivo {

// The new folder's ID. Errors: the permission check's; "The folder name
// cannot be empty."; "Error getting parent folder", "Error opening parent
// folder key", "Error getting share keys", "No latest ShareKey", "Error
// opening share key" (over their causes); "Error encrypting folder content",
// "Error encrypting folder key with parent key" or "... with share key" (no
// cause; the cipher's text is logged); "Error creating folder request" or
// "Error sending create folder request" over the cause; the answer check's.
boost::asio::awaitable<base::Result<std::string>> create_folder(const KivoClient& client, std::string share_id,
                                                                std::string name,
                                                                std::optional<std::string> parent_folder_id);

// Errors: the permission check's; "Error getting folder revision", "Error
// opening folder key" over the cause; "The folder name cannot be empty.";
// "Error encrypting folder content"; "Error creating update folder request",
// "Error sending update folder request"; the answer check's; "Invalid
// result code: {}" for a `Code` other than 1000.
boost::asio::awaitable<base::Result<void>> update_folder(const KivoClient& client, std::string share_id,
                                                         std::string folder_id, std::string name);

// No parent: the top of the vault. Errors: "Error getting folder revision",
// "Error opening folder key", "Error getting new parent folder", "Error
// opening new parent folder key", "Error getting share keys", "No latest
// ShareKey", "Error opening share key"; "Error encrypting folder key with
// new parent key" or "... with share key"; "Error creating move folder
// request", "Error sending move folder request"; the answer check's. Any
// `Code` of a 2xx answer is taken as success.
boost::asio::awaitable<base::Result<void>> move_folder(const KivoClient& client, std::string share_id,
                                                       std::string folder_id,
                                                       std::optional<std::string> parent_folder_id);

// Errors: the permission check's; "Error creating delete folder request",
// "Error sending delete folder request"; the answer check's; "Invalid result
// code: {}".
boost::asio::awaitable<base::Result<void>> delete_folder(const KivoClient& client, std::string share_id,
                                                         std::string folder_id);

}  // namespace kivo
