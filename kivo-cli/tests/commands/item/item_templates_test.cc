// Item templates as the user writes them: what reads, what is refused and
// with which words, what each conversion gives, the printed templates, and
// the password-generation settings of `item create login`.
#include <gtest/gtest.h>

#include <functional>

#include "commands/item/create.h"
#include "commands/item/output.h"
#include "commands/item/templates.h"
#include "kivo/item/delete.h"
#include "kivo/item/update.h"

namespace kivo::cli {
namespace {

std::string error_text(const base::Error& e) {
  std::string out = e.message();
  for (const base::Error* c = e.cause(); c != nullptr; c = c->cause()) out += " / " + c->message();
  return out;
}

template <class T>
std::string outcome(const base::Result<T>& r) {
  return r ? std::string("ok") : error_text(r.error());
}

struct ReadCase {
  std::string_view name;
  std::function<std::string(std::string_view)> read;  // "ok" or the error chain
  std::string_view text;
  std::string_view want;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

template <class T>
std::function<std::string(std::string_view)> reads_as() {
  return [](std::string_view text) { return outcome(read_template<T>(text)); };
}

const ReadCase kReads[] = {
    {"NoteTitleOnly", reads_as<NoteTemplate>(), R"({"title":"t"})", "ok"},
    {"NoteEmptyObject", reads_as<NoteTemplate>(), "{}", "missing field `title` at line 1 column 2"},
    {"DuplicateTitle", reads_as<NoteTemplate>(), R"({"title":"a","title":"b"})",
     "duplicate field `title` at line 1 column 20"},
    {"OtherCaseIgnored", reads_as<NoteTemplate>(), R"({"title":"a","Title":{"x":[1]}})", "ok"},
    {"NullTitle", reads_as<NoteTemplate>(), R"({"title":null})",
     "invalid type: null, expected a string at line 1 column 13"},
    {"NullNoteIsNone", reads_as<NoteTemplate>(), R"({"title":"t","note":null})", "ok"},
    {"NullExtraFields", reads_as<NoteTemplate>(), R"({"title":"t","extra_fields":null})",
     "invalid type: null, expected a sequence at line 1 column 32"},
    {"NumberAsCardNumber", reads_as<CreditCardTemplate>(), R"({"title":"t","number":4111})",
     "invalid type: integer `4111`, expected a string at line 1 column 26"},
    {"CardTypeNumber", reads_as<CreditCardTemplate>(), R"({"title":"t","card_type":2})",
     "invalid type: integer `2`, expected a string at line 1 column 26"},
    {"WifiNeedsSsid", reads_as<WifiTemplate>(), R"({"title":"t"})", "missing field `ssid` at line 1 column 13"},
    {"NoteArrayTitleAndNull", reads_as<NoteTemplate>(), R"(["t",null])", "ok"},
    {"NoteArrayTooShort", reads_as<NoteTemplate>(), R"(["t"])",
     "invalid length 1, expected struct NoteTemplate with 3 elements at line 1 column 5"},
    {"WifiArrayOfTwo", reads_as<WifiTemplate>(), R"(["t","ssid"])", "ok"},
    {"IdentityArrayOfOne", reads_as<IdentityTemplate>(), R"(["t"])", "ok"},
    {"IdentityEmptyArray", reads_as<IdentityTemplate>(), "[]",
     "invalid length 0, expected struct IdentityTemplate with 35 elements at line 1 column 2"},
    {"IdentityDuplicateAfterNull", reads_as<IdentityTemplate>(), R"({"title":"t","email":null,"email":"e"})",
     "duplicate field `email` at line 1 column 33"},
    {"NotAnObject", reads_as<LoginTemplate>(), R"("login")",
     "invalid type: string \"login\", expected struct LoginTemplate at line 1 column 7"},
    {"SecondDocument", reads_as<NoteTemplate>(), R"({"title":"a"} {"title":"b"})",
     "trailing characters at line 1 column 15"},
    {"ByteOrderMark", reads_as<NoteTemplate>(), "\xef\xbb\xbf{\"title\":\"a\"}", "expected value at line 1 column 1"},
    {"Empty", reads_as<NoteTemplate>(), "", "EOF while parsing a value at line 1 column 0"},
    {"ExtraFieldValueOptional", reads_as<NoteTemplate>(), R"({"title":"t","extra_fields":[{"kind":"x","title":"y"}]})",
     "ok"},
    {"ExtraFieldValueNull", reads_as<NoteTemplate>(),
     R"({"title":"t","extra_fields":[{"kind":"x","title":"y","value":null}]})",
     "invalid type: null, expected a string at line 1 column 65"},
    {"FieldMissingValue", reads_as<CustomTemplate>(),
     R"({"title":"t","sections":[{"section_name":"s","fields":[{"field_name":"f","field_type":"text"}]}]})",
     "missing field `value` at line 1 column 93"},
};

class ReadTemplate : public ::testing::TestWithParam<ReadCase> {};
TEST_P(ReadTemplate, ReadsOrRefuses) { EXPECT_EQ(GetParam().read(GetParam().text), GetParam().want); }
INSTANTIATE_TEST_SUITE_P(All, ReadTemplate, ::testing::ValuesIn(kReads),
                         [](const auto& i) { return std::string(i.param.name); });

// An unknown key's value is skipped without counting levels, however deep.
TEST(ReadTemplate, DeepUnknownValueIsSkipped) {
  std::string deep = R"({"title":"t","x":)" + std::string(300, '[') + std::string(300, ']') + "}";
  EXPECT_EQ(outcome(read_template<NoteTemplate>(deep)), "ok");
}

std::string shown(const base::Result<ExtraFieldInput>& r) {
  if (!r) return error_text(r.error());
  std::string kind;
  std::string value;
  if (auto* t = std::get_if<ExtraFieldInput::Text>(&r->value)) kind = "text", value = t->value;
  if (auto* h = std::get_if<ExtraFieldInput::Hidden>(&r->value)) kind = "hidden", value = h->value;
  if (auto* o = std::get_if<ExtraFieldInput::Totp>(&r->value)) kind = "totp", value = o->value;
  if (auto* s = std::get_if<ExtraFieldInput::Timestamp>(&r->value))
    kind = "timestamp", value = std::to_string(s->value);
  return r->name + ":" + kind + ":" + value;
}

struct ExtraCase {
  std::string_view name;
  ExtraFieldTemplate field;
  std::string_view want;
};

void PrintTo(const ExtraCase& c, std::ostream* os) { *os << c.name; }

class ExtraFieldConversion : public ::testing::TestWithParam<ExtraCase> {};
TEST_P(ExtraFieldConversion, Converts) {
  EXPECT_EQ(shown(convert_extra_field_template(GetParam().field)), GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(
    All, ExtraFieldConversion,
    ::testing::Values(ExtraCase{"HiddenCapitalsPadded", {"  HIDDEN ", "PIN", ""}, "PIN:hidden:"},
                      ExtraCase{"TotpNotChecked", {"totp", "otp", "garbage"}, "otp:totp:garbage"},
                      ExtraCase{"ValuesUntouched", {"Text", " a ", " b "}, " a :text: b "},
                      ExtraCase{"TimestampRefused",
                                {"timestamp", "when", "5"},
                                "Invalid extra field 'when' / Invalid field type 'timestamp'. Valid types: text, "
                                "hidden, totp"},
                      ExtraCase{"KindQuotedAsWritten",
                                {" Date ", "d", ""},
                                "Invalid extra field 'd' / Invalid field type ' Date '. Valid types: text, hidden, "
                                "totp"}),
    [](const auto& i) { return std::string(i.param.name); });

struct FieldCase {
  std::string_view name;
  FieldTemplate field;
  std::string want;
};

void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.name; }

constexpr std::string_view kBadStamp =
    "Invalid timestamp value '{}' for field 'f'. Must be a valid Unix timestamp (seconds since epoch)";
std::string bad_stamp(std::string_view value, std::string_view cause) {
  std::string out(kBadStamp);
  out.replace(out.find("{}"), 2, value);
  return out + " / " + std::string(cause);
}

class SectionFieldConversion : public ::testing::TestWithParam<FieldCase> {};
TEST_P(SectionFieldConversion, Converts) {
  EXPECT_EQ(shown(field_template_to_extra_field(GetParam().field)), GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(
    All, SectionFieldConversion,
    ::testing::Values(
        FieldCase{"HiddenAnyCase", {"f", "Hidden", " v "}, "f:hidden: v "},
        FieldCase{"TotpCapitals", {"f", "TOTP", "x"}, "f:totp:x"},
        FieldCase{"Timestamp", {"f", "timestamp", "1700000000"}, "f:timestamp:1700000000"},
        FieldCase{"TimestampCapitalsPlus", {"f", "TIMESTAMP", "+5"}, "f:timestamp:5"},
        FieldCase{"TimestampNegative", {"f", "Timestamp", "-5"}, "f:timestamp:-5"},
        FieldCase{"TimestampMax", {"f", "timestamp", "9223372036854775807"}, "f:timestamp:9223372036854775807"},
        FieldCase{"TimestampMin", {"f", "timestamp", "-9223372036854775808"}, "f:timestamp:-9223372036854775808"},
        FieldCase{"TimestampEmpty", {"f", "timestamp", ""}, bad_stamp("", "cannot parse integer from empty string")},
        FieldCase{"TimestampLoneSign", {"f", "timestamp", "-"}, bad_stamp("-", "invalid digit found in string")},
        FieldCase{"TimestampDecimal", {"f", "timestamp", "1.5"}, bad_stamp("1.5", "invalid digit found in string")},
        FieldCase{"TimestampSpace", {"f", "timestamp", " 1"}, bad_stamp(" 1", "invalid digit found in string")},
        FieldCase{"TimestampTooLarge",
                  {"f", "timestamp", "9223372036854775808"},
                  bad_stamp("9223372036854775808", "number too large to fit in target type")},
        FieldCase{"TimestampTooSmall",
                  {"f", "timestamp", "-9223372036854775809"},
                  bad_stamp("-9223372036854775809", "number too small to fit in target type")},
        FieldCase{"TypePadded",
                  {"f", " text", "v"},
                  "Invalid field type ' text' for field 'f'. Valid types: text, hidden, totp, timestamp"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(WifiSecurity, NamesAndRefusals) {
  const std::pair<std::string_view, int> accepted[] = {{"", 0},    {"open", 0}, {"NONE", 0}, {"Unspecified", 0},
                                                       {"wpa", 1}, {"WPA2", 2}, {"wpa3", 3}, {"WeP", 4}};
  for (auto [name, code] : accepted) {
    auto parsed = parse_wifi_security(name);
    ASSERT_TRUE(parsed) << name;
    EXPECT_EQ(*parsed, code) << name;
  }
  EXPECT_EQ(outcome(parse_wifi_security(" wpa2")),
            "Invalid security type ' wpa2'. Valid values: wpa, wpa2, wpa3, wep, open, none, unspecified");
}

TEST(Conversions, CardTypeDroppedSecurityBeforeExtraFieldsSectionsBeforeExtraFields) {
  auto card = read_template<CreditCardTemplate>(
      R"({"title":"c","card_type":"Visa","number":"4111 1111","cvv":"123","expiration_date":"2030-01"})");
  ASSERT_TRUE(card);
  auto input = convert_credit_card_template(std::move(*card));
  ASSERT_TRUE(input);
  EXPECT_EQ(input->verification_number, "123");
  EXPECT_EQ(input->number, "4111 1111");

  auto wifi = read_template<WifiTemplate>(
      R"({"title":"w","ssid":"s","security":"bad","extra_fields":[{"kind":"x","title":"y"}]})");
  ASSERT_TRUE(wifi);
  EXPECT_EQ(outcome(convert_wifi_template(std::move(*wifi))),
            "Invalid security type 'bad'. Valid values: wpa, wpa2, wpa3, wep, open, none, unspecified");
  auto no_security = convert_wifi_template(*read_template<WifiTemplate>(R"({"title":"w","ssid":"s"})"));
  ASSERT_TRUE(no_security);
  EXPECT_EQ(no_security->security, kWifiSecurityNotGiven);

  auto custom = read_template<CustomTemplate>(
      R"({"title":"t","extra_fields":[{"kind":"x","title":"e"}],)"
      R"("sections":[{"section_name":"s","fields":[{"field_name":"f","field_type":"date","value":""}]}]})");
  ASSERT_TRUE(custom);
  EXPECT_EQ(outcome(convert_custom_template(std::move(*custom))),
            "Invalid field type 'date' for field 'f'. Valid types: text, hidden, totp, timestamp");
}

TEST(PrintedTemplates, ExactTextAndReadBack) {
  EXPECT_EQ(template_text(default_note_template()),
            "{\n  \"title\": \"\",\n  \"note\": null,\n  \"extra_fields\": []\n}\n");
  EXPECT_EQ(template_text(default_login_template()),
            "{\n  \"title\": \"\",\n  \"username\": null,\n  \"email\": null,\n  \"password\": null,\n"
            "  \"totp_uri\": null,\n  \"urls\": [],\n  \"extra_fields\": []\n}\n");
  EXPECT_EQ(template_text(default_wifi_template()),
            "{\n  \"title\": \"\",\n  \"ssid\": \"\",\n  \"password\": \"\",\n  \"security\": \"\",\n"
            "  \"note\": \"\",\n  \"extra_fields\": []\n}\n");
  EXPECT_EQ(
      template_text(default_custom_template()),
      "{\n  \"title\": \"\",\n  \"note\": \"\",\n  \"sections\": [\n    {\n      \"section_name\": \"Section 1\",\n"
      "      \"fields\": [\n"
      "        {\n          \"field_name\": \"Text Field\",\n          \"field_type\": \"text\",\n"
      "          \"value\": \"\"\n        },\n"
      "        {\n          \"field_name\": \"Hidden Field\",\n          \"field_type\": \"hidden\",\n"
      "          \"value\": \"\"\n        },\n"
      "        {\n          \"field_name\": \"TOTP Field\",\n          \"field_type\": \"totp\",\n"
      "          \"value\": \"otpauth://...\"\n        },\n"
      "        {\n          \"field_name\": \"Timestamp Field\",\n          \"field_type\": \"timestamp\",\n"
      "          \"value\": \"1730000000\"\n        }\n      ]\n    }\n  ],\n  \"extra_fields\": []\n}\n");
  const std::string card = template_text(default_credit_card_template());
  EXPECT_NE(card.find("  \"card_type\": null,\n"), std::string::npos) << card;

  // Each printed template reads back; the custom one converts unchanged.
  EXPECT_TRUE(read_template<LoginTemplate>(template_text(default_login_template())));
  EXPECT_TRUE(read_template<CreditCardTemplate>(card));
  EXPECT_TRUE(convert_wifi_template(*read_template<WifiTemplate>(template_text(default_wifi_template()))));
  EXPECT_TRUE(convert_custom_template(*read_template<CustomTemplate>(template_text(default_custom_template()))));
  const std::string identity = template_text(default_identity_template());
  auto back = read_template<IdentityTemplate>(identity);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->title, "");
  EXPECT_EQ(back->work_email, std::optional<std::string>(""));
  EXPECT_TRUE(identity.starts_with("{\n  \"title\": \"\",\n  \"note\": \"\",\n  \"full_name\": \"\",\n")) << identity;
  EXPECT_NE(identity.find("  \"work_email\": \"\",\n  \"extra_fields\": []\n}\n"), std::string::npos);
}

struct SettingsCase {
  std::string_view name;
  std::string_view settings;
  std::string_view want;  // "length/uppercase/symbols" or the error chain
};

void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

class PasswordSettings : public ::testing::TestWithParam<SettingsCase> {};
TEST_P(PasswordSettings, Parses) {
  auto parsed = password_settings(GetParam().settings);
  const std::string got = parsed ? std::to_string(parsed->length) + "/" + std::to_string(parsed->uppercase_letters) +
                                       "/" + std::to_string(parsed->symbols) + "/" + std::to_string(parsed->numbers)
                                 : error_text(parsed.error());
  EXPECT_EQ(got, GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(
    All, PasswordSettings,
    ::testing::Values(
        SettingsCase{"Default", "", "16/1/1/1"}, SettingsCase{"LengthAlone", "20", "20/0/0/1"},
        SettingsCase{"WordsAnyCaseSpaced", "12, UpperCase ,SYMBOLS", "12/1/1/1"},
        SettingsCase{"Repeated", "8,symbols,symbols", "8/0/1/1"}, SettingsCase{"PlusLength", "+9", "9/0/0/1"},
        SettingsCase{"TrailingComma", "20,", "Unknown password option: "},
        SettingsCase{"NumbersCannotBeNamed", "20,numbers", "Unknown password option: numbers"},
        SettingsCase{"WordAsWritten", "20, Bad ", "Unknown password option:  Bad "},
        SettingsCase{"LeadingSpace", " 20", "Invalid length:  20 / invalid digit found in string"},
        SettingsCase{"LeadingComma", ",uppercase", "Invalid length:  / cannot parse integer from empty string"},
        SettingsCase{"Word", "uppercase", "Invalid length: uppercase / invalid digit found in string"},
        SettingsCase{"TooLarge", "4294967296", "Invalid length: 4294967296 / number too large to fit in target type"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(PassphraseSettings, CountOrDefault) {
  EXPECT_EQ(passphrase_settings("")->count, 5u);
  auto seven = passphrase_settings("7");
  ASSERT_TRUE(seven);
  EXPECT_EQ(seven->count, 7u);
  EXPECT_TRUE(seven->capitalise);
  EXPECT_TRUE(seven->include_numbers);
  EXPECT_EQ(outcome(passphrase_settings("seven")), "Invalid word count: seven / invalid digit found in string");
}

TEST(RequestBodies, CompactKeysInOrderAliasIndented) {
  auto request = tavik::new_request(tavik::Method::Delete, "/kivo/v1/share/{}/item", {"s"});
  ASSERT_TRUE(request);
  auto del = serialize_delete_items_request(std::move(*request), api::DeleteItemsRequest{{{"i1", 3}}, true});
  EXPECT_EQ(std::string(del.body.begin(), del.body.end()),
            R"({"Items":[{"ItemID":"i1","Revision":3}],"SkipTrash":true})");
  EXPECT_EQ(del.method, tavik::Method::Delete);
  auto put = tavik::new_request(tavik::Method::Put, "/kivo/v1/share/{}/item/{}", {"s", "i"});
  ASSERT_TRUE(put);
  auto update = serialize_update_item_request(std::move(*put), api::UpdateItemRequest{0, 4, "Y29udGVudA==", 7});
  EXPECT_EQ(std::string(update.body.begin(), update.body.end()),
            R"({"KeyRotation":0,"LastRevision":4,"Content":"Y29udGVudA==","ContentFormatVersion":7})");
  EXPECT_EQ(format_created_alias({"id1", "x.1@alias.example"}, true),
            "{\n  \"id\": \"id1\",\n  \"alias\": \"x.1@alias.example\"\n}\n");
  EXPECT_EQ(format_created_alias({"id1", "x.1@alias.example"}, false), "x.1@alias.example\n");
}

}  // namespace
}  // namespace kivo::cli
