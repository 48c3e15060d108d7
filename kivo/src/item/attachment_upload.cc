/*
 * Uploads a file as encrypted chunks and links it to an item. The upload checks permission, reads
 * the first chunk to detect the MIME type, draws a file key and registers a pending file with its
 * chunk count. Several workers on one strand then share a run state: each takes the next chunk
 * from a locked stream, seals it into a multipart body and posts it, and the first failure stops
 * the others. Only when the number of uploaded chunks matches is the file key sealed under the
 * item key and linked, in batches. Linking can also be used alone, to add and remove files.
 */
#include "kivo/item/attachment_upload.h"

#include <fmt/format.h>
#include <magic.h>
#include <openssl/rand.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>

#include "base/join.h"
#include "base/log.h"
#include "base/sync.h"
#include "kivo/api/answer.h"
#include "kivo/api/error.h"
#include "kivo/api/file.h"
#include "kivo/client_access.h"
#include "kivo/crypto/symmetric.h"
#include "kivo/crypto/symmetric_stream.h"
#include "kivo/item/get_one.h"
#include "kivo/item/list.h"
#include "kivo/item/open.h"
#include "kivo/permission/permission.h"
#include "kivo/telemetry/usage_events.h"
#include "ostrel/kivo_types/content.h"

namespace kivo {

namespace {

constexpr const char* kLog = "kivo::item::upload_attachment";
constexpr std::string_view kOctetStream = "application/octet-stream";

// One libmagic handle for the process, loaded on first use; libmagic
// handles are not safe to share between threads, so each use holds the lock.
class MimeDetector {
 public:
  // A local static is initialised once even when several threads arrive together, so the database
  // is loaded a single time.
  static MimeDetector& instance() {
    static MimeDetector detector;
    return detector;
  }
  std::optional<std::string> detect(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    // A handle that could not be opened or loaded stays null, and every detection then yields
    // nothing, which ends up as the octet-stream type.
    if (cookie_ == nullptr) return std::nullopt;
    const char* found = ::magic_buffer(cookie_, bytes.data(), bytes.size());
    if (found == nullptr) return std::nullopt;
    // Copied while the lock is held: the text belongs to the libmagic handle and the next call on
    // it may overwrite it.
    return std::string(found);
  }

