/*
 * Checks the JSON form of the item model in both directions, along with its civil date-times, flag
 * bits and debug text. Writing is compared with exact strings, since key order, escaping and null
 * against absent keys are part of the form. Reading runs through a table of broken and unusual
 * inputs, many made from a correctly written value by replacing one piece, and compares error
 * texts word for word. A round trip over the sample kinds ties both sides together. The base
 * strings and the replace helper must stand above the read table, which is built from them during
 * static initialisation.
 */
#include "kivo/item/item_model.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/encoding.h"
#include "sample_data.h"

namespace kivo {
namespace {

namespace json = base::json;

// An active note with its required fields set and its optional ones unset. The expected strings
// and the read cases depend on its exact values.
Item note_item() {
  Item item;
  item.id = "i";
  item.share_id = "s";
  item.vault_id = "v";
  // The title needs escaping, for a newline and a quote. The note below holds a two-byte letter
  // and a slash, which are both written as they are.
  item.content.title = "t\n\"";
  item.content.note = "\xC3\xA9/";
  item.content.item_uuid = "u";
  item.content.content = NoteItem{};
  item.create_time = {2024, 1, 1, 0, 0, 0, 0};
  item.modify_time = {2024, 1, 1, 0, 0, 0, 0};
  return item;
}

TEST(ItemJsonWriter, WritesKeysInOrderAndLeavesOutAbsentFolderAndAlias) {
  // Unset values follow two rules: last_use_time, platform_specific and custom_icon are written as
  // null, while folder_id and alias_email disappear together with their keys. A note has no
  // content of its own and becomes {"Note":null}. Zero nanoseconds leave the times without a
  // fraction.
  EXPECT_EQ(json::to_json(note_item()),
            "{\"id\":\"i\",\"share_id\":\"s\",\"vault_id\":\"v\",\"content\":{\"title\":\"t\\n\\\"\",\"note\":"
            "\"\xC3\xA9/\",\"item_uuid\":\"u\",\"content\":{\"Note\":null},\"extra_fields\":[],"
            "\"platform_specific\":null,\"custom_icon\":null},\"state\":\"Active\",\"flags\":[],"
            "\"create_time\":\"2024-01-01T00:00:00\",\"modify_time\":\"2024-01-01T00:00:00\","
            "\"last_use_time\":null,\"pinned\":false}");
  Item full = note_item();
  full.content.content = AliasItem{};
  // An icon that is present but empty is written as [], which keeps it apart from the null of an
  // absent icon.
  full.content.custom_icon = std::vector<std::uint8_t>{};
  // Present but without an android part, this gives {"android":null} and not null.
  full.content.platform_specific = PlatformSpecific{};
  full.state = ItemState::Trashed;
  // 10 is 2 + 8, which yield EmailBreached and ItemHasFiles; 32 matches no flag and drops out.
  full.flags = item_flags_from_bits(10 | 32);
  full.last_use_time = CivilDateTime{2024, 3, 1, 9, 30, 0, 500000000};
  full.folder_id = "f";
  full.alias_email = "a@x";
  full.pinned = true;
  std::string text = json::to_json(full);
  EXPECT_NE(text.find("\"content\":{\"Alias\":null}"), std::string::npos);
  EXPECT_NE(text.find("\"platform_specific\":{\"android\":null},\"custom_icon\":[]}"), std::string::npos);
  EXPECT_NE(text.find("\"state\":\"Trashed\",\"flags\":[\"EmailBreached\",\"ItemHasFiles\"]"), std::string::npos);
  // Once set, folder_id and alias_email take their places between last_use_time and pinned.
  // 500000000 nanoseconds are written as .5, without trailing zeros.
  EXPECT_NE(text.find("\"last_use_time\":\"2024-03-01T09:30:00.5\",\"folder_id\":\"f\",\"alias_email\":\"a@x\","
                      "\"pinned\":true}"),
            std::string::npos);
}

// `write` is a function so that values of unrelated types fit into one table and are serialised
// only when their test runs.
struct WriteCase {
  const char* name;
  std::function<std::string()> write;
  const char* want;
};

// googletest finds this overload through the argument's namespace and prints the case name where
// it would otherwise dump the bytes of the struct.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

const WriteCase kWrites[] = {
    {"TimestampBefore1970",
     [] { return json::to_json(ItemExtraField{"n", ExtraFieldContent::make_timestamp(-86400)}); },
     R"({"name":"n","content":{"Timestamp":-86400}})"},
    {"TextField", [] { return json::to_json(ItemExtraField{"n", ExtraFieldContent::make_hidden("a\x01")}); },
     R"({"name":"n","content":{"Hidden":"a\u0001"}})"},
    {"Passkey",
     [] {
       Passkey p;
       p.content = {0, 17, 255};
       // The largest u32. Passed through a signed 32-bit type it would be written as -1.
       p.create_time = 4294967295u;
       return json::to_json(p);
     },
     R"({"key_id":"","content":[0,17,255],"domain":"","rp_id":"","rp_name":"","user_name":"","user_display_name":"","user_id":[],"create_time":4294967295,"note":"","credential_id":[],"user_handle":[],"creation_data":null})"},
    {"Login",
     [] {
       LoginItem l;
       l.urls = {"u"};
       l.autofill_urls = {{"u", AutofillUrlMode::StartWith}};
       return json::to_json(ItemDataContent(l));
     },
     R"({"Login":{"email":"","username":"","password":"","urls":["u"],"totp_uri":"","passkeys":[],"autofill_urls":[{"url":"u","mode":"StartWith"}]}})"},
    {"CreditCard", [] { return json::to_json(ItemDataContent(CreditCardItem{"", CardType::Visa, "", "", "", ""})); },
     R"({"CreditCard":{"cardholder_name":"","card_type":"Visa","number":"","verification_number":"","expiration_date":"","pin":""}})"},
    {"Wifi", [] { return json::to_json(ItemDataContent(WifiItem{"s", "", WifiSecurity::WEP, {{"S", {}}}})); },
     R"({"Wifi":{"ssid":"s","password":"","security":"WEP","sections":[{"section_name":"S","section_fields":[]}]}})"},
    {"Custom", [] { return json::to_json(ItemDataContent(CustomItem{})); }, R"({"Custom":{"sections":[]}})"},
    {"SshKey", [] { return json::to_json(ItemDataContent(SshKeyItem{"k", "p", {}})); },
     R"({"SshKey":{"private_key":"k","public_key":"p","sections":[]}})"},
    {"ItemKey", [] { return json::to_json(OpenedItemKey{base::SecretBytes(base::as_bytes(std::string_view("\x00\x11", 2))), 255}); },
     R"({"key":[0,17],"key_rotation":255})"},
    {"PlatformSpecific",
     [] { return json::to_json(PlatformSpecific{AndroidSpecific{{{"p", {"h"}, "a"}}}}); },
     R"({"android":{"allowed_apps":[{"package_name":"p","hashes":["h"],"app_name":"a"}]}})"},
};

class ItemJsonWrites : public ::testing::TestWithParam<WriteCase> {};
TEST_P(ItemJsonWrites, WritesTheCompactForm) { EXPECT_EQ(GetParam().write(), GetParam().want); }
// The case names become test names, so they must be unique within the table and made of letters,
// digits and underscores only.
INSTANTIATE_TEST_SUITE_P(All, ItemJsonWrites, ::testing::ValuesIn(kWrites),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(ItemJsonWriter, IdentityKeysFollowTheFieldOrder) {
  std::string text = json::to_json(IdentityItem{});
  // 37 keys. The array form of an identity takes its elements in this same order, so a change here
  // also moves the positions in ReadsIdentityArrayOfAllElements.
  const char* keys[] = {"full_name", "email", "phone_number", "first_name", "middle_name", "last_name",
                        "birthdate", "gender", "extra_personal_details", "organization", "street_address",
                        "zip_or_postal_code", "city", "state_or_province", "country_or_region", "floor", "county",
                        "extra_address_details", "social_security_number", "passport_number", "license_number",
                        "website", "x_handle", "second_phone_number", "linkedin", "reddit", "facebook", "yahoo",
                        "instagram", "extra_contact_details", "company", "job_title", "personal_website",
                        "work_phone_number", "work_email", "extra_work_details", "extra_sections"};
  std::string want = "{";
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    if (i > 0) want += ",";
    std::string k = keys[i];
    // In an empty identity the keys that start with extra_ hold lists and the others hold strings,
    // so the prefix decides between [] and "".
    want += "\"" + k + "\":" + (k.starts_with("extra_") ? "[]" : "\"\"");
  }
  EXPECT_EQ(text, want + "}");
}

TEST(CivilDateTimes, FormatAndParse) {
  struct Case {
    CivilDateTime t;
    const char* text;
  } cases[] = {
      {{2024, 1, 1, 0, 0, 0, 0}, "2024-01-01T00:00:00"},
      {{1, 2, 3, 4, 5, 6, 500000000}, "0001-02-03T04:05:06.5"},
      {{2024, 2, 29, 23, 59, 59, 1}, "2024-02-29T23:59:59.000000001"},
      {{-9999, 1, 2, 1, 59, 59, 0}, "-9999-01-02T01:59:59"},
      {{0, 1, 1, 0, 0, 0, 0}, "0000-01-01T00:00:00"},
      {{-42, 6, 7, 8, 9, 10, 999999999}, "-0042-06-07T08:09:10.999999999"},
  };
  // Each pair is checked in both directions. A fraction loses its trailing zeros but keeps the
  // leading ones: 1 nanosecond is .000000001. The year is padded to four digits after its sign, so
  // -42 becomes -0042, and year 0 is valid.
  for (const auto& c : cases) {
    EXPECT_EQ(format_civil_date_time(c.t), c.text);
    auto back = parse_civil_date_time(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.t) << c.text;
  }
  // Refused are zone suffixes, a space for the T, values off the calendar or clock (2023 has no 29
  // February, no day has an hour 24), two-digit years, a dot without digits, more than nine
  // fraction digits, and -0000, which would be a second spelling of year 0.
  for (const char* bad : {"2024-06-14T17:30:00Z", "2024-06-14T17:30:00+01:00", "2024-06-14 17:30:00",
                          "2023-02-29T00:00:00", "2024-13-01T00:00:00", "2024-01-01T24:00:00", "24-01-01T00:00:00",
                          "2024-01-01T00:00:00.", "2024-01-01T00:00:00.1234567890", "-0000-01-01T00:00:00", ""}) {
    EXPECT_FALSE(parse_civil_date_time(bad)) << bad;
  }
  // The digits are scaled to nine places, so .250 is 250000000. Trailing zeros are accepted here
  // although the writer leaves them out.
  EXPECT_EQ(parse_civil_date_time("2024-06-14T17:30:00.250")->nanosecond, 250000000u);
}

TEST(CivilDateTimes, FromUnixSeconds) {
  EXPECT_EQ(format_civil_date_time(civil_from_unix_seconds(1704067200)), "2024-01-01T00:00:00");
  // Times before 1970 must round down to the earlier day; rounding toward zero would put -1 on 1
  // January 1970.
  EXPECT_EQ(format_civil_date_time(civil_from_unix_seconds(-1)), "1969-12-31T23:59:59");
  // The last second that is converted; the next line has the first one.
  EXPECT_EQ(format_civil_date_time(civil_from_unix_seconds(253402207200)), "9999-12-30T22:00:00");
  EXPECT_EQ(format_civil_date_time(civil_from_unix_seconds(-377705023201)), "-9999-01-02T01:59:59");
  // One second beyond either end gives year 0 and no error. That is also an ordinary date inside
  // the range, so the value alone does not show that the input was out of range.
  EXPECT_EQ(format_civil_date_time(civil_from_unix_seconds(253402207201)), "0000-01-01T00:00:00");
  EXPECT_EQ(format_civil_date_time(civil_from_unix_seconds(-377705023202)), "0000-01-01T00:00:00");
}

TEST(ItemFlags, FromServiceBits) {
  // The list runs from the lowest bit upwards. Unknown bits are ignored without an error, and 31,
  // the five lowest bits, gives one flag for each of them.
  EXPECT_EQ(item_flags_from_bits(10), (std::vector<ItemFlag>{ItemFlag::EmailBreached, ItemFlag::ItemHasFiles}));
  EXPECT_TRUE(item_flags_from_bits(32).empty());
  EXPECT_EQ(item_flags_from_bits(31).size(), 5u);
}

class ItemJsonRoundTrip : public ::testing::TestWithParam<std::pair<std::string, ItemData>> {};

// The item is written together with its key, so each kind also passes through the nested readers
// for the item, its content and the key.
TEST_P(ItemJsonRoundTrip, ReadsBackWhatItWrites) {
  ItemWithItemKey item = testing::with_key(testing::sample_item(GetParam().second, 1));
  std::string text = json::to_json(item);
  auto back = json::from_json<ItemWithItemKey>(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(*back == item);
  // Writing the value again must give the same bytes. This also catches a difference that
  // operator== might not look at.
  EXPECT_EQ(json::to_json(*back), text);
}

INSTANTIATE_TEST_SUITE_P(EveryKind, ItemJsonRoundTrip, ::testing::ValuesIn(testing::sample_item_data()),
                         [](const auto& i) { return i.param.first; });

// --- Reading -------------------------------------------------------------

template <class T>
std::function<base::Result<void>(std::string_view)> reader() {
  // Drops the parsed value and keeps only success or the error, which gives readers of different
  // types the one signature that ReadCase needs.
  return [](std::string_view text) -> base::Result<void> {
    auto r = json::from_json<T>(text);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  };
}

// Changes the first occurrence only, so `from` must be long enough to hit the intended key. In the
// time cases both timestamps are equal, and it is create_time, the earlier one, that changes. If
// `from` is not found, the check records a failure and the text comes back unchanged, so a case
// cannot quietly test the wrong input.
std::string replace(std::string s, std::string_view from, std::string_view to) {
  auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // std::string::replace throws out_of_range when given npos as its position.
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Written by the model, so it has every key in field order. Cases remove a key, double it or
// change its value; with email and yahoo both removed, the error names email, the earlier field.
// Objects in one source file are initialised from top to bottom, so these strings must stay above
// kReads.
const std::string kIdentity = json::to_json(IdentityItem{});
// Cases match exact pieces of this text, such as "flags":[] with its comma. A change to note_item
// or to the writer can therefore make them fail inside replace.
const std::string kItem = json::to_json(note_item());
// Spelled out by hand, so the card cases do not depend on the writer. An added cvv key is skipped
// as unknown; a shortened verification_num is unknown as well and leaves verification_number
// missing.
const std::string kCard = R"({"cardholder_name":"","card_type":"Visa","number":"","verification_number":"","expiration_date":"","pin":""})";
// create_time is 0 in a default passkey. Cases replace it with 4294967296, one more than a u32 can
// hold, and with 1e3, which is refused as a floating point number although its value is whole.
const std::string kPasskey = json::to_json(Passkey{});
// A valid key in object form. MixedForms puts it beside an item in array form to show that the two
// forms may be mixed in one document.
const std::string kKey = R"({"key":[1,2],"key_rotation":3})";

// `read` fixes the type to parse, `input` is the complete JSON text, and `want` is the error text
// without its position.
struct ReadCase {
  const char* name;
  std::function<base::Result<void>(std::string_view)> read;
  std::string input;
  std::string want;  // empty: the read succeeds
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// Structs are read from objects, or from arrays in field order. In objects, unknown keys are
// skipped but must be well formed, names are compared unescaped and by exact case, and a repeated
// key fails before its value is read and before missing fields are reported. A plain enumeration
// value may be a bare name or {"WPA":null}. An array that is too short reports the length found,
// one that is too long reports trailing characters. Null is refused for required strings and
// lists, and 1.0 is refused for an integer.
const ReadCase kReads[] = {
    // Identity
    {"IdentityEmpty", reader<IdentityItem>(), "{}", "missing field `full_name`"},
    {"IdentityAllKeys", reader<IdentityItem>(), kIdentity, ""},
    {"IdentityNoEmailNoYahoo", reader<IdentityItem>(),
     replace(replace(kIdentity, R"(,"yahoo":"")", ""), R"(,"email":"")", ""), "missing field `email`"},
    {"IdentityNoExtraSections", reader<IdentityItem>(), replace(kIdentity, R"(,"extra_sections":[])", ""),
     "missing field `extra_sections`"},
    {"IdentityCityTwice", reader<IdentityItem>(), replace(kIdentity, R"("city":"")", R"("city":"","city":"")"),
     "duplicate field `city`"},
    {"IdentityDuplicateBeforeMissing", reader<IdentityItem>(), R"({"city":"a","city":"a"})", "duplicate field `city`"},
    {"IdentityUnknownKeysSkipped", reader<IdentityItem>(),
     replace(kIdentity, "{", R"({"zz":{"a":[1,{"b":null}]},"zz":[],)"), ""},
    {"IdentityUnknownKeyMalformed", reader<IdentityItem>(), replace(kIdentity, "{", R"({"zz":[1,},)"),
     "expected value"},
    {"IdentityOtherCase", reader<IdentityItem>(), replace(kIdentity, R"("full_name")", R"("Full_Name")"),
     "missing field `full_name`"},
    {"IdentityEscapedKey", reader<IdentityItem>(), replace(kIdentity, R"("full_name")", R"("full\u005fname")"), ""},
    {"IdentityGenderNull", reader<IdentityItem>(), replace(kIdentity, R"("gender":"")", R"("gender":null)"),
     "invalid type: null, expected a string"},
    {"IdentitySectionsNull", reader<IdentityItem>(),
     replace(kIdentity, R"("extra_sections":[])", R"("extra_sections":null)"),
     "invalid type: null, expected a sequence"},
    {"IdentityBadWorkDetail", reader<IdentityItem>(),
     replace(kIdentity, R"("extra_work_details":[])", R"("extra_work_details":[{"name":"n"}])"),
     "missing field `content`"},
    {"IdentityString", reader<IdentityItem>(), R"("x")", "invalid type: string \"x\", expected struct IdentityItem"},
    // Item
    {"ItemMinimal", reader<Item>(),
     replace(replace(kItem, R"(,"last_use_time":null)", ""), R"(,"pinned":false)", ""), ""},
    {"ItemPinnedNull", reader<Item>(), replace(kItem, R"("pinned":false)", R"("pinned":null)"),
     "invalid type: null, expected a boolean"},
    {"ItemNoFlags", reader<Item>(), replace(kItem, R"("flags":[],)", ""), "missing field `flags`"},
    {"ItemNoIdNoShare", reader<Item>(), replace(replace(kItem, R"("id":"i",)", ""), R"("share_id":"s",)", ""),
     "missing field `id`"},
    {"ItemStateNumber", reader<Item>(), replace(kItem, R"("Active")", "1"), "expected value"},
    {"ItemStateNull", reader<Item>(), replace(kItem, R"("Active")", "null"), "expected value"},
    {"ItemStateLowerCase", reader<Item>(), replace(kItem, R"("Active")", R"("active")"),
     "unknown variant `active`, expected `Active` or `Trashed`"},
    {"ItemStateObject", reader<Item>(), replace(kItem, R"("Active")", R"({"Trashed":null})"), ""},
    {"ItemUnknownFlag", reader<Item>(), replace(kItem, R"("flags":[])", R"("flags":["Pinned"])"),
     "unknown variant `Pinned`, expected one of `SkipHealthCheck`, `EmailBreached`, `AliasDisabled`, "
     "`ItemHasFiles`, `ItemHasHadFiles`"},
    {"ItemTimeWithZone", reader<Item>(), replace(kItem, R"(00:00:00")", R"(00:00:00Z")"),
     "invalid civil date-time `2024-01-01T00:00:00Z`"},
    {"ItemTimeNumber", reader<Item>(), replace(kItem, R"("2024-01-01T00:00:00")", "5"),
     "invalid type: integer `5`, expected a string"},
    {"ItemEscapedId", reader<Item>(), replace(kItem, R"("id")", R"("\u0069\u0064")"), ""},
    // ItemData and its content
    {"ContentBareName", reader<ItemData>(),
     R"({"title":"","note":"","item_uuid":"","content":"Note","extra_fields":[]})",
     "invalid type: unit variant, expected newtype variant"},
    {"ContentUnknownName", reader<ItemData>(),
     R"({"title":"","note":"","item_uuid":"","content":{"Nope":null},"extra_fields":[]})",
     "unknown variant `Nope`, expected one of `Note`, `Login`, `Alias`, `CreditCard`, `Identity`, `SshKey`, "
     "`Wifi`, `Custom`"},
    {"NoteWithObject", reader<ItemData>(),
     R"({"title":"","note":"","item_uuid":"","content":{"Note":{}},"extra_fields":[]})",
     "invalid type: map, expected unit struct NoteItem"},
    {"AliasWithArray", reader<ItemData>(),
     R"({"title":"","note":"","item_uuid":"","content":{"Alias":[]},"extra_fields":[]})",
     "invalid type: sequence, expected unit struct AliasItem"},
    {"ContentSecondKey", reader<ItemData>(),
     R"({"title":"","note":"","item_uuid":"","content":{"Custom":{"sections":[]},"Note":null},"extra_fields":[]})",
     "expected value"},
    {"ContentEmptyObject", reader<ItemData>(),
     R"({"title":"","note":"","item_uuid":"","content":{},"extra_fields":[]})", "expected value"},
    {"ItemDataNoExtraFields", reader<ItemData>(), R"({"title":"","note":"","item_uuid":"","content":{"Note":null}})",
     "missing field `extra_fields`"},
    {"ItemDataArraySix", reader<ItemData>(), R"(["","","",{"Note":null},[],null])",
     "invalid length 6, expected struct ItemData with 7 elements"},
    {"ItemDataArraySeven", reader<ItemData>(), R"(["","","",{"Note":null},[],null,null])", ""},
    {"IconBase64", reader<ItemData>(),
     R"({"title":"","note":"","item_uuid":"","content":{"Note":null},"extra_fields":[],"custom_icon":"AAEC"})",
     "invalid type: string \"AAEC\", expected a sequence"},
    {"IconByteTooLarge", reader<ItemData>(),
     R"({"title":"","note":"","item_uuid":"","content":{"Note":null},"extra_fields":[],"custom_icon":[1,256]})",
     "invalid value: integer `256`, expected u8"},
    // Extra fields
    {"TimestampString", reader<ItemExtraField>(), R"({"name":"n","content":{"Timestamp":"5"}})",
     "invalid type: string \"5\", expected i64"},
    {"TimestampFraction", reader<ItemExtraField>(), R"({"name":"n","content":{"Timestamp":1.5}})",
     "invalid type: floating point `1.5`, expected i64"},
    {"TimestampNegative", reader<ItemExtraField>(), R"({"name":"n","content":{"Timestamp":-5}})", ""},
    {"ExtraFieldArray", reader<ItemExtraField>(), R"(["n",{"Text":"t"}])", ""},
    {"ExtraFieldArrayShort", reader<ItemExtraField>(), R"(["n"])",
     "invalid length 1, expected struct ItemExtraField with 2 elements"},
    // Enumerations
    {"WifiLowerCase", reader<WifiItem>(), R"({"ssid":"","password":"","security":"wpa2","sections":[]})",
     "unknown variant `wpa2`, expected one of `UnspecifiedWifiSecurity`, `WPA`, `WPA2`, `WPA3`, `WEP`"},
    {"WifiObjectForm", reader<WifiItem>(), R"({"ssid":"","password":"","security":{"WPA":null},"sections":[]})", ""},
    {"WifiObjectValue", reader<WifiItem>(), R"({"ssid":"","password":"","security":{"WPA":2},"sections":[]})",
     "invalid type: integer `2`, expected unit"},
    {"WifiSectionsNull", reader<WifiItem>(), R"({"ssid":"","password":"","security":"WEP","sections":null})",
     "invalid type: null, expected a sequence"},
    {"CardTypeNumber", reader<CreditCardItem>(), replace(kCard, R"("Visa")", "2"), "expected value"},
    {"CardTypeWifiName", reader<CreditCardItem>(), replace(kCard, R"("Visa")", R"("UnspecifiedWifiSecurity")"),
     "unknown variant `UnspecifiedWifiSecurity`, expected one of `Unspecified`, `Other`, `Visa`, `Mastercard`, "
     "`AmericanExpress`"},
    {"CardShortKey", reader<CreditCardItem>(),
     replace(kCard, R"("verification_number")", R"("verification_num")"), "missing field `verification_number`"},
    {"CardCvvDropped", reader<CreditCardItem>(), replace(kCard, "{", R"({"cvv":"1",)"), ""},
    {"CardArrayFive", reader<CreditCardItem>(), R"(["","Visa","","",""])",
     "invalid length 5, expected struct CreditCardItem with 6 elements"},
    {"CardArraySeven", reader<CreditCardItem>(), R"(["","Visa","","","","",""])", "trailing characters"},
    {"ModeNumber", reader<AutofillUrl>(), R"({"url":"u","mode":1})", "expected value"},
    {"ModeObject", reader<AutofillUrl>(), R"({"url":"u","mode":{"Exact":null}})", ""},
    {"ModeMissing", reader<AutofillUrl>(), R"({"url":"u"})", "missing field `mode`"},
    {"UrlTwiceMalformed", reader<AutofillUrl>(), R"({"url":"u","url":x})", "duplicate field `url`"},
    {"AutofillArrayTrailingComma", reader<AutofillUrl>(), R"(["u","Exact",])", "trailing comma"},
    // Passkeys and keys
    {"PasskeyTimeTooLarge", reader<Passkey>(), replace(kPasskey, R"("create_time":0)", R"("create_time":4294967296)"),
     "invalid value: integer `4294967296`, expected u32"},
    {"PasskeyTimeExponent", reader<Passkey>(), replace(kPasskey, R"("create_time":0)", R"("create_time":1e3)"),
     "invalid type: floating point `1000.0`, expected u32"},
    {"PasskeyCreationTwice", reader<Passkey>(),
     replace(kPasskey, R"("creation_data":null)", R"("creation_data":null,"creation_data":null)"),
     "duplicate field `creation_data`"},
    {"PasskeyNoKeyIdNoNote", reader<Passkey>(), replace(replace(kPasskey, R"("key_id":"",)", ""), R"("note":"",)", ""),
     "missing field `key_id`"},
    {"PasskeyArrayTwelve", reader<Passkey>(), R"(["",[],"","","","","",[],0,"",[],[]])",
     "invalid length 12, expected struct Passkey with 13 elements"},
    {"PasskeyContentNegative", reader<Passkey>(), replace(kPasskey, R"("content":[])", R"("content":[-1])"),
     "invalid value: integer `-1`, expected u8"},
    {"KeyRotation255", reader<OpenedItemKey>(), R"({"key":[],"key_rotation":255})", ""},
    {"KeyRotation256", reader<OpenedItemKey>(), R"({"key":[],"key_rotation":256})",
     "invalid value: integer `256`, expected u8"},
    {"KeyRotationFloat", reader<OpenedItemKey>(), R"({"key":[],"key_rotation":1.0})",
     "invalid type: floating point `1.0`, expected u8"},
    {"MixedForms", reader<ItemWithItemKey>(),
     R"([["i","s","v",["","","",{"Note":null},[],null,null],"Active",[],"2024-06-14T17:30:00","2024-06-14T17:30:00"],)" +
         kKey + "]",
     ""},
    {"ItemArraySeven", reader<Item>(), R"(["i","s","v",["","","",{"Note":null},[],null,null],"Active",[],"2024-06-14T17:30:00"])",
     "invalid length 7, expected struct Item with 12 elements"},
    {"ItemArrayThirteen", reader<Item>(),
     R"(["i","s","v",["","","",{"Note":null},[],null,null],"Active",[],"2024-06-14T17:30:00","2024-06-14T17:30:00",null,null,null,false,1])",
     "trailing characters"},
    {"PlatformNull", reader<PlatformSpecific>(), "[null]", ""},
    {"AndroidArrayEmpty", reader<AndroidSpecific>(), "[]", "invalid length 0, expected struct AndroidSpecific with 1 element"},
};

class ItemJsonReads : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ItemJsonReads, AcceptOrFailWithTheText) {
  const ReadCase& c = GetParam();
  auto r = c.read(c.input);
  if (c.want.empty()) {
    // Only acceptance is checked, as reader() has dropped the value; tests further down look at
    // what was read.
    EXPECT_TRUE(r) << r.error().message();
  } else {
    ASSERT_FALSE(r);
    // read_error_text leaves out line and column, which spares the table a position for each
    // input. A failure prints the full message.
    EXPECT_EQ(json::read_error_text(r.error()), c.want) << r.error().message();
  }
}

INSTANTIATE_TEST_SUITE_P(All, ItemJsonReads, ::testing::ValuesIn(kReads),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(ItemJsonReader, ReadsIdentityArrayOfAllElements) {
  std::string arr = "[";
  for (int i = 1; i <= 37; ++i) {
    if (i > 1) arr += ",";
    // Positions 9, 18, 30, 36 and 37 belong to the five extra_ lists; the other elements are
    // strings named after their position. The closing bracket is left off because the inputs below
    // each start from the open text.
    arr += (i == 9 || i == 18 || i == 30 || i == 36 || i == 37) ? "[]" : "\"v" + std::to_string(i) + "\"";
  }
  auto r = json::from_json<IdentityItem>(arr + "]");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->full_name, "v1");
  // The 35th field, the last string before the two closing lists, so a field lost or added further
  // up would shift this value.
  EXPECT_EQ(r->work_email, "v35");
  // Cuts off the last comma and the list after it, which leaves 36 elements. No identity field is
  // optional, so one missing at the end is enough to fail.
  auto short_one = json::from_json<IdentityItem>(arr.substr(0, arr.rfind(',')) + "]");
  ASSERT_FALSE(short_one);
  EXPECT_EQ(json::read_error_text(short_one.error()), "invalid length 36, expected struct IdentityItem with 37 elements");
  // The text still has no closing bracket, but the reader fails on the ninth element and never
  // gets that far.
  auto text_at_9 = json::from_json<IdentityItem>(replace(arr, R"("v8",[])", R"("v8","x")"));
  ASSERT_FALSE(text_at_9);
  EXPECT_EQ(json::read_error_text(text_at_9.error()), "invalid type: string \"x\", expected a sequence");
}

TEST(ItemJsonReader, ErrorsCarryTheirPosition) {
  auto r = json::from_json<ItemExtraField>("{\n  \"name\": 5\n}");
  ASSERT_FALSE(r);
  // Lines and columns count from 1. In the second line two spaces, the quoted name, the colon and
  // a space fill columns 1 to 10, so the position is that of the digit 5 itself.
  EXPECT_EQ(r.error().message(), "invalid type: integer `5`, expected a string at line 2 column 11");
}

TEST(ItemJsonReader, OptionalItemKeysTakeTheirDefaults) {
  // kItem has no folder_id or alias_email to begin with, so after these two removals all four
  // optional keys are absent.
  std::string minimal = replace(replace(kItem, R"(,"last_use_time":null)", ""), R"(,"pinned":false)", "");
  auto r = json::from_json<Item>(minimal);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->pinned);
  EXPECT_FALSE(r->last_use_time);
  EXPECT_FALSE(r->folder_id);
  // For these three keys null means the same as a missing key. pinned differs: it may be missing
  // but not null, as ItemPinnedNull shows.
  auto nulls = json::from_json<Item>(replace(kItem, R"("last_use_time":null)",
                                             R"("last_use_time":null,"folder_id":null,"alias_email":null)"));
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->folder_id);
  // Eight elements reach as far as modify_time, and the four fields after it take their defaults.
  // With seven, a required field would be missing, which ItemArraySeven covers.
  auto eight = json::from_json<Item>(
      R"(["i","s","v",["","","",{"Note":null},[],null,[]],"Trashed",["ItemHasFiles"],"2024-06-14T17:30:00","2024-06-14T17:30:00"])");
  ASSERT_TRUE(eight) << eight.error().message();
  EXPECT_EQ(eight->state, ItemState::Trashed);
  EXPECT_FALSE(eight->pinned);
  // The [] at the end of the content reads as an icon without bytes, not as an absent one,
  // matching what the writer does.
  ASSERT_TRUE(eight->content.custom_icon);
  EXPECT_TRUE(eight->content.custom_icon->empty());
}

TEST(ItemJsonReader, SkippedValuesDoNotCountTowardsTheNestingLimit) {
  // 200 nested arrays under the unknown key x. The value is only skipped, so its depth must not
  // fail the document, and the fields after it must still be found.
  std::string deep = std::string(200, '[') + std::string(200, ']');
  auto r = json::from_json<AutofillUrl>(R"({"x":)" + deep + R"(,"url":"u","mode":"Never"})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->mode, AutofillUrlMode::Never);
}

TEST(ExtraFieldContents, DebugText) {
  // The variant name wraps the value; strings are quoted and timestamps are not.
  EXPECT_EQ(ExtraFieldContent::make_text("abc").debug_text(), "Text(\"abc\")");
  EXPECT_EQ(ExtraFieldContent::make_timestamp(5).debug_text(), "Timestamp(5)");
  // Quotes, backslashes and newlines are escaped, so the text stays on one line and the end of the
  // value can be recognised.
  EXPECT_EQ(ExtraFieldContent::make_hidden("a\"b\\c\nd").debug_text(), "Hidden(\"a\\\"b\\\\c\\nd\")");
  EXPECT_EQ(ExtraFieldContent::make_text("\x1b]52;c;x\x07\u0085\u009b").debug_text(),
            "Text(\"\\u{1b}]52;c;x\\u{7}\\u{85}\\u{9b}\")");
}

}  // namespace
}  // namespace kivo
