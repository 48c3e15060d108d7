// Attachments: pending files, the attachment pages of an item and their
// chunks, and the bodies that create and link files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace kivo::api {

struct PendingFile {
  std::string file_id;
  static auto json_record() {
    using namespace base::json;
    return record<PendingFile>("PendingFile", field("FileID", &PendingFile::file_id));
  }
};

// POST /kivo/v1/file
struct CreatePendingFileResponse {
  PendingFile file;
  static auto json_record() {
    using namespace base::json;
    return record<CreatePendingFileResponse>("CreatePendingFileResponse",
                                             field("File", &CreatePendingFileResponse::file));
  }
};

struct ChunkResponse {
  std::string chunk_id;
  std::uint64_t index = 0;
  std::uint64_t size = 0;
  static auto json_record() {
    using namespace base::json;
    return record<ChunkResponse>("ChunkResponse", field("ChunkID", &ChunkResponse::chunk_id),
                                 field("Index", &ChunkResponse::index), field("Size", &ChunkResponse::size));
  }
};

struct AttachmentResponse {
  std::string file_id;
  std::uint64_t size = 0;
  std::string metadata;
  std::string file_key;
  std::vector<ChunkResponse> chunks;
  std::uint8_t encryption_version = 0;
  static auto json_record() {
    using namespace base::json;
    using R = AttachmentResponse;
    return record<R>("AttachmentResponse", field("FileID", &R::file_id), field("Size", &R::size),
                     field("Metadata", &R::metadata), field("FileKey", &R::file_key), field("Chunks", &R::chunks),
                     field("EncryptionVersion", &R::encryption_version));
  }
};

struct AttachmentsResponse {
  std::vector<AttachmentResponse> files;
  std::optional<std::string> last_id;
  static auto json_record() {
    using namespace base::json;
    return record<AttachmentsResponse>("AttachmentsResponse", field("Files", &AttachmentsResponse::files),
                                       field("LastID", &AttachmentsResponse::last_id));
  }
};

// GET /kivo/v1/share/{share}/item/{item}/files: "Files" holds the page record,
// whose own "Files" is the list.
struct GetAttachmentsResponse {
  AttachmentsResponse files;
  static auto json_record() {
    using namespace base::json;
    return record<GetAttachmentsResponse>("GetAttachmentsResponse", field("Files", &GetAttachmentsResponse::files));
  }
};

// Chunks are 10 MiB; a file of n bytes takes ceil(n / 10 MiB) of them.
inline constexpr std::uint64_t kFileChunkSize = 10 * 1024 * 1024;
inline constexpr std::uint64_t chunk_count_for_size(std::uint64_t size) {
  return size / kFileChunkSize + (size % kFileChunkSize != 0 ? 1 : 0);
}

// POST /kivo/v1/file
struct CreatePendingFileRequest {
  std::string metadata;
  std::uint64_t chunk_count = 0;
  std::uint8_t encryption_version = 2;
  static auto json_record() {
    using namespace base::json;
    using R = CreatePendingFileRequest;
    return record<R>("CreatePendingFileRequest", field("Metadata", &R::metadata),
                     field("ChunkCount", &R::chunk_count), field("EncryptionVersion", &R::encryption_version));
  }
};

struct FileToLink {
  std::string file_id;
  std::string file_key;
  static auto json_record() {
    using namespace base::json;
    return record<FileToLink>("FileToLink", field("FileID", &FileToLink::file_id),
                              field("FileKey", &FileToLink::file_key));
  }
};

// POST /kivo/v1/share/{share}/item/{item}/link_files (at most 10 to add, 100 to remove).
struct LinkFilesRequest {
  std::uint64_t item_revision = 0;
  std::vector<FileToLink> files_to_add;
  std::vector<std::string> files_to_remove;
  static auto json_record() {
    using namespace base::json;
    using R = LinkFilesRequest;
    return record<R>("LinkFilesRequest", field("ItemRevision", &R::item_revision),
                     field("FilesToAdd", &R::files_to_add), field("FilesToRemove", &R::files_to_remove));
  }
};

}  // namespace kivo::api
