/*
 * Checks the item listing from its parts up to the whole command. Title order, sorting, filtering,
 * the folder tree and the printed lines are plain functions, tested mostly through tables of input
 * and expected text. ItemListFlowTest then runs run_item_list against scripted server answers and
 * compares what reaches standard output, with any error chain added behind it. Its tests share the
 * answers in items_ and the client in ctx_. Listings are cached by the client, so an answer has to
 * be replaced before the first fetch that should see it.
 */
#include <gtest/gtest.h>

#include "commands/item/filters.h"
#include "commands/item/folder_tree.h"
#include "commands/item/list.h"
#include "kivo/testing/item/fakes.h"

namespace kivo::cli {
namespace {

using namespace testing_support;

// The state is left at its default, which the listing prints as Active. The content is a note, so
// a test about other kinds has to replace it.
Item titled(std::string id, std::string title) {
  Item item;
  item.id = std::move(id);
  item.content.title = std::move(title);
  item.content.content = NoteItem{};
  return item;
}

// Joins the IDs with single spaces, so one string comparison checks both which items are left and
// their order. No items give an empty string.
std::string ids(const std::vector<Item>& items) {
  std::string out;
  for (const Item& i : items) out += (out.empty() ? "" : " ") + i.id;
  return out;
}

// Each pair is asked both ways round. Two false answers mean that the texts are equivalent, and it
// is this that lets a stable sort keep "b" and "B" in their given order.
TEST(TitleOrder, LowerCasedBytesPrefixFirst) {
  struct Case {
    const char* a;
    const char* b;
    bool less, greater;
  };
  // "alpha" before "Zeta" needs the lower-casing: as raw bytes 'Z' (0x5a) would come before 'a'
  // (0x61). "Straße" sorts after "STRASSE" because the first differing byte is 0xc3 against 's'
  // (0x73).
  const Case cases[] = {
      {"apple", "Banana", true, false},
      {"Banana", "cherry", true, false},
      {"alpha", "Zeta", true, false},
      {"b", "B", false, false},                // equal after lower-casing
      {"Élan", "élan", false, false},          // beyond ASCII too
      {"Straße", "STRASSE", false, true},      // no case folding: "ß" is not "ss"
      {"ab", "abc", true, false},              // a prefix sorts first
      {"", "a", true, false},
      {"z", "é", true, false},                 // UTF-8 bytes: 'z' (0x7a) before 0xc3
      {"İ", "i", false, true},                 // full mapping: "i̇" is longer than "i"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(text_less_ignoring_case(c.a, c.b), c.less);
    EXPECT_EQ(text_less_ignoring_case(c.b, c.a), c.greater);
  }
}

TEST(SortItems, StableInEveryOrder) {
  // Only the second and the nanoseconds vary, and all titles are "x", so nothing but the creation
  // time can decide the order.
  auto created = [](std::string id, std::uint8_t second, std::uint32_t nanos) {
    Item item = titled(std::move(id), "x");
    item.create_time = {2024, 1, 1, 0, 0, second, nanos};
    return item;
  };
  struct Case {
    const char* name;
    ItemSortOrder order;
    std::vector<Item> items;
    std::string want;
  };
  // Descending must still keep equal items in input order, so it cannot be an ascending sort
  // turned round. For the titles x, y, x ascending gives 1 3 2, whose reversal is 2 3 1, but the
  // expected result is 2 1 3.
  const Case cases[] = {
      {"ascending keeps equal titles in order", ItemSortOrder::AlphabeticAsc,
       {titled("1", "b"), titled("2", "A"), titled("3", "a")}, "2 3 1"},
      {"case does not count", ItemSortOrder::AlphabeticAsc,
       {titled("c", "cherry"), titled("b", "Banana"), titled("a", "apple")}, "a b c"},
      {"b and B keep their order", ItemSortOrder::AlphabeticAsc, {titled("1", "b"), titled("2", "B")}, "1 2"},
      {"descending", ItemSortOrder::AlphabeticDesc, {titled("a", "a"), titled("B", "B"), titled("c", "c")}, "c B a"},
      {"descending is no reversal of ascending", ItemSortOrder::AlphabeticDesc,
       {titled("1", "x"), titled("2", "y"), titled("3", "x")}, "2 1 3"},
      {"created ascending", ItemSortOrder::CreatedAsc,
       {created("late", 5, 0), created("early", 1, 0), created("early-too", 1, 0)}, "early early-too late"},
      {"created descending by nanoseconds", ItemSortOrder::CreatedDesc,
       {created("n1", 3, 1), created("n9", 3, 9), created("n5", 3, 5), created("other-n5", 3, 5)},
       "n9 n5 other-n5 n1"},
      {"empty list", ItemSortOrder::AlphabeticAsc, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases are const and sort_items reorders its argument in place, so it works on a copy.
    std::vector<Item> items = c.items;
    sort_items(c.order, items);
    EXPECT_EQ(ids(items), c.want);
  }
}

// An item stays only if it passes both filters, and a filter that is not set lets everything
// through. The items that stay keep their order.
TEST(FilterItems, KindThenState) {
  auto item = [](std::string id, ItemDataContent content, ItemState state) {
    Item i = titled(std::move(id), "t");
    i.content.content = std::move(content);
    i.state = state;
    return i;
  };
  // Logins appear both active and trashed, so the login rows can show the two filters working
  // together. Every other kind appears once, and a type filter that matched a wrong kind would add
  // an extra ID.
  const std::vector<Item> all = {
      item("note", NoteItem{}, ItemState::Active),          item("login", LoginItem{}, ItemState::Active),
      item("old-login", LoginItem{}, ItemState::Trashed),   item("card", CreditCardItem{}, ItemState::Trashed),
      item("id", Indirect<IdentityItem>{}, ItemState::Active), item("ssh", SshKeyItem{}, ItemState::Active),
      item("wifi", WifiItem{}, ItemState::Active),          item("custom", CustomItem{}, ItemState::Active),
      item("alias", AliasItem{}, ItemState::Active),
  };
  struct Case {
    std::optional<ItemTypeFilter> type;
    std::optional<ItemStateFilter> state;
    std::string want;
  };
  // In the last row the type matches one item, but that item is active, so the trashed filter
  // leaves nothing.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "note login old-login card id ssh wifi custom alias"},
      {ItemTypeFilter::Login, std::nullopt, "login old-login"},
      {ItemTypeFilter::Login, ItemStateFilter::Trashed, "old-login"},
      {std::nullopt, ItemStateFilter::Trashed, "old-login card"},
      {std::nullopt, ItemStateFilter::Active, "note login id ssh wifi custom alias"},
      {ItemTypeFilter::Note, std::nullopt, "note"},
      {ItemTypeFilter::Alias, std::nullopt, "alias"},
      {ItemTypeFilter::CreditCard, std::nullopt, "card"},
      {ItemTypeFilter::Identity, std::nullopt, "id"},
      {ItemTypeFilter::SshKey, std::nullopt, "ssh"},
      {ItemTypeFilter::Wifi, std::nullopt, "wifi"},
      {ItemTypeFilter::Custom, ItemStateFilter::Trashed, ""},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row, since the filter removes items from the vector it is given.
    std::vector<Item> items = all;
    filter_items(items, c.type, c.state);
    EXPECT_EQ(ids(items), c.want) << c.want;
  }
}

// Without a parent the folder is at the top level. A parent is given by identifier, not by name.
ListedFolder folder(std::string id, std::string name, std::optional<std::string> parent = std::nullopt) {
  return {std::move(id), std::move(name), std::move(parent)};
}

// Each level adds four columns in front of a folder. They hold a vertical bar while the ancestor
// at that level has a later sibling and are blank when it was the last, so the same grandchild is
// drawn differently in the two grandchild rows.
TEST(FolderTree, BranchesAndIndents) {
  struct Case {
    const char* name;
    std::vector<ListedFolder> folders;
    std::string want;
  };
  // Folders are reached only from the top level down. "below lost" has a listed parent, but that
  // parent hangs on a missing one, so neither is printed. In the last row the second folder has
  // the identifier of its own parent, and following identifiers alone would go round for ever; it
  // must appear once and end there.
  const Case cases[] = {
      {"one folder", {folder("A", "Alpha")}, "Folders:\n└── Alpha\n"},
      {"two top-level folders", {folder("A", "A"), folder("B", "B")}, "Folders:\n├── A\n└── B\n"},
      {"children in list order",
       {folder("A", "A"), folder("A2", "A2", "A"), folder("B", "B"), folder("A1", "A1", "A")},
       "Folders:\n├── A\n│   ├── A2\n│   └── A1\n└── B\n"},
      {"grandchild under a last child",
       {folder("A", "A"), folder("B", "B"), folder("B1", "B1", "B"), folder("B1a", "B1a", "B1")},
       "Folders:\n├── A\n└── B\n    └── B1\n        └── B1a\n"},
      {"grandchild under a child that is not last",
       {folder("A", "A"), folder("A1", "A1", "A"), folder("A2", "A2", "A"), folder("A1a", "A1a", "A1")},
       "Folders:\n└── A\n    ├── A1\n    │   └── A1a\n    └── A2\n"},
      {"orphans and their children are left out",
       {folder("X", "lost", "gone"), folder("A", "A"), folder("X1", "below lost", "X")}, "Folders:\n└── A\n"},
      {"no top-level folder", {folder("X", "lost", "gone")}, "Folders:\n"},
      {"a repeated identifier cannot loop", {folder("A", "top"), folder("A", "again", "A")},
       "Folders:\n└── top\n    └── again\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_folder_tree(c.folders), c.want);
  }
}

// The folder suffix needs a name for the folder's identifier. The map holds only F1, so the item
// in F9 is printed without a suffix, just like the one in no folder.
TEST(ItemLines, FolderSuffixAndStatePart) {
  Item root = titled("I1", "Mail");
  Item filed = titled("I2", "Bank");
  filed.folder_id = "F1";
  filed.state = ItemState::Trashed;
  Item unopened = titled("I3", "Old");
  unopened.folder_id = "F9";
  // 250000000 nanoseconds are a quarter of a second and print as ".25", without the trailing
  // zeros. Items that have no last use leave that part out altogether.
  unopened.last_use_time = CivilDateTime{2024, 3, 1, 9, 30, 0, 250000000};
  const std::vector<Item> items = {root, filed, unopened};
  EXPECT_EQ(format_item_lines(items, {{"F1", "Banking"}}),
            "- [I1]: Mail (state=Active)\n"
            "- [I2]: Bank [folder: Banking] (state=Trashed)\n"
            "- [I3]: Old (state=Active, last_used=2024-03-01T09:30:00.25)\n");
  EXPECT_EQ(format_item_lines({}, {}), "");
}

// Takes the title from note_data and then swaps the content, which gives an item of any kind.
ItemData kind_data(std::string title, ItemDataContent content) {
  ItemData d = note_data(std::move(title));
  d.content = std::move(content);
  return d;
}

// Every test starts from one vault with three items served in the order cherry, Banana, apple.
// That is not alphabetical either way, so a missing sort shows at once.
class ItemListFlowTest : public ItemSharesTest {
 public:
  void SetUp() override {
    set_up_shares({1, 1, 1}, false);
    ctx_.client = std::make_shared<KivoClient>(client_);
    LoginItem login;
    // The only password in the vault. Looking for this text in the output tells whether secrets
    // were printed.
    login.password = "hunter2";
    auto trashed = sealed_revision("i3", 0, key32('a'), note_data("apple"));
    // The raw state 2 is what the listing shows as Trashed.
    trashed.state = 2;
    items_->answers["kivo/v1/share/s1/item"] = {
        200, items_page({sealed_revision("i1", 0, key32('a'), note_data("cherry")),
                         sealed_revision("i2", 0, key32('a'), kind_data("Banana", login)), trashed},
                        std::nullopt)};
    // The vault has no folders.
    items_->answers["kivo/v1/share/s1/folder"] = {200, R"({"Code":1000,"Folders":{"Folders":[],"LastToken":null}})"};
  }
  // Standard output, or the error chain after what was printed.
  std::string listing(ItemCommand::List args) {
    // gtest allows one capture of standard output at a time, so this one is ended before the
    // result is looked at, on the failure path too.
    testing::internal::CaptureStdout();
    auto r = run(run_item_list(ctx_, std::move(args)));
    std::string out = testing::internal::GetCapturedStdout();
    // Text printed before a failure is kept in front of the error. A test that expects exactly
    // "error: ..." thereby also proves that nothing was printed.
    return r ? out : out + "error: " + chain(r.error());
  }
  // Already names the share s1, so a test that selects by vault name has to reset share_id first
  // or it meets the error for giving both.
  ItemCommand::List args(std::optional<OutputFormat> output = OutputFormat::Human) {
    ItemCommand::List a;
    a.share_id = "s1";
    a.output = output;
    return a;
  }

  ItemCommandContext ctx_;
};

// When several arguments are at fault, the order of the checks decides the message. An agent
// session asking for secrets in human form breaks two rules and gets the agent message.
TEST_F(ItemListFlowTest, ArgumentErrorsComeFirstAndPrintNothing) {
  struct Case {
    const char* name;
    ItemCommand::List args;
    AccountType account = AccountType::User;
    std::string want;
  };
  ItemCommand::List both_names = args();
  // Leaves the doubled vault name as the only fault.
  both_names.share_id.reset();
  both_names.vault_name_long = "Work";
  both_names.vault_name_pos = "Work";
  ItemCommand::List share_and_name = args();
  share_and_name.vault_name_pos = "Work";
  ItemCommand::List secrets_human = args();
  secrets_human.show_secrets = true;
  ItemCommand::List secrets_json = args(OutputFormat::Json);
  secrets_json.show_secrets = true;
  const Case cases[] = {
      {"both vault-name forms", both_names, AccountType::User,
       "error: Cannot specify both --vault-name and positional VAULT_NAME. Please use either '--vault-name "
       "VAULT_NAME' or just 'VAULT_NAME' as a positional argument, not both."},
      {"share id and vault name", share_and_name, AccountType::User,
       "error: Please provide either share-id or vault name"},
      {"secrets in human form", secrets_human, AccountType::User, "error: --show-secrets requires --output json"},
      {"the agent message wins", secrets_human, AccountType::AgentSession,
       "error: --show-secrets is not allowed with an agent session"},
      {"agent with json", secrets_json, AccountType::AgentSession,
       "error: --show-secrets is not allowed with an agent session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for every row because the rows share one client, and the account type of the row before
    // would otherwise remain.
    ctx_.client->account_type = c.account;
    EXPECT_EQ(listing(c.args), c.want);
  }
  // Not one request went out, so these checks all come before any lookup of shares or items.
  EXPECT_EQ(items_->sent.size(), 0u);
}

// Without a sort the lines keep the order in which the server sent the items, and without a state
// filter trashed items are listed too.
TEST_F(ItemListFlowTest, HumanLinesFilteredAndSorted) {
  EXPECT_EQ(listing(args()),
            "- [i1]: cherry (state=Active)\n- [i2]: Banana (state=Active)\n- [i3]: apple (state=Trashed)\n");
  auto sorted = args();
  sorted.sort_by = ItemSortOrder::AlphabeticAsc;
  EXPECT_EQ(listing(sorted),
            "- [i3]: apple (state=Trashed)\n- [i2]: Banana (state=Active)\n- [i1]: cherry (state=Active)\n");
  auto logins = args();
  logins.filter_type = ItemTypeFilter::Login;
  EXPECT_EQ(listing(logins), "- [i2]: Banana (state=Active)\n");
  auto trashed = args();
  trashed.filter_state = ItemStateFilter::Trashed;
  EXPECT_EQ(listing(trashed), "- [i3]: apple (state=Trashed)\n");
  EXPECT_EQ(items_->count("kivo/v1/share/s1/item"), 1u);  // the later listings come from the cache
}

TEST_F(ItemListFlowTest, JsonSummariesOrFullItems) {
  auto json = args(OutputFormat::Json);
  json.filter_type = ItemTypeFilter::Login;
  const std::string summary = listing(json);
  // rfind with position 0 can match only at the very start, so this tests a prefix. The unchecked
  // members between this part and the next may change without breaking the test.
  EXPECT_EQ(summary.rfind("{\n  \"items\": [\n    {\n      \"id\": \"i2\",\n", 0), 0u) << summary;
  EXPECT_NE(summary.find("\"title\": \"Banana\",\n      \"item_type\": \"login\"\n    }\n  ],\n  \"folders\": []\n}\n"),
            std::string::npos)
      << summary;
  // The summary form must leave the password out; the full form below, for the same item, must
  // contain it.
  EXPECT_EQ(summary.find("hunter2"), std::string::npos);

  json.show_secrets = true;
  const std::string full = listing(json);
  EXPECT_NE(full.find("\"password\": \"hunter2\""), std::string::npos) << full;
  // Also pins the end of the output: "pinned" closes the item, and the empty folder list follows.
  EXPECT_NE(full.find("\"pinned\": false\n    }\n  ],\n  \"folders\": []\n}\n"), std::string::npos) << full;
}

// The same arguments meet two answers that differ only in the share's Flags: with 2 the listing is
// refused before anything is printed, with 1 the password appears.
TEST_F(ItemListFlowTest, RestrictedShareRefusesSecrets) {
  items_->answers["kivo/v1/share"] = {200, shares_body({share_json("s1", 1, R"("Flags":2)")})};
  auto json = args(OutputFormat::Json);
  json.show_secrets = true;
  EXPECT_EQ(listing(json), "error: Viewing the contents of this item is not allowed by policy");
  items_->answers["kivo/v1/share"] = {200, shares_body({share_json("s1", 1, R"("Flags":1)")})};
  // A new client, so that nothing the first one kept from the earlier share answer can decide the
  // second listing.
  ctx_.client = std::make_shared<KivoClient>(scripted_client(features_, items_));
  EXPECT_NE(listing(json).find("hunter2"), std::string::npos);
}

// The chain is written outermost message first, with " / " between the causes.
TEST_F(ItemListFlowTest, FailuresAreWrapped) {
  auto by_name = args();
  by_name.share_id.reset();
  by_name.vault_name_long = "Archive";
  EXPECT_EQ(listing(by_name), "error: Error finding vault / Could not find vault Archive");
  // Takes effect because no listing in this test has fetched the items yet: the one above failed
  // at finding the vault. After a successful listing the cache would answer instead.
  items_->answers["kivo/v1/share/s1/item"] = {500, "{}"};
  const std::string failed = listing(args());
  // Only the start is compared, so the wording of the deeper causes is left open.
  EXPECT_EQ(failed.rfind("error: Error listing items / Error fetching items", 0), 0u) << failed;
}

}  // namespace
}  // namespace kivo::cli
