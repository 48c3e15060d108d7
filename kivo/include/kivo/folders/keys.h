// Folder keys: the 32-byte key of each folder, which the service keeps only
// sealed. A top-level folder's key is sealed with the share key of the
// folder's own key rotation, a nested folder's key with its parent's key;
// the folder at the root of a folder share has no sealed key of its own: its
// key is the share key itself, of the folder's rotation.
//
// Opening walks up from the folder to the top (or to the shared root),
// refusing a repeated folder, listing the share's folders at most once and
// fetching a parent that the listing lacks by itself; it then opens the keys
// top-down, each with the one before it. Every key it opens is stored in the
// local folder-key storage (one row per user, share, folder and rotation),
// and stored keys are used in its place; the storage only saves work and is
// never a source of errors. `get_folder_key` (kivo/folders/folder_key.h) is the
// entry point of the other subsystems. Log target: `kivo::folder::open`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "kivo/api/folder.h"
#include "kivo/client_fwd.h"
#include "kivo/host/key_records.h"

namespace kivo {

// Folder records the caller knows already, by folder ID; never changed.
using KnownFolders = std::map<std::string, api::FolderResponse>;

// The stored key of the folder for that rotation; nothing when none is
// stored, no user is bound or the storage cannot be had or read.
boost::asio::awaitable<std::optional<FolderKey>> cached_folder_key(const KivoClient& client, std::string share_id,
                                                                   std::string folder_id,
                                                                   std::uint8_t key_rotation);

// `open_folder_key`, then the key stored once more under the record's
// folder (a failed store is a warning, "Error storing folder key: {}").
// Error: "Error opening folder key from API" over the opening's error.
boost::asio::awaitable<base::Result<FolderKey>> fetch_and_open_folder_key(const KivoClient& client,
                                                                          std::string share_id,
                                                                          const api::FolderResponse& folder,
                                                                          const KnownFolders& known);

// The key of `folder`, at the record's key rotation, opened along the path
// from the top. Errors: "Error getting share" over the cause; those of
// `build_folder_path`; "Error decoding folder key" over "Error decoding
// base64 data"; "Error opening share key" over the cause; "Error decrypting
// folder key with share key", "Parent key not available", "Error
// decrypting folder key with parent key" (no cause; the cipher's text is
// logged); "Failed to decrypt folder key".
boost::asio::awaitable<base::Result<FolderKey>> open_folder_key(const KivoClient& client, std::string share_id,
                                                                const api::FolderResponse& folder,
                                                                const KnownFolders& known);

// The records from the top-most folder reached (a top-level folder, or
// `root_folder_id` of a folder share) down to `folder`. Errors: "Cycle
// detected in folder hierarchy at {}" (no cause); "Folder {} not found in
// share" over the single fetch's error.
boost::asio::awaitable<base::Result<std::vector<api::FolderResponse>>> build_folder_path(
    const KivoClient& client, std::string share_id, const api::FolderResponse& folder, const KnownFolders& known,
    std::optional<std::string> root_folder_id);

}  // namespace kivo
