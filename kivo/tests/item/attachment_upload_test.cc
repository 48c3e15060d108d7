/*
 * Checks attachment uploads from the type detection and multipart framing up to the whole
 * exchange. An upload registers a file with its chunk count and sealed metadata, reads and sends
 * chunks sealed under a fresh file key, and last links the file to the item with that key sealed
 * under the item key. The tests open the recorded requests again with the same keys. Failures must
 * leave the link request unsent, and the last test checks that one failed chunk cancels those in
 * flight.
 */
#include "kivo/item/attachment_upload.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <limits>
#include <regex>

#include "base/json_value.h"
#include "kivo/crypto/symmetric.h"
#include "kivo/testing/item/fakes.h"
#include "ostrel/kivo_types/content.h"

namespace kivo {
namespace {

using namespace testing_support;

// Equals 10485760 bytes, the length of a full chunk; the expected chunk counts and the sizes in
// the error texts follow from it.
constexpr std::size_t kChunk = 10 * 1024 * 1024;

// A view only: the string behind it has to outlive the span.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string member(const base::json::Value& object, std::string_view key) {
  const base::json::Value* v = object.find(key);
  return v != nullptr && v->as_string() ? std::string(*v->as_string()) : std::string("<none>");
}

TEST(AttachmentMimeType, RenamesFallbackAndDetection) {
  struct Case {
    std::optional<std::string_view> detected;
    std::string_view stored;
  };
  // No detected type and an empty one both fall back to application/octet-stream, while a type
  // without a rename passes through unchanged.
  const Case renames[] = {
      {"application/mp4", "video/mp4"}, {"video/x-msvideo", "video/avi"},           {"image/png", "image/png"},
      {"video/mp4", "video/mp4"},       {std::nullopt, "application/octet-stream"}, {"", "application/octet-stream"},
  };
  for (const Case& c : renames) {
    SCOPED_TRACE(std::string(c.detected.value_or("(none)")));
    EXPECT_EQ(stored_mime_type(c.detected), c.stored);
  }

  // The lengths are given because both literals hold zero bytes, at which a plain C string would
  // end.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);
  const std::string avi = std::string("RIFF\x24\0\0\0AVI LIST\x04\0\0\0hdrl", 24) + std::string(16, '\0');
  std::string noise(4096, '\0');
  // The values stay within 1 to 251, starting with 14 at i = 0. The noise therefore has no zero
  // byte and must be told from text by its other bytes.
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919 + 13) % 251 + 1);
  const std::pair<std::string, std::string_view> sniffed[] = {
      {png, "image/png"},
      {avi, "video/avi"},
      {"plain words\n", "text/plain"},
      {noise, "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& [content, type] : sniffed) {
    SCOPED_TRACE(type);
    EXPECT_EQ(detect_mime_type(as_bytes(content)), type);
  }
}

