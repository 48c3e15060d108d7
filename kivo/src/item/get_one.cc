/*
 * Fetches one item and, when its flags say it has files, the records of its attachments, and opens
 * both. The item's revision comes from the server and goes through open_items, which gives the
 * item and its key; that item key opens each attachment's file key, and the file key opens the
 * attachment's metadata. Failures return as a Result with context added on the way up, and one
 * failing step fails the whole call. The opened item key must live until the last attachment is
 * open and is wiped straight after.
 */
#include "kivo/item/get_one.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "base/log.h"
#include "kivo/api/answer.h"
#include "kivo/client_access.h"
#include "kivo/crypto/symmetric.h"
#include "kivo/item/open.h"

namespace kivo {

namespace {

constexpr const char* kLog = "kivo::item::get_one";

bool has_files(const Item& item) {
  return std::find(item.flags.begin(), item.flags.end(), ItemFlag::ItemHasFiles) != item.flags.end();
}

}  // namespace

// fetch_item_keys calls this too, for the folder id alone, so a change to its errors or its result
// reaches the opening of item keys as well.
boost::asio::awaitable<base::Result<api::ItemRevision>> fetch_item_revision(const KivoClient& client,
                                                                            std::string share_id,
                                                                            std::string item_id) {
  auto request = tavik::new_request(tavik::Method::Get, "/kivo/v1/share/{}/item/{}", {share_id, item_id});
  if (!request) co_return base::fail(std::move(request.error()).context("Error fetching item"));
  auto sent = co_await send_api_request(client, std::move(*request));
  if (!sent) co_return base::fail(std::move(sent.error()).context("Error fetching item"));
  const tavik::HttpRes& res = *sent;
  // Every refusal ends the same way here: the body's error code is not read.
  if (!is_success(res.status)) {
    // The returned error holds only the status number, so the log is where the body's details can
    // be found.
    log_api_error_body(res);
    co_return base::fail(fmt::format("Invalid status code: {}", res.status));
  }
  auto parsed =
      base::json::from_json<api::GetItemResponse>(std::span<const std::uint8_t>(res.body.data(), res.body.size()));
  if (!parsed) co_return base::fail(std::move(parsed.error()).context("Error parsing item response"));
  co_return std::move(parsed->item);
}

// Follows the cursor from page to page and gathers the still encrypted records in server order. A
// failure on a later page drops the pages already gathered, so a caller gets the full list or an
// error.
boost::asio::awaitable<base::Result<std::vector<api::AttachmentResponse>>> fetch_attachment_pages(
    const KivoClient& client, std::string share_id, std::string item_id) {
  std::optional<std::string> cursor;
  std::vector<api::AttachmentResponse> out;
  while (true) {
    auto request = tavik::new_request(tavik::Method::Get, "/kivo/v1/share/{}/item/{}/files", {share_id, item_id});
    if (!request) co_return base::fail(std::move(request.error()).context("Error fetching items page"));
    *request = tavik::add_request_params(std::move(*request), "PageSize", kAttachmentPageSize);
    // The first request goes out without Since; later ones carry the last id of the page before.
    if (cursor) *request = tavik::add_request_params(std::move(*request), "Since", *cursor);
    auto sent = co_await send_api_request(client, std::move(*request));
    if (!sent) co_return base::fail(std::move(sent.error()).context("Error fetching items page"));
    const tavik::HttpRes& res = *sent;
    if (!is_success(res.status)) {
      log_api_error_body(res);
      co_return base::fail("Error fetching items");
    }
    auto page = base::json::from_json<api::GetAttachmentsResponse>(
        std::span<const std::uint8_t>(res.body.data(), res.body.size()));
    if (!page) co_return base::fail(std::move(page.error()).context("Unable to parse response"));
    std::vector<api::AttachmentResponse>& files = page->files.files;
    const std::size_t count = files.size();
    LOG_DEBUG(kLog, "Retrieved {} attachments", count);
    // Reached with zero when the total is an exact multiple of the page size and the last full
    // page still gave an id: the extra request then finds nothing and ends the loop.
    if (count == 0) break;
    std::move(files.begin(), files.end(), std::back_inserter(out));
    // A short page is the last one, which saves a request. The same constant is sent as PageSize,
    // so the two must stay equal.
    if (count < kAttachmentPageSize) break;
    // An empty cursor would ask for the first page again, for ever.
    std::optional<std::string>& last_id = page->files.last_id;
    if (!last_id || last_id->empty()) break;
    cursor = std::move(*last_id);
  }
  LOG_DEBUG(kLog, "Finished item attachment retrieval process. Retrieved {} attachments", out.size());
  co_return out;
}

// Opens in two layers: item_key decrypts the file key, and the file key decrypts the metadata. The
// decrypted file key stays local to this function; the result carries the key in its encrypted
// form.
base::Result<ItemAttachment> open_attachment(const api::AttachmentResponse& record,
                                             std::span<const std::uint8_t> item_key) {
  auto sealed_key = decode_base64(record.file_key);
  if (!sealed_key) return std::unexpected(std::move(sealed_key.error()).context("Error decoding attachment key"));
  auto file_key = decrypt_symmetric(*sealed_key, item_key, EncryptionTagKind::FileKey);
  if (!file_key) {
    // The cause goes to the log and the caller gets a fixed message.
    LOG_ERROR(kLog, "Error decrypting file key: {}", file_key.error().message());
    return base::fail("Error decrypting file key");
  }
  auto sealed_metadata = decode_base64(record.metadata);
  if (!sealed_metadata) {
    return std::unexpected(std::move(sealed_metadata.error()).context("Error decoding attachment metadata"));
  }
  EncryptionTagKind tag;
  // The record's version picks the tag that the metadata is decrypted with: version 1 uses
  // FileData, version 2 FileMetadata. Another version, such as 3, is refused before decryption is
  // tried.
  switch (record.encryption_version) {
    case 1: tag = EncryptionTagKind::FileData; break;
    case 2: tag = EncryptionTagKind::FileMetadata; break;
    default: return base::fail(fmt::format("Unsupported file encryption version {}", record.encryption_version));
  }
  auto metadata = decrypt_symmetric(*sealed_metadata, file_key->span(), tag);
  if (!metadata) {
    LOG_ERROR(kLog, "Error decrypting file metadata: {}", metadata.error().message());
    return base::fail("Error decrypting file metadata");
  }
  auto content = ostrel::kivo_types::decode_file_metadata(metadata->span());
  if (!content) return std::unexpected(std::move(content.error()).context("Error parsing attachment metadata"));
  ItemAttachment out;
  out.id = record.file_id;
  out.size = record.size;
  out.encryption_version = record.encryption_version;
  out.content = std::move(*content);
  out.chunks.reserve(record.chunks.size());
  for (const api::ChunkResponse& c : record.chunks) out.chunks.push_back({c.chunk_id, c.index, c.size});
  // Moved last, since the decryption above reads the same bytes.
  out.encrypted_file_key = std::move(*sealed_key);
  return out;
}

boost::asio::awaitable<base::Result<std::vector<ItemAttachment>>> get_item_attachments(const KivoClient& client,
                                                                                       const Item& item,
                                                                                       const OpenedItemKey& item_key) {
  // The flag spares a request for items without files; the caller gets an empty list, which is a
  // success.
  if (!has_files(item)) {
    LOG_DEBUG(kLog, "Item does not have files, not fetching attachments");
    co_return std::vector<ItemAttachment>{};
  }
  auto records = co_await fetch_attachment_pages(client, item.share_id, item.id);
  if (!records) co_return base::fail(std::move(records.error()).context("Error fetching attachments"));
  std::vector<ItemAttachment> out;
  out.reserve(records->size());
  for (const api::AttachmentResponse& record : *records) {
    auto opened = open_attachment(record, item_key.key.span());
    // One attachment that cannot be opened fails the list, so a caller never takes a partial list
    // for a full one.
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    out.push_back(std::move(*opened));
  }
  co_return out;
}

boost::asio::awaitable<base::Result<ItemWithAttachments>> get_item_with_attachments(const KivoClient& client,
                                                                                    std::string share_id,
                                                                                    std::string item_id) {
  auto revision = co_await fetch_item_revision(client, share_id, item_id);
  if (!revision) co_return base::fail(std::move(revision.error()).context("Error fetching item"));
  ItemWithAttachments out;
  // Copied, because the revision itself is moved into the list for open_items just below, while
  // the result has to keep it in its encrypted form too.
  out.revision = *revision;
  std::vector<api::ItemRevision> revisions;
  revisions.push_back(std::move(*revision));
  auto opened = co_await open_items(client, share_id, std::move(revisions));
  if (!opened) co_return base::fail(std::move(opened.error()).context("Error opening item"));
  // Guards the front() calls below, which are undefined on an empty vector.
  if (opened->empty()) co_return base::fail("Item not found");
  out.item = std::move(opened->front().item);
  // The key is moved out before the list is cleared, as it is still needed for the attachments.
  OpenedItemKey item_key = std::move(opened->front().item_key);
  opened->clear();
  auto attachments = co_await get_item_attachments(client, out.item, item_key);
  // Comes after the await, because get_item_attachments holds the key by reference, and before the
  // error check, so that a failed fetch wipes it as well.
  zeroize_secret_bytes(item_key);
  if (!attachments) co_return base::fail(std::move(attachments.error()).context("Error fetching attachments"));
  out.attachments = std::move(*attachments);
  co_return out;
}

}  // namespace kivo
