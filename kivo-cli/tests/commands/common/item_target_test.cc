/*
 * Checks how command options become a choice of vault, item or member, and how the names in such a
 * choice are then resolved to ids. The first half is pure argument checking: which options exclude
 * each other, which error comes first and how it is worded. The second half uses a fixture with
 * canned share and item answers, and counts requests to show when a look-up goes out and when it
 * is not needed.
 */
#include "commands/common/item_target.h"

#include <gtest/gtest.h>

#include "kivo/crypto/symmetric.h"
#include "kivo/item/update.h"
#include "kivo/testing/item/fakes.h"
#include "ostrel/kivo_types/content.h"

namespace kivo::cli {
namespace {

using namespace testing_support;
using Opt = std::optional<std::string>;
const Opt kNone = std::nullopt;

// Turns a result, good or failed, into one line such as "share S, id I", so that a table can state
// either outcome in a single string.
std::string outcome(const base::Result<VaultAndItem>& r) {
  if (!r) return "error: " + r.error().message();
  auto vault = r->vault.kind == VaultSelector::Kind::ShareId ? "share " : "vault ";
  auto item = r->item.kind == ItemSelector::Kind::ItemId ? "id " : "title ";
  return vault + r->vault.value + ", " + item + r->item.value;
}

// A target is either a reference or a set of options. The options are passed to the overload above
// and the field is added, with "-" standing for no field.
std::string outcome(const base::Result<ItemTarget>& r) {
  if (!r) return "error: " + r.error().message();
  if (auto* ref = std::get_if<ItemTarget::Reference>(&r->value)) return "reference " + ref->reference;
  const auto& o = std::get<ItemTarget::Options>(r->value);
  return outcome(base::Result<VaultAndItem>(VaultAndItem{o.vault, o.item})) + ", field " + o.field.value_or("-");
}

TEST(RequireExactlyOneOption, NamesTheOptionsAsGiven) {
  struct Case {
    const char* name;
    Opt first, second;
    std::string want;
  };
  // What counts is whether an option was given, not what it holds: an empty string is a choice,
  // and two empty strings are one too many. The option names come from the caller and go into the
  // message unchanged.
  const Case cases[] = {
      {"first", "a", kNone, "first a"},
      {"second", kNone, "b", "second b"},
      {"empty value counts as given", "", kNone, "first "},
      {"both", "a", "b", "error: Please provide either --from-a or --from-b, not both"},
      {"both empty", "", "", "error: Please provide either --from-a or --from-b, not both"},
      {"neither", kNone, kNone, "error: Please provide either --from-a or --from-b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = require_exactly_one_option(c.first, c.second, "--from-a", "--from-b");
    std::string got = !r ? "error: " + r.error().message()
                         : (r->which == ChosenOption::Which::First ? "first " : "second ") + r->value;
    EXPECT_EQ(got, c.want);
  }
}

// Having both and having neither give the same message here, while item_target_from_args tells the
// two apart and names the options with their dashes.
TEST(VaultSelectorFromArgs, ListRuleHasOneMessageWithoutDashes) {
  EXPECT_EQ(*vault_selector_from_args("S", kNone), VaultSelector::share_id("S"));
  EXPECT_EQ(*vault_selector_from_args(kNone, "Work"), VaultSelector::vault_name("Work"));
  EXPECT_EQ(vault_selector_from_args("S", "Work").error().message(), "Please provide either share-id or vault name");
  EXPECT_EQ(vault_selector_from_args(kNone, kNone).error().message(), "Please provide either share-id or vault name");
}

TEST(ItemTargetFromArgs, VaultPairBeforeItemPair) {
  struct Case {
    const char* name;
    Opt share_id, vault_name, item_id, item_title;
    std::string want;
  };
  // The vault pair is checked first, and its error ends the check: with all four options given,
  // just the vault message appears. An empty item id beside a title still counts as two item
  // options.
  const Case cases[] = {
      {"share and id", "S", kNone, "I", kNone, "share S, id I"},
      {"vault and title", kNone, "Work", kNone, "Mail", "vault Work, title Mail"},
      {"both vaults hide both items", "S", "Work", "I", "Mail",
       "error: Please provide either --share-id or --vault-name, not both"},
      {"no vault", kNone, kNone, "I", kNone, "error: Please provide either --share-id or --vault-name"},
      {"no item", "S", kNone, kNone, kNone, "error: Please provide either --item-id or --item-title"},
      {"empty id with a title is both", "S", kNone, "", "Mail",
       "error: Please provide either --item-id or --item-title, not both"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(item_target_from_args(c.share_id, c.vault_name, c.item_id, c.item_title)), c.want);
  }
}

TEST(ViewAndTotpTargets, ReferenceExcludesTheOptions) {
  struct Case {
    const char* name;
    Opt share_id, vault_name, item_id, item_title, field, reference;
    std::string want;
  };
  const std::string uri_error = "error: When using URI, do not provide share-id, vault-name, item-id, or item-title";
  // A reference excludes the four vault and item options, and that is checked before the
  // reference's own form: "not even a reference" beside an item id gets the message about
  // combining them. A field beside a reference is no error; it is dropped. Without a reference the
  // rules of the previous test apply, with the field passed along.
  const Case cases[] = {
      {"options keep the field", "S", kNone, "I", kNone, "password", kNone, "share S, id I, field password"},
      {"options without a field", kNone, "Work", kNone, "Mail", kNone, kNone, "vault Work, title Mail, field -"},
      {"reference drops the field", kNone, kNone, kNone, kNone, "password", "kivo://a/b", "reference kivo://a/b"},
      {"reference with a vault name", kNone, "Work", kNone, kNone, kNone, "kivo://a/b", uri_error},
      {"reference with an item id", kNone, kNone, "I", kNone, kNone, "not even a reference", uri_error},
      {"vault but no item", "S", kNone, kNone, kNone, kNone, kNone,
       "error: Please provide either --item-id or --item-title"},
      {"nothing at all", kNone, kNone, kNone, kNone, kNone, kNone,
       "error: Please provide either --share-id or --vault-name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        outcome(item_or_reference_target(c.share_id, c.vault_name, c.item_id, c.item_title, c.field, c.reference)),
        c.want);
  }
}

TEST(MemberTargetFromArgs, ExactlyOneOfThree) {
  // Giving none, two or all three leads to this one message.
  const std::string error = "Please provide exactly one of: email, --group-id or --group-name";
  EXPECT_EQ(*member_target_from_args("a@b", kNone, kNone), (MemberTarget{MemberTarget::Kind::Email, "a@b"}));
  EXPECT_EQ(*member_target_from_args(kNone, "g1", kNone), (MemberTarget{MemberTarget::Kind::GroupId, "g1"}));
  EXPECT_EQ(*member_target_from_args(kNone, kNone, "Ops"), (MemberTarget{MemberTarget::Kind::GroupName, "Ops"}));
  EXPECT_EQ(member_target_from_args("a@b", kNone, "Ops").error().message(), error);
  EXPECT_EQ(member_target_from_args("a@b", "g1", "Ops").error().message(), error);
  EXPECT_EQ(member_target_from_args(kNone, kNone, kNone).error().message(), error);
}

// Two values are no conflict here, unlike in require_exactly_one_option: the first is taken and
// the second ignored.
TEST(FirstPresent, PrefersTheFirst) {
  EXPECT_EQ(first_present("a", "b"), Opt("a"));
  EXPECT_EQ(first_present(kNone, "b"), Opt("b"));
  EXPECT_EQ(first_present(kNone, kNone), kNone);
}

// A vault share whose content, sealed under the stored share key 'a' of
// rotation 0, names the vault.
std::string named_vault(std::string_view id, std::string_view name) {
  auto content = ostrel::kivo_types::encode_vault_content({std::string(name), "", 0, 0});
  auto blob = encrypt_symmetric(content->span(), bytes(key32('a')), EncryptionTagKind::VaultContent);
  return share_json(id, 1,
                    R"("Content":")" + base::base64_encode(*blob) + R"(","ContentKeyRotation":0,"ContentFormatVersion":1)");
}

class ItemResolutionTest : public ItemSharesTest {
 public:
  void SetUp() override {
    set_up_shares({1, 1, 1}, false);
    // The names differ by case in s2 and repeat in s3, so the id returned shows both whether case
    // matters and which of two equal names is chosen.
    items_->answers["kivo/v1/share"] = {200, shares_body({named_vault("s1", "Work"), named_vault("s2", "work"),
                                                          named_vault("s3", "Work")})};
    // Done last, because the context gets a client made from client_ as it is at this point.
    // Answers may still be changed afterwards, as the tests below do.
    ctx_.client = std::make_shared<KivoClient>(client_);
  }
  // Gives the id, or the whole error chain with its messages joined by " / ", so a wrapped cause
  // can't go unnoticed.
  std::string resolved(base::Result<std::string> r) { return r ? *r : "error: " + chain(r.error()); }

  ItemCommandContext ctx_;
};

TEST_F(ItemResolutionTest, VaultNamesMatchExactlyAndTheFirstWins) {
  // A share id is returned as it stands, without checking that it exists. The count on the next
  // line must be read before the first search by name, which does request the list.
  EXPECT_EQ(resolved(run(share_id_from_vault_name(ctx_, VaultSelector::share_id("no-such-share")))), "no-such-share");
  EXPECT_EQ(items_->count("kivo/v1/share"), 0u);
  EXPECT_EQ(resolved(run(share_id_from_vault_name(ctx_, VaultSelector::vault_name("Work")))), "s1");
  EXPECT_EQ(resolved(run(share_id_from_vault_name(ctx_, VaultSelector::vault_name("work")))), "s2");
  // Names are not trimmed, and the brackets in the message make the trailing space visible.
  EXPECT_EQ(resolved(run(share_id_from_vault_name(ctx_, VaultSelector::vault_name("Work ")))),
            "error: Error finding vault [Work ]: Could not find vault Work ");
  EXPECT_EQ(resolved(run(share_id_from_vault_name(ctx_, VaultSelector::vault_name("Archive")))),
            "error: Error finding vault [Archive]: Could not find vault Archive");
}

TEST_F(ItemResolutionTest, FailedVaultListIsOneLine) {
  // The server's failure is not added as a further cause: the text would otherwise go on after
  // "Error listing vaults", and this comparison is exact.
  items_->answers["kivo/v1/share"] = {500, "{}"};
  EXPECT_EQ(resolved(run(share_id_from_vault_name(ctx_, VaultSelector::vault_name("Work")))),
            "error: Error finding vault [Work]: Error listing vaults");
}

TEST_F(ItemResolutionTest, ItemTitlesSearchTheShare) {
  // Again two titles are equal and one differs by case: "mail" must pass over i1 and give i2, and
  // "Mail" must give i1 rather than i3.
  items_->answers["kivo/v1/share/s1/item"] = {
      200, items_page({sealed_revision("i1", 0, key32('a'), note_data("Mail")),
                       sealed_revision("i2", 0, key32('a'), note_data("mail")),
                       sealed_revision("i3", 0, key32('a'), note_data("Mail"))},
                      std::nullopt)};
  // An item id, like a share id, is handed back unchecked and without a request, so the count is
  // still 0 on the next line.
  EXPECT_EQ(resolved(run(resolve_item_id(ctx_, "s1", ItemSelector::item_id("whatever")))), "whatever");
  EXPECT_EQ(items_->count("kivo/v1/share/s1/item"), 0u);
  EXPECT_EQ(resolved(run(resolve_item_id(ctx_, "s1", ItemSelector::item_title("mail")))), "i2");
  EXPECT_EQ(resolved(run(resolve_item_id(ctx_, "s1", ItemSelector::item_title("Mail")))), "i1");
  EXPECT_EQ(items_->count("kivo/v1/share/s1/item"), 1u);  // the second search is answered from the cache
  EXPECT_EQ(resolved(run(resolve_item_id(ctx_, "s1", ItemSelector::item_title("Mail ")))),
            "error: No item found with title: Mail ");
}

TEST_F(ItemResolutionTest, FailedSearchIsWrapped) {
  items_->answers["kivo/v1/share/s1/item"] = {500, "{}"};
  auto got = resolved(run(resolve_item_id(ctx_, "s1", ItemSelector::item_title("Mail"))));
  // Searching with rfind from position 0 tests for a prefix. The causes below these two messages
  // are left open, whereas a failed vault list shows none.
  EXPECT_EQ(got.rfind("error: Error listing items / Error fetching items", 0), 0u) << got;
}

TEST(ItemContentEncryptionError, DropsTheCipherError) {
  // A success passes through with its value unchanged; a failure gets a fixed message, and the
  // original error is not kept even as a cause.
  EXPECT_EQ(*item_content_encryption_error(base::Result<int>(5)), 5);
  auto failed = item_content_encryption_error(base::Result<int>(base::fail("Error")));
  EXPECT_EQ(failed.error().message(), "Error encrypting item content");
  EXPECT_EQ(failed.error().cause(), nullptr);
}

}  // namespace
}  // namespace kivo::cli