 private:
  MimeDetector() {
    cookie_ = ::magic_open(MAGIC_MIME_TYPE | MAGIC_ERROR);
    // A null path makes libmagic load its default database.
    if (cookie_ != nullptr && ::magic_load(cookie_, nullptr) != 0) {
      LOG_WARN(kLog, "Could not load the file type database: {}", ::magic_error(cookie_));
      ::magic_close(cookie_);
      // Null marks the detector as unusable for detect and keeps the destructor from closing the
      // handle a second time.
      cookie_ = nullptr;
    }
  }
  ~MimeDetector() {
    if (cookie_ != nullptr) ::magic_close(cookie_);
  }
  std::mutex mutex_;
  magic_t cookie_ = nullptr;
};

// The length is narrowed to int for OpenSSL, so this is meant for small buffers such as keys and
// boundaries.
void draw_random(std::span<std::uint8_t> out) {
  // OpenSSL's generator only fails when it cannot be seeded at all; the
  // process cannot go on safely then.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

// The chunks of one upload in order, checked against the declared size.
class ChunkStream {
 public:
  struct Chunk {
    std::uint64_t index = 0;
    base::SecretBytes bytes;
  };

  // The first chunk is passed in because it was already read for MIME detection; next hands it out
  // before it touches the reader.
  ChunkStream(base::SecretBytes first, std::shared_ptr<AttachmentReader> reader, std::uint64_t declared,
              std::uint64_t chunk_count)
      : first_(std::move(first)), reader_(std::move(reader)), declared_(declared), chunk_count_(chunk_count) {}

  // The next chunk, or nothing at the end of the data.
  boost::asio::awaitable<base::Result<std::optional<Chunk>>> next() {
    base::SecretBytes bytes;
    if (!first_taken_) {
      // A flag is needed because an empty first chunk is a valid value: it means an empty file,
      // not that the chunk was already taken.
      first_taken_ = true;
      bytes = std::move(first_);
    } else {
      auto read = co_await read_attachment_chunk(*reader_);
      if (!read) co_return std::unexpected(std::move(read.error()));
      bytes = std::move(*read);
    }
    // Counted before the checks so that surplus data is caught before it is handed out. With 10
    // bytes declared and chunks of 6 and 6, the total of 12 fails on the second call and that
    // chunk is never uploaded.
    delivered_ += bytes.size();
    if (delivered_ > declared_) co_return base::fail("Attachment data is larger than the declared size");
    if (!bytes.empty()) {
      // The byte total alone does not bound the number of chunks. A reader that returns an empty
      // piece midway and data later produces short chunks, which could use up the announced count
      // while the bytes still fit.
      if (next_index_ >= chunk_count_) co_return base::fail("Attachment data is larger than the declared size");
      // Indexes start at 0 and follow the order of reading, whichever worker takes the chunk.
      co_return std::optional<Chunk>(Chunk{next_index_++, std::move(bytes)});
    }
    // An empty chunk means the end of the data, which counts as a proper end only if exactly the
    // declared number of bytes was delivered.
    if (delivered_ != declared_) {
      co_return base::fail(fmt::format("Attachment data is smaller than the declared size: expected {} bytes, read {}",
                                       declared_, delivered_));
    }
    co_return std::optional<Chunk>();
  }

 private:
  base::SecretBytes first_;
  bool first_taken_ = false;
  std::shared_ptr<AttachmentReader> reader_;
  std::uint64_t declared_;
  std::uint64_t delivered_ = 0;
  std::uint64_t next_index_ = 0;
  std::uint64_t chunk_count_;
};

// What the chunk uploads of one file share; touched only on the run's strand.
struct ChunkUploadRun {
  // The client and the file key are borrowed, not owned. Both must outlive the run, which holds
  // because upload_attachment waits for all workers before it lets go of the key.
  const KivoClient* client = nullptr;
  std::string file_id;
  const base::SecretBytes* file_key = nullptr;
  std::uint64_t chunk_count = 0;
  std::unique_ptr<ChunkStream> stream;
  // The strand alone does not protect the stream: a worker suspends inside next while it reads,
  // and another could enter in the meantime. This lock is held across that wait.
  base::AsyncMutex stream_lock;
  // Set by the worker that finds the end of the data, so the others stop without reading again.
  bool ended = false;
  std::optional<base::Error> failure;
  std::uint64_t uploaded = 0;
  // One per worker: the first failure cancels the uploads still in flight,
  // so the error does not wait for their answers.
  std::vector<std::unique_ptr<boost::asio::cancellation_signal>> stops;

  void fail(base::Error error, std::size_t worker) {
    // Only the first error is kept. Uploads cancelled because of it may fail as well, and their
    // errors must not replace the cause.
    if (failure) return;
    failure = std::move(error);
    for (std::size_t i = 0; i < stops.size(); ++i) {
      // The failing worker is left out because it is already on its way out of its loop. Signals
      // are emitted on the strand, where the workers run.
      if (i != worker) stops[i]->emit(boost::asio::cancellation_type::terminal);
    }
  }
};

// Takes the plaintext by value so that it can be released as soon as the sealed body exists,
// before the request waits on the network.
boost::asio::awaitable<base::Result<void>> upload_attachment_chunk(const KivoClient& client, const std::string& file_id,
                                                                   const base::SecretBytes& file_key,
                                                                   std::uint64_t chunk_count, std::uint64_t index,
                                                                   base::SecretBytes bytes) {
  // The same boundary has to appear in the body and in the Content-Type header, so it is drawn
  // once here for both.
  const std::string boundary = new_multipart_boundary();
  auto body = seal_chunk_multipart_body(boundary, index, chunk_count, bytes.span(), file_key.span());
  bytes = base::SecretBytes();
  if (!body) {
    LOG_ERROR(kLog, "Error encrypting attachment chunk: {}", body.error().message());
    // The detailed cause is logged and the caller gets a general message.
    co_return base::fail("Error encrypting attachment chunk");
  }
  auto request = tavik::new_request(tavik::Method::Post, "/kivo/v1/file/{}/chunk", {file_id});
  if (!request)
    co_return base::fail(
        std::move(request.error()).context(fmt::format("Failed to upload attachment chunk {}", index)));
  tavik::HttpReq req = tavik::add_request_header(
      std::move(*request), tavik::header::ContentType{fmt::format("multipart/form-data; boundary={}", boundary)});
  req.body = std::move(*body);
  auto sent = co_await send_api_request(client, std::move(req));
  if (!sent)
    co_return base::fail(std::move(sent.error()).context(fmt::format("Failed to upload attachment chunk {}", index)));
  co_return check_code_answer(std::move(sent), StatusForm::NumberAndReason);
}

// One of the at most N upload slots: takes the next chunk when it is free.
boost::asio::awaitable<void> chunk_upload_worker(std::shared_ptr<ChunkUploadRun> run, std::size_t worker) {
  while (!run->failure && !run->ended) {
    // Declared outside the locked block so that the chunk outlives the lock.
    std::optional<ChunkStream::Chunk> chunk;
    {
      auto guard = co_await run->stream_lock.lock();
      // Checked again because the wait for the lock may have been long: another worker may have
      // failed or reached the end meanwhile.
      if (run->failure || run->ended) break;
      auto next = co_await run->stream->next();
      if (!next) {
        run->fail(std::move(next.error()), worker);
        break;
      }
      if (!*next) {
        run->ended = true;
        break;
      }
      // The lock is released right after this, so reads happen one at a time while uploads
      // overlap. Each worker holds at most one chunk, which bounds the memory used by the number
      // of workers.
      chunk = std::move(*next);
    }
    auto upload = upload_attachment_chunk(*run->client, run->file_id, *run->file_key, run->chunk_count, chunk->index,
                                          std::move(chunk->bytes));
    auto uploaded = co_await std::move(upload);
    if (!uploaded) {
      run->fail(std::move(uploaded.error()), worker);
      break;
    }
    // Counts accepted chunks only. A plain increment is enough because the workers share a strand.
    ++run->uploaded;
  }
}

// How many workers a file gets: no more than it has chunks (a worker
// without a chunk to take would only wait), and at least one, which finds
// the end of an empty file.
std::size_t upload_worker_count(std::uint64_t chunk_count, std::uint32_t concurrency) {
  // With a concurrency of 8, 3 chunks get 3 workers, 100 chunks get 8, and 0 chunks still get 1.
  return static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(chunk_count, concurrency)));
}

// Each worker runs with a cancellation slot of its own; a worker cancelled
// by another's failure ends at the wait it was in (an exception from there
// is that ending, not a second fault to report).
boost::asio::awaitable<base::Result<std::uint64_t>> upload_chunks(std::shared_ptr<ChunkUploadRun> run,
                                                                  std::uint32_t concurrency) {
  // All workers run on this strand, which is why the fields of the run need no mutex of their own.
  auto strand = base::parallel_strand(co_await boost::asio::this_coro::executor);
  const std::size_t count = upload_worker_count(run->chunk_count, concurrency);
  // All signals exist before any worker is started, because each worker binds to its slot and a
  // failure walks the whole list.
  for (std::size_t i = 0; i < count; ++i) run->stops.push_back(std::make_unique<boost::asio::cancellation_signal>());
  std::vector<boost::asio::awaitable<void>> workers;
  workers.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    workers.push_back(boost::asio::co_spawn(
        strand,
        [](std::shared_ptr<ChunkUploadRun> run, std::size_t worker) -> boost::asio::awaitable<void> {
          try {
            co_await chunk_upload_worker(run, worker);
          } catch (...) {
            // With no failure recorded, nobody cancelled this worker, so the exception is a real
            // fault and must travel on.
            if (!run->failure) throw;
          }
        }(run, i),
        boost::asio::bind_cancellation_slot(run->stops[i]->slot(), boost::asio::use_awaitable)));
  }
  // Waits for every worker, including cancelled ones, so afterwards nothing uses the borrowed
  // client or key.
  co_await base::join_all(strand, std::move(workers));
  if (run->failure) co_return std::unexpected(std::move(*run->failure));
  co_return run->uploaded;
}

