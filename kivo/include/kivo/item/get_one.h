// One item of a share by its identifier: the revision exactly as the
// service stores it, or the opened item with the decrypted metadata of its
// attachments. Always asked of the service; nothing is read from or put in
// the items cache. Log target: `kivo::item::get_one`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/result.h"
#include "kivo/api/file.h"
#include "kivo/api/item.h"
#include "kivo/client_fwd.h"
#include "kivo/item/item_model.h"
#include "ostrel/kivo_types/content.h"

namespace kivo {

// GET /kivo/v1/share/{share}/item/{item}. Errors: "Error fetching item" over
// the send failure; "Invalid status code: <number>" for any answer outside
// 2xx, whatever its error code (the body is logged first); "Error parsing
// item response" over the reader's error.
boost::asio::awaitable<base::Result<api::ItemRevision>> fetch_item_revision(const KivoClient& client,
                                                                            std::string share_id,
                                                                            std::string item_id);

// An attachment's name and media type, decrypted.
using AttachmentContent = ostrel::kivo_types::FileMetadataRecord;

struct AttachmentChunk {
  std::string chunk_id;
  std::uint64_t index = 0;
  std::uint64_t size = 0;
  bool operator==(const AttachmentChunk&) const = default;
};

// One stored file of an item. The file key stays sealed under the item key
// (label `FileKey`); whoever downloads the chunks opens it again.
struct ItemAttachment {
  std::string id;
  std::uint64_t size = 0;
  std::uint8_t encryption_version = 0;  // 1 or 2
  AttachmentContent content;
  std::vector<AttachmentChunk> chunks;
  base::Bytes encrypted_file_key;
};

struct ItemWithAttachments {
  Item item;
  // The revision `item` was opened from, as the service sent it: a write
  // based on this content names this revision, so that a newer one is
  // refused rather than overwritten.
  api::ItemRevision revision;
  // In the service's order; empty when the item lacks `ItemHasFiles`.
  std::vector<ItemAttachment> attachments;
};

// Fetches the item's revision, opens it and, when its flags say it has
// files, lists and opens its attachments. Every failure fails the whole
// call: "Error fetching item" over the revision fetch's error; "Error
// opening item" over the opener's; "Item not found" when the opener leaves
// the revision out; "Error fetching attachments" over the attachment step.
boost::asio::awaitable<base::Result<ItemWithAttachments>> get_item_with_attachments(const KivoClient& client,
                                                                                    std::string share_id,
                                                                                    std::string item_id);

// No request for an item without `ItemHasFiles`. Errors: "Error fetching
// attachments" over the listing's error; an opening error unchanged.
boost::asio::awaitable<base::Result<std::vector<ItemAttachment>>> get_item_attachments(const KivoClient& client,
                                                                                       const Item& item,
                                                                                       const OpenedItemKey& item_key);

// GET /kivo/v1/share/{share}/item/{item}/files, 100 records a page; a page
// of fewer records, or without a (non-empty) `LastID`, is the last. Errors:
// "Error fetching items page" over the send failure; "Error fetching items"
// for an answer outside 2xx (body logged); "Unable to parse response" over
// the reader's error.
boost::asio::awaitable<base::Result<std::vector<api::AttachmentResponse>>> fetch_attachment_pages(
    const KivoClient& client, std::string share_id, std::string item_id);

// The file key is opened with the item key (label `FileKey`), the metadata
// with the file key under `FileData` (version 1) or `FileMetadata` (version
// 2). Errors: "Error decoding attachment key" / "Error decoding attachment
// metadata" over "Error decoding base64 data"; "Error decrypting file key"
// and "Error decrypting file metadata" (no cause; the cipher's text is
// logged at error level); "Unsupported file encryption version <n>"; "Error
// parsing attachment metadata" over the decoder's error.
base::Result<ItemAttachment> open_attachment(const api::AttachmentResponse& record,
                                             std::span<const std::uint8_t> item_key);

inline constexpr std::uint64_t kAttachmentPageSize = 100;

}  // namespace kivo