TEST(AttachmentMultipart, BodyBoundaryAndBatches) {
  const std::string boundary = new_multipart_boundary();
  // A prefix and 32 hex digits. Two calls must differ, so the value can't be a constant.
  EXPECT_TRUE(std::regex_match(boundary, std::regex("KivoBoundary[0-9a-f]{32}"))) << boundary;
  EXPECT_NE(boundary, new_multipart_boundary());

  const ChunkMultipartFrame frame = chunk_multipart_frame("B", 7);
  EXPECT_EQ(frame.head,
            "--B\r\nContent-Disposition: form-data; name=\"ChunkIndex\"\r\nContent-Type: text/plain\r\n\r\n"
            "7\r\n--B\r\nContent-Disposition: form-data; name=\"ChunkData\"; filename=\"no-op\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n");
  EXPECT_EQ(frame.tail, "\r\n--B--\r\n");
  // The body is the frame around the chunk's blob, which opens only under
  // the chunk's own label.
  const std::string_view plain("\0\r\n", 3);
  auto body = seal_chunk_multipart_body("B", 7, 9, as_bytes(plain), bytes(key32('f')));
  ASSERT_TRUE(body);
  const std::string text(body->begin(), body->end());
  ASSERT_EQ(text.size(), frame.head.size() + kBlobOverhead + plain.size() + frame.tail.size());
  EXPECT_TRUE(text.starts_with(frame.head));
  EXPECT_TRUE(text.ends_with(frame.tail));
  // The blob is cut out by its known offset and length, since sealed bytes could happen to contain
  // a line break or a boundary.
  const auto blob = as_bytes(std::string_view(text).substr(frame.head.size(), kBlobOverhead + plain.size()));
  auto opened = decrypt_symmetric(blob, bytes(key32('f')), EncryptionTag::file_data_v2(7, 9));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->view(), plain);
  // The right index with a count of 8 in place of 9 must not open: the label covers the number of
  // chunks too.
  EXPECT_FALSE(decrypt_symmetric(blob, bytes(key32('f')), EncryptionTag::file_data_v2(7, 8)));

  struct Case {
    std::size_t add;
    std::size_t remove;
    std::vector<std::pair<std::size_t, std::size_t>> sizes;  // per batch: files to add, to remove
  };
  // A batch takes at most 10 files to add and 100 to remove, and both lists are used up side by
  // side. For 25 and 150 that makes three batches: 10 and 100, 10 and 50, then 5 and none. When
  // one list runs out, the other goes on alone.
  const Case cases[] = {
      {0, 0, {}},
      {1, 0, {{1, 0}}},
      {10, 100, {{10, 100}}},
      {25, 150, {{10, 100}, {10, 50}, {5, 0}}},
      {3, 201, {{3, 100}, {0, 100}, {0, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.add) + "/" + std::to_string(c.remove));
    std::vector<std::string> remove;
    for (std::size_t i = 0; i < c.remove; ++i) remove.push_back("r" + std::to_string(i));
    const auto batches = link_files_batches(c.add, remove);
    std::vector<std::pair<std::size_t, std::size_t>> sizes;
    for (const auto& b : batches) sizes.emplace_back(b.add.size(), b.remove.size());
    EXPECT_EQ(sizes, c.sizes);
    if (c.add == 25) {
      // The entries in `add` are positions among the new files, so the third batch starts at 20.
      // Removals are carried as ids, and the second batch starts with "r100".
      EXPECT_EQ(batches[2].add.front(), 20u);
      EXPECT_EQ(batches[1].remove.front(), "r100");
    }
  }
}

// Delivers `total` bytes in pieces of at most `piece` bytes.
class PatternReader final : public AttachmentReader {
 public:
  PatternReader(std::size_t total, std::size_t piece) : total_(total), piece_(piece) {}
  asio::awaitable<base::Result<base::SecretBytes>> read_chunk(std::size_t max) override {
    // The smallest of the caller's limit, the piece size and what is left. At the end that is 0,
    // and the empty buffer is the sign that the data is over.
    const std::size_t n = std::min({max, piece_, total_ - given_});
    base::SecretBytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = byte_at(given_ + i);
    given_ += n;
    co_return out;
  }
  // Static, so tests can work out the expected bytes without a reader. The i / 4093 term keeps the
  // pattern from repeating each 256 bytes: position 0 gives 0, but position 10485760 gives 1, so a
  // chunk read from the wrong offset shows up.
  static std::uint8_t byte_at(std::size_t i) { return static_cast<std::uint8_t>((i * 31 + i / 4093) & 0xff); }

 private:
  std::size_t total_, piece_, given_ = 0;
};

// Gives one whole chunk in a buffer of its own, then the end.
class WholeChunkReader final : public AttachmentReader {
 public:
  asio::awaitable<base::Result<base::SecretBytes>> read_chunk(std::size_t max) override {
    base::SecretBytes out(given_ ? 0 : max);
    // Remembers the address on the first read only, before the buffer is handed over; the empty
    // buffer of a later read must not replace it.
    if (!given_) given = out.data();
    given_ = true;
    co_return out;
  }
  const std::uint8_t* given = nullptr;

 private:
  bool given_ = false;
};

TEST(AttachmentChunkReading, AWholeChunkKeepsTheReadersBuffer) {
  WholeChunkReader reader;
  auto chunk = base::testing::run(read_attachment_chunk(reader));
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->size(), kChunk);
  // An equal address shows that a chunk delivered in one read is passed on without copying its 10
  // MiB.
  EXPECT_EQ(chunk->data(), reader.given);
}

