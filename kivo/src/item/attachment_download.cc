/*
 * Downloads one attachment of an item and hands its plaintext to a sink, chunk by chunk. The keys
 * form a chain: the item key is fetched and opened first, it opens the file key, and the file key
 * opens each chunk. The chunks are sorted by index, then each is decrypted into one reused buffer
 * and written while the one after it is being fetched. The functions that open a chunk send no
 * requests, so they also work on blobs obtained elsewhere.
 */
#include "kivo/item/attachment_download.h"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <vector>

#include "base/join.h"
#include "base/log.h"
#include "kivo/api/answer.h"
#include "kivo/client_access.h"
#include "kivo/crypto/symmetric.h"
#include "kivo/item/open.h"
#include "tavik/client/request.h"

namespace kivo {

namespace {

constexpr const char* kLog = "kivo::item::download_attachment";

// Returns the chunk still encrypted. The ids are taken by reference, so the strings must stay
// alive until the returned awaitable has finished.
boost::asio::awaitable<base::Result<base::Bytes>> fetch_chunk(
    const KivoClient& client, const std::string& share_id, const std::string& item_id, const std::string& file_id,
    const std::string& chunk_id) {
  auto request = tavik::new_request(tavik::Method::Get, "/kivo/v1/share/{}/item/{}/file/{}/chunk/{}",
                                    {share_id, item_id, file_id, chunk_id});
  if (!request) co_return base::fail(std::move(request.error()).context("Error downloading chunk"));
  auto sent = co_await send_api_request(client, std::move(*request));
  if (!sent) co_return base::fail(std::move(sent.error()).context("Error downloading chunk"));
  if (!is_success(sent->status)) {
    // The body of a refused request goes to the log only; the caller's error carries just the
    // status code.
    log_api_error_body(*sent, kLog);
    co_return base::fail(base::Error(fmt::format("Invalid status code for download chunk: {}", sent->status))
                             .context("Error downloading chunk"));
  }
  co_return std::move(sent->body);
}

}  // namespace

std::vector<AttachmentChunk> chunks_in_index_order(std::vector<AttachmentChunk> chunks) {
  // The service's index is a signed 64-bit number.
  std::stable_sort(chunks.begin(), chunks.end(), [](const AttachmentChunk& a, const AttachmentChunk& b) {
    // Compared as signed, an index of 0xFFFFFFFFFFFFFFFF counts as -1 and sorts before 0. Chunks
    // with equal indexes keep the order they came in, because the sort is stable.
    return static_cast<std::int64_t>(a.index) < static_cast<std::int64_t>(b.index);
  });
  return chunks;
}

base::Result<void> open_attachment_chunk_into(std::span<const std::uint8_t> blob,
                                              std::span<const std::uint8_t> file_key, std::uint8_t encryption_version,
                                              std::uint64_t index, std::uint64_t chunk_count, base::SecretBytes& out) {
  std::optional<EncryptionTag> tag;
  if (encryption_version == 1) tag = EncryptionTag(EncryptionTagKind::FileData);
  // Version 2 ties a chunk to its place: index 3 of 5 is opened under a tag made from 3 and 5, so
  // both must equal the values used when it was sealed. Version 1 uses one tag for all chunks, and
  // any other version leaves the tag unset.
  if (encryption_version == 2) tag = EncryptionTag::file_data_v2(index, chunk_count);
  if (!tag) {
    // The wipe has to come before clear, since it goes by the buffer's current size.
    base::secure_zero(out.data(), out.size());
    out.clear();
    return base::fail(base::Error(fmt::format("Invalid encryption version for download chunk: {}", encryption_version))
                          .context("Error decrypting chunk"));
  }
  auto opened = decrypt_symmetric_into(blob, file_key, *tag, out);
  if (!opened) {
    LOG_ERROR(kLog, "Error decrypting chunk data: {}", opened.error().message());
    return base::fail(base::Error("Error decrypting chunk data").context("Error decrypting chunk"));
  }
  return {};
}

base::Result<base::SecretBytes> open_attachment_chunk(std::span<const std::uint8_t> blob,
                                                      std::span<const std::uint8_t> file_key,
                                                      std::uint8_t encryption_version, std::uint64_t index,
                                                      std::uint64_t chunk_count) {
  base::SecretBytes plain;
  auto opened = open_attachment_chunk_into(blob, file_key, encryption_version, index, chunk_count, plain);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return plain;
}

// The client, the attachment and whatever the sink refers to must outlive the awaitable. Chunks
// reach the sink as they are opened, so an error at the fourth chunk comes after three have
// already been written.
boost::asio::awaitable<base::Result<void>> download_attachment(const KivoClient& client, std::string share_id,
                                                               std::string item_id, const ItemAttachment& attachment,
                                                               AttachmentChunkSink sink) {
  LOG_DEBUG(kLog, "Starting download for attachment: {}", attachment.id);
  LOG_DEBUG(kLog, "Attachment has {} chunks", attachment.chunks.size());
  const std::vector<AttachmentChunk> chunks = chunks_in_index_order(attachment.chunks);

  auto item_key = co_await fetch_and_open_item_key(client, share_id, item_id);
  if (!item_key) co_return std::unexpected(std::move(item_key.error()));
  // The file key is stored encrypted under the item key, which is why the item key must be opened
  // first.
  auto file_key = decrypt_symmetric(attachment.encrypted_file_key, item_key->key.span(), EncryptionTagKind::FileKey);
  if (!file_key) {
    LOG_ERROR(kLog, "Error decrypting file key: {}", file_key.error().message());
    co_return base::fail("Error decrypting file key");
  }

  // Chunk N+1 is asked for once chunk N has opened, and arrives while N is
  // written: the requests keep their order, a chunk that does not open is
  // the last one asked for, the file is written in order and at most one
  // chunk more is held. A fetch still running when the write fails is
  // waited for and dropped, so no request outlives the download.
  auto fetch = [&](std::size_t i) { return fetch_chunk(client, share_id, item_id, attachment.id, chunks[i].chunk_id); };
  // Starts as an empty success, so an attachment without chunks sends no chunk request, skips the
  // loop and succeeds without calling the sink.
  base::Result<base::Bytes> blob = base::Bytes();
  if (!chunks.empty()) blob = co_await fetch(0);
  // One buffer for every chunk's plaintext: its memory is not faulted in
  // afresh per chunk. It is empty and wiped between chunks.
  base::SecretBytes plain;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const AttachmentChunk& chunk = chunks[i];
    LOG_DEBUG(kLog, "Processing chunk {} (index: {}, size: {})", chunk.chunk_id, chunk.index, chunk.size);
    // This is the result of the fetch started in the previous round, so a failed fetch is reported
    // only after the chunk before it has been written.
    if (!blob) co_return std::unexpected(std::move(blob.error()));
    // The tag takes the service's own index, not the loop position, and the length of the chunk
    // list as the count.
    auto opened = open_attachment_chunk_into(*blob, file_key->span(), attachment.encryption_version, chunk.index,
                                             chunks.size(), plain);
    // Frees the ciphertext before the next chunk arrives, and leaves a plain success value for the
    // fetch to overwrite.
    blob = base::Bytes();
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    base::Result<void> written;
    std::vector<boost::asio::awaitable<void>> both;
    // The next chunk's request is started first, so it goes out before the write.
    if (i + 1 < chunks.size()) {
      // Neither lambda captures anything: a coroutine's parameters live in its frame, while
      // captures would die with the temporary lambda before the coroutine runs.
      both.push_back([](auto next, base::Result<base::Bytes>& out) -> boost::asio::awaitable<void> {
        out = co_await std::move(next);
      }(fetch(i + 1), blob));
    }
    both.push_back([](AttachmentChunkSink& write, base::SecretBytes& chunk,
                      base::Result<void>& out) -> boost::asio::awaitable<void> {
      auto task = write(chunk);
      out = co_await std::move(task);
    }(sink, plain, written));
    co_await base::join_all(std::move(both));
    // Wiped before the write result is looked at, so the plaintext is cleared after a failed write
    // too.
    base::secure_zero(plain.data(), plain.size());
    plain.clear();
    if (!written) co_return base::fail(std::move(written.error()).context("Error in write callback"));
  }
  LOG_DEBUG(kLog, "Download completed for attachment: {}", attachment.id);
  co_return base::Result<void>{};
}

}  // namespace kivo