boost::asio::awaitable<base::Result<std::string>> create_pending_file(const KivoClient& client, std::string name,
                                                                      const std::string& mime_type,
                                                                      const base::SecretBytes& file_key,
                                                                      std::uint64_t chunk_count) {
  // The name and the MIME type leave the client only in encrypted form, sealed under the file key.
  // The request itself shows the service the blob, the chunk count and the encryption version.
  ostrel::kivo_types::FileMetadataRecord metadata{std::move(name), mime_type};
  auto encoded = ostrel::kivo_types::encode_file_metadata(metadata);
  if (!encoded) co_return base::fail(std::move(encoded.error()).context("Error serializing attachment metadata"));
  auto blob = encrypt_symmetric(encoded->span(), file_key.span(), EncryptionTagKind::FileMetadata);
  if (!blob) {
    LOG_ERROR(kLog, "Error encrypting attachment metadata: {}", blob.error().message());
    co_return base::fail("Error encrypting attachment metadata");
  }
  // The version sent must agree with the tag that seal_chunk_multipart_body uses, since a download
  // picks its tag by this number. The chunk count is likewise part of every chunk's tag and cannot
  // change after this point.
  api::CreatePendingFileRequest body{base::base64_encode(*blob), chunk_count, kUploadEncryptionVersion};
  tavik::HttpReq request = tavik::set_json_body(tavik::new_request(tavik::Method::Post, "/kivo/v1/file"), body);
  auto sent = co_await send_api_request(client, std::move(request));
  if (!sent) co_return base::fail(std::move(sent.error()).context("Failed to send create pending file request"));
  auto created = check_api_response<api::CreatePendingFileResponse>(std::move(sent), StatusForm::NumberAndReason);
  if (!created) co_return std::unexpected(std::move(created.error()));
  co_return std::move(created->file.file_id);
}

