/*
 * Checks how attachment records are opened and how an item is read together with its files, with
 * scripted answers in place of the service. The helpers really seal their records, item key over
 * file key and file key over metadata, so one changed key, label or version breaks one chosen
 * step. Some tests hand a record straight to open_attachment; the fixture tests store pages by
 * route in items_->answers, then run get_item_with_attachments. Assertions read the result, the
 * error chain, the log and the requests kept in items_->sent. Answers must be in place before the
 * call, and loops must undo what an earlier case left.
 */
#include <gtest/gtest.h>

#include "kivo/item/get_one.h"
#include "kivo/item/open.h"
#include "kivo/testing/item/fakes.h"

namespace kivo {
namespace {

using namespace testing_support;
namespace kt = ostrel::kivo_types;

constexpr const char* kFiles = "kivo/v1/share/s1/item/i1/files";

// An attachment record as the service keeps it: the file key `file_key`
// sealed under the item key, the metadata under the file key with the
// label `metadata_tag`.
api::AttachmentResponse sealed_attachment(std::string id, std::uint8_t version, EncryptionTagKind metadata_tag,
                                          const std::string& metadata_plain, const std::string& item_key = key32('i'),
                                          const std::string& file_key = key32('f')) {
  // Version and metadata label are independent inputs and are not compared here, which lets a test
  // build a record whose label contradicts its version. The size of 42 is the sum of the two
  // chunks, 20 and 22.
  api::AttachmentResponse r;
  r.file_id = std::move(id);
  r.size = 42;
  r.encryption_version = version;
  r.file_key = base::base64_encode(*encrypt_symmetric(bytes(file_key), bytes(item_key), EncryptionTagKind::FileKey));
  r.metadata = base::base64_encode(*encrypt_symmetric(bytes(metadata_plain), bytes(file_key), metadata_tag));
  r.chunks = {{"c0", 0, 20}, {"c1", 1, 22}};
  return r;
}

std::string metadata_bytes(const std::string& name, const std::string& mime) {
  // Copies the encoded message out of `encoded`, which ends with this function. Building the
  // string from both ends of the span keeps any zero byte inside it.
  auto encoded = kt::encode_file_metadata({name, mime});
  return std::string(encoded->span().begin(), encoded->span().end());
}

// Pairs version 2 with the FileMetadata label, a combination open_attachment accepts, and derives
// the name from the id: "f3" becomes "f3.txt".
api::AttachmentResponse good_attachment(std::string id) {
  return sealed_attachment(id, 2, EncryptionTagKind::FileMetadata, metadata_bytes(id + ".txt", "text/plain"));
}

// An absent last_id and an empty one are distinct inputs; the paging test uses each of them to end
// a read after a full page.
std::string files_page(const std::vector<api::AttachmentResponse>& files, std::optional<std::string> last_id) {
  api::GetAttachmentsResponse page;
  page.files.files = files;
  page.files.last_id = std::move(last_id);
  return base::json::to_json(page);
}

// Ids run on without gaps, so attachments(100, 50) gives f100 to f149. Pages built from adjoining
// ranges can then be checked for loss and order by index alone.
std::vector<api::AttachmentResponse> attachments(int from, int count) {
  std::vector<api::AttachmentResponse> out;
  for (int i = from; i < from + count; ++i) out.push_back(good_attachment("f" + std::to_string(i)));
  return out;
}

class AttachmentsTest : public ItemReadingTest {
 public:
  // Item i1 of the vault share s1, with or without the has-files flag.
  void serve_item(std::uint64_t flags) {
    api::GetItemResponse one;
    one.item = sealed_revision("i1", 1, key32('b'), note_data("with files"));
    // The flags decide whether the files are asked for at all: the tests pass 8 for an item with
    // files and 1 for one without.
    one.item.flags = flags;
    items_->answers["kivo/v1/share/s1/item/i1"] = {200, base::json::to_json(one)};
  }
};

TEST(AttachmentOpening, BothFileEncryptionVersions) {
  struct Case {
    std::uint8_t version;
    EncryptionTagKind tag;
  };
  // The label the metadata is sealed under depends on the version: FileData for 1, FileMetadata
  // for 2. The file key uses the FileKey label in both, so only the metadata step differs between
  // the cases.
  for (const Case& c : {Case{1, EncryptionTagKind::FileData}, Case{2, EncryptionTagKind::FileMetadata}}) {
    SCOPED_TRACE(int(c.version));
    auto record = sealed_attachment("f1", c.version, c.tag, metadata_bytes("a.txt", "text/plain"));
    auto opened = open_attachment(record, bytes(key32('i')));
    ASSERT_TRUE(opened) << chain(opened.error());
    EXPECT_EQ(opened->id, "f1");
    EXPECT_EQ(opened->size, 42u);
    EXPECT_EQ(opened->encryption_version, c.version);
    EXPECT_EQ(opened->content, (AttachmentContent{"a.txt", "text/plain"}));
    EXPECT_EQ(opened->chunks, (std::vector<AttachmentChunk>{{"c0", 0, 20}, {"c1", 1, 22}}));
    // Still sealed: it opens with the item key under the file-key label.
    EXPECT_EQ(opened->encrypted_file_key, *base::base64_decode(record.file_key));
    // The opened attachment must carry the file key in its sealed form, so a caller needs the item
    // key again before it can use it. Decrypting it here proves the blob is intact and not merely
    // the right length.
    auto file_key = decrypt_symmetric(opened->encrypted_file_key, bytes(key32('i')), EncryptionTagKind::FileKey);
    ASSERT_TRUE(file_key);
    EXPECT_EQ(*file_key, base::SecretBytes::from_string(key32('f')));
  }
}

// Each record is broken at one step, and the error must name that step. Expected chains that end
// in " / " are prefixes, because the text after them belongs to the decoder; the others must match
// in full.
TEST(AttachmentOpening, FailuresNameTheirStep) {
  install_item_test_logger();
  const std::string meta = metadata_bytes("a", "b");
  struct Case {
    std::string what;
    api::AttachmentResponse record;
    std::string chain;  // a prefix where the decoder's own text follows
  };
  auto bad_key_text = good_attachment("f");
  bad_key_text.file_key = "not base64!";
  auto bad_meta_text = good_attachment("f");
  bad_meta_text.metadata = "%%";
  // Wrong in two ways at once, to fix the order of the checks: the file key is opened before the
  // version is looked at, so the key error has to win over the unsupported version.
  auto v3_bad_key = sealed_attachment("f", 3, EncryptionTagKind::FileMetadata, meta, key32('x'));
  std::vector<Case> cases = {
      {"key not base64", bad_key_text, "Error decoding attachment key / Error decoding base64 data / "},
      {"key sealed under another item key", sealed_attachment("f", 2, EncryptionTagKind::FileMetadata, meta, key32('x')),
       "Error decrypting file key"},
      {"metadata not base64", bad_meta_text, "Error decoding attachment metadata / Error decoding base64 data / "},
      {"version 3", sealed_attachment("f", 3, EncryptionTagKind::FileMetadata, meta),
       "Unsupported file encryption version 3"},
      {"version 3, key does not open", v3_bad_key, "Error decrypting file key"},
      {"version 0", sealed_attachment("f", 0, EncryptionTagKind::FileData, meta),
       "Unsupported file encryption version 0"},
      {"version 1 under the metadata label", sealed_attachment("f", 1, EncryptionTagKind::FileMetadata, meta),
       "Error decrypting file metadata"},
      {"version 2 under the file-data label", sealed_attachment("f", 2, EncryptionTagKind::FileData, meta),
       "Error decrypting file metadata"},
      {"truncated metadata", sealed_attachment("f", 2, EncryptionTagKind::FileMetadata, "\x12\x05\x61"),
       "Error parsing attachment metadata / Error decoding FileMetadata from proto / Unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::testing::internal::CaptureStderr();
    auto opened = open_attachment(c.record, bytes(key32('i')));
    // The capture has to be ended before the first ASSERT, which would leave the test at once and
    // keep stderr redirected.
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(opened);
    const std::string got = chain(opened.error());
    if (c.chain.ends_with(" / ")) {
      // rfind with position 0 can match only at the start, so this is a prefix test; a match
      // further along in the chain does not count.
      EXPECT_EQ(got.rfind(c.chain, 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.chain);
    }
    // For these two failures the returned chain stops at the step name. The underlying cause goes
    // to the log instead, after the same text and a colon.
    if (c.chain == "Error decrypting file key" || c.chain == "Error decrypting file metadata") {
      EXPECT_NE(log.find(c.chain + ": "), std::string::npos) << log;
    }
  }
}

TEST_F(AttachmentsTest, ItemWithoutFilesAsksForNoAttachments) {
  serve_item(1);  // flags without the has-files bit
  // A valid page is on offer, so the empty list and the count of 0 below come from the item's
  // flags and not from a lack of files to fetch.
  items_->answers[kFiles] = {200, files_page(attachments(0, 2), std::nullopt)};
  auto [got, log] = logged(get_item_with_attachments(client_, "s1", "i1"));
  ASSERT_TRUE(got) << chain(got.error());
  EXPECT_EQ(got->item.id, "i1");
  EXPECT_EQ(got->item.content.title, "with files");
  EXPECT_TRUE(got->attachments.empty());
  EXPECT_EQ(items_->count(kFiles), 0u);
  EXPECT_NE(log.find("Item does not have files, not fetching attachments"), std::string::npos) << log;
}

// A further page is asked for only when the last one held at least 100 files and gave a non-empty
// LastID. Hence 101 files with "c1" go on, while 50 files with "c1", or 100 with an empty LastID,
// end the read.
TEST_F(AttachmentsTest, PagesFollowLastIdWhileTheyAreFull) {
  struct Page {
    int count;
    std::optional<std::string> last_id;
  };
  struct Case {
    std::string what;
    std::vector<Page> pages;
    std::size_t requests;
    std::size_t total;
  };
  const std::vector<Case> cases = {
      {"empty first page", {{0, std::nullopt}}, 1, 0},
      {"150 files", {{100, "c1"}, {50, "c2"}}, 2, 150},
      {"full page without LastID", {{100, std::nullopt}}, 1, 100},
      {"full page with LastID, then nothing", {{100, "c1"}, {0, std::nullopt}}, 2, 100},
      {"oversized page", {{101, "c1"}, {3, std::nullopt}}, 2, 104},
      {"short page with LastID", {{50, "c1"}}, 1, 50},
      {"full page with an empty LastID", {{100, ""}}, 1, 100},
  };
  serve_item(8);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int next = 0;
    for (std::size_t p = 0; p < c.pages.size(); ++p) {
      // Page p is reached through the LastID of the page before it, so the table must name its ids
      // c1, c2 and so on. In the 150-file case "c2" has no route, since the short second page must
      // end the read.
      std::string route = p == 0 ? kFiles : std::string(kFiles) + "?Since=c" + std::to_string(p);
      items_->answers[route] = {200, files_page(attachments(next, c.pages[p].count), c.pages[p].last_id)};
      next += c.pages[p].count;
    }
    // Requests pile up across cases; without this the counts below would include those of earlier
    // rows.
    items_->sent.clear();
    auto [got, log] = logged(get_item_with_attachments(client_, "s1", "i1"));
    ASSERT_TRUE(got) << chain(got.error());
    EXPECT_EQ(items_->count(kFiles), c.requests);
    ASSERT_EQ(got->attachments.size(), c.total);
    // `next` numbered the files across pages, so for 100 + 50 files index 100 must be f100. A page
    // that is lost, repeated or out of order shows up here.
    for (std::size_t i = 0; i < c.total; ++i) ASSERT_EQ(got->attachments[i].id, "f" + std::to_string(i));
    std::vector<std::vector<std::pair<std::string, std::string>>> queries;
    for (const auto& r : items_->sent) {
      if (r.path == kFiles) queries.push_back(r.query);
    }
    ASSERT_EQ(queries.size(), c.requests);
    EXPECT_EQ(queries[0], (std::vector<std::pair<std::string, std::string>>{{"PageSize", "100"}}));
    if (c.requests > 1) {
      // The page size is repeated on the follow-up request, with the LastID of the first page sent
      // as Since.
      EXPECT_EQ(queries[1], (std::vector<std::pair<std::string, std::string>>{{"PageSize", "100"}, {"Since", "c1"}}));
    }
    EXPECT_NE(log.find("Finished item attachment retrieval process. Retrieved " + std::to_string(c.total) +
                       " attachments"),
              std::string::npos);
    if (c.total == 0) { EXPECT_NE(log.find("Retrieved 0 attachments"), std::string::npos); }
    // Removes the follow-up pages so that a later case cannot be served one it did not set up. The
    // first page needs no such step, as each case overwrites it.
    for (std::size_t p = 1; p < c.pages.size(); ++p) items_->answers.erase(std::string(kFiles) + "?Since=c" + std::to_string(p));
  }
}

// No partial result is allowed: a failure in the item, the list or a single record makes the whole
// read fail. A vault-share revision that cannot be opened is reported as "Item not found", without
// the decryption error.
TEST_F(AttachmentsTest, EveryFailureFailsTheWholeRead) {
  struct Case {
    std::string what;
    std::function<void()> setup;
    std::string chain;  // a prefix where a reader's own text follows
  };
  auto bad_among_good = attachments(0, 3);
  bad_among_good[1] = sealed_attachment("f1", 3, EncryptionTagKind::FileMetadata, metadata_bytes("a", "b"));
  const std::vector<Case> cases = {
      {"item refused with the locked-session code",
       [&] { items_->answers["kivo/v1/share/s1/item/i1"] = {422, R"({"Code":300008})"}; },
       "Error fetching item / Invalid status code: 422"},
      {"item answer unreadable", [&] { items_->answers["kivo/v1/share/s1/item/i1"] = {200, "{"}; },
       "Error fetching item / Error parsing item response / "},
      {"vault-share revision that does not open",
       [&] {
         api::GetItemResponse one;
         one.item = sealed_revision("i1", 1, key32('z'), note_data("x"));
         items_->answers["kivo/v1/share/s1/item/i1"] = {200, base::json::to_json(one)};
       },
       "Item not found"},
      {"attachment list refused", [&] { items_->answers[kFiles] = {500, R"({"Code":2001})"}; },
       "Error fetching attachments / Error fetching attachments / Error fetching items"},
      {"attachment list unreadable", [&] { items_->answers[kFiles] = {200, R"({"Files":{"Files":[{"FileID":1}]}})"}; },
       "Error fetching attachments / Error fetching attachments / Unable to parse response / "},
      {"one bad attachment among good ones",
       [&] { items_->answers[kFiles] = {200, files_page(bad_among_good, std::nullopt)}; },
       "Error fetching attachments / Unsupported file encryption version 3"},
      {"send failure", [&] { items_->send_failure = base::Error("connection refused"); },
       "Error fetching item / Error fetching item / Error sending request / connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Puts a working item, file list and connection back first, so that each setup breaks exactly
    // one thing.
    serve_item(8);
    items_->answers[kFiles] = {200, files_page(attachments(0, 1), std::nullopt)};
    items_->send_failure.reset();
    c.setup();
    auto [got, log] = logged(get_item_with_attachments(client_, "s1", "i1"));
    ASSERT_FALSE(got);
    const std::string text = chain(got.error());
    if (c.chain.ends_with(" / ")) {
      EXPECT_EQ(text.rfind(c.chain, 0), 0u) << text;
    } else {
      EXPECT_EQ(text, c.chain);
    }
    // Even the locked-session code in the 422 answer must not produce this log line on this path.
    EXPECT_EQ(log.find("Session is locked"), std::string::npos);
  }
  // Calls the attachment reader directly. Through get_item_with_attachments a dead connection
  // already fails the item request, so the error of the files request could not be seen.
  items_->send_failure = base::Error("connection refused");
  Item item;
  item.id = "i1";
  item.share_id = "s1";
  item.flags = {ItemFlag::ItemHasFiles};
  OpenedItemKey key{base::SecretBytes::from_string(key32('i')), 1};
  EXPECT_EQ(chain(run(get_item_attachments(client_, item, key)).error()),
            "Error fetching attachments / Error fetching items page / Error sending request / connection refused");
}

// Through an item share the files are listed under the share's target item, t-s2, not under the id
// "ignored" that the revision carries.
TEST_F(AttachmentsTest, ItemShareListsTheFilesOfItsTargetItem) {
  api::GetItemResponse one;
  one.item = sealed_revision("ignored", 0, key32('a'), note_data("shared"));
  one.item.flags = 8;
  items_->answers["kivo/v1/share/s2/item/t-s2"] = {200, base::json::to_json(one)};
  items_->answers["kivo/v1/share/s2/item/t-s2/files"] = {200, files_page(attachments(0, 2), std::nullopt)};
  auto got = run(get_item_with_attachments(client_, "s2", "t-s2"));
  ASSERT_TRUE(got) << chain(got.error());
  EXPECT_EQ(got->attachments.size(), 2u);

  // The share key no longer fits. Unlike a vault share, which answers "Item not found", an item
  // share reports the full chain down to the item key. The new revision also loses flags 8, but
  // opening fails before they matter.
  one.item = sealed_revision("ignored", 0, key32('z'), note_data("shared"));
  items_->answers["kivo/v1/share/s2/item/t-s2"] = {200, base::json::to_json(one)};
  auto failed = run(get_item_with_attachments(client_, "s2", "t-s2"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(chain(failed.error()), "Error opening item / Error opening items with item_share / Error getting item key / Error decrypting item key");
}

}  // namespace
}  // namespace kivo
