// Folder records, keys, contents, listing and writes against scripted
// answers; keys and contents sealed with the library's own cipher.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/testing/error_chain.h"
#include "kivo/api/answer.h"
#include "kivo/api/error.h"
#include "kivo/folders/content.h"
#include "kivo/folders/folder_key.h"
#include "kivo/folders/keys.h"
#include "kivo/folders/revisions.h"
#include "kivo/folders/writes.h"
#include "kivo/host/key_records.h"
#include "kivo/invites/create.h"
#include "kivo/item/open.h"
#include "kivo/testing/folders/fakes.h"

namespace kivo {
namespace {

using testing_support::folder_answer;
using testing_support::folder_record;
using testing_support::folders_page;
using testing_support::FolderTest;
using testing_support::key32;

// The message and its causes, joined by ": " as the log lines show them.
std::string chain(const base::Error& e) { return base::testing::chain(e, ": "); }

// ---- shared helpers --------------------------------------------------------

struct Base64Case {
  const char* name;
  const char* text;
  const char* want;  // decoded text, or the error chain
  bool ok;
};

void PrintTo(const Base64Case& c, std::ostream* os) { *os << c.name; }

class DecodeBase64 : public testing::TestWithParam<Base64Case> {};

TEST_P(DecodeBase64, DecodesOrNamesTheFault) {
  const Base64Case& c = GetParam();
  // Both decoders get the same text and must agree, on the decoded bytes as well as on the error
  // chain.
  auto plain = decode_base64(c.text);
  auto secret = decode_base64_secret(c.text);
  if (c.ok) {
    ASSERT_TRUE(plain) << chain(plain.error());
    EXPECT_EQ(std::string(plain->begin(), plain->end()), c.want);
    ASSERT_TRUE(secret);
    EXPECT_EQ(secret->view(), c.want);
  } else {
    ASSERT_FALSE(plain);
    // For a failing row `want` is only the beginning of the chain, because the decoder's own
    // detail follows it.
    EXPECT_EQ(chain(plain.error()).rfind(c.want, 0), 0u) << chain(plain.error());
    ASSERT_FALSE(secret);
    EXPECT_EQ(chain(secret.error()), chain(plain.error()));
  }
}

// The decoder is strict: padding is required, a trailing line break is refused, and so is the URL
// alphabet. In QQ== the twelve bits are 01000001 0000, which is "A" and four spare zeros. QR==
// gives 01000001 0001; a lenient decoder would drop the spare bits and return "A" as well, so two
// texts would stand for one value.
const Base64Case kBase64Cases[] = {
    {"Empty", "", "", true},
    {"OneBytePadded", "QQ==", "A", true},
    {"OneByteUnpadded", "QQ", "Error decoding base64 data: ", false},
    {"LeftoverBitsSet", "QR==", "Error decoding base64 data: ", false},
    {"LineBreakAtEnd", "QQ==\n", "Error decoding base64 data: ", false},
    {"UrlAlphabet", "-_8=", "Error decoding base64 data: ", false},
};
INSTANTIATE_TEST_SUITE_P(All, DecodeBase64, testing::ValuesIn(kBase64Cases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(ZeroizeKeyBuffer, WipesTheSpareCapacityAndKeepsTheAllocation) {
  FolderKey key{base::SecretBytes(64), 7};
  // Nonzero filler, so that a byte the wipe misses is found by the loop below.
  for (auto& b : key.key.mutable_span()) b = 0xAA;
  key.key.resize(16);  // a shorter key in the same allocation: 48 old bytes past its end
  const std::size_t capacity = key.key.capacity();
  // Taken before the wipe, so the old allocation can be inspected afterwards, beyond the key's new
  // size.
  const std::uint8_t* memory = key.key.data();
  ASSERT_GE(capacity, 64u);
  zeroize_key_buffer(key);
  EXPECT_EQ(key.key_rotation, 0);
  EXPECT_EQ(key.key.size(), 0u);
  EXPECT_EQ(key.key.capacity(), capacity);
  // This must stop the test on failure: if the buffer had been replaced, the loop below would read
  // memory that may already be freed.
  ASSERT_EQ(key.key.data(), memory);
  for (std::size_t i = 0; i < capacity; ++i) ASSERT_EQ(memory[i], 0) << "byte " << i;

  // There are no key bytes to wipe here, but the rotation must still go back to 0.
  FolderKey empty{base::SecretBytes(), 3};
  zeroize_key_buffer(empty);
  EXPECT_EQ(empty.key_rotation, 0);
  EXPECT_EQ(empty.key.size(), 0u);
}

TEST(FormatApiErrorCode, NamesTheCode) {
  EXPECT_EQ(api::format_api_error_code(api::ApiResponseCode::InvalidRequirements), "InvalidRequirements");
  EXPECT_EQ(api::format_api_error_code(api::ApiResponseCode::ProviderResourceNotExists), "ProviderResourceNotExists");
  EXPECT_EQ(api::format_api_error_code(api::ApiResponseCode::SessionLocked), "SessionLocked");
}

// ---- revisions ---------------------------------------------------------------

class FolderRevisions : public FolderTest {};

TEST_F(FolderRevisions, PagesFollowTheTokenAndTheListIsCached) {
  const std::string a = key32('a');
  // The arguments are the folder's id, its parent, the key rotation, the key that wraps the
  // folder's key, the folder's own key and its name. So f3 is wrapped with '1', which is the key
  // of its parent f1.
  auto f1 = folder_record("f1", std::nullopt, 0, a, key32('1'), "one");
  auto f2 = folder_record("f2", std::nullopt, 0, a, key32('2'), "two");
  auto f3 = folder_record("f3", "f1", 0, key32('1'), key32('3'), "three");
  sender_->answers["kivo/v1/share/s1/folder"] = {200, folders_page({f1}, "t1")};
  // An empty page that carries a token does not end the listing. Stopping here would lose f2 and
  // f3.
  sender_->answers["kivo/v1/share/s1/folder?Since=t1"] = {200, folders_page({}, "t2")};
  sender_->answers["kivo/v1/share/s1/folder?Since=t2"] = {200, folders_page({f2, f3}, "")};
  auto listed = run(fetch_folder_revisions(client_, "s1"));
  ASSERT_TRUE(listed) << chain(listed.error());
  EXPECT_EQ(*listed, (std::vector<api::FolderResponse>{f1, f2, f3}));
  auto sent = sender_->requests();
  ASSERT_EQ(sent.size(), 3u);
  // The answers are looked up without the page size, so it is checked on the recorded queries
  // instead.
  EXPECT_EQ(sent[0].query, (std::vector<std::pair<std::string, std::string>>{{"PageSize", "100"}}));
  EXPECT_EQ(sent[2].query, (std::vector<std::pair<std::string, std::string>>{{"PageSize", "100"}, {"Since", "t2"}}));

  auto [again, log] = logged(fetch_folder_revisions(client_, "s1"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *listed);
  EXPECT_EQ(sender_->requests().size(), 3u);
  EXPECT_NE(log.find("Returning cached folder revisions for share s1"), std::string::npos) << log;

  run(invalidate_folder_cache(client_, "s1"));
  ASSERT_TRUE(run(fetch_folder_revisions(client_, "s1")));
  // Invalidating the cache makes the next call walk the three pages again: 3 + 3 = 6.
  EXPECT_EQ(sender_->requests().size(), 6u);
}

struct RefusedCase {
  const char* name;
  std::uint16_t status;
  const char* body;
  const char* want;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedListing : public FolderTest, public testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedListing, FailsAndCachesNothing) {
  const RefusedCase& c = GetParam();
  // The first page is good and the second is refused. A listing cached page by page would leave a
  // partial list behind, which the second call would then return as a success.
  sender_->answers["kivo/v1/share/s1/folder"] = {200, folders_page({}, "t1")};
  sender_->answers["kivo/v1/share/s1/folder?Since=t1"] = {c.status, c.body};
  ::testing::internal::CaptureStderr();
  auto listed = run(fetch_folder_revisions(client_, "s1"));
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(listed);
  EXPECT_EQ(chain(listed.error()).rfind(c.want, 0), 0u) << chain(listed.error());
  // Checks both directions: the row with the locked session must log this line, and the other rows
  // must not. The std::string makes this a comparison of text and not of pointers.
  EXPECT_EQ(err.find("Session is locked") != std::string::npos, c.body == std::string(R"({"Code":300008})"));
  ASSERT_FALSE(run(fetch_folder_revisions(client_, "s1")));
  // Two calls of two pages each. The count goes by path and ignores the query, so both pages are
  // included.
  EXPECT_EQ(sender_->count("kivo/v1/share/s1/folder"), 4u);  // both calls started from the first page
}

// A body with a service code is reported by the code's name, one without by its HTTP status. A
// rotation of 256 is one more than eight bits can hold and must be refused, since cutting it down
// would turn it into rotation 0. A missing FolderKey fails the whole page.
const RefusedCase kRefusedCases[] = {
    {"NoCode", 500, "{}", "Invalid status code: 500 Internal Server Error"},
    {"SessionLocked", 422, R"({"Code":300008})", "Could not perform operation. Reason: SessionLocked"},
    {"NotJson", 200, "<html>", "Error parsing response body: error in response: "},
    {"RotationOutOfRange", 200,
     R"({"Folders":{"Folders":[{"VaultID":"v","FolderID":"f","KeyRotation":256,"FolderKey":"","ContentFormatVersion":1,"Content":""}]}})",
     "Error parsing response body: error in response: "},
    {"NoFolderKey", 200,
     R"({"Folders":{"Folders":[{"VaultID":"v","FolderID":"f","KeyRotation":1,"ContentFormatVersion":1,"Content":""}]}})",
     "Error parsing response body: error in response: "},
};
INSTANTIATE_TEST_SUITE_P(All, RefusedListing, testing::ValuesIn(kRefusedCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(FolderRevisions, SingleFetchExtendsOnlyACompleteListing) {
  auto f1 = folder_record("f1", std::nullopt, 0, key32('a'), key32('1'), "one");
  auto f9 = folder_record("f9", std::nullopt, 0, key32('a'), key32('9'), "nine");
  sender_->answers["kivo/v1/share/s1/folder/f9"] = {200, folder_answer(f9)};
  // The listing fails: the record comes alone and is not cached as the list.
  sender_->answers["kivo/v1/share/s1/folder"] = {503, "{}"};
  auto [alone, log] = logged(get_folder_revision(client_, "s1", "f9"));
  ASSERT_TRUE(alone) << chain(alone.error());
  EXPECT_EQ(*alone, f9);
  EXPECT_NE(log.find("Error listing folders, falling back to individual get: Invalid status code: 503 Service "
                     "Unavailable"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Added folder f9 to cache"), std::string::npos) << log;
  // From here on the listing works, but f9 is not in it.
  list("s1", {f1});
  auto listed = run(fetch_folder_revisions(client_, "s1"));
  ASSERT_TRUE(listed);
  // Had the single record been cached as if it were the list, this call would have returned f9
  // alone and f1 would be missing.
  EXPECT_EQ(*listed, std::vector<api::FolderResponse>{f1});

  // With the listing cached, the missing folder is appended once.
  ASSERT_TRUE(run(get_folder_revision(client_, "s1", "f9")));
  // One request came from the fallback above and one from this call. The next call finds f9 in the
  // extended list, so the count stays at 2.
  EXPECT_EQ(sender_->count("kivo/v1/share/s1/folder/f9"), 2u);
  ASSERT_TRUE(run(get_folder_revision(client_, "s1", "f9")));
  EXPECT_EQ(sender_->count("kivo/v1/share/s1/folder/f9"), 2u);
  EXPECT_EQ(*run(fetch_folder_revisions(client_, "s1")), (std::vector<api::FolderResponse>{f1, f9}));
}

// ---- keys ----------------------------------------------------------------------

class FolderKeys : public FolderTest {
 protected:
  // top (rotation 1, under share key 'b') > mid > leaf
  void three_levels() {
    // Wrapping follows the tree: share key b wraps T, T wraps M and M wraps L. A key can therefore
    // be opened only after the one above it.
    top_ = folder_record("top", std::nullopt, 1, key32('b'), key32('T'), "Top");
    mid_ = folder_record("mid", "top", 1, key32('T'), key32('M'), "Mid");
    leaf_ = folder_record("leaf", "mid", 1, key32('M'), key32('L'), "Leaf");
    // The leaf is listed first, so the code cannot rely on parents coming before their children
    // and has to find them by id.
    list("s1", {leaf_, top_, mid_});
  }
  api::FolderResponse top_, mid_, leaf_;
};

TEST_F(FolderKeys, NestedKeyOpensTopDownWithOneListingAndIsStored) {
  three_levels();
  // The path is found upwards, from leaf to mid to top, and opened downwards, because each key
  // unwraps the next one.
  auto key = run(get_folder_key(client_, "s1", "leaf", 1));
  ASSERT_TRUE(key) << chain(key.error());
  EXPECT_EQ(key->key.view(), key32('L'));
  EXPECT_EQ(key->key_rotation, 1);
  // One listing serves the whole walk; the ancestors are not asked for one by one.
  EXPECT_EQ(sender_->count("kivo/v1/share/s1/folder"), 1u);
  EXPECT_EQ(stored_folder_key("s1", "top", 1), key32('T'));
  EXPECT_EQ(stored_folder_key("s1", "mid", 1), key32('M'));
  EXPECT_EQ(stored_folder_key("s1", "leaf", 1), key32('L'));
  EXPECT_EQ(folder_keys().saves, 4);  // three in the walk, the target once more

  // Stored now: served without a request.
  sender_->answers.clear();
  auto again = run(get_folder_key(client_, "s1", "leaf", 1));
  ASSERT_TRUE(again) << chain(again.error());
  EXPECT_EQ(again->key.view(), key32('L'));
}

TEST_F(FolderKeys, StoredAncestorsAreUsedInThePath) {
  three_levels();
  // Rows are keyed by share and folder, then by rotation, and hold the opened key.
  folder_keys().rows[{"s1", "top"}][1] = key32('T');
  folder_keys().rows[{"s1", "mid"}][1] = key32('M');
  features_->storage->share_keys->rows.clear();  // no share key is needed now
  auto [key, log] = logged(get_folder_key(client_, "s1", "leaf", 1));
  ASSERT_TRUE(key) << chain(key.error());
  EXPECT_EQ(key->key.view(), key32('L'));
  EXPECT_NE(log.find("Using cached key for folder top in path"), std::string::npos) << log;
  EXPECT_NE(log.find("Using cached key for folder mid in path"), std::string::npos) << log;
}

TEST_F(FolderKeys, KeyOfAnotherRotationOpensTheRecordsRotation) {
  three_levels();
  // The record of "top" has rotation 1 and key T. This key exists only in the store, so getting
  // 'x' back proves that the stored row was used.
  folder_keys().rows[{"s1", "top"}][0] = key32('x');
  auto key = run(get_folder_key(client_, "s1", "top", 0));
  ASSERT_TRUE(key) << chain(key.error());
  EXPECT_EQ(key->key.view(), key32('x'));
  // Rotation 5 is neither stored nor listed. The record's own key is opened instead, and the
  // result carries rotation 1 and not the 5 asked for, so a caller must go by the rotation in the
  // result.
  auto other = run(get_folder_key(client_, "s1", "top", 5));
  ASSERT_TRUE(other) << chain(other.error());
  EXPECT_EQ(other->key.view(), key32('T'));
  EXPECT_EQ(other->key_rotation, 1);
}

TEST_F(FolderKeys, RootOfAFolderShareIsTheShareKey) {
  auto root = folder_record("root", "outside", 1, key32('q'), key32('R'), "Shared");
  // Neither the parent "outside" nor this unreadable key may be touched. The folder that a share
  // is made of is opened by the share key itself.
  root.folder_key = "not even base64";
  auto child = folder_record("child", "root", 1, key32('b'), key32('C'), "Child");
  list("s3", {root, child});
  auto key = run(get_folder_key(client_, "s3", "root", 1));
  ASSERT_TRUE(key) << chain(key.error());
  EXPECT_EQ(key->key.view(), key32('b'));
  // The child is wrapped with b, because the share key takes the place of the root's own key.
  auto below = run(get_folder_key(client_, "s3", "child", 1));
  ASSERT_TRUE(below) << chain(below.error());
  EXPECT_EQ(below->key.view(), key32('C'));
}

struct KeyFaultCase {
  const char* name;
  // A function, so that the records are built when the case runs and not while the static table is
  // being initialised.
  std::vector<api::FolderResponse> (*folders)();
  const char* target;
  const char* want;  // the chain below "Error opening folder key from API"
  const char* logged;
};

void PrintTo(const KeyFaultCase& c, std::ostream* os) { *os << c.name; }

// The way up from A leads to B and back to A; without a record of the folders already met, the
// walk would not end.
std::vector<api::FolderResponse> cycle_of_two() {
  return {folder_record("A", "B", 0, key32('a'), key32('1'), "A"), folder_record("B", "A", 0, key32('1'), key32('2'), "B")};
}
std::vector<api::FolderResponse> own_parent() { return {folder_record("A", "A", 0, key32('a'), key32('1'), "A")}; }
std::vector<api::FolderResponse> missing_parent() {
  return {folder_record("A", "gone", 0, key32('a'), key32('1'), "A")};
}
std::vector<api::FolderResponse> key_not_base64() {
  auto f = folder_record("A", std::nullopt, 0, key32('a'), key32('1'), "A");
  // Three characters are not a whole base64 group, so this fails on its length, before any
  // decryption is tried.
  f.folder_key = "AAA";
  return {f};
}
std::vector<api::FolderResponse> wrong_share_key() {
  // The record names rotation 0, whose share key is 'a', but its key was sealed with 'z'.
  return {folder_record("A", std::nullopt, 0, key32('z'), key32('1'), "A")};
}
std::vector<api::FolderResponse> wrong_parent_key() {
  // P opens with share key 'a' and yields '1', but A was sealed with 'z' and not with '1'. The
  // failure therefore comes in the second step, with the parent's key.
  return {folder_record("P", std::nullopt, 0, key32('a'), key32('1'), "P"),
          folder_record("A", "P", 0, key32('z'), key32('2'), "A")};
}
std::vector<api::FolderResponse> no_share_key() {
  // Rotation 9 has no share key in the store, so the service's key page is consulted next.
  return {folder_record("A", std::nullopt, 9, key32('a'), key32('1'), "A")};
}

class FolderKeyFaults : public FolderTest, public testing::WithParamInterface<KeyFaultCase> {};

TEST_P(FolderKeyFaults, EndWithTheirErrorAndNoLoop) {
  const KeyFaultCase& c = GetParam();
  list("s1", c.folders());
  // A parent that the listing lacks is asked for on its own. This answer says that it does not
  // exist.
  sender_->answers["kivo/v1/share/s1/folder/gone"] = {422, R"({"Code":2501})"};
  // An empty key page lets the search for rotation 9 end with "not found" and not with a failed
  // request.
  sender_->answers["kivo/v1/share/s1/key?Page=0"] = {200, testing_support::keys_page({})};
  auto [key, log] = logged(get_folder_key(client_, "s1", c.target, 0));
  ASSERT_FALSE(key);
  // The chain is compared in full, so a cause added or lost on the way breaks the case.
  EXPECT_EQ(chain(key.error()), std::string("Error opening folder key from API: ") + c.want);
  // Rows without a log text leave the log unchecked.
  if (*c.logged) {
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
  }
}

const KeyFaultCase kKeyFaults[] = {
    {"CycleOfTwo", cycle_of_two, "A", "Cycle detected in folder hierarchy at A", ""},
    {"OwnParent", own_parent, "A", "Cycle detected in folder hierarchy at A", ""},
    {"MissingParent", missing_parent, "A",
     "Folder gone not found in share: Could not perform operation. Reason: NotExists", ""},
    {"KeyNotBase64", key_not_base64, "A", "Error decoding folder key: Error decoding base64 data: Invalid base64 length", ""},
    {"WrongShareKey", wrong_share_key, "A", "Error decrypting folder key with share key",
     "Error decrypting folder key with share key: "},
    {"WrongParentKey", wrong_parent_key, "A", "Error decrypting folder key with parent key",
     "Error decrypting folder key with parent key: "},
    {"NoShareKeyOfTheRotation", no_share_key, "A",
     "Error opening share key: Could not find share key for rotation", ""},
};
INSTANTIATE_TEST_SUITE_P(All, FolderKeyFaults, testing::ValuesIn(kKeyFaults),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(FolderKeys, FailedStoreIsAWarningOnly) {
  three_levels();
  // A save that fails must not cost the caller the key: it has been opened by then, and the store
  // only spares later work.
  folder_keys().fail_save = true;
  auto [key, log] = logged(get_folder_key(client_, "s1", "leaf", 1));
  ASSERT_TRUE(key) << chain(key.error());
  EXPECT_EQ(key->key.view(), key32('L'));
  // Each failed save is logged: the three of the walk, the target's once more.
  std::size_t warnings = 0;
  // Searching on from one past the last hit counts the repeated message without finding the same
  // place twice.
  for (std::size_t at = log.find("Error storing folder key: disk full"); at != std::string::npos;
       at = log.find("Error storing folder key: disk full", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 4u) << log;
}

TEST_F(FolderKeys, ItemInANestedFolderOpensWithTheFolderKey) {
  three_levels();
  // The item's key is sealed with L, the key of the leaf folder, and is itself expected to be 'i'.
  api::ItemRevision revision = testing_support::sealed_revision("i1", 1, key32('L'), testing_support::note_data("Deep"));
  // The folder id decides which key opens the item: with it the leaf's key is used, which in turn
  // needs the whole walk from the share key down.
  revision.folder_id = "leaf";
  auto key = run(open_item_key(client_, "s1", revision));
  ASSERT_TRUE(key) << chain(key.error());
  EXPECT_EQ(key->key.view(), key32('i'));
}

// ---- contents and listing -------------------------------------------------------

TEST(SortFoldersByHierarchy, BreadthFirstParentsFirst) {
  // Only the id and the parent matter to the sort, so the other fields keep their defaults.
  auto f = [](std::string id, std::optional<std::string> parent) {
    api::FolderResponse r;
    r.folder_id = std::move(id);
    r.parent_folder_id = std::move(parent);
    return r;
  };
  // The roots come first in input order, B then A. B's children b1 and b2 follow, then A's child
  // a1, and last c, one level deeper, although it stands first in the input.
  EXPECT_EQ(sort_folders_by_hierarchy({f("c", "b1"), f("B", {}), f("b1", "B"), f("A", {}), f("b2", "B"),
                                       f("a1", "A")}),
            (std::vector<std::string>{"B", "A", "b1", "b2", "a1", "c"}));
  // A dangling branch and two loops are left out; a repeated ID is emitted once.
  EXPECT_EQ(sort_folders_by_hierarchy({f("A", {}), f("d", "gone"), f("d1", "d"), f("x", "x"), f("y", "z"),
                                       f("z", "y"), f("A", "A1"), f("A1", "A")}),
            (std::vector<std::string>{"A", "A1"}));
  EXPECT_TRUE(sort_folders_by_hierarchy({}).empty());
}

class FolderListing : public FolderTest {};

TEST_F(FolderListing, OpensWhatOpensParentsFirst) {
  const std::string a = key32('a');
  auto work = folder_record("work", std::nullopt, 0, a, key32('W'), "Work");
  auto taxes = folder_record("taxes", "work", 0, key32('W'), key32('X'), "Tax \"2024\"");
  auto v2 = folder_record("v2", std::nullopt, 0, a, key32('V'), "Version two");
  // The listing skips this content version, while opening the folder by its id still reads the
  // name.
  v2.content_format_version = 2;
  auto bad = folder_record("bad", std::nullopt, 0, key32('z'), key32('Z'), "Bad");
  // This record is sealed correctly under Z. It fails only because the key of its parent cannot be
  // opened, so a bad folder takes its whole branch with it.
  auto under_bad = folder_record("underbad", "bad", 0, key32('Z'), key32('U'), "Under bad");
  auto orphan = folder_record("orphan", "lost", 0, key32('Q'), key32('O'), "Orphan");
  auto fetched = folder_record("fetched", std::nullopt, 0, a, key32('F'), "Fetched parent");
  auto child = folder_record("child", "fetched", 0, key32('F'), key32('H'), "Child");
  // Two parents are left out of the listing on purpose: "fetched", which the service can still
  // supply, and "lost", which it cannot.
  list("s1", {taxes, work, v2, bad, under_bad, orphan, child});
  sender_->answers["kivo/v1/share/s1/folder/lost"] = {422, R"({"Code":2501})"};
  sender_->answers["kivo/v1/share/s1/folder/fetched"] = {200, folder_answer(fetched)};

  // A folder that cannot be opened is logged and skipped, so the call as a whole still succeeds.
  auto [listed, log] = logged(list_folders(client_, "s1"));
  ASSERT_TRUE(listed) << chain(listed.error());
  std::vector<std::string> ids;
  for (const OpenedFolder& f : *listed) ids.push_back(f.id + "=" + f.content.name);
  // Top-level folders come before nested ones. "fetched" was added after the listing was read, so
  // it follows "work", and its child follows "taxes" in the same way.
  EXPECT_EQ(ids, (std::vector<std::string>{"work=Work", "fetched=Fetched parent", "taxes=Tax \"2024\"",
                                           "child=Child"}));
  EXPECT_EQ((*listed)[2].parent_folder_id, "work");
  EXPECT_EQ((*listed)[2].share_id, "s1");
  for (const char* line : {
           "Fetched missing parent folder fetched",
           "Could not fetch missing parent folder lost: Could not perform operation. Reason: NotExists. Will "
           "discard this branch.",
           "Found dangling folder [folder_id=orphan] [missing_parent_id=lost]",
           "Error opening folder v2: Error opening folder content. Skipping.",
           "Error opening folder bad: Error opening folder key. Skipping.",
           "Error opening folder underbad: Error opening folder key. Skipping.",
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // The version-2 folder's key was opened and kept; `open_folder` reads its name.
  EXPECT_EQ(stored_folder_key("s1", "v2", 0), key32('V'));
  auto name = run(open_folder(client_, "s1", "v2"));
  ASSERT_TRUE(name) << chain(name.error());
  EXPECT_EQ(name->name, "Version two");
}

TEST_F(FolderListing, EmptyShareSendsOneRequest) {
  list("s1", {});
  auto listed = run(list_folders(client_, "s1"));
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  // With no folders there is nothing to open, so no request for keys follows the listing.
  EXPECT_EQ(sender_->requests().size(), 1u);
}

TEST_F(FolderListing, OpenFolderErrors) {
  auto good = folder_record("f", std::nullopt, 0, key32('a'), key32('F'), "F");
  auto not_b64 = good;
  not_b64.folder_id = "nb";
  not_b64.content = "###";
  auto other_label = good;
  other_label.folder_id = "ol";
  // The key is the right one but the tag is that of item content. The tag takes part in the
  // encryption, so text sealed for one purpose does not open as another.
  other_label.content = testing_support::seal("x", key32('F'), EncryptionTagKind::ItemContent);
  // With the keys stored beforehand, the errors below can come only from the content step.
  folder_keys().rows[{"s1", "nb"}][0] = key32('F');
  folder_keys().rows[{"s1", "ol"}][0] = key32('F');
  list("s1", {good, not_b64, other_label});
  auto a = run(open_folder(client_, "s1", "nb"));
  ASSERT_FALSE(a);
  EXPECT_EQ(chain(a.error()).rfind("Error decoding folder content: Error decoding base64 data: ", 0), 0u);
  auto [b, log] = logged(open_folder(client_, "s1", "ol"));
  ASSERT_FALSE(b);
  EXPECT_EQ(chain(b.error()), "Error decrypting folder content");
  // The cipher's detail goes to the log, and the caller gets the general message alone.
  EXPECT_NE(log.find("Error decrypting folder content: Error"), std::string::npos) << log;
  sender_->answers["kivo/v1/share/s1/folder/none"] = {422, R"({"Code":2501})"};
  auto c = run(open_folder_for_event(client_, "s1", "none"));
  ASSERT_FALSE(c);
  // This variant hands on the service's error without adding a context of its own.
  EXPECT_EQ(chain(c.error()), "Could not perform operation. Reason: NotExists");
}

// ---- writes ------------------------------------------------------------------------

std::string user_access_body() {
  return R"({"Code":1000,"Access":{"Plan":{"Type":"plus","InternalName":"p","DisplayName":"P","ManageSubscription":false,)"
         R"("SubscriptionRenewal":false,"HideUpgrade":false,"ManageAlias":false,"StorageAllowed":false,)"
         R"("StorageMaxFileSize":0,"StorageUsed":0,"StorageQuota":0},"Monitor":{"OstrelAddress":false,"Aliases":false},)"
         R"("PendingInvites":0,"WaitingNewUserInvites":0,"UserData":{"DefaultShareID":null,"AliasSyncEnabled":false,)"
         R"("PendingAliasToSync":0}}})";
}

class FolderWrites : public FolderTest {
 protected:
  void SetUp() override {
    FolderTest::SetUp();
    sender_->answers["kivo/v1/user/access"] = {200, user_access_body()};
    // Two rotations are on offer. The later one, rotation 1 with key b, is the one that writes at
    // the top level must seal with.
    sender_->answers["kivo/v1/share/s1/key?Page=0"] = {
        200, testing_support::keys_page({{0, "sealed-a"}, {1, "sealed-b"}})};
    parent_ = folder_record("P", std::nullopt, 1, key32('b'), key32('P'), "Parent");
    list("s1", {parent_});
  }
  // The body of the last request with that method and path.
  std::string last_body(tavik::Method method, const std::string& path) {
    std::optional<std::string> body;
    for (const auto& r : sender_->requests()) {
      // Each match overwrites the one before, so after two writes to one path the second body is
      // returned. The method has to match too, since creating, deleting and listing share the same
      // path.
      if (r.method == method && r.path == path) body = r.json_body;
    }
    return body.value_or("");
  }
  std::size_t writes() {
    std::size_t n = 0;
    // The comparison adds 1 for a request that is not a GET, so listings and key lookups do not
    // count as writes.
    for (const auto& r : sender_->requests()) n += r.method != tavik::Method::Get;
    return n;
  }
  // The 32-byte key inside `sealed` (base64) under `wrapping`.
  std::string unseal_key(const std::string& sealed, const std::string& wrapping) {
    auto blob = base::base64_decode(sealed);
    // The wrapping key and the tag must both be right for this to open, so a successful call also
    // proves which key the client sealed with.
    auto key = decrypt_symmetric(*blob, testing_support::bytes(wrapping), EncryptionTagKind::FolderKey);
    // A fatal assertion cannot be used in a function that returns a value. The failure is noted,
    // and the empty result then makes the caller's own comparison fail as well.
    EXPECT_TRUE(key) << "the folder key does not open with the expected wrapping key";
    return key ? std::string(key->view()) : "";
  }
  std::string unseal_name(const std::string& sealed, const std::string& key) {
    auto blob = base::base64_decode(sealed);
    auto plain = decrypt_symmetric(*blob, testing_support::bytes(key), EncryptionTagKind::FolderContent);
    EXPECT_TRUE(plain);
    if (!plain) return "";
    return ostrel::kivo_types::decode_folder_content(plain->span())->name;
  }
  void answer_create(const std::string& id) {
    api::CreateFolderResponse answer;
    // Only the id of this answer counts. Its key and its name differ from what the client sealed,
    // so a client that stored the answered key in place of its own would be caught.
    answer.folder = folder_record(id, std::nullopt, 1, key32('b'), key32('N'), "ignored");
    // The method is part of this key because the plain path already holds the listing.
    sender_->answers["POST kivo/v1/share/s1/folder"] = {200, base::json::to_json(answer)};
  }
  api::FolderResponse parent_;
};

TEST_F(FolderWrites, CreateAtTheTopSealsWithTheLatestShareKey) {
  answer_create("new1");
  auto id = run(create_folder(client_, "s1", "Work", std::nullopt));
  ASSERT_TRUE(id) << chain(id.error());
  EXPECT_EQ(*id, "new1");
  const std::string text = last_body(tavik::Method::Post, "kivo/v1/share/s1/folder");
  EXPECT_EQ(text.rfind(R"({"ContentFormatVersion":1,"Content":")", 0), 0u) << text;
  // Without a parent the field is left out altogether, whereas a move to the top sends it as null.
  EXPECT_EQ(text.find("ParentFolderID"), std::string::npos) << text;
  auto body = base::json::from_json<api::CreateFolderRequest>(text);
  ASSERT_TRUE(body) << chain(body.error());
  EXPECT_EQ(body->key_rotation, 1);
  // The client drew this key itself, so the test has to recover it by opening it with the share
  // key. The same key must then open the name and match the stored row.
  const std::string key = unseal_key(body->folder_key, key32('b'));
  ASSERT_EQ(key.size(), 32u);
  EXPECT_EQ(unseal_name(body->content, key), "Work");
  EXPECT_EQ(stored_folder_key("s1", "new1", 1), key);

  // A second create of the same name draws another key and sends again.
  answer_create("new2");
  ASSERT_TRUE(run(create_folder(client_, "s1", "Work", std::nullopt)));
  auto second = base::json::from_json<api::CreateFolderRequest>(last_body(tavik::Method::Post, "kivo/v1/share/s1/folder"));
  EXPECT_NE(unseal_key(second->folder_key, key32('b')), key);
}

TEST_F(FolderWrites, CreateInsideAParentSealsWithTheParentsKeyAndDropsTheList) {
  answer_create("child");
  // Fills the folder cache, so that the further listing at the end shows that the create has
  // dropped it.
  ASSERT_TRUE(run(fetch_folder_revisions(client_, "s1")));
  // A single space is a valid name; only an empty one is refused.
  auto id = run(create_folder(client_, "s1", " ", std::string("P")));
  ASSERT_TRUE(id) << chain(id.error());
  const std::string text = last_body(tavik::Method::Post, "kivo/v1/share/s1/folder");
  EXPECT_EQ(text.rfind(R"({"ParentFolderID":"P","ContentFormatVersion":1,)", 0), 0u) << text;
  auto body = base::json::from_json<api::CreateFolderRequest>(text);
  EXPECT_EQ(body->key_rotation, 1);  // the parent's own rotation
  // The new key is sealed with the parent's key and not with the share key, so it is opened here
  // with P.
  EXPECT_EQ(unseal_name(body->content, unseal_key(body->folder_key, key32('P'))), " ");
  // Taken after the create, so that only the next fetch can add to it.
  const std::size_t listings = sender_->count("kivo/v1/share/s1/folder");
  ASSERT_TRUE(run(fetch_folder_revisions(client_, "s1")));
  EXPECT_EQ(sender_->count("kivo/v1/share/s1/folder"), listings + 1);
}

TEST_F(FolderWrites, UpdateSealsTheNewNameWithTheFoldersKey) {
  sender_->answers["PUT kivo/v1/share/s1/folder/P"] = {200, R"({"Code":1000})"};
  ASSERT_TRUE(run(update_folder(client_, "s1", "P", "Renamed")));
  const std::string text = last_body(tavik::Method::Put, "kivo/v1/share/s1/folder/P");
  EXPECT_EQ(text.rfind(R"({"Content":{"ContentFormatVersion":1,"Content":")", 0), 0u) << text;
  auto body = base::json::from_json<api::UpdateFolderRequest>(text);
  ASSERT_TRUE(body) << chain(body.error());
  // A rename sends content alone and leaves the folder's key as it is, so the rotation is the
  // folder's own.
  EXPECT_EQ(body->content.key_rotation, 1);
  EXPECT_EQ(unseal_name(body->content.content, key32('P')), "Renamed");
}

TEST_F(FolderWrites, MoveReSealsTheSameKeyForTheNewPlace) {
  // The new parent has rotation 0 while the moved folder has rotation 1, so the test can tell
  // whose rotation is sent.
  auto other = folder_record("O", std::nullopt, 0, key32('a'), key32('O'), "Other");
  auto moved = folder_record("M", "P", 1, key32('P'), key32('M'), "Moved");
  list("s1", {parent_, other, moved});
  sender_->answers["PUT kivo/v1/share/s1/folder/M/move"] = {200, R"({"Code":1001})"};  // any code is success
  ASSERT_TRUE(run(move_folder(client_, "s1", "M", std::string("O"))));
  auto under = base::json::from_json<api::MoveFolderRequest>(last_body(tavik::Method::Put, "kivo/v1/share/s1/folder/M/move"));
  ASSERT_TRUE(under) << chain(under.error());
  EXPECT_EQ(under->parent_folder_id, "O");
  ASSERT_EQ(under->folder_keys.size(), 1u);
  // The rotation of the new parent O, not the 1 of the moved folder.
  EXPECT_EQ(under->folder_keys[0].key_rotation, 0);
  // The folder keeps its key M and only the wrapping changes, from P to O. That is why the move
  // sends no content: whatever was sealed with M still opens.
  EXPECT_EQ(unseal_key(under->folder_keys[0].folder_key, key32('O')), key32('M'));

  ASSERT_TRUE(run(move_folder(client_, "s1", "M", std::nullopt)));
  const std::string text = last_body(tavik::Method::Put, "kivo/v1/share/s1/folder/M/move");
  // At the top level the key is wrapped with the latest share key, hence rotation 1, and the null
  // parent has to be present in the body.
  EXPECT_EQ(text.rfind(R"({"ParentFolderID":null,"FolderKeys":[{"KeyRotation":1,"FolderKey":")", 0), 0u) << text;
  auto top = base::json::from_json<api::MoveFolderRequest>(text);
  EXPECT_EQ(unseal_key(top->folder_keys[0].folder_key, key32('b')), key32('M'));
}

TEST_F(FolderWrites, DeleteSendsTheIdAlone) {
  sender_->answers["DELETE kivo/v1/share/s1/folder"] = {200, R"({"Code":1000})"};
  ASSERT_TRUE(run(delete_folder(client_, "s1", "X")));
  EXPECT_EQ(last_body(tavik::Method::Delete, "kivo/v1/share/s1/folder"), R"({"FolderIDs":["X"]})");
  // The id is sent without looking the folder up first; X is not in the listing, and nothing asks
  // for it.
  EXPECT_EQ(sender_->count("kivo/v1/share/s1/folder/X"), 0u);
}

// A case first changes the answers made by SetUp and then runs one operation. The lambdas capture
// nothing, so plain function pointers can hold them. `writes` tells where the fault is found: 0 if
// the operation stops before sending, 1 if the service's answer is the fault.
struct WriteFaultCase {
  const char* name;
  void (*script)(testing_support::MethodSender&);
  base::Result<void> (*write)(FolderWrites&);
  const char* want;
  std::size_t writes;  // write requests sent
};

void PrintTo(const WriteFaultCase& c, std::ostream* os) { *os << c.name; }

class WriteFaults : public FolderWrites, public testing::WithParamInterface<WriteFaultCase> {};

TEST_P(WriteFaults, FailWithTheirText) {
  const WriteFaultCase& c = GetParam();
  // Must come after SetUp and before the write, since it overrides single answers among those
  // SetUp has made.
  c.script(*sender_);
  ::testing::internal::CaptureStderr();
  auto done = c.write(*this);
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(done);
  EXPECT_EQ(chain(done.error()), c.want);
  // Checks that a refused operation has sent no change to the service, which the error text alone
  // would not show.
  EXPECT_EQ(writes(), c.writes);
}

void no_script(testing_support::MethodSender&) {}

// A create's outcome without its ID.
base::Result<void> without_id(base::Result<std::string> created) {
  // Keeps the error chain as it is, so that creates can be compared in the same table as the
  // writes that return nothing.
  if (!created) return std::unexpected(std::move(created.error()));
  return {};
}

// An update insists on result code 1000, so 1001 is an error here although a move accepts it.
// Empty names, unknown parents, missing share keys and the wrong kind of share are found before a
// write is sent; the refused deletes and the odd update code are found after it.
const WriteFaultCase kWriteFaults[] = {
    {"EmptyNameOnCreate", no_script,
     [](FolderWrites& t) { return without_id(t.run(create_folder(t.client_, "s1", "", std::nullopt))); },
     "The folder name cannot be empty.", 0},
    {"EmptyNameOnUpdate", no_script, [](FolderWrites& t) { return t.run(update_folder(t.client_, "s1", "P", "")); },
     "The folder name cannot be empty.", 0},
    {"CreateUnderAParentNotInTheShare",
     [](testing_support::MethodSender& s) { s.answers["kivo/v1/share/s1/folder/nope"] = {422, R"({"Code":2501})"}; },
     [](FolderWrites& t) {
       return without_id(t.run(create_folder(t.client_, "s1", "x", std::string("nope"))));
     },
     "Error getting parent folder: Could not perform operation. Reason: NotExists", 0},
    {"MoveUnderAParentNotInTheShare",
     [](testing_support::MethodSender& s) { s.answers["kivo/v1/share/s1/folder/nope"] = {422, R"({"Code":2501})"}; },
     [](FolderWrites& t) { return t.run(move_folder(t.client_, "s1", "P", std::string("nope"))); },
     "Error getting new parent folder: Could not perform operation. Reason: NotExists", 0},
    {"NoShareKeys",
     [](testing_support::MethodSender& s) {
       // Takes the place of the two keys from SetUp, so there is no latest key left to seal with.
       s.answers["kivo/v1/share/s1/key?Page=0"] = {200, testing_support::keys_page({})};
     },
     [](FolderWrites& t) { return without_id(t.run(create_folder(t.client_, "s1", "x", std::nullopt))); },
     "No latest ShareKey", 0},
    {"UpdateCodeNot1000",
     [](testing_support::MethodSender& s) { s.answers["PUT kivo/v1/share/s1/folder/P"] = {200, R"({"Code":1001})"}; },
     [](FolderWrites& t) { return t.run(update_folder(t.client_, "s1", "P", "y")); }, "Invalid result code: 1001", 1},
    {"DeleteRefusedWithoutCode",
     [](testing_support::MethodSender& s) { s.answers["DELETE kivo/v1/share/s1/folder"] = {502, "nope"}; },
     [](FolderWrites& t) { return t.run(delete_folder(t.client_, "s1", "P")); },
     "Invalid status code: 502 Bad Gateway", 1},
    {"DeleteSessionLocked",
     [](testing_support::MethodSender& s) {
       s.answers["DELETE kivo/v1/share/s1/folder"] = {422, R"({"Code":300008})"};
     },
     [](FolderWrites& t) { return t.run(delete_folder(t.client_, "s1", "P")); },
     "Could not perform operation. Reason: SessionLocked", 1},
    {"UpdateThroughAnItemShare",
     [](testing_support::MethodSender& s) {
       // Makes s1 an item share, which gives no right to change folders.
       s.answers["kivo/v1/share"] = {200, testing_support::shares_body({testing_support::share_json("s1", 2)})};
     },
     [](FolderWrites& t) { return t.run(update_folder(t.client_, "s1", "P", "y")); },
     "Cannot update a folder with an item share", 0},
};
INSTANTIATE_TEST_SUITE_P(All, WriteFaults, testing::ValuesIn(kWriteFaults),
                         [](const auto& i) { return std::string(i.param.name); });

// Invites through the folder share s3 (of "root") read the share's folders
// with the default reader: root <- a <- b, a sibling tree, and x <-> y.
class InviteFolderAccess : public FolderTest {
 public:
  void SetUp() override {
    FolderTest::SetUp();
    // The way up from b passes a and reaches root. From "sibling" it ends at the top without
    // meeting root, and x and y lead only to each other.
    list("s3", {folder_record("root", std::nullopt, 1, key32('b'), key32('R'), "root"),
                folder_record("a", "root", 1, key32('R'), key32('A'), "a"),
                folder_record("b", "a", 1, key32('A'), key32('B'), "b"),
                folder_record("sibling", std::nullopt, 1, key32('b'), key32('S'), "sibling"),
                folder_record("x", "y", 1, key32('b'), key32('X'), "x"),
                folder_record("y", "x", 1, key32('b'), key32('Y'), "y")});
  }
  void item_in(const std::string& item, std::optional<std::string> folder) {
    // Answers with a single revision whose FolderID is either the quoted folder or null, for an
    // item that lies in no folder.
    sender_->answers["kivo/v1/share/s3/item/" + item + "/revision"] = {
        200, std::string(R"({"Code":1000,"Revisions":{"RevisionsData":[{"ItemID":")") + item +
                 R"(","Revision":1,"ContentFormatVersion":7,"KeyRotation":1,"Content":"","ItemKey":null,"State":1,)"
                 R"("Flags":0,"AliasEmail":null,"CreateTime":0,"ModifyTime":0,"LastUseTime":null,"FolderID":)" +
                 (folder ? "\"" + *folder + "\"" : "null") + R"(}],"Total":1,"LastToken":null}})"};
  }
};

TEST_F(InviteFolderAccess, FoldersAndItemsBelowTheSharesFolder) {
  struct Case {
    const char* name;
    const char* folder;
    bool allowed;
  };
  // The three refusals have different causes: a tree beside the root, a loop, and a folder that
  // cannot be read.
  const Case folders[] = {
      {"two levels down", "b", true},
      {"a sibling tree", "sibling", false},
      {"a cycle that never meets the share's folder", "x", false},
      {"an unknown folder", "nowhere", false},
  };
  for (const auto& c : folders) {
    // The rows share one EXPECT, so this trace is what names the failing row.
    SCOPED_TRACE(c.name);
    auto got = run(check_folder_access(client_, InviteFolderReader{}, "s3", c.folder, "root"));
    // The refusal must read the same whatever its cause, so a failed lookup is not passed on as
    // its own error.
    EXPECT_EQ(got ? std::string("allowed") : chain(got.error()),
              c.allowed ? std::string("allowed") : std::string(kFolderAccessRefusal));
  }

  item_in("deep", "b");
  item_in("top", std::nullopt);
  item_in("looped", "y");
  // The item's folder is read first and then checked against the share's folder: "deep" lies in b,
  // "top" in no folder at all, and "looped" in y, which belongs to the loop.
  const std::pair<const char*, bool> items[] = {{"deep", true}, {"top", false}, {"looped", false}};
  for (const auto& [item, allowed] : items) {
    SCOPED_TRACE(item);
    auto got = run(check_item_access(client_, InviteFolderReader{}, "s3", item, "root"));
    EXPECT_EQ(got ? std::string("allowed") : chain(got.error()),
              allowed ? std::string("allowed") : std::string(kItemAccessRefusal));
  }
}

}  // namespace
}  // namespace kivo