boost::asio::awaitable<base::Result<void>> post_link_batch(const KivoClient& client, const std::string& share_id,
                                                           const std::string& item_id, api::LinkFilesRequest body) {
  auto request = tavik::new_request(tavik::Method::Post, "/kivo/v1/share/{}/item/{}/link_files", {share_id, item_id});
  if (!request) co_return base::fail(std::move(request.error()).context("Error creating link files request"));
  tavik::HttpReq with_body = tavik::set_json_body(std::move(*request), body);
  auto sent = co_await send_api_request(client, std::move(with_body));
  if (!sent) co_return base::fail(std::move(sent.error()).context("Failed to send link files request"));
  co_return check_code_answer(std::move(sent), StatusForm::NumberAndReason);
}

// Seals every file key before the first request goes out, so an encryption error leaves the item
// untouched.
boost::asio::awaitable<base::Result<void>> link_with_revision(const KivoClient& client, const std::string& share_id,
                                                              const std::string& item_id,
                                                              const api::ItemRevision& revision,
                                                              std::vector<FileToAttach> to_add,
                                                              std::vector<std::string> to_remove) {
  auto opening = open_item_key(client, share_id, revision);
  auto item_key = co_await std::move(opening);
  if (!item_key) co_return base::fail(std::move(item_key.error()).context("Error getting item key"));
  std::vector<api::FileToLink> sealed;
  sealed.reserve(to_add.size());
  for (FileToAttach& file : to_add) {
    auto blob = encrypt_symmetric(file.file_key.span(), item_key->key.span(), EncryptionTagKind::FileKey);
    if (!blob) {
      LOG_ERROR(kLog, "Error encrypting file key: {}", blob.error().message());
      co_return base::fail("Error encrypting file key");
    }
    sealed.push_back(api::FileToLink{file.file_id, base::base64_encode(*blob)});
  }
  // Once the file keys are sealed, neither the item key nor the plain file keys are needed, so
  // both are dropped before the network calls.
  item_key->key = base::SecretBytes();
  to_add.clear();

  const std::vector<LinkFilesBatch> batches = link_files_batches(sealed.size(), to_remove);
  // Batches are sent one after another and stop at the first error. With nothing to add or remove
  // there are no batches, no request is sent and the result is success.
  for (std::size_t k = 0; k < batches.size(); ++k) {
    api::LinkFilesRequest body;
    body.item_revision = revision.revision;
    // A batch holds positions in the sealed list, which keeps the order of the files passed in.
    for (std::size_t i : batches[k].add) body.files_to_add.push_back(sealed[i]);
    body.files_to_remove = batches[k].remove;
    auto posted = co_await post_link_batch(client, share_id, item_id, std::move(body));
    if (!posted) {
      // If the first batch fails, no earlier batch was applied and the error is passed on as it
      // is. If the second of three fails, the message says batch 2 of 3, so the caller knows the
      // item has partly changed.
      if (k == 0) co_return posted;
      co_return base::fail(std::move(posted.error())
                               .context(fmt::format("Link files batch {} of {} failed; earlier batches were applied",
                                                    k + 1, batches.size())));
    }
  }
  co_return base::Result<void>{};
}

}  // namespace