class AttachmentUploadTest : public ItemReadingTest {
 public:
  using ItemSharesTest::items_;
  void SetUp() override {
    ItemReadingTest::SetUp();
    // One answer is scripted for each step of a successful upload: the item, the user's access,
    // the new file, its chunks and the link. The file answer names "f1", which the chunk route
    // then uses.
    api::GetItemResponse one;
    one.item = sealed_revision("i1", 1, key32('b'), note_data("target"));
    items_->answers["kivo/v1/share/s1/item/i1"] = {200, base::json::to_json(one)};
    items_->answers["kivo/v1/user/access"] = {200, user_access_body("free")};
    items_->answers["kivo/v1/file"] = {200, R"({"Code":1000,"File":{"FileID":"f1"}})"};
    items_->answers["kivo/v1/file/f1/chunk"] = {200, R"({"Code":1000})"};
    items_->answers["kivo/v1/share/s1/item/i1/link_files"] = {200, R"({"Code":1000})"};
  }

  // `total` is what the reader delivers and `declared` what the caller promises; they are separate
  // so that a test can make them disagree.
  base::Result<std::string> upload(std::size_t total, std::size_t piece, std::uint64_t declared,
                                   std::optional<std::uint32_t> concurrency = std::nullopt) {
    return run(upload_attachment(client_, "s1", "i1", "notes.bin", std::make_shared<PatternReader>(total, piece),
                                 declared, concurrency));
  }

  std::vector<SentRequest> sent_to(std::string_view path) {
    std::vector<SentRequest> out;
    // Only POST requests count, and copies are returned in the order sent, so later traffic
    // doesn't change the result.
    for (const auto& r : items_->sent) {
      if (r.path == path && r.method == tavik::Method::Post) out.push_back(r);
    }
    return out;
  }

  // The file key, opened from the link request with the item key.
  base::SecretBytes linked_file_key() {
    auto links = sent_to("kivo/v1/share/s1/item/i1/link_files");
    EXPECT_EQ(links.size(), 1u);
    // at(0) throws if no link was sent, which ends the test here and not at a bad read further on.
    auto body = base::json::parse(links.at(0).json_body.value_or(""));
    const auto* add = body->find("FilesToAdd")->as_array();
    EXPECT_EQ(add->size(), 1u);
    auto blob = base::base64_decode(member(add->at(0), "FileKey"));
    auto key = decrypt_symmetric(*blob, bytes(key32('i')), EncryptionTagKind::FileKey);
    EXPECT_TRUE(key);
    return std::move(*key);
  }

  // Each chunk request's index and opened bytes, in the order sent.
  std::vector<std::pair<std::uint64_t, std::string>> opened_chunks(const base::SecretBytes& file_key,
                                                                   std::uint64_t count) {
    std::vector<std::pair<std::uint64_t, std::string>> out;
    for (const auto& r : sent_to("kivo/v1/file/f1/chunk")) {
      const std::string& body = *r.json_body;
      // The first blank line ends the headers of the index part, so the number starts 4 characters
      // later. stoull stops at the line break after the digits.
      const std::size_t index_at = body.find("\r\n\r\n") + 4;
      const std::uint64_t index = std::stoull(body.substr(index_at));
      // The search starts at the index, so it finds the blank line that ends the headers of the
      // data part.
      const std::size_t blob_at = body.find("\r\n\r\n", index_at) + 4;
      // Searched from the back, because the sealed bytes may themselves contain this sequence; the
      // last one belongs to the closing boundary.
      const std::size_t blob_end = body.rfind("\r\n--");
      auto plain = decrypt_symmetric(as_bytes(std::string_view(body).substr(blob_at, blob_end - blob_at)),
                                     file_key.span(), EncryptionTag::file_data_v2(index, count));
      EXPECT_TRUE(plain) << "chunk " << index;
      // A chunk that doesn't open is still listed, with empty content, so the count stays true to
      // the requests.
      out.emplace_back(index, plain ? std::string(plain->view()) : "");
    }
    return out;
  }
};

