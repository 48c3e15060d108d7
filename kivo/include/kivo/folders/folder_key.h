// The key of a folder, as item reading, item writing, invites and the folder
// operations need it for what a folder holds.
//
// The stored key of the asked rotation when the local folder-key storage
// has one (nothing is sent then); else the folder's current record (from
// the share's folder list, kivo/folders/revisions.h) opened along its path
// (kivo/folders/keys.h). That key carries the rotation of the record, which
// may differ from the one asked for: a key that does not fit fails loudly
// where it is used, as the cipher refuses it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "base/result.h"
#include "kivo/client_fwd.h"
#include "kivo/folders/revisions.h"  // get_folder_revision
#include "kivo/host/key_records.h"

namespace kivo {

// The opened key of `folder_id` in `share_id`; the caller wipes and
// releases the record. Errors: "Error getting folder revision" over the
// record's error; "Error opening folder key from API" over the opening's.
boost::asio::awaitable<base::Result<FolderKey>> get_folder_key(const KivoClient& client, std::string share_id,
                                                               std::string folder_id, std::uint8_t key_rotation);

}  // namespace kivo