// Joins as many reads as it takes to fill one chunk, since a reader may return less than asked
// for. A result shorter than a chunk means the reader reported its end, and an empty one that no
// data was left.
boost::asio::awaitable<base::Result<base::SecretBytes>> read_attachment_chunk(AttachmentReader& reader) {
  const std::size_t chunk_size = api::kFileChunkSize;
  base::SecretBytes buffer;
  while (buffer.size() < chunk_size) {
    const std::size_t max = chunk_size - buffer.size();
    auto piece = co_await reader.read_chunk(max);
    if (!piece) co_return base::fail(std::move(piece.error()).context("Error reading attachment data"));
    if (piece->empty()) break;
    // A larger piece would push the chunk past its fixed size, so it is refused rather than split.
    if (piece->size() > max) {
      co_return base::fail(
          fmt::format("Attachment reader returned {} bytes, more than the {} requested", piece->size(), max));
    }
    if (buffer.empty() && piece->capacity() >= chunk_size) {
      // A reader that read into a buffer of a whole chunk: that buffer is
      // the chunk, not copied.
      buffer = std::move(*piece);
      continue;
    }
    // Room for a whole chunk is taken once, at the first small piece. The size is then set back to
    // 0 so that appending starts at the front.
    if (buffer.capacity() < chunk_size) {
      buffer = base::SecretBytes::uninitialized(chunk_size);
      buffer.resize(0);
    }
    buffer.append(piece->span());
  }
  co_return buffer;
}

// Two detected names are replaced by the ones to be stored, and a missing or empty result becomes
// the octet-stream type. All others pass unchanged.
std::string stored_mime_type(std::optional<std::string_view> detected) {
  if (!detected || detected->empty()) return std::string(kOctetStream);
  if (*detected == "application/mp4") return "video/mp4";
  if (*detected == "video/x-msvideo") return "video/avi";
  return std::string(*detected);
}

std::string detect_mime_type(std::span<const std::uint8_t> first_chunk) {
  // Without bytes there is no format to recognise.
  if (first_chunk.empty()) return stored_mime_type(std::nullopt);
  // Only the first chunk is examined, so the type must be recognisable from the start of the file.
  auto detected = MimeDetector::instance().detect(first_chunk);
  if (!detected) return stored_mime_type(std::nullopt);
  return stored_mime_type(*detected);
}

// The 16 random bytes become 32 hex digits, which with the 12-letter prefix gives 44 characters,
// under the limit of 70 for multipart boundaries. A clash with the body is so unlikely that the
// body is not searched for it.
std::string new_multipart_boundary() {
  std::array<std::uint8_t, 16> random{};
  draw_random(random);
  return "KivoBoundary" + base::hex_encode(random);
}

