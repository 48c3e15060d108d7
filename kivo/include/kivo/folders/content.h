// Folder contents and listing: a folder's name, sealed in `Content` with the
// folder's own key (label "content.folder.kivo.ostrel") as the protobuf
// `Folder` message (kivo_types/content.h has its codec), and the opened
// folders of a share, parents always before their children.
//
// The listing reads the share's folder list once, fetches each parent that
// the list names but lacks (only those: a fetched parent's own parent is not
// looked for), then opens the folders breadth first from the top level. A
// folder whose parent is missing (a dangling branch) and folders whose
// parents form a loop are left out with their descendants; a folder that
// does not open is logged and skipped, and the listing goes on.
// Log targets: `kivo::folder::list`, `kivo::folder::open`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "kivo/api/folder.h"
#include "kivo/client_fwd.h"
#include "kivo/folders/keys.h"
#include "kivo/host/key_records.h"
#include "ostrel/kivo_types/content.h"

namespace kivo {

// The decrypted content of a folder: its name.
using FolderData = ostrel::kivo_types::FolderContentRecord;

// One opened folder. `share_id` is the share it was read through, whatever
// the record's `VaultID` says.
struct OpenedFolder {
  std::string id;
  std::string share_id;
  std::optional<std::string> parent_folder_id;  // none: at the top of the vault
  FolderData content;
  bool operator==(const OpenedFolder&) const = default;
};

// The content of `folder` opened with its key. Errors: "Unsupported content
// format version for folder content: {}" (no cause); "Error decoding folder
// content" over "Error decoding base64 data"; "Error decrypting folder
// content" (no cause; the cipher's text is logged); "Error deserializing
// folder content" over the codec's error.
base::Result<FolderData> decrypt_folder_content(const api::FolderResponse& folder, const FolderKey& key);

// The folder IDs of `folders` in breadth-first order from the top level,
// siblings in list order. A folder whose parent is not in the list is
// logged as dangling and left out, with everything below it; folders on a
// loop of parents are never reached and are left out without a log line.
std::vector<std::string> sort_folders_by_hierarchy(const std::vector<api::FolderResponse>& folders);

// One record opened: its stored key or the key opened along its path (with
// `known` for the parents), then its content. Errors: "Error opening folder
// key" or "Error opening folder content" over the cause.
boost::asio::awaitable<base::Result<OpenedFolder>> open_folder_revision(const KivoClient& client,
                                                                        std::string share_id,
                                                                        const api::FolderResponse& folder,
                                                                        const KnownFolders& known);

// The name of one folder, from its current record (any content format
// version). Errors: "Error getting folder revision" and "Error opening
// folder key" over the cause; the content errors of
// `decrypt_folder_content` but the version's.
boost::asio::awaitable<base::Result<FolderData>> open_folder(const KivoClient& client, std::string share_id,
                                                             std::string folder_id);

// Every folder of the share that opens, parents first. Error: "Error
// fetching all folder revisions" over the listing's error; nothing else
// fails the listing.
boost::asio::awaitable<base::Result<std::vector<OpenedFolder>>> list_folders(const KivoClient& client,
                                                                             std::string share_id);

// One folder named by an event, read fresh from the service (the folder
// cache is not touched). Errors: the fetch's, unchanged; "Error opening
// folder" over the opening's.
boost::asio::awaitable<base::Result<OpenedFolder>> open_folder_for_event(const KivoClient& client,
                                                                         std::string share_id,
                                                                         std::string folder_id);

}  // namespace kivo
