/*
 * Runs attachment downloads against scripted answers and checks what reaches the sink, which
 * chunks are asked for, and how errors are worded. The fixture seals pieces as a server would hold
 * them: the item key seals the file key, and the file key seals the chunks. A download fetches the
 * item, opens the file key, then takes the chunks in index order and hands the plain bytes to the
 * sink. The request lists show how far it runs ahead of the sink.
 */
#include "kivo/item/attachment_download.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "kivo/testing/item/fakes.h"

namespace kivo {
namespace {

using namespace testing_support;

// Used both to register answers and to pick chunk requests out of the log, so the two can't drift
// apart.
constexpr const char* kChunkPath = "kivo/v1/share/s1/item/i1/file/f1/chunk/";

class AttachmentDownloadTest : public ItemReadingTest {
 public:
  using ItemSharesTest::items_;
  void SetUp() override {
    ItemReadingTest::SetUp();
    // The item must be served because the download needs its revision to reach the key that opens
    // the file key.
    api::GetItemResponse one;
    one.item = sealed_revision("i1", 1, key32('b'), note_data("with files"));
    items_->answers["kivo/v1/share/s1/item/i1"] = {200, base::json::to_json(one)};
  }

  // An attachment of `pieces`, each sealed for its place; the records are
  // listed in `listed` order (indices into `pieces`).
  ItemAttachment attachment(std::uint8_t version, const std::vector<std::string>& pieces,
                            const std::vector<std::size_t>& listed) {
    ItemAttachment a;
    a.id = "f1";
    a.encryption_version = version;
    // Sealed under the item key, key32('i'); a case below swaps in another key to make this step
    // fail.
    a.encrypted_file_key = *encrypt_symmetric(bytes(key32('f')), bytes(key32('i')), EncryptionTagKind::FileKey);
    for (std::size_t i : listed) {
      const std::string id = "c" + std::to_string(i);
      // In version 2 the tag binds a chunk to its index and the number of chunks, so with three
      // pieces the second is sealed for (1, 3). The other version uses one tag for all chunks,
      // which says nothing of their place.
      EncryptionTag tag = version == 2 ? EncryptionTag::file_data_v2(i, pieces.size())
                                       : EncryptionTag(EncryptionTagKind::FileData);
      auto blob = encrypt_symmetric(bytes(pieces[i]), bytes(key32('f')), tag);
      items_->answers[kChunkPath + id] = {200, text(*blob)};
      // The size recorded is that of the sealed blob, not of the plain piece. The id and index
      // come from the position in `pieces`, so a listing of {2, 0, 1} gives the records c2, c0,
      // c1.
      a.chunks.push_back({id, i, blob->size()});
    }
    return a;
  }

  std::pair<base::Result<void>, std::string> download(const ItemAttachment& a) {
    // Shared with the sink, so copies of the sink all append to the same string.
    auto written = std::make_shared<std::string>();
    AttachmentChunkSink write = [written](base::SecretBytes& chunk) -> asio::awaitable<base::Result<void>> {
      // The bytes are copied out because the buffer is only lent for the length of the call.
      written->append(chunk.view());
      co_return base::Result<void>{};
    };
    auto done = run(download_attachment(client_, "s1", "i1", a, write));
    return {std::move(done), *written};
  }