ChunkMultipartFrame chunk_multipart_frame(std::string_view boundary, std::uint64_t index) {
  // The index goes in as a text part, followed by the opening of the data part. The line break
  // that starts the tail belongs to the closing boundary, not to the chunk, so the data must be
  // placed between the two without any extra bytes.
  return {fmt::format(
              "--{0}\r\nContent-Disposition: form-data; name=\"ChunkIndex\"\r\nContent-Type: text/plain\r\n\r\n{1}\r\n"
              "--{0}\r\nContent-Disposition: form-data; name=\"ChunkData\"; filename=\"no-op\"\r\n"
              "Content-Type: application/octet-stream\r\n\r\n",
              boundary, index),
          fmt::format("\r\n--{}--\r\n", boundary)};
}

base::Result<base::Bytes> seal_chunk_multipart_body(std::string_view boundary, std::uint64_t index,
                                                    std::uint64_t chunk_count, std::span<const std::uint8_t> plaintext,
                                                    std::span<const std::uint8_t> file_key) {
  const ChunkMultipartFrame frame = chunk_multipart_frame(boundary, index);
  // Index and count go into the tag, so they must be the values a download will pass: the chunk's
  // index and the length of the file's chunk list.
  auto sealer = SymmetricSealer::begin(file_key, EncryptionTag::file_data_v2(index, chunk_count));
  if (!sealer) return std::unexpected(std::move(sealer.error()));
  // One allocation for the whole body: the frame, the blob, and a cipher
  // block of room that the sealer may take while it writes. Pieces go in by
  // resize and copy: g++ 12 reports a false overflow for inserts into a
  // buffer reserved ahead.
  base::Bytes body;
  body.reserve(frame.head.size() + kBlobOverhead + plaintext.size() + 2 * kBlobTagLen + frame.tail.size());
  const auto put = [&body](std::span<const std::uint8_t> bytes) {
    const std::size_t at = body.size();
    body.resize(at + bytes.size());
    std::copy(bytes.begin(), bytes.end(), body.begin() + static_cast<std::ptrdiff_t>(at));
  };
  put(base::as_bytes(frame.head));
  // The order of the writes is the layout of the blob: nonce, then ciphertext, then whatever
  // finish adds. The frame's tail may only follow after finish.
  put(sealer->nonce());
  if (auto sealed = sealer->update(plaintext, body); !sealed) return std::unexpected(std::move(sealed.error()));
  if (auto ended = sealer->finish(body); !ended) return std::unexpected(std::move(ended.error()));
  put(base::as_bytes(frame.tail));
  return body;
}

std::vector<LinkFilesBatch> link_files_batches(std::size_t files_to_add, const std::vector<std::string>& to_remove) {
  // Rounds up: if a batch could take 10 files, 25 files would need 3 runs. Zero files give zero
  // runs.
  const std::size_t add_runs = (files_to_add + kLinkFilesAddBatch - 1) / kLinkFilesAddBatch;
  const std::size_t remove_runs = (to_remove.size() + kLinkFilesRemoveBatch - 1) / kLinkFilesRemoveBatch;
  // Adds and removes share batches, so the larger number of runs decides. With 3 add runs and 1
  // remove run, the first batch carries both and the other two only add.
  std::vector<LinkFilesBatch> batches(std::max(add_runs, remove_runs));
  for (std::size_t i = 0; i < files_to_add; ++i) batches[i / kLinkFilesAddBatch].add.push_back(i);
  for (std::size_t i = 0; i < to_remove.size(); ++i) {
    batches[i / kLinkFilesRemoveBatch].remove.push_back(to_remove[i]);
  }
  return batches;
}