TEST_F(AttachmentUploadTest, SmallReadsMakeFullChunksUnderTheirLabels) {
  // One byte over a full chunk makes two chunks. The reader gives 4096 bytes at a time, so 2560
  // reads have to be joined for the first. A concurrency of 1 fixes the order in which the chunks
  // are sent.
  const std::size_t total = kChunk + 1;
  auto id = upload(total, 4096, total, 1);
  ASSERT_TRUE(id) << chain(id.error());
  EXPECT_EQ(*id, "f1");

  auto pending = base::json::parse(sent_to("kivo/v1/file").at(0).json_body.value_or(""));
  // The count is sent before any chunk is read, so it comes from the declared size.
  EXPECT_EQ(pending->find("ChunkCount")->as_i64(), 2);
  const base::SecretBytes key = linked_file_key();
  // The metadata is sealed under the file key, which the server sees only inside the link request,
  // itself sealed under the item key.
  auto metadata = decrypt_symmetric(*base::base64_decode(member(*pending, "Metadata")), key.span(),
                                    EncryptionTagKind::FileMetadata);
  ASSERT_TRUE(metadata);
  auto record = ostrel::kivo_types::decode_file_metadata(metadata->span());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->name, "notes.bin");
  EXPECT_EQ(record->mime_type, "application/octet-stream");

  auto chunks = opened_chunks(key, 2);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].first, 0u);
  EXPECT_EQ(chunks[0].second.size(), kChunk);
  EXPECT_EQ(chunks[1].first, 1u);
  // The single byte left over must be the one right after the first chunk, with nothing lost or
  // repeated at the seam.
  EXPECT_EQ(chunks[1].second, std::string(1, static_cast<char>(PatternReader::byte_at(kChunk))));
  // Samples 11 positions across the chunk in place of all ten million; the odd stride keeps them
  // from falling on read borders again and again.
  for (std::size_t i = 0; i < kChunk; i += 999983) {
    ASSERT_EQ(static_cast<std::uint8_t>(chunks[0].second[i]), PatternReader::byte_at(i)) << i;
  }
}

TEST_F(AttachmentUploadTest, EmptyFileIsLinkedWithoutChunks) {
  // Zero bytes make zero chunks, yet the file is still registered and linked.
  auto id = upload(0, 4096, 0);
  ASSERT_TRUE(id) << chain(id.error());
  EXPECT_TRUE(sent_to("kivo/v1/file/f1/chunk").empty());
  EXPECT_EQ(sent_to("kivo/v1/share/s1/item/i1/link_files").size(), 1u);
}

TEST_F(AttachmentUploadTest, FailuresLinkNothing) {
  struct Case {
    std::string name;
    std::size_t total;
    std::uint64_t declared;
    std::optional<std::uint32_t> concurrency;
    std::string chunk_answer;
    std::string chain;
    std::size_t chunks_sent;
  };
  const std::string ok = R"({"Code":1000})";
  // The size is checked while reading. A surplus in the first chunk stops it before anything is
  // sent. In the short case 3 chunks are expected from 20971521 bytes, but the data ends after
  // 10485765, so a full chunk and one of 5 bytes have gone out when the shortage is found.
  const Case cases[] = {
      {"longer than declared", 100, 99, std::nullopt, ok,
       "Error uploading attachment chunks / Attachment data is larger than the declared size", 0},
      // The first chunk is in flight when the read of the second finds the surplus.
      {"an extra chunk", kChunk + 5, kChunk, std::nullopt, ok,
       "Error uploading attachment chunks / Attachment data is larger than the declared size", 1},
      {"shorter than declared", kChunk + 5, 2 * kChunk + 1, 1, ok,
       "Error uploading attachment chunks / Attachment data is smaller than the declared size: expected 20971521 "
       "bytes, read 10485765",
       2},
      {"no upload slot", 10, 10, 0, ok, "Error uploading attachment chunks / Upload concurrency must be at least 1", 0},
      {"wrong result code", 10, 10, std::nullopt, R"({"Code":1001})",
       "Error uploading attachment chunks / Invalid result code: 1001", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    items_->sent.clear();
    items_->answers["kivo/v1/file/f1/chunk"] = {200, c.chunk_answer};
    // Pieces of 1 MiB, so ten reads fill a chunk.
    auto id = upload(c.total, 1 << 20, c.declared, c.concurrency);
    ASSERT_FALSE(id);
    EXPECT_EQ(chain(id.error()), c.chain);
    // The file is registered even in these cases, also with a concurrency of 0: the failures come
    // after that step and before the link.
    EXPECT_EQ(sent_to("kivo/v1/file").size(), 1u);
    EXPECT_EQ(sent_to("kivo/v1/file/f1/chunk").size(), c.chunks_sent);
    EXPECT_TRUE(sent_to("kivo/v1/share/s1/item/i1/link_files").empty());
  }
}

TEST_F(AttachmentUploadTest, WorkersNeverOutnumberTheChunks) {
  // A small file under the largest concurrency: one worker, one chunk,
  // nothing sized by the option.
  auto id = upload(13, 4096, 13, std::numeric_limits<std::uint32_t>::max());
  ASSERT_TRUE(id) << chain(id.error());
  const base::SecretBytes key = linked_file_key();
  auto chunks = opened_chunks(key, 1);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].first, 0u);
  EXPECT_EQ(chunks[0].second.size(), 13u);
}

