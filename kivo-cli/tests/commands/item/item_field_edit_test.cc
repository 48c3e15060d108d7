// Editing an item by field name for `item update`, the `--field` values,
// the unknown fields that the edit carries over, and the `item move`
// options check.
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "commands/item/field_edit.h"
#include "commands/item/move.h"
#include "kivo/item/proto_convert.h"
#include "kivo/item/update.h"
#include "ostrel/kivo_types/item_proto.h"

namespace kivo::cli {
namespace {

// Serves in two forms: inside the otpauth address of custom_with_work_code, and bare in
// FieldEditTyped, where set_item_field_typed has to accept it and store it unchanged.
const std::string kSecret = "JBFHX9CSUMMI2IFV";

ItemExtraField text(std::string name, std::string value) {
  return {std::move(name), ExtraFieldContent::make_text(std::move(value))};
}

// Starts with no extra fields, so once a case has pushed its own, extra_fields[0] is the first of
// those, and a field that the edit creates is at the back.
ItemData login() {
  ItemData d;
  d.title = "Mail";
  d.content = LoginItem{};
  return d;
}

// The TOTP field comes first and the text field second, so the checks reach "host" as
// section_fields[1]. The item-level extra_fields stays empty, which lets a case tell an edit
// inside the section from a newly created field.
ItemData custom_with_work_code() {
  ItemData d;
  d.title = "Server";
  CustomItem c;
  c.sections.push_back({"Work", {{"code", ExtraFieldContent::make_totp("otpauth://totp/x?secret=" + kSecret)},
                                 text("host", "old")}});
  d.content = c;
  return d;
}

// The one detail lives in extra_work_details, not in the item's extra_fields. Asking for "desk"
// therefore shows both that the lookup reaches this list and that it ignores case.
ItemData identity() {
  ItemData d;
  IdentityItem id;
  id.extra_work_details.push_back(text("Desk", "1"));
  d.content = Indirect<IdentityItem>(std::move(id));
  return d;
}

// WPA2 is set explicitly so that the case which passes "open" can see that the stored security
// stays as it was, although the edit reports "updated".
ItemData wifi() {
  ItemData d;
  WifiItem w;
  w.security = WifiSecurity::WPA2;
  d.content = w;
  return d;
}

ItemData card() {
  ItemData d;
  d.content = CreditCardItem{};
  return d;
}

struct EditCase {
  // Becomes the last part of the gtest test name, so it must be unique in the suite and hold only
  // letters, digits and underscores.
  std::string_view name;
  // A function and not a finished item: GetParam() is const, and the test needs an item of its own
  // that it can change.
  ItemData (*item)();
  std::vector<ItemExtraField> extra;  // added to the item's extra fields first
  std::string field;
  std::string value;
  std::string want;  // "updated", "created" or the error
  // Checks the edited item; null for none.
  bool (*check)(const ItemData&) = nullptr;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of EditCase.
// Without it a failure would print the raw bytes of the struct.
void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

// Folds the three outcomes into one string, so a table row needs a single expected value. The
// error is tested first because *r may be read only on success; true means that a field was added,
// false that an existing one was changed.
std::string edit_outcome(const base::Result<bool>& r) {
  if (!r) return r.error().message();
  return *r ? "created" : "updated";
}

class FieldEdit : public ::testing::TestWithParam<EditCase> {};
// The extra fields go in before the edit because they take part in the name lookup. The check runs
// last and sees the item as the edit left it.
TEST_P(FieldEdit, ResolvesTheName) {
  const auto& c = GetParam();
  ItemData item = c.item();
  for (const auto& f : c.extra) item.extra_fields.push_back(f);
  EXPECT_EQ(edit_outcome(update_item_field(item, c.field, c.value)), c.want);
  if (c.check != nullptr) {
    EXPECT_TRUE(c.check(item)) << c.name;
  }
}

// The rows fix which field wins when a name fits several. "Title" changes the item's own title
// even though a text extra field has that name, but a timestamp extra field called "title" is
// taken ahead of it, and its value " 42 " is trimmed to 42. A name that fits nothing, such as
// "other.code", becomes a new item-level field under the full name, dot included. An existing TOTP
// field is refused whether it is named alone or with its section.
INSTANTIATE_TEST_SUITE_P(
    All, FieldEdit,
    ::testing::Values(
        EditCase{"TitleAnyCase", login, {text("title", "x")}, "Title", "New", "updated",
                 [](const ItemData& d) { return d.title == "New" && d.extra_fields[0].content.text == "x"; }},
        EditCase{"TimestampExtraFieldTakesTitle",
                 login,
                 {{"title", ExtraFieldContent::make_timestamp(1)}},
                 "title",
                 " 42 ",
                 "updated",
                 [](const ItemData& d) { return d.title == "Mail" && d.extra_fields[0].content.timestamp == 42; }},
        EditCase{"TimestampTakesTheMostNegativeValue", login, {{"when", ExtraFieldContent::make_timestamp(1)}},
                 "when", "-9223372036854775808", "updated",
                 [](const ItemData& d) {
                   // -9223372036854775808 is -2^63, and its magnitude is one more than the largest
                   // int64. A parser that read the digits first and negated afterwards would
                   // overflow here.
                   return d.extra_fields[0].content.timestamp == std::numeric_limits<std::int64_t>::min();
                 }},
        EditCase{"TimestampRefusesDecimals", login, {{"when", ExtraFieldContent::make_timestamp(1)}}, "when", "1.5",
                 "Invalid timestamp value '1.5'. Expected a Unix timestamp in seconds (e.g., 1783029600)."},
        EditCase{"NoteKeepsEquals", login, {}, "note", "a=b", "updated",
                 [](const ItemData& d) { return d.note == "a=b"; }},
        EditCase{"LoginUrlsSplitTrimmed", login, {}, "URLS", " https://a.example , ,https://b.example ", "updated",
                 [](const ItemData& d) {
                   // The value splits at its commas into three pieces. Each is trimmed, the middle
                   // one is then empty and is dropped, and two remain in their order.
                   return std::get<LoginItem>(d.content).urls ==
                          std::vector<std::string>{"https://a.example", "https://b.example"};
                 }},
        EditCase{"LoginTotpBecomesNewField", login, {}, "totp", "x", "created",
                 [](const ItemData& d) { return d.extra_fields.back().name == "totp"; }},
        EditCase{"ExistingTotpRefused", login, {{"otp", ExtraFieldContent::make_totp("x")}}, "OTP", "y",
                 "Editing TOTP fields is unsupported"},
        EditCase{"CardCvc", card, {}, "CVC", "321", "updated",
                 [](const ItemData& d) { return std::get<CreditCardItem>(d.content).verification_number == "321"; }},
        EditCase{"WifiOpenLeavesSecurity", wifi, {}, "security", "open", "updated",
                 [](const ItemData& d) { return std::get<WifiItem>(d.content).security == WifiSecurity::WPA2; }},
        EditCase{"CustomSectionTotpByName", custom_with_work_code, {}, "code", "1", "Editing TOTP fields is unsupported"},
        EditCase{"CustomSectionTotpByPath", custom_with_work_code, {}, "work.code", "1",
                 "Editing TOTP fields is unsupported"},
        EditCase{"CustomUnknownSectionCreates", custom_with_work_code, {}, "other.code", "1", "created",
                 [](const ItemData& d) { return d.extra_fields.size() == 1 && d.extra_fields[0].name == "other.code"; }},
        EditCase{"CustomTextFieldInSection", custom_with_work_code, {}, "HOST", "new", "updated",
                 [](const ItemData& d) {
                   // "HOST" finds "host" without its section being named. The empty extra_fields
                   // proves that the edit did not add an item-level field as well.
                   return std::get<CustomItem>(d.content).sections[0].section_fields[1].content.text == "new" &&
                          d.extra_fields.empty();
                 }},
        EditCase{"IdentityLinkedinIsNewField", identity, {}, "linkedin", "me", "created",
                 [](const ItemData& d) { return std::get<Indirect<IdentityItem>>(d.content)->linkedin.empty(); }},
        EditCase{"IdentityDetailList", identity, {}, "desk", "2", "updated",
                 [](const ItemData& d) {
                   // As with custom sections, the value changes in place and no second "desk"
                   // appears among the item's extra fields.
                   return std::get<Indirect<IdentityItem>>(d.content)->extra_work_details[0].content.text == "2" &&
                          d.extra_fields.empty();
                 }},
        EditCase{"IdentityZipAlias", identity, {}, "ZIP", "12345", "updated",
                 [](const ItemData& d) {
                   // The short name "ZIP" must reach the member zip_or_postal_code; without the
                   // alias the edit would report "created".
                   return std::get<Indirect<IdentityItem>>(d.content)->zip_or_postal_code == "12345";
                 }}),
    [](const auto& i) { return std::string(i.param.name); });

// The requested kind counts only when the field is new. "pin" exists as text, so asking for Hidden
// changes its value and leaves its kind, while "code" is missing and is appended as hidden at
// index 1.
TEST(FieldEditTyped, NewFieldTakesTheTypeExistingKeepsItsOwn) {
  ItemData item = login();
  item.extra_fields.push_back(text("pin", "1"));
  EXPECT_EQ(edit_outcome(set_item_field_typed(item, "pin", "2", api::ExtraFieldKind::Hidden)), "updated");
  EXPECT_EQ(item.extra_fields[0].content.kind, ExtraFieldContent::Kind::Text);
  EXPECT_EQ(edit_outcome(set_item_field_typed(item, "code", "3", api::ExtraFieldKind::Hidden)), "created");
  EXPECT_EQ(item.extra_fields[1].content, ExtraFieldContent::make_hidden("3"));

  // A web address is not accepted as a TOTP value, so the call has to fail and leave the list at
  // "pin" and "code".
  auto refused = set_item_field_typed(item, "otp", "https://example.com", api::ExtraFieldKind::Totp);
  EXPECT_FALSE(refused);
  EXPECT_EQ(item.extra_fields.size(), 2u);  // the refused field is taken off again
  // The same name works on a second try and lands at index 2, so the refusal left nothing behind
  // that would count as an existing "otp".
  EXPECT_EQ(edit_outcome(set_item_field_typed(item, "otp", kSecret, api::ExtraFieldKind::Totp)), "created");
  EXPECT_EQ(item.extra_fields[2].content, ExtraFieldContent::make_totp(kSecret));
}

// Later equals signs belong to the value: "note=a=b" gives the name "note" and the value "a=b". An
// empty name passes this step; a text with no equals sign is the error.
TEST(FieldAssignments, SplitAtTheFirstEquals) {
  EXPECT_EQ(*parse_field_assignment("note=a=b"), (FieldAssignment{"note", "a=b"}));
  EXPECT_EQ(*parse_field_assignment("=v"), (FieldAssignment{"", "v"}));
  EXPECT_EQ(parse_field_assignment("x").error().message(),
            "Invalid field format 'x'. Expected 'field_name=field_value'");
}

// Goes through reflection, so one helper serves the item, its metadata and its login alike. The
// returned set lives inside the message: it must not outlive it, and adding to it changes the
// message.
google::protobuf::UnknownFieldSet& unknown(google::protobuf::Message& m) {
  return *m.GetReflection()->MutableUnknownFields(&m);
}

// Plants one unknown field at each of three levels: the item, its metadata and its login content.
// A merge that replaced a nested message as a whole would lose the inner ones even if the outer
// one survived.
TEST(EditedContent, UnknownFieldsOfTheStoredItemSurvive) {
  ItemData stored = login();
  stored.item_uuid = "u";
  auto stored_proto = item_data_to_proto(stored);
  // The numbers 900 to 902 have to stay unused by the schema. A defined number could be parsed
  // into its own field on decoding, and the unknown sets checked below would come back empty.
  unknown(stored_proto).AddVarint(900, 7);
  unknown(*stored_proto.mutable_metadata()).AddLengthDelimited(901, "meta");
  unknown(*stored_proto.mutable_content()->mutable_login()).AddVarint(902, 9);
  auto bytes = ostrel::kivo_types::encode_item_proto(stored_proto);
  ASSERT_TRUE(bytes);

  // The edit starts from the plain ItemData, which never held the planted fields. The merge can
  // get them only from the stored bytes that it is given.
  ItemData edited = stored;
  ASSERT_TRUE(update_item_field(edited, "password", "new"));
  auto merged = encode_edited_item_content(bytes->span(), edited);
  ASSERT_TRUE(merged);
  auto decoded = ostrel::kivo_types::decode_item_proto(merged->span());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->content().login().password(), "new");
  // Exactly one, so the field is neither lost nor written twice by the merge.
  EXPECT_EQ(unknown(*decoded).field_count(), 1);
  EXPECT_EQ(unknown(*decoded).field(0).number(), 900);
  EXPECT_EQ(unknown(*decoded->mutable_metadata()).field(0).length_delimited(), "meta");
  EXPECT_EQ(unknown(*decoded->mutable_content()->mutable_login()).field(0).varint(), 9u);

