// Uploading one file as an end-to-end encrypted attachment of an existing
// item, in three stages that always come in this order:
//
//   POST /kivo/v1/file                          {"Metadata","ChunkCount","EncryptionVersion":2}
//   POST /kivo/v1/file/{file}/chunk             multipart: ChunkIndex, ChunkData (one per chunk)
//   POST /kivo/v1/share/{share}/item/{item}/link_files
//                                               {"ItemRevision","FilesToAdd":[{"FileID","FileKey"}],"FilesToRemove":[]}
//
// A fresh random file key seals the metadata (name and media type, label
// "v2;filemetadata.item.kivo.ostrel") and every 10 MiB chunk (label
// "v2;{index};{count};filedata.item.kivo.ostrel", so a chunk moved to another
// place or file does not open); the file key itself is sealed under the
// item's key (label "filekey"). The service never sees the name, the type or
// the bytes in the clear.
//
// The file is never read whole: chunks are read one at a time, only when an
// upload slot is free, and at most `concurrency` uploads are in flight. The
// reader must deliver exactly the declared number of bytes; more or fewer
// fails the upload before anything is linked. Nothing is undone on failure:
// a pending file and its chunks stay on the service, unlinked. The file key
// and the opened item key are wiped on every path.
// Log target: `kivo::item::upload_attachment`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/result.h"
#include "base/secret.h"
#include "kivo/client_fwd.h"

namespace kivo {

inline constexpr std::uint32_t kDefaultUploadConcurrency = 4;
inline constexpr std::uint8_t kUploadEncryptionVersion = 2;
inline constexpr std::size_t kLinkFilesAddBatch = 10;
inline constexpr std::size_t kLinkFilesRemoveBatch = 100;

// The source of an attachment's bytes; used by one task, one read at a time.
class AttachmentReader {
 public:
  virtual ~AttachmentReader() = default;
  // At most `max` bytes; an empty buffer at the end of the data.
  virtual boost::asio::awaitable<base::Result<base::SecretBytes>> read_chunk(std::size_t max) = 0;
};

// Reads until a full chunk (10,485,760 bytes) or the end of the data,
// however the reader splits its answers. Errors: "Error reading attachment
// data" over the reader's error; "Attachment reader returned {} bytes, more
// than the {} requested".
boost::asio::awaitable<base::Result<base::SecretBytes>> read_attachment_chunk(AttachmentReader& reader);

// The media type of a file from its first bytes (the content-based
// detector). Bytes it cannot name, and no bytes at all, give
// "application/octet-stream"; "application/mp4" becomes "video/mp4" and
// "video/x-msvideo" "video/avi"; any other name is kept.
std::string detect_mime_type(std::span<const std::uint8_t> first_chunk);

// The detector's answer as stored: the two renames and the fallback above
// (absent: the detector could not read the bytes).
std::string stored_mime_type(std::optional<std::string_view> detected);

// "KivoBoundary" and 32 lower-case hexadecimal digits of fresh random bytes.
std::string new_multipart_boundary();

// The multipart/form-data framing of one chunk: before the data, a text
// part `ChunkIndex` and the head of a binary part `ChunkData` named "no-op";
// after it, the closing boundary.
struct ChunkMultipartFrame {
  std::string head;
  std::string tail;
};
ChunkMultipartFrame chunk_multipart_frame(std::string_view boundary, std::uint64_t index);

// The body of one chunk's request: the frame around the chunk sealed under
// the file key (label of chunk `index` of `chunk_count`), encrypted straight
// into the one buffer that is sent. Error: the cipher error.
base::Result<base::Bytes> seal_chunk_multipart_body(std::string_view boundary, std::uint64_t index,
                                                    std::uint64_t chunk_count, std::span<const std::uint8_t> plaintext,
                                                    std::span<const std::uint8_t> file_key);

// One file to attach: its identifier and its (opened) file key.
struct FileToAttach {
  std::string file_id;
  base::SecretBytes file_key;
};

// One link request's share of the work.
struct LinkFilesBatch {
  std::vector<std::size_t> add;  // indices into the files to add
  std::vector<std::string> remove;
};

// Runs of 10 files to add and of 100 to remove, in input order; batch k pairs
// the k-th run of each (an empty run where a list has no more). Nothing at
// all gives no batch.
std::vector<LinkFilesBatch> link_files_batches(std::size_t files_to_add, const std::vector<std::string>& to_remove);

// Attaches the files to the item (and detaches `to_remove`), one request
// per batch, every batch carrying the revision fetched first. Errors:
// "Error fetching item revision" over the cause; under "Error linking
// attachment to item": "Error getting item key" over the cause, "Error
// encrypting file key", "Error creating link files request" or "Failed to
// send link files request" over the cause, the common check of a refused
// answer, "Error parsing response body: {}" or "Invalid result code: {}";
// from the second batch on, that error under "Link files batch {} of {}
// failed; earlier batches were applied".
boost::asio::awaitable<base::Result<void>> link_files(const KivoClient& client, std::string share_id,
                                                      std::string item_id, std::vector<FileToAttach> to_add,
                                                      std::vector<std::string> to_remove);

// Uploads the reader's `declared_size` bytes as a new attachment named
// `name` and gives its file identifier; then drops the share's item cache
// and records "kivo_file_attachment.file_uploaded" with the media type.
// Errors, outermost first: the item-update permission refusal unchanged;
// the first chunk's reading errors; under "Error creating pending
// attachment": "Error serializing attachment metadata", "Error encrypting
// attachment metadata", "Error creating pending file request", "Failed to
// send create pending file request", the answer's errors; under "Error
// uploading attachment chunks": "Upload concurrency must be at least 1",
// the reading errors, "Attachment data is larger than the declared size",
// "Attachment data is smaller than the declared size: expected {} bytes,
// read {}" (or "expected {} chunks, uploaded {}"), "Error encrypting
// attachment chunk", "Failed to upload attachment chunk {}" over the
// sender's error, the answer's errors; then those of `link_files`.
boost::asio::awaitable<base::Result<std::string>> upload_attachment(const KivoClient& client, std::string share_id,
                                                                    std::string item_id, std::string name,
                                                                    std::shared_ptr<AttachmentReader> reader,
                                                                    std::uint64_t declared_size,
                                                                    std::optional<std::uint32_t> concurrency);

}  // namespace kivo
