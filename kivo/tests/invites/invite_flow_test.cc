/*
 * Checks three things: the walk from a folder up to the folder that a share covers, the paged and
 * cached listing of an item's revisions, and the opening of a vault preview that comes with an
 * invite. The cases are tables, and SCOPED_TRACE puts the case name in a failure. The folder and
 * preview tests call their function directly, while the listing tests run against a scripted
 * sender that maps a route to an answer and records what was sent. Errors are compared by their
 * chain of messages, outermost first.
 */
#include <gtest/gtest.h>

#include "kivo/crypto/symmetric.h"
#include "kivo/invites/create.h"
#include "kivo/invites/list.h"
#include "kivo/item/revisions.h"
#include "kivo/testing/shares/fakes.h"

namespace kivo {
namespace {

using namespace testing_support;

api::FolderResponse folder(std::string id, std::optional<std::string> parent) {
  api::FolderResponse f;
  f.folder_id = std::move(id);
  f.parent_folder_id = std::move(parent);
  return f;
}

TEST(FolderAncestry, WalksUpToTheSharesFolder) {
  // root <- a <- b <- c; root <- sibling; x <-> y is a cycle; "moved" was under root, then under a.
  const std::vector<api::FolderResponse> folders = {
      folder("root", std::nullopt), folder("a", "root"), folder("b", "a"),   folder("c", "b"),
      folder("sibling", std::nullopt), folder("x", "y"), folder("y", "x"), folder("moved", "root"),
      folder("moved", "sibling")};
  // Two different shapes of input must end in refusal: "x" and "y" name each other as parent, so
  // the walk has to notice the loop, and "nowhere" is in no row. The cycle case with "y" is still
  // allowed, because the share's folder is met after one step.
  struct Case {
    const char* name;
    const char* folder;
    const char* share_folder;
    bool allowed;
  };
  const Case cases[] = {
      {"the share's own folder", "root", "root", true},
      {"one level down", "a", "root", true},
      {"three levels down", "c", "root", true},
      {"a share on a lower folder", "c", "b", true},
      {"a parent of the share's folder", "a", "b", false},
      {"a sibling tree", "sibling", "root", false},
      {"an unknown folder", "nowhere", "root", false},
      {"a cycle that never meets the share's folder", "x", "root", false},
      {"a folder in a cycle that is the share's", "x", "y", true},
      {"the later revision of a folder counts", "moved", "root", false},
      {"the later revision of a folder counts, allowed", "moved", "sibling", true},
  };
  // The list may hold one folder twice, and the row that comes last counts. The second "moved" row
  // has the parent "sibling", so a share on "root" refuses it and a share on "sibling" admits it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = walk_folder_ancestry(folders, c.folder, c.share_folder);
    EXPECT_EQ(r.has_value(), c.allowed);
    // One message stands for all refusals, so the caller can't tell an unknown folder from one
    // outside the share.
    if (!r) {
      EXPECT_EQ(r.error().message(), kFolderAccessRefusal);
    }
  }
}

// Builds one page whose revisions count up from `first`; a count of 0 gives an empty array. Total
// stays 0 whatever the count, so a listing that relied on it would fail these tests.
std::string revisions_page(int first, int count, std::optional<std::string> last_token) {
  std::string s = R"({"Code":1000,"Revisions":{"RevisionsData":[)";
  for (int i = 0; i < count; ++i) {
    s += (i ? "," : "") + std::string(R"({"ItemID":"i1","Revision":)") + std::to_string(first + i) +
         R"(,"ContentFormatVersion":7,"KeyRotation":1,"Content":"","ItemKey":null,"State":1,"Flags":0,)"
         R"("AliasEmail":null,"CreateTime":0,"ModifyTime":0,"LastUseTime":null,"FolderID":null})";
  }
  return s + R"(],"Total":0,"LastToken":)" + (last_token ? "\"" + *last_token + "\"" : "null") + "}}";
}

class ItemRevisionsTest : public ShareTest {};

TEST_F(ItemRevisionsTest, PagesByTheLastTokenAndCachesTheList) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> pages;  // route, body
    std::size_t want_revisions;
    std::size_t want_requests;
  };
  const std::string path = "kivo/v1/share/S/item/i1/revision";
  // A further page is asked for only when the last one was full, at 100 rows, and also carried a
  // token. So 100 rows without a token end the listing after one request, and so do 3 rows with
  // the token "p2".
  const Case cases[] = {
      {"pages of 100, 100 and 50",
       {{path, revisions_page(1, 100, "p2")}, {path + "?Since=p2", revisions_page(101, 100, "p3")},
        {path + "?Since=p3", revisions_page(201, 50, std::nullopt)}},
       250, 3},
      {"a full page and an empty one", {{path, revisions_page(1, 100, "p2")}, {path + "?Since=p2", revisions_page(1, 0, "p3")}},
       100, 2},
      {"a full page without a token", {{path, revisions_page(1, 100, std::nullopt)}}, 100, 1},
      {"a short page with a token", {{path, revisions_page(1, 3, "p2")}}, 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases use the same share and item, so a list cached by one case would otherwise answer
    // the next.
    reset();
    for (const auto& [route, body] : c.pages) sender_->answers[route] = {200, body};
    auto got = run(get_item_revisions(client_, "S", "i1"));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->size(), c.want_revisions);
    EXPECT_EQ(sender_->sent.size(), c.want_requests);
    for (const auto& r : sender_->sent) EXPECT_EQ(r.query.front(), (std::pair<std::string, std::string>("PageSize", "100")));
    // The second call must give the same list while the request count stays where the first call
    // left it.
    auto again = run(get_item_revisions(client_, "S", "i1"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), c.want_revisions);
    EXPECT_EQ(sender_->sent.size(), c.want_requests) << "the second call is served from the cache";
  }
}