  // 0xff is a varint byte that announces another byte, and none follows, so the field tag is cut
  // short and decoding fails. The edited item is the same valid one as above, which pins the error
  // on the original bytes.
  const std::uint8_t garbage[] = {0xff};
  EXPECT_EQ(encode_edited_item_content(garbage, edited).error().message(),
            "Error decoding original message from proto");
}

struct MoveCase {
  std::string_view name;
  // An empty optional means that the option was not given.
  std::optional<std::string> to_share_id, to_vault_name, to_folder_id;
  bool root;
  std::string want;  // the destination as "Kind[vault][folder]" or the error
};

void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

// Appends the vault whenever one is set, whatever the kind, so an unexpected vault on a folder or
// root destination shows up. A folder "f" in the share "d" reads "Folder[id:d][f]".
std::string shown(const base::Result<MoveArguments>& r) {
  if (!r) return r.error().message();
  const auto& d = r->destination;
  std::string out = d.kind == MoveDestination::Kind::Vault ? "Vault" : d.kind == MoveDestination::Kind::Folder ? "Folder" : "Root";
  // The std::string around the conditional is needed: its result is a plain char pointer, and the
  // + that follows joins strings only if one side is a std::string.
  if (d.vault) out += std::string(d.vault->kind == VaultSelector::Kind::ShareId ? "[id:" : "[name:") + d.vault->value + "]";
  if (!d.folder_id.empty()) out += "[" + d.folder_id + "]";
  return out;
}

class MoveOptions : public ::testing::TestWithParam<MoveCase> {};
TEST_P(MoveOptions, DecideTheDestination) {
  const auto& c = GetParam();
  // The source "s" and the item "i" are valid in every row, so the result depends on the
  // destination options alone.
  EXPECT_EQ(shown(resolve_move_arguments("s", std::nullopt, "i", std::nullopt, c.to_share_id, c.to_vault_name,
                                         c.to_folder_id, c.root)),
            c.want);
}
// A vault option may stand alone or say which vault a folder or root belongs to. The row with all
// four options breaks both pair rules, and the clash of folder and root is the one reported.
INSTANTIATE_TEST_SUITE_P(
    All, MoveOptions,
    ::testing::Values(
        MoveCase{"RootAlone", {}, {}, {}, true, "Root"},
        MoveCase{"RootWithVaultName", {}, "V", {}, true, "Root[name:V]"},
        MoveCase{"FolderAlone", {}, {}, "f", false, "Folder[f]"},
        MoveCase{"FolderWithShare", "d", {}, "f", false, "Folder[id:d][f]"},
        MoveCase{"VaultByName", {}, "V", {}, false, "Vault[name:V]"},
        MoveCase{"FolderAndRootBeforeVaultPair", "d", "V", "f", true,
                 "Please provide either --to-folder-id or --to-share-root, not both"},
        MoveCase{"BothVaultOptions", "d", "V", {}, false,
                 "Please provide either --to-share-id or --to-vault-name, not both"},
        MoveCase{"Nothing", {}, {}, {}, false,
                 "Please provide a destination: --to-share-id, --to-vault-name, --to-folder-id or --to-share-root"}),
    [](const auto& i) { return std::string(i.param.name); });

// Each call has several faults at once, and the message shows which check runs first. The first
// call has two sources, two item selectors and no destination, and the source is reported.
TEST(MoveOptionsOrder, SourceThenItemThenDestination) {
  EXPECT_EQ(shown(resolve_move_arguments("s", "v", "i", "t", {}, {}, {}, false)),
            "Please provide either --from-share-id or --from-vault-name, not both");
  // With the source put right, the doubled item selector is reported ahead of the destination,
  // which is still missing.
  EXPECT_EQ(shown(resolve_move_arguments("s", {}, "i", "t", {}, {}, {}, false)),
            "Please provide either --item-id or --item-title, not both");
}

}  // namespace
}  // namespace kivo::cli
