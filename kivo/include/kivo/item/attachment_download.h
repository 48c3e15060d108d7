// Downloading one attachment: its chunks fetched one at a time in index
// order, each opened with the file key and handed to the caller's writer
// before the next one is asked for, so only one chunk is ever held.
//
// A chunk is one symmetric blob (12-byte nonce, AES-256-GCM ciphertext,
// 16-byte tag) under the file key. Its associated data depends on the
// attachment's encryption version: "filedata" for version 1; for version 2
// "v2;{index};{count};filedata.item.kivo.ostrel" with the chunk's index and
// the number of chunk records, so a chunk moved to another place of the file,
// or into another file, does not open. The file key is sealed under the item
// key of the item's current revision (label "filekey").
// Log target: `kivo::item::download_attachment`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/secret.h"
#include "kivo/client_fwd.h"
#include "kivo/item/get_one.h"

namespace kivo {

// Takes one decrypted chunk lent in the download's own buffer, which it
// reuses for the next chunk; the download waits for the sink before it
// goes on. The sink may write and wipe the chunk as it goes and leave the
// buffer empty (its allocation kept), copy it, or move it away. Whatever
// the sink leaves in it is wiped when the sink returns.
using AttachmentChunkSink = std::function<boost::asio::awaitable<base::Result<void>>(base::SecretBytes& chunk)>;

// The chunks in ascending index order; equal indices keep their order.
std::vector<AttachmentChunk> chunks_in_index_order(std::vector<AttachmentChunk> chunks);

// Opens one chunk's blob. Errors: "Error decrypting chunk" over "Invalid
// encryption version for download chunk: {}" or over "Error decrypting
// chunk data" (the cipher's text is logged at error level).
base::Result<base::SecretBytes> open_attachment_chunk(std::span<const std::uint8_t> blob,
                                                      std::span<const std::uint8_t> file_key,
                                                      std::uint8_t encryption_version, std::uint64_t index,
                                                      std::uint64_t chunk_count);
// The same into `out` (its allocation reused); on failure `out` is wiped
// and left empty.
base::Result<void> open_attachment_chunk_into(std::span<const std::uint8_t> blob,
                                              std::span<const std::uint8_t> file_key, std::uint8_t encryption_version,
                                              std::uint64_t index, std::uint64_t chunk_count, base::SecretBytes& out);

// GET /kivo/v1/share/{share}/item/{item}/file/{file}/chunk/{chunk} per
// chunk, stopping at the first failure. Errors: "Error fetching item
// revision" / "Error getting item key" over the cause; "Error decrypting
// file key"; "Error downloading chunk" over the sender's error or over
// "Invalid status code for download chunk: {}" (the body logged first);
// `open_attachment_chunk`'s; "Error in write callback" over the sink's.
// Every chunk is opened into one buffer lent to `sink` in turn.
boost::asio::awaitable<base::Result<void>> download_attachment(const KivoClient& client, std::string share_id,
                                                               std::string item_id, const ItemAttachment& attachment,
                                                               AttachmentChunkSink sink);

}  // namespace kivo