  // Returns the chunk ids in the order sent and skips other requests, such as the one for the
  // item.
  std::vector<std::string> chunk_requests() {
    std::vector<std::string> out;
    for (const auto& r : items_->sent) {
      if (r.path.rfind(kChunkPath, 0) == 0) out.push_back(r.path.substr(std::string(kChunkPath).size()));
    }
    return out;
  }
};

TEST_F(AttachmentDownloadTest, ChunksInIndexOrderInBothVersions) {
  const std::vector<std::string> pieces = {"first ", "second ", "third"};
  for (std::uint8_t version : {1, 2}) {
    SCOPED_TRACE(int(version));
    // Without this, the second version would also see the three requests of the first.
    items_->sent.clear();
    auto [done, written] = download(attachment(version, pieces, {2, 0, 1}));
    ASSERT_TRUE(done) << chain(done.error());
    EXPECT_EQ(written, "first second third");
    EXPECT_EQ(chunk_requests(), (std::vector<std::string>{"c0", "c1", "c2"}));
  }
}

TEST_F(AttachmentDownloadTest, NoChunksWritesNothing) {
  // With no chunks the download succeeds and the sink gets nothing.
  auto [done, written] = download(attachment(2, {}, {}));
  ASSERT_TRUE(done) << chain(done.error());
  EXPECT_EQ(written, "");
}

TEST_F(AttachmentDownloadTest, Failures) {
  struct Case {
    const char* name;
    std::function<void(AttachmentDownloadTest&, ItemAttachment&)> spoil;
    std::string want;
    std::vector<std::string> requested;  // chunks asked for
    std::string written;
  };
  // Chunks that were already opened stay written when a later one fails, hence "first " in some
  // cases. An unknown version is noticed only when a chunk is to be decrypted, so c0 has been
  // requested by then; a bad file key or missing item stops the download before any chunk request.
  const std::vector<Case> cases = {
      {"TamperedSecondChunk",
       [](AttachmentDownloadTest& t, ItemAttachment&) {
         auto& body = t.items_->answers[std::string(kChunkPath) + "c1"].body;
         // Flipping one bit of the sealed data is enough for authentication to fail. c2 is not
         // requested after that.
         body[body.size() - 1] ^= 1;
       },
       "Error decrypting chunk / Error decrypting chunk data", {"c0", "c1"}, "first "},
      // A version-2 chunk only opens at its own place.
      {"ChunksSwapped",
       [](AttachmentDownloadTest& t, ItemAttachment&) {
         // The blob served for c0 was sealed for (1, 3) but is opened as (0, 3). As c1 is not
         // requested, the next request must wait until the current chunk has been decrypted.
         std::swap(t.items_->answers[std::string(kChunkPath) + "c0"], t.items_->answers[std::string(kChunkPath) + "c1"]);
       },
       "Error decrypting chunk / Error decrypting chunk data", {"c0"}, ""},
      {"NotFound",
       [](AttachmentDownloadTest& t, ItemAttachment&) {
         t.items_->answers[std::string(kChunkPath) + "c1"] = {404, R"({"Code":2501})"};
       },
       "Error downloading chunk / Invalid status code for download chunk: 404", {"c0", "c1"}, "first "},
      {"UnknownVersion", [](AttachmentDownloadTest&, ItemAttachment& a) { a.encryption_version = 3; },
       "Error decrypting chunk / Invalid encryption version for download chunk: 3", {"c0"}, ""},
      {"FileKeyUnderAnotherKey",
       [](AttachmentDownloadTest&, ItemAttachment& a) {
         a.encrypted_file_key =
             *encrypt_symmetric(bytes(key32('f')), bytes(key32('x')), EncryptionTagKind::FileKey);
       },
       "Error decrypting file key", {}, ""},
      {"RevisionNotFetched",
       [](AttachmentDownloadTest& t, ItemAttachment&) { t.items_->answers.erase("kivo/v1/share/s1/item/i1"); },
       "Error fetching item revision / Error fetching item", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    items_->sent.clear();
    // Building the attachment again also restores the chunk answers that the case before may have
    // spoiled. The item answer is not restored, so the case that erases it must stay last.
    ItemAttachment a = attachment(2, {"first ", "second ", "third"}, {0, 1, 2});
    c.spoil(*this, a);
    auto [done, written] = download(a);
    ASSERT_FALSE(done);
    EXPECT_EQ(chain(done.error()).rfind(c.want, 0), 0u) << chain(done.error());
    EXPECT_EQ(chunk_requests(), c.requested);
    EXPECT_EQ(written, c.written);
  }
}

TEST_F(AttachmentDownloadTest, WriterErrorStopsTheDownload) {
  ItemAttachment a = attachment(1, {"a", "b"}, {0, 1});
  AttachmentChunkSink write = [](base::SecretBytes&) -> asio::awaitable<base::Result<void>> {
    // The sink's error is kept whole, and the download puts its own context in front.
    co_return base::fail(base::Error("disk full").context("Error writing chunk to file"));
  };
  auto done = run(download_attachment(client_, "s1", "i1", a, write));
  ASSERT_FALSE(done);
  EXPECT_EQ(chain(done.error()), "Error in write callback / Error writing chunk to file / disk full");
  // The next chunk is asked for while the first is written, and no other.
  EXPECT_EQ(chunk_requests(), (std::vector<std::string>{"c0", "c1"}));
}

TEST_F(AttachmentDownloadTest, LentBufferIsReusedAndWipedBetweenChunks) {
  // A sink that leaves each chunk where it is: the next, shorter chunk
  // comes in the same allocation, and nothing of the longer one is left
  // beyond its end.
  ItemAttachment a = attachment(2, {"a much longer first chunk", "short"}, {0, 1});
  std::string written;
  std::vector<const std::uint8_t*> places;
  std::vector<std::size_t> nonzero_spare;
  AttachmentChunkSink sink = [&](base::SecretBytes& chunk) -> asio::awaitable<base::Result<void>> {
    written.append(chunk.view());
    places.push_back(chunk.data());
    const std::size_t size = chunk.size();
    // Growing to full capacity without clearing shows what the spare bytes held. Their content is
    // counted, then the chunk is shrunk back to its own size before it is returned.
    chunk.resize_uninitialized(chunk.capacity());
    nonzero_spare.push_back(static_cast<std::size_t>(
        std::count_if(chunk.data() + size, chunk.data() + chunk.size(), [](std::uint8_t b) { return b != 0; })));
    chunk.resize(size);
    co_return base::Result<void>{};
  };
  auto done = run(download_attachment(client_, "s1", "i1", a, sink));
  ASSERT_TRUE(done) << chain(done.error());
  EXPECT_EQ(written, "a much longer first chunkshort");
  ASSERT_EQ(places.size(), 2u);
  // The same address twice means the second chunk arrived in the first one's allocation.
  EXPECT_EQ(places[0], places[1]);
  EXPECT_EQ(nonzero_spare, (std::vector<std::size_t>{0, 0}));
}

TEST(ChunkOrder, StableBySignedIndex) {
  // Indices are compared as signed numbers, so the largest unsigned value counts as -1 and sorts
  // first. "b" and "a" share index 1 and keep their listed order.
  std::vector<AttachmentChunk> chunks = {{"b", 1, 0}, {"neg", static_cast<std::uint64_t>(-1), 0}, {"a", 1, 0},
                                         {"z", 0, 0}};
  std::vector<std::string> ids;
  for (const auto& c : chunks_in_index_order(chunks)) ids.push_back(c.chunk_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"neg", "z", "b", "a"}));
}

}  // namespace
}  // namespace kivo