// Chunk uploads over the scripted sender, but the upload of chunk 1 waits
// half a minute for its answer and the others are refused at once.
class SlowSecondChunk final : public ApiSender {
 public:
  explicit SlowSecondChunk(std::shared_ptr<const ApiSender> rest) : rest_(std::move(rest)) {}
  asio::awaitable<base::Result<tavik::HttpRes>> send(tavik::HttpReq req, const tavik::SdkVersion& sdk) const override {
    // Read from the request before it may be moved on to the other sender.
    const SentRequest request = sent_request(req);
    // Requests other than chunk uploads go to the scripted sender, so the fixture still records
    // them; chunk uploads are answered here and not recorded.
    if (request.path != "kivo/v1/file/f1/chunk") co_return co_await rest_->send(std::move(req), sdk);
    const std::string& body = *request.json_body;
    const std::uint64_t index = std::stoull(body.substr(body.find("\r\n\r\n") + 4));
    tavik::HttpRes res;
    res.status = 200;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    if (index != 1) {
      // Refused once chunk 1 is in flight.
      for (int i = 0; i < 1000 && !slow_started; ++i) {
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(asio::use_awaitable);
      }
      res.body = bytes(R"({"Code":1001})");
      co_return res;
    }
    // Set before the long wait starts, as this is what releases the refusal of the other chunk.
    slow_started = true;
    timer.expires_after(std::chrono::seconds(30));
    try {
      co_await timer.async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error&) {
      // Cancelling the upload ends the timer wait with an exception. It is noted for the test and
      // thrown on, so the coroutine unwinds as a cancelled one would.
      cancelled = true;
      throw;
    }
    res.body = bytes(R"({"Code":1000})");
    co_return res;
  }
  // Mutable because send is const, and atomic because the coroutine and the test both use the
  // flags.
  mutable std::atomic<bool> slow_started{false};
  mutable std::atomic<bool> cancelled{false};

 private:
  std::shared_ptr<const ApiSender> rest_;
};

TEST_F(AttachmentUploadTest, TheFirstFailedChunkCancelsTheUploadsInFlight) {
  auto slow = std::make_shared<SlowSecondChunk>(items_);
  client_.api_client = ApiClient(slow);
  const auto started = std::chrono::steady_clock::now();
  // Two chunks and a concurrency of 2, so both are in flight together. With 1, chunk 0 would wait
  // for a chunk 1 that can't start before it is done.
  auto id = upload(2 * kChunk, 1 << 20, 2 * kChunk, 2);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(id);
  EXPECT_EQ(chain(id.error()), "Error uploading attachment chunks / Invalid result code: 1001");
  EXPECT_TRUE(slow->cancelled);
  // Well under the 30 seconds chunk 1 would take, so the upload did not sit out the slow answer.
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_TRUE(sent_to("kivo/v1/share/s1/item/i1/link_files").empty());
}

}  // namespace
}  // namespace kivo
