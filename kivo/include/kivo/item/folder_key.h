// The key of a folder, as item reading needs it for the items a folder holds.
//
// Folder support supplies the opening (the folder's revision from the share's
// folder list, its key opened with the share key or the parent folder's key,
// kept in the local database). Until it is built, every call is refused with
// "Folder keys are not supported yet: cannot open the key of folder <id>",
// so an item inside a folder is never opened with a wrong key.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "base/result.h"
#include "kivo/api/folder.h"
#include "kivo/client.h"
#include "kivo/key_records.h"

namespace kivo {

// The opened key of `folder_id` in `share_id` for `key_rotation`; the caller
// wipes and releases the record.
boost::asio::awaitable<base::Result<FolderKey>> get_folder_key(const KivoClient& client, std::string share_id,
                                                               std::string folder_id, std::uint8_t key_rotation);

// The folder's record as the service lists it (its `KeyRotation` names the
// key that seals what the folder holds). Until folder support is built it is
// refused with "Folder records are not supported yet: cannot read folder
// <id>".
boost::asio::awaitable<base::Result<api::FolderResponse>> get_folder_revision(const KivoClient& client,
                                                                            std::string share_id,
                                                                            std::string folder_id);

}  // namespace kivo
