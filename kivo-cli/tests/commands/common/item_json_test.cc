/*
 * Pins down the text that items, attachments, share members and lists are printed as, both for
 * people and as JSON. Small builders make records with fixed values, and the results are compared
 * with literal documents, so member order, indentation and the choice between null and a missing
 * member are all part of what is checked. The list writer is tested in two forms, one returning
 * the whole document and one handing it to a sink in pieces, and both must give the same text.
 */
#include "commands/common/item_json.h"

#include <gtest/gtest.h>

#include "kivo/vaults/members.h"

namespace kivo::cli {
namespace {

// These values are written out again in kNoteItemJson and in the list test, so a change here must
// be made there too. The members not set, such as state, flags and pinned, rely on their defaults.
Item note_item(std::string id, std::string title) {
  Item item;
  item.id = std::move(id);
  item.share_id = "S";
  item.vault_id = "V";
  item.content.title = std::move(title);
  item.content.note = "n";
  item.content.item_uuid = "u";
  item.content.content = NoteItem{};
  item.create_time = {2024, 3, 1, 9, 30, 0, 0};
  // The last number is nanoseconds: 500000000 prints as ".5", while the zero in create_time prints
  // no fraction at all.
  item.modify_time = {2024, 3, 2, 10, 0, 5, 500000000};
  return item;
}

// Copies the text out of its secret holder so that it can be compared, searched and joined like a
// plain string.
std::string text(const base::SecretString& s) { return std::string(s.view()); }

TEST(FormatSize, UnitsAndRounding) {
  struct Case {
    std::uint64_t bytes;
    const char* want;
  };
  // Plain bytes have no decimals, and larger units have two. TB is the last unit: 1125899906842624
  // is 1024 times one TB and stays "1024.00 TB" instead of moving to a larger unit.
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KB"},
      {1152, "1.12 KB"},  // 1.125: a tie goes to the even digit
      {1408, "1.38 KB"},  // 1.375
      {1048575, "1024.00 KB"},  // the test is made on the unrounded value
      {1048576, "1.00 MB"},
      {1073741824, "1.00 GB"},
      {1099511627776, "1.00 TB"},
      {1125899906842624, "1024.00 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_size(c.bytes), c.want) << c.bytes;
}

// The two chunks are fixed at 10 and 5 bytes whatever size is passed, so size agrees with them
// only when it is 15, as in the item test below. The key bytes cover both ends of a byte's range,
// 0 and 255.
ItemAttachment attachment(std::string id, std::string name, std::uint64_t size) {
  ItemAttachment a;
  a.id = std::move(id);
  a.size = size;
  a.encryption_version = 2;
  a.content = {std::move(name), "text/plain"};
  a.chunks = {{"c1", 0, 10}, {"c2", 1, 5}};
  a.encrypted_file_key = {0, 17, 255};
  return a;
}

TEST(FormatAttachmentList, HumanAndJsonForms) {
  // The second name contains quotes: the form for people prints them as they are, and JSON has to
  // escape them. The size likewise is "1.12 KB" in one form and the plain number 1152 in the
  // other.
  const std::vector<ItemAttachment> two = {attachment("F1", "report.pdf", 1152), attachment("F2", "a \"b\"", 3)};
  EXPECT_EQ(*format_attachment_list(two, false), "- [F1] report.pdf (1.12 KB)\n- [F2] a \"b\" (3 B)");
  EXPECT_EQ(*format_attachment_list(two, true),
            "{\n"
            "  \"attachments\": [\n"
            "    {\n"
            "      \"id\": \"F1\",\n"
            "      \"name\": \"report.pdf\",\n"
            "      \"size\": 1152\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"F2\",\n"
            "      \"name\": \"a \\\"b\\\"\",\n"
            "      \"size\": 3\n"
            "    }\n"
            "  ]\n"
            "}");
  // An empty list becomes a sentence for people, but JSON keeps its usual shape with an empty
  // array, so a reader of the JSON needs no special case.
  EXPECT_EQ(*format_attachment_list({}, false), "No attachments");
  EXPECT_EQ(*format_attachment_list({}, true), "{\n  \"attachments\": []\n}");
}

// The record as it looks one level inside another object: the first brace has no indentation
// because it follows a member name, the inner lines have four spaces and the last brace has two. A
// content kind without data is written as its name with null. Members left unset are treated in
// two ways: last_use_time shows null, while folder_id and alias_email do not appear.
constexpr const char* kNoteItemJson =
    "{\n"
    "    \"id\": \"I1\",\n"
    "    \"share_id\": \"S\",\n"
    "    \"vault_id\": \"V\",\n"
    "    \"content\": {\n"
    "      \"title\": \"Mail\",\n"
    "      \"note\": \"n\",\n"
    "      \"item_uuid\": \"u\",\n"
    "      \"content\": {\n"
    "        \"Note\": null\n"
    "      },\n"
    "      \"extra_fields\": [],\n"
    "      \"platform_specific\": null,\n"
    "      \"custom_icon\": null\n"
    "    },\n"
    "    \"state\": \"Active\",\n"
    "    \"flags\": [],\n"
    "    \"create_time\": \"2024-03-01T09:30:00\",\n"
    "    \"modify_time\": \"2024-03-02T10:00:05.5\",\n"
    "    \"last_use_time\": null,\n"
    "    \"pinned\": false\n"
    "  }";

TEST(ItemWithAttachmentsJson, ItemThenAttachments) {
  ItemWithAttachments none{note_item("I1", "Mail"), {}};
  std::string item_at_level_one = kNoteItemJson;
  EXPECT_EQ(text(write_item_with_attachments(none)),
            "{\n  \"item\": " + item_at_level_one + ",\n  \"attachments\": []\n}");

  // The attachments are the third member; the second is left empty in both values.
  ItemWithAttachments one{note_item("I1", "Mail"), {}, {attachment("F1", "r.txt", 15)}};
  // This form gives the full attachment record, unlike the short listing with id, name and size.
  // The file key is written as an array of numbers, not as base64 text.
  EXPECT_EQ(text(write_item_with_attachments(one)),
            "{\n  \"item\": " + item_at_level_one +
                ",\n"
                "  \"attachments\": [\n"
                "    {\n"
                "      \"id\": \"F1\",\n"
                "      \"size\": 15,\n"
                "      \"encryption_version\": 2,\n"
                "      \"content\": {\n"
                "        \"name\": \"r.txt\",\n"
                "        \"mime_type\": \"text/plain\"\n"
                "      },\n"
                "      \"chunks\": [\n"
                "        {\n"
                "          \"chunk_id\": \"c1\",\n"
                "          \"index\": 0,\n"
                "          \"size\": 10\n"
                "        },\n"
                "        {\n"
                "          \"chunk_id\": \"c2\",\n"
                "          \"index\": 1,\n"
                "          \"size\": 5\n"
                "        }\n"
                "      ],\n"
                "      \"encrypted_file_key\": [\n"
                "        0,\n"
                "        17,\n"
                "        255\n"
                "      ]\n"
                "    }\n"
                "  ]\n"
                "}");
}

TEST(ItemJson, OptionalMembersLeftOutOrNull) {
  // Starts from the plain note and fills in what it leaves unset, so the same members that were
  // null or absent in kNoteItemJson now have to appear.
  Item item = note_item("I1", "Mail");
  item.state = ItemState::Trashed;
  item.flags = {ItemFlag::SkipHealthCheck, ItemFlag::ItemHasFiles};
  item.last_use_time = CivilDateTime{2024, 3, 3, 0, 0, 1, 0};
  item.folder_id = "F";
  item.alias_email = "a@alias";
  item.pinned = true;
  const std::string json = text(base::json::to_json_secret(item, base::json::Style::Pretty));
  // One unbroken search string from "state" to the closing brace checks the order of these members
  // and that "pinned" is the last of them. Flags keep the order in which they were given.
  EXPECT_NE(json.find("  \"state\": \"Trashed\",\n  \"flags\": [\n    \"SkipHealthCheck\",\n    \"ItemHasFiles\"\n  ],\n"
                      "  \"create_time\": \"2024-03-01T09:30:00\",\n  \"modify_time\": \"2024-03-02T10:00:05.5\",\n"
                      "  \"last_use_time\": \"2024-03-03T00:00:01\",\n  \"folder_id\": \"F\",\n"
                      "  \"alias_email\": \"a@alias\",\n  \"pinned\": true\n}"),
            std::string::npos)
      << json;
}

TEST(ShareMembersJson, RolesAndTargets) {
  // The first two roles have an empty name and permission 0, which must not show up in the output:
  // a built-in role is written as a bare string. A custom role becomes an object under "Custom",
  // with its name kept as the string "7" and its permission as the number 6.
  const std::vector<api::ShareMember> members = {
      {"M1", "a@x", "Ann", {api::ShareRole::Kind::Owner, {}, 0}, false, api::TargetType::Vault},
      {"M2", "b@x", "Bob", {api::ShareRole::Kind::Editor, {}, 0}, true, api::TargetType::Item},
      {"M3", "c@x", "Cy", {api::ShareRole::Kind::Custom, "7", 6}, false, api::TargetType::Folder},
  };
  EXPECT_EQ(share_members_json(members),
            "[\n"
            "  {\n"
            "    \"member_share_id\": \"M1\",\n"
            "    \"email\": \"a@x\",\n"
            "    \"name\": \"Ann\",\n"
            "    \"is_group_share\": false,\n"
            "    \"role\": \"Owner\",\n"
            "    \"target_type\": \"Vault\"\n"
            "  },\n"
            "  {\n"
            "    \"member_share_id\": \"M2\",\n"
            "    \"email\": \"b@x\",\n"
            "    \"name\": \"Bob\",\n"
            "    \"is_group_share\": true,\n"
            "    \"role\": \"Editor\",\n"
            "    \"target_type\": \"Item\"\n"
            "  },\n"
            "  {\n"
            "    \"member_share_id\": \"M3\",\n"
            "    \"email\": \"c@x\",\n"
            "    \"name\": \"Cy\",\n"
            "    \"is_group_share\": false,\n"
            "    \"role\": {\n"
            "      \"Custom\": {\n"
            "        \"name\": \"7\",\n"
            "        \"permission\": 6\n"
            "      }\n"
            "    },\n"
            "    \"target_type\": \"Folder\"\n"
            "  }\n"
            "]");
  EXPECT_EQ(share_members_json({}), "[]");
}

// The two items differ in each thing a summary may show or hide: folder, last use, kind and a
// password.
TEST(ItemListJson, SummariesFoldersAndSecrets) {
  Item root = note_item("I1", "Mail");
  Item filed = note_item("I2", "Bank");
  filed.folder_id = "F1";
  filed.last_use_time = CivilDateTime{2024, 3, 3, 0, 0, 1, 0};
  LoginItem login;
  login.password = "hunter2";
  filed.content.content = login;
  const std::vector<Item> items = {root, filed};
  const std::vector<ListedFolder> folders = {{"F1", "Banking", std::nullopt}, {"F2", "Old", "F1"}};

  // A summary drops the content and ends with the title and the type name. The first item has no
  // folder, so its folder_id is left out, not null; a folder without a parent does show
  // "parent_id" as null.
  EXPECT_EQ(text(write_item_list(items, false, folders)),
            "{\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"id\": \"I1\",\n"
            "      \"share_id\": \"S\",\n"
            "      \"vault_id\": \"V\",\n"
            "      \"state\": \"Active\",\n"
            "      \"flags\": [],\n"
            "      \"create_time\": \"2024-03-01T09:30:00\",\n"
            "      \"modify_time\": \"2024-03-02T10:00:05.5\",\n"
            "      \"last_use_time\": null,\n"
            "      \"title\": \"Mail\",\n"
            "      \"item_type\": \"note\"\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"I2\",\n"
            "      \"share_id\": \"S\",\n"
            "      \"vault_id\": \"V\",\n"
            "      \"state\": \"Active\",\n"
            "      \"flags\": [],\n"
            "      \"create_time\": \"2024-03-01T09:30:00\",\n"
            "      \"modify_time\": \"2024-03-02T10:00:05.5\",\n"
            "      \"last_use_time\": \"2024-03-03T00:00:01\",\n"
            "      \"folder_id\": \"F1\",\n"
            "      \"title\": \"Bank\",\n"
            "      \"item_type\": \"login\"\n"
            "    }\n"
            "  ],\n"
            "  \"folders\": [\n"
            "    {\n"
            "      \"folder_id\": \"F1\",\n"
            "      \"folder_name\": \"Banking\",\n"
            "      \"parent_id\": null\n"
            "    },\n"
            "    {\n"
            "      \"folder_id\": \"F2\",\n"
            "      \"folder_name\": \"Old\",\n"
            "      \"parent_id\": \"F1\"\n"
            "    }\n"
            "  ]\n"
            "}");
  // Checked apart from the exact text above, so the rule that a summary holds no password still
  // has its own test if the layout changes.
  const std::string summaries = text(write_item_list(items, false, folders));
  EXPECT_EQ(summaries.find("hunter2"), std::string::npos);

  // An empty folder list and no folder list are different inputs: the first writes "folders": [],
  // the second leaves the member out.
  EXPECT_EQ(text(write_item_list({}, false, std::vector<ListedFolder>{})), "{\n  \"items\": [],\n  \"folders\": []\n}");
  EXPECT_EQ(text(write_item_list({}, false, std::nullopt)), "{\n  \"items\": []\n}");

  const std::vector<Item> one = {root};
  std::string full_item = kNoteItemJson;
  // The item record one level deeper than in the view.
  std::string deeper;
  // Each line break gets two more spaces after it, which moves the whole record from level one to
  // level two. The first brace is not after a line break, so its indentation comes from the text
  // joined in front.
  for (char c : full_item) deeper += c == '\n' ? std::string("\n  ") : std::string(1, c);
  EXPECT_EQ(text(write_item_list(one, true, std::nullopt)), "{\n  \"items\": [\n    " + deeper + "\n  ]\n}");
  // The same item with full output must show the password, which proves that the flag, and not the
  // data, kept it out of the summaries.
  EXPECT_NE(text(write_item_list(items, true, std::nullopt)).find("\"password\": \"hunter2\""), std::string::npos);
}

TEST(ItemListJson, GivenInPiecesThatJoinToTheDocument) {
  // Enough items for several pieces, with and without secrets and folders.
  std::vector<Item> items;
  for (int i = 0; i < 600; ++i) items.push_back(note_item("I" + std::to_string(i), "Title " + std::to_string(i)));
  const std::vector<ListedFolder> folders = {{"F1", "Banking", std::nullopt}};
  for (const bool secrets : {false, true}) {
    std::vector<std::string> pieces;
    // Each piece is copied into a string of its own, so the test does not depend on the view
    // staying valid after the call. Returning true asks for the next piece.
    write_item_list(items, secrets, folders, [&pieces](std::string_view piece) {
      pieces.emplace_back(piece);
      return true;
    });
    // At least three pieces are needed, so that the size rule below is also tried on one that is
    // neither first nor last.
    ASSERT_GT(pieces.size(), 2u);
    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      // The last piece holds whatever remains and may be short. The others must reach
      // kItemListPiece, and no piece may grow to twice that size.
      if (i + 1 < pieces.size()) {
        EXPECT_GE(pieces[i].size(), kItemListPiece);
      }
      EXPECT_LT(pieces[i].size(), 2 * kItemListPiece);
      joined += pieces[i];
    }
    // Cutting must not lose, repeat or alter a byte, wherever the cuts fall.
    EXPECT_EQ(joined, text(write_item_list(items, secrets, folders)));
  }

  // A small document comes as one piece; a sink that refuses is given no more.
  std::vector<std::string> one;
  write_item_list({}, false, std::nullopt, [&one](std::string_view piece) {
    one.emplace_back(piece);
    return true;
  });
  EXPECT_EQ(one, std::vector<std::string>{"{\n  \"items\": []\n}"});
  int calls = 0;
  // The same 600 items need several pieces, so a single call shows that writing stopped on the
  // first false and not because the document had ended.
  write_item_list(items, true, folders, [&calls](std::string_view) {
    ++calls;
    return false;
  });
  EXPECT_EQ(calls, 1);
}

TEST(ItemTypeNames, OnePerContentKind) {
  // One entry for each kind of content. These are the names that appear as "item_type" in list
  // summaries; the full item record uses another spelling, such as "Note".
  const std::vector<std::pair<ItemDataContent, std::string_view>> cases = {
      {NoteItem{}, "note"},           {LoginItem{}, "login"},     {AliasItem{}, "alias"},
      {CreditCardItem{}, "credit_card"}, {Indirect<IdentityItem>{}, "identity"}, {SshKeyItem{}, "ssh_key"},
      {WifiItem{}, "wifi"},           {CustomItem{}, "custom"},
  };
  for (const auto& [content, want] : cases) EXPECT_EQ(item_type_name(content), want);
}

}  // namespace
}  // namespace kivo::cli