boost::asio::awaitable<base::Result<void>> link_files(const KivoClient& client, std::string share_id,
                                                      std::string item_id, std::vector<FileToAttach> to_add,
                                                      std::vector<std::string> to_remove) {
  // The revision is fetched anew for each call, and both the item key and the revision number sent
  // with the links are taken from it.
  auto fetch = fetch_item_revision(client, share_id, item_id);
  auto revision = co_await std::move(fetch);
  if (!revision) co_return base::fail(std::move(revision.error()).context("Error fetching item revision"));
  auto link = link_with_revision(client, share_id, item_id, *revision, std::move(to_add), std::move(to_remove));
  auto linked = co_await std::move(link);
  if (!linked) co_return base::fail(std::move(linked.error()).context("Error linking attachment to item"));
  co_return base::Result<void>{};
}

boost::asio::awaitable<base::Result<std::string>> upload_attachment(const KivoClient& client, std::string share_id,
                                                                    std::string item_id, std::string name,
                                                                    std::shared_ptr<AttachmentReader> reader,
                                                                    std::uint64_t declared_size,
                                                                    std::optional<std::uint32_t> concurrency) {
  // Asked first, so a caller without the right to update the item fails before any data is read or
  // any file is registered.
  const PermissionOperation update =
      PermissionOperation::on_item(PermissionOperation::Kind::UpdateItem, share_id, item_id);
  auto allowed = co_await check_permission(client, update);
  if (!allowed) co_return std::unexpected(std::move(allowed.error()));

  auto first = co_await read_attachment_chunk(*reader);
  if (!first) co_return std::unexpected(std::move(first.error()));
  const std::string mime_type = detect_mime_type(first->span());

  // Each upload gets a fresh random key, which encrypts the metadata as well as the chunks.
  base::SecretBytes file_key(kSymmetricKeyLen);
  draw_random(file_key.mutable_span());
  const std::uint64_t chunk_count = api::chunk_count_for_size(declared_size);

  auto pending = create_pending_file(client, std::move(name), mime_type, file_key, chunk_count);
  auto file_id = co_await std::move(pending);
  if (!file_id) co_return base::fail(std::move(file_id.error()).context("Error creating pending attachment"));

  const std::uint32_t slots = concurrency.value_or(kDefaultUploadConcurrency);
  // An explicit 0 is an error, whereas no value at all selects the default. Without this check
  // upload_worker_count would quietly turn 0 into one worker.
  if (slots == 0) {
    co_return base::fail(
        base::Error("Upload concurrency must be at least 1").context("Error uploading attachment chunks"));
  }
  auto run = std::make_shared<ChunkUploadRun>();
  run->client = &client;
  run->file_id = *file_id;
  run->file_key = &file_key;
  run->chunk_count = chunk_count;
  // The first chunk and the reader are moved into the stream, so neither may be used here
  // afterwards.
  run->stream = std::make_unique<ChunkStream>(std::move(*first), std::move(reader), declared_size, chunk_count);
  auto uploading = upload_chunks(run, slots);
  auto uploaded = co_await std::move(uploading);
  // The count was announced when the pending file was created, so the file is linked only if
  // exactly that many chunks were accepted.
  if (uploaded && *uploaded != chunk_count) {
    uploaded = base::fail(fmt::format(
        "Attachment data is smaller than the declared size: expected {} chunks, uploaded {}", chunk_count, *uploaded));
  }
  if (!uploaded) co_return base::fail(std::move(uploaded.error()).context("Error uploading attachment chunks"));
  // The run points at file_key, so it is dropped before the key is moved out below.
  run.reset();

  std::vector<FileToAttach> to_add;
  to_add.push_back(FileToAttach{*file_id, std::move(file_key)});
  auto link = link_files(client, share_id, std::move(item_id), std::move(to_add), {});
  auto linked = co_await std::move(link);
  if (!linked) co_return std::unexpected(std::move(linked.error()));

  // Reached only once the link has succeeded. The outcome of this step and of the event below does
  // not change the result of the upload.
  auto invalidate = invalidate_items_cache(client, share_id);
  co_await std::move(invalidate);
  const FileUploadedEvent event(mime_type);
  auto emit = emit_telemetry_event(client, event);
  co_await std::move(emit);
  co_return std::move(*file_id);
}

}  // namespace kivo