TEST_F(ItemRevisionsTest, AFailedListingIsReportedAndNotCached) {
  const std::string path = "kivo/v1/share/S/item/i1/revision";
  sender_->answers[path] = {422, R"({"Code":2501,"Error":"no"})"};
  auto got = run(get_item_revisions(client_, "S", "i1"));
  ASSERT_FALSE(got);
  EXPECT_EQ(chain(got.error()), "Error fetching item revisions / Could not perform operation. Reason: NotExists");
  // The same route now succeeds. Had the failure been cached, the call below would still return
  // it.
  sender_->answers[path] = {200, revisions_page(1, 1, std::nullopt)};
  auto later = run(get_item_revisions(client_, "S", "i1"));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->size(), 1u);
}

TEST(InviteVaultPreview, DecryptsTheContentWithTheInviteKey) {
  // The literal is split before "d" because a hex escape takes in all hex digits that follow it,
  // and d is one.
  const base::SecretBytes key = base::SecretBytes::from_string(std::string(32, 'k'));
  // A Vault message: name "Team" (field 1), description "d" (field 2).
  const std::string message = std::string("\x0a\x04Team\x12\x01" "d", 9);
  auto sealed = encrypt_symmetric(bytes(message), key.span(), EncryptionTag(EncryptionTagKind::VaultContent));
  ASSERT_TRUE(sealed);
  // Sealed with the right key and tag, so decryption passes and the failure can only come from
  // decoding the message.
  auto garbage = encrypt_symmetric(bytes("\xff\xff"), key.span(), EncryptionTag(EncryptionTagKind::VaultContent));
  ASSERT_TRUE(garbage);
  struct Case {
    const char* name;
    std::string content;
    std::string key;
    std::string want;  // the name, or the error chain
  };
  const Case cases[] = {
      {"opens", base::base64_encode(*sealed), std::string(32, 'k'), "Team"},
      {"not base64", "%%", std::string(32, 'k'), "Error decoding vault_data invite content / Error decoding base64 data"},
      {"another key", base::base64_encode(*sealed), std::string(32, 'x'), "Error decrypting vault data invite"},
      {"not a vault message", base::base64_encode(*garbage), std::string(32, 'k'),
       "Error deserializing vault data / Error decoding Vault from proto"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api::PendingInviteVaultData data{c.content, 1, 2, 3};
    auto got = decrypt_invite_vault_data(base::SecretBytes::from_string(c.key), data);
    const std::string text = got ? got->name : chain(got.error());
    // Only the start is compared, because a chain may go on with deeper causes that the table
    // leaves out.
    EXPECT_EQ(text.substr(0, c.want.size()), c.want);
  }
}

}  // namespace
}  // namespace kivo
