// Item creation: the field checks of every kind, and the sealed request as
// the service receives it (opened here again with the library's cipher and
// decoder, which the service double checks independently end to end).
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/json_value.h"
#include "kivo/crypto/symmetric.h"
#include "kivo/item/create.h"
#include "kivo/item/create_kinds.h"
#include "kivo/item/proto_convert.h"
#include "kivo/password/policy.h"
#include "kivo/testing/folders/fakes.h"
#include "kivo/testing/item/fakes.h"
#include "ostrel/kivo_types/item_proto.h"

namespace kivo {
namespace {

using namespace testing_support;

std::string member(const base::json::Value& object, std::string_view key) {
  const base::json::Value* v = object.find(key);
  return v != nullptr && v->as_string() ? std::string(*v->as_string()) : std::string("<none>");
}

// Reduces a result to one text so that tables can compare success and failure alike. The value is
// dropped on success; on failure every context appears, outermost first, joined as "outer /
// inner".
template <class T>
std::string outcome(const base::Result<T>& r) {
  return r ? std::string("ok") : chain(r.error());
}

// The views point at string literals, which live for the whole program, so a case can be copied
// freely by gtest.
struct TextCase {
  std::string_view name;
  std::string_view input;
  std::string_view want;  // "ok" or the error chain
};

// gtest finds this by argument-dependent lookup and prints the case name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

// The name becomes part of the test name, where gtest accepts only letters, digits and underscores
// and requires each name to be unique within its suite. New cases must keep to that.
std::string case_name(const ::testing::TestParamInfo<TextCase>& i) { return std::string(i.param.name); }

// The rows also fix the order of the checks. "2025-1" has a dash but only six bytes, so it fails
// on the format, while "2025/12" has seven bytes and gets as far as the dash count. Seven spaces
// fail as blank before the dashes are counted. "-202512" has the right length and one dash, so the
// empty year is what fails. A year out of range is shown as a number (0999 gives 999), a month as
// its text (00).
const TextCase kExpirations[] = {
    {"Empty", "", "ok"},
    {"Valid", "2025-12", "ok"},
    {"Year2000", "2000-01", "ok"},
    {"Slash", "2025/12", "Expiration date must contain exactly one dash separator (YYYY-MM), got: 2025/12"},
    {"SixBytes", "2025-1", "Expiration date must be in format YYYY-MM (e.g., 2025-12), got: 2025-1"},
    {"BelowRange", "1999-12", "Year must be in reasonable range (2000-9999), got: 1999"},
    {"LeadingZeroYear", "0999-12", "Year must be in reasonable range (2000-9999), got: 999"},
    {"MonthZero", "2025-00", "Month must be between 01 and 12, got: 00"},
    {"MonthThirteen", "2025-13", "Month must be between 01 and 12, got: 13"},
    {"LetterInYear", "20a5-12", "Year must be a valid number, got: 20a5 / invalid digit found in string"},
    {"PlusYear", "+202-12", "Year must be a valid number, got: +202 / invalid digit found in string"},
    {"PlusMonth", "2025-+5", "Month must be a valid number, got: +5 / invalid digit found in string"},
    {"EmptyYear", "-202512", "Year must be 4 digits (YYYY), got: "},
    {"TwoDashes", "202-5-1", "Expiration date must contain exactly one dash separator (YYYY-MM), got: 202-5-1"},
    {"Spaces", "       ", "Expiration date cannot be whitespace only"},
    {"MultiByteMonthCountsBytes", "2025-\xc3\xa9",
     "Month must be a valid number, got: \xc3\xa9 / invalid digit found in string"},
};

class CardExpiration : public ::testing::TestWithParam<TextCase> {};
// The whole chain is compared, so a changed message, an added context or a different order of
// checks fails the case.
TEST_P(CardExpiration, Checks) { EXPECT_EQ(outcome(validate_card_expiration(GetParam().input)), GetParam().want); }
INSTANTIATE_TEST_SUITE_P(All, CardExpiration, ::testing::ValuesIn(kExpirations), case_name);

// Empty and blank input have separate messages. The bytes C2 A0 are the UTF-8 form of U+00A0, so
// blank means Unicode whitespace and not just ASCII spaces. Padding around a real name is
// accepted.
const TextCase kSsids[] = {
    {"Plain", "home", "ok"},
    {"PaddedKept", " home ", "ok"},
    {"Empty", "", "SSID cannot be empty"},
    {"Spaces", "   ", "SSID cannot be whitespace only"},
    {"NoBreakSpace", "\xc2\xa0", "SSID cannot be whitespace only"},
};

class Ssid : public ::testing::TestWithParam<TextCase> {};
TEST_P(Ssid, Checks) { EXPECT_EQ(outcome(validate_ssid(GetParam().input)), GetParam().want); }
INSTANTIATE_TEST_SUITE_P(All, Ssid, ::testing::ValuesIn(kSsids), case_name);

using Input = ExtraFieldInput;

// Unlike TextCase this owns its expected text, because some rows build it by joining kSecret into
// a longer string that no literal could back.
struct FieldCase {
  std::string_view name;
  Input input;
  std::string want;  // the field as "name=Kind(value)", or the error chain
};

void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.name; }

// Puts the name, the kind and the value into one text, so a single comparison shows whether name
// and value were trimmed and whether the kind survived.
std::string shown(const base::Result<ItemExtraField>& r) {
  if (!r) return chain(r.error());
  return r->name + "=" + r->content.debug_text();
}

// Uses only letters and digits of the base32 alphabet, so the Totp check accepts it both bare and
// as the secret of an otpauth URI.
const std::string kSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

class ExtraField : public ::testing::TestWithParam<FieldCase> {};
TEST_P(ExtraField, Validates) { EXPECT_EQ(shown(validate_extra_field(GetParam().input)), GetParam().want); }
// Trimming takes whitespace from the ends only: "\t x  y \n" becomes "x  y" with both inner
// spaces. U+3000 counts as whitespace, so a name made of it is blank. An empty Totp passes without
// being parsed. The last row quotes 'code' although the input is " code ", which shows that the
// name is trimmed before the value is checked.
INSTANTIATE_TEST_SUITE_P(
    All, ExtraField,
    ::testing::Values(
        FieldCase{"HiddenTrimmed", {"  PIN  ", Input::Hidden{" 1234 "}}, "PIN=Hidden(\"1234\")"},
        FieldCase{"TextTrimmedInnerKept", {"a b", Input::Text{"\t x  y \n"}}, "a b=Text(\"x  y\")"},
        FieldCase{"TimestampUnchanged", {"t", Input::Timestamp{-5}}, "t=Timestamp(-5)"},
        FieldCase{"TotpEmptyPasses", {"otp", Input::Totp{""}}, "otp=Totp(\"\")"},
        FieldCase{"TotpSecretTrimmed", {"otp", Input::Totp{" " + kSecret + " "}}, "otp=Totp(\"" + kSecret + "\")"},
        FieldCase{"TotpUri",
                  {"otp", Input::Totp{"otpauth://totp/x?secret=" + kSecret}},
                  "otp=Totp(\"otpauth://totp/x?secret=" + kSecret + "\")"},
        FieldCase{"BlankName", {" \u3000 ", Input::Text{"v"}}, "Field name cannot be empty or whitespace-only"},
        FieldCase{"EmptyName", {"", Input::Text{"v"}}, "Field name cannot be empty or whitespace-only"},
        FieldCase{"TotpNotBase32",
                  {" code ", Input::Totp{"https://example.com"}},
                  "Invalid TOTP value for field 'code' / Invalid TOTP value. Expected an otpauth:// URI or a base32 "
                  "secret / InvalidScheme(\"https\")"}),
    [](const auto& i) { return std::string(i.param.name); });

// The second and third names are both blank, yet the error appears once: failures are not
// collected. The context is added by the list function, since validate_extra_field alone returns
// the bare message.
TEST(ExtraFields, FirstFailureStopsTheWalkUnderItsContext) {
  std::vector<Input> fields = {{"one", Input::Text{"1"}}, {"  ", Input::Text{"2"}}, {"", Input::Text{"3"}}};
  EXPECT_EQ(outcome(validate_extra_fields(std::move(fields))),
            "Error validating extra fields / Field name cannot be empty or whitespace-only");
  // "b" stays ahead of "a", so the accepted fields keep the order given and are not sorted by
  // name.
  auto kept = validate_extra_fields({{"b", Input::Text{"2"}}, {"a", Input::Hidden{"1"}}});
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 2u);
  EXPECT_EQ((*kept)[0].name, "b");
  EXPECT_EQ((*kept)[1].name, "a");
}

TEST(CustomSections, NameTrimmedFieldsCheckedEmptyAccepted) {
  // The warning about an empty section is read back from standard error, so a logger that writes
  // there must exist before the capture begins.
  install_item_test_logger();
  ::testing::internal::CaptureStderr();
  auto empty = validate_custom_section({"  Wi-Fi  ", {}});
  // Fetching the text also ends the capture, so it has to happen before the assertions for their
  // output to reach the terminal.
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->section_name, "Wi-Fi");
  EXPECT_TRUE(empty->section_fields.empty());
  // The log names the section as 'Wi-Fi' without its padding, so the trimmed name is the one
  // reported.
  EXPECT_NE(log.find("Section 'Wi-Fi' has no fields"), std::string::npos) << log;

  // The field's Totp value is "%%", but the error is about the section name, so the name is
  // checked before the fields.
  EXPECT_EQ(outcome(validate_custom_section({" ", {{"x", Input::Totp{"%%"}}}})),
            "Section name cannot be empty or whitespace-only");
  // The first field is valid with an empty text; the second has a tab for a name. Its error
  // arrives without the section's name or any other context.
  EXPECT_EQ(outcome(validate_custom_section({"S", {{"ok", Input::Text{""}}, {"\t", Input::Text{""}}}})),
            "Field name cannot be empty or whitespace-only");
}

// ---------------------------------------------------------------------------
// The pipeline and the creators against scripted answers.

std::string created_body(std::string_view id) {
  // Only the id varies. The content is empty and the item key null, and creations still succeed
  // with this answer, so the creators do not depend on getting the sealed item back.
  return R"({"Code":1000,"Item":{"ItemID":")" + std::string(id) +
         R"(","Revision":1,"ContentFormatVersion":7,"KeyRotation":0,"Content":"","ItemKey":null,"State":1,)"
         R"("Flags":0,"AliasEmail":null,"CreateTime":1,"ModifyTime":1,"LastUseTime":null,"FolderID":null,)"
         R"("Pinned":false}})";
}


// Shared ground for the creation tests. Share s1 accepts new items and s2 is an item share that
// refuses them. Answers are scripted by path in items_, which also records the requests sent, so a
// test can change an answer, run a creator and then inspect what went out.
class CreateItemTest : public ItemSharesTest {
 public:
  void SetUp() override {
    set_up_shares({1, 2, 1}, false);
    // Rotations 1, 3, 2 and 3 of s1: the later key of rotation 3 is the newest.
    stored().rows["s1"] = {{1, key32('p')}, {2, key32('q')}, {3, key32('r')}};
    // The rotations are listed out of order on purpose. Rotation 3 must be picked, so a sealed
    // request carries KeyRotation 3 and its item key opens with key32('r').
    items_->answers["kivo/v1/share/s1/key?Page=0"] = {200, keys_page({{1, "k1"}, {3, "k3a"}, {2, "k2"}, {3, "k3b"}})};
    items_->answers["kivo/v1/share/s1/item"] = {200, created_body("new-item")};
    items_->answers["kivo/v1/user/access"] = {200, user_access_body("free")};
  }

  // Picks the creation requests out of all recorded traffic: the key and folder lookups have other
  // path endings, and reads use another method. The requests are copied, so the result outlives a
  // later clear of items_->sent.
  std::vector<SentRequest> creates() {
    std::vector<SentRequest> out;
    for (const auto& r : items_->sent) {
      if (r.method == tavik::Method::Post && r.path.ends_with("/item")) out.push_back(r);
    }
    return out;
  }

  // The body of the one creation request, opened with `share_key`.
  struct Opened {
    base::json::Value body;
    ItemData data;
  };
  // Undoes the sealing in two layers: the wrapping key opens the item key, and the item key opens
  // the content, which is then decoded to the item model. Pass the newest share key for an item
  // outside folders and the folder's key for one inside. The checks are EXPECT because gtest's
  // ASSERT macros need a function that returns void.
  Opened open_sent(const std::string& share_key) {
    auto sent = creates();
    // Callers that create more than once in a test must clear items_->sent in between, or this
    // count fails.
    EXPECT_EQ(sent.size(), 1u);
    const std::string text = sent.at(0).json_body.value_or("");
    auto body = base::json::parse(text);
    EXPECT_TRUE(body) << text;
    auto item_key_blob = base::base64_decode(member(*body, "ItemKey"));
    auto content_blob = base::base64_decode(member(*body, "Content"));
    // 60 bytes are the 32 of the item key plus the 28 that sealing adds, the same overhead that is
    // checked for the content further down.
    EXPECT_EQ(item_key_blob->size(), 60u);
    // Each layer names its own tag kind, ItemKey here and ItemContent below, matching the purpose
    // the blob was sealed for.
    auto item_key = decrypt_symmetric(*item_key_blob, bytes(share_key), EncryptionTagKind::ItemKey);
    EXPECT_TRUE(item_key);
    auto plain = decrypt_symmetric(*content_blob, item_key->span(), EncryptionTagKind::ItemContent);
    EXPECT_TRUE(plain);
    EXPECT_EQ(content_blob->size(), plain->size() + 28);
    auto proto = ostrel::kivo_types::decode_item_proto(plain->span());
    EXPECT_TRUE(proto);
    auto data = item_data_from_proto(std::move(*proto));
    EXPECT_TRUE(data);
    return {std::move(*body), std::move(*data)};
  }
};

TEST_F(CreateItemTest, LoginSealedUnderTheNewestShareKeyWithoutFolderKey) {
  LoginItemInput input;
  input.title = "  Mail  ";
  input.username = "alice";
  input.password = "pw";
  // A login's own Totp text is stored as given, unlike a Totp extra field, which would have to
  // parse.
  input.totp_uri = "not a uri";
  // Deliberately not in alphabetical order, to show that the list is neither sorted nor changed.
  input.urls = {"https://b.example", "https://a.example"};
  input.extra_fields = {{"  Recovery ", Input::Hidden{"  code  "}}};
  auto id = run(create_login_item(client_, "s1", std::move(input), std::nullopt));
  ASSERT_TRUE(id) << chain(id.error());
  EXPECT_EQ(*id, "new-item");

  auto sent = creates();
  ASSERT_EQ(sent.size(), 1u);
  const std::string& json = *sent[0].json_body;
  // Pins the order of the members as well as their values, since the raw text is compared and not
  // the parsed object.
  EXPECT_TRUE(json.starts_with(R"({"KeyRotation":3,"ContentFormatVersion":7,"Content":")")) << json;
  // Without a folder the member is left out entirely; a null FolderID would fail here.
  EXPECT_EQ(json.find("FolderID"), std::string::npos) << json;

  auto opened = open_sent(key32('r'));
  EXPECT_EQ(opened.data.title, "  Mail  ");
  EXPECT_EQ(opened.data.note, "");
  // 36 characters is the length of a UUID in its usual text form: 32 hexadecimal digits and four
  // dashes.
  EXPECT_EQ(opened.data.item_uuid.size(), 36u);
  const auto& login = std::get<LoginItem>(opened.data.content);
  EXPECT_EQ(login.username, "alice");
  EXPECT_EQ(login.email, "");
  EXPECT_EQ(login.password, "pw");
  EXPECT_EQ(login.totp_uri, "not a uri");
  EXPECT_EQ(login.urls, (std::vector<std::string>{"https://b.example", "https://a.example"}));
  EXPECT_TRUE(login.passkeys.empty());
  ASSERT_EQ(opened.data.extra_fields.size(), 1u);
  // Extra fields are trimmed in name and value, although the title above keeps its padding.
  EXPECT_EQ(opened.data.extra_fields[0].name, "Recovery");
  EXPECT_EQ(opened.data.extra_fields[0].content, ExtraFieldContent::make_hidden("code"));
}

// Both inputs are identical, so any difference between the two requests comes from what is drawn
// afresh for each creation.
TEST_F(CreateItemTest, TwoCreationsDrawNewKeysNoncesAndUuids) {
  NoteItemInput a{"same", std::string("text"), {}};
  NoteItemInput b{"same", std::string("text"), {}};
  ASSERT_TRUE(run(create_note_item(client_, "s1", std::move(a), std::nullopt)));
  ASSERT_TRUE(run(create_note_item(client_, "s1", std::move(b), std::nullopt)));
  auto sent = creates();
  ASSERT_EQ(sent.size(), 2u);
  auto first = base::json::parse(*sent[0].json_body);
  auto second = base::json::parse(*sent[1].json_body);
  EXPECT_NE(member(*first, "Content"), member(*second, "Content"));
  EXPECT_NE(member(*first, "ItemKey"), member(*second, "ItemKey"));
  EXPECT_NE(new_item_uuid(), new_item_uuid());
}

TEST_F(CreateItemTest, EmptyKeyListCreatesNothing) {
  // Replaces the answer from SetUp: the listing succeeds but holds no key, which must be an error
  // and not a request sealed with nothing.
  items_->answers["kivo/v1/share/s1/key?Page=0"] = {200, keys_page({})};
  auto id = run(create_note_item(client_, "s1", NoteItemInput{"n", std::nullopt, {}}, std::nullopt));
  EXPECT_EQ(outcome(id), "Error creating note item request / No latest ShareKey");
  EXPECT_TRUE(creates().empty());
}

TEST_F(CreateItemTest, ShareKeyOfWrongLengthFailsTheItemKeySeal) {
  // Rotation 3 is the one chosen for sealing, so the five-byte key has to go there. It is read
  // without complaint and fails only when the item key is sealed with it.
  stored().rows["s1"][3] = "short";
  auto [id, log] = logged(create_note_item(client_, "s1", NoteItemInput{"n", std::nullopt, {}}, std::nullopt));
  EXPECT_EQ(outcome(id), "Error creating note item request / Error encrypting item key");
  EXPECT_NE(log.find("Error encrypting item key: Error"), std::string::npos) << log;
  EXPECT_TRUE(creates().empty());
}

// In a folder the item key is sealed under the folder's key in place of the share's.
TEST_F(CreateItemTest, FolderPathAsksTheFolderAndNotTheShareKeys) {
  // Folder f1 of rotation 2, its key 'F' sealed under the share key of that rotation.
  items_->answers["kivo/v1/share/s1/folder"] = {
      200, folders_page({folder_record("f1", std::nullopt, 2, key32('q'), key32('F'), "Work")})};
  auto id = run(create_note_item(client_, "s1", NoteItemInput{"n", std::nullopt, {}}, std::string("f1")));
  ASSERT_TRUE(id) << chain(id.error());
  auto opened = open_sent(key32('F'));
  EXPECT_EQ(member(opened.body, "FolderID"), "f1");
  // The rotation sent is that of the folder, 2, and not the newest of the share, which is 3.
  EXPECT_EQ(opened.body.find("KeyRotation")->as_i64(), 2);
  EXPECT_EQ(items_->count("kivo/v1/share/s1/key"), 0u);

  // A folder the share does not have: its record cannot be read, nothing is sent.
  items_->sent.clear();
  auto missing = run(create_note_item(client_, "s1", NoteItemInput{"n", std::nullopt, {}}, std::string("f9")));
  EXPECT_TRUE(outcome(missing).starts_with(
      "Error creating note item request / Error getting folder revision / Error sending get folder request"))
      << outcome(missing);
  EXPECT_TRUE(creates().empty());
}

// A missing passphrase gives no extra field, while an empty one gives a hidden field with an empty
// value. The optional must therefore not be collapsed into an empty string on the way.
TEST_F(CreateItemTest, SshKeyStoredAsGivenWithItsPassphraseField) {
  struct Case {
    const char* name;
    std::optional<std::string> passphrase;
    std::vector<ItemExtraField> want;
  };
  const Case cases[] = {
      {"no passphrase", std::nullopt, {}},
      {"an empty passphrase is one", std::string(), {{"Passphrase", ExtraFieldContent::make_hidden("")}}},
      {"a passphrase", std::string("p w"), {{"Passphrase", ExtraFieldContent::make_hidden("p w")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // open_sent expects exactly one creation, so each case starts with an empty record.
    items_->sent.clear();
    std::optional<base::SecretString> passphrase;
    if (c.passphrase) passphrase.emplace(*c.passphrase);
    auto id = run(create_ssh_key_item(client_, "s1", std::nullopt, "key", base::SecretString("PRIVATE\n"),
                                      "ssh-ed25519 AAAA c", passphrase));
    ASSERT_TRUE(id) << chain(id.error());
    auto opened = open_sent(key32('r'));
    EXPECT_EQ(opened.data.note, "");
    // The final newline of the private key is still there: the key text is not trimmed, since it
    // has to come back byte for byte.
    EXPECT_EQ(std::get<SshKeyItem>(opened.data.content), (SshKeyItem{"PRIVATE\n", "ssh-ed25519 AAAA c", {}}));
    EXPECT_EQ(opened.data.extra_fields, c.want);
  }

  items_->sent.clear();
  items_->answers["kivo/v1/share/s1/item"] = {422, R"({"Code":2001,"Error":"no"})"};
  auto refused = run(create_ssh_key_item(client_, "s1", std::nullopt, "key", base::SecretString("k"), "p", std::nullopt));
  // The reason is derived from the code 2001; the service's own text "no" does not appear.
  EXPECT_EQ(outcome(refused), "Error sending create item request / Could not perform operation. Reason: InvalidValue");
  // The share key cannot be opened: the build fails under this creator's own context, nothing is sent.
  items_->sent.clear();
  stored().rows.erase("s1");
  auto unopened = run(create_ssh_key_item(client_, "s1", std::nullopt, "key", base::SecretString("k"), "p", std::nullopt));
  // Only the beginning is compared, because the causes below the opening of the share key follow
  // in the chain.
  EXPECT_TRUE(outcome(unopened).starts_with("Error creating item request / Error opening share key")) << outcome(unopened);
  EXPECT_TRUE(creates().empty());
}

// locked_notice tells whether the advice to unlock the session must show up on standard error,
// apart from the error that is returned.
struct AnswerCase {
  std::string_view name;
  std::uint16_t status;
  std::string body;
  std::string want;
  bool locked_notice;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

// CreateItemTest already brings in the gtest base class, so only the parameter interface is added.
// TestWithParam would bring in a second copy of that base.
class CreateAnswer : public CreateItemTest, public ::testing::WithParamInterface<AnswerCase> {};
TEST_P(CreateAnswer, RefusedOrUnreadableAnswersFail) {
  const auto& c = GetParam();
  // Runs after SetUp and so overrides the successful answer for the creation path; the key listing
  // stays valid and the request does get sent.
  items_->answers["kivo/v1/share/s1/item"] = {c.status, c.body};
  ::testing::internal::CaptureStderr();
  auto id = run(create_note_item(client_, "s1", NoteItemInput{"n", std::nullopt, {}}, std::nullopt));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(outcome(id), c.want);
  // The two booleans are compared, so the notice must be missing in the other cases just as it
  // must be present in the locked one.
  EXPECT_EQ(err.find("Session is locked. Please unlock your session and try again.") != std::string::npos,
            c.locked_notice)
      << err;
}
// A failed status whose body has no readable error falls back to the status line, while one with a
// code gives the reason for that code. A 200 answer still has to hold the item: {"Code":1000} is
// 13 characters long, and the parser reports the missing field at its closing brace, column 13.
// These errors come without the context that the SSH key creator adds.
INSTANTIATE_TEST_SUITE_P(
    All, CreateAnswer,
    ::testing::Values(AnswerCase{"BadGatewayEmpty", 502, "", "Invalid status code: 502 Bad Gateway", false},
                      AnswerCase{"NotJson", 500, "<html>", "Invalid status code: 500 Internal Server Error", false},
                      AnswerCase{"Locked", 422, R"({"Code":300008,"Error":"locked"})",
                                 "Could not perform operation. Reason: SessionLocked", true},
                      AnswerCase{"BodyNotARecord", 200, R"({"Code":1000})",
                                 "Error parsing response body: error in response: missing field `Item` at line 1 "
                                 "column 13",
                                 false}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(CreateItemTest, CardChecksComeAfterThePermissionAndBeforeAnySeal) {
  CreditCardItemInput bad;
  bad.title = "c";
  bad.expiration_date = "2025-13";
  EXPECT_EQ(outcome(run(create_credit_card_item(client_, "s1", std::move(bad), std::nullopt))),
            "Invalid expiration date / Month must be between 01 and 12, got: 13");
  // The bad date stops the creation before the share keys are asked for, so no key is handled for
  // input that is refused.
  EXPECT_EQ(items_->count("kivo/v1/share/s1/key"), 0u);

  // The item share s2 is refused before the date is looked at.
  CreditCardItemInput through_item_share;
  through_item_share.title = "c";
  // This date would fail as well, so the permission error below can appear only if the permission
  // is checked first.
  through_item_share.expiration_date = "bad";
  EXPECT_EQ(outcome(run(create_credit_card_item(client_, "s2", std::move(through_item_share), std::nullopt))),
            "Cannot create an item with an item share");

  CreditCardItemInput good;
  good.title = "Card";
  // Spaces and dashes are removed from the number: "12 34-56" is stored as "123456".
  good.number = "12 34-56";
  good.expiration_date = "2025-12";
  good.verification_number = "123";
  ASSERT_TRUE(run(create_credit_card_item(client_, "s1", std::move(good), std::nullopt)));
  auto opened = open_sent(key32('r'));
  const auto& card = std::get<CreditCardItem>(opened.data.content);
  EXPECT_EQ(card.number, "123456");
  EXPECT_EQ(card.expiration_date, "2025-12");
  EXPECT_EQ(card.verification_number, "123");
  EXPECT_EQ(card.card_type, CardType::Unspecified);
}

// Both refusals must happen before a creation request goes out. A blank and a missing SSID reach
// the creator as different errors under the same context.
TEST_F(CreateItemTest, WifiSsidCheckedSecurityNotGivenIsUnspecified) {
  WifiItemInput blank;
  blank.title = "w";
  blank.ssid = "   ";
  EXPECT_EQ(outcome(run(create_wifi_item(client_, "s1", std::move(blank), std::nullopt))),
            "Invalid SSID / SSID cannot be whitespace only");
  WifiItemInput none;
  none.title = "w";
  EXPECT_EQ(outcome(run(create_wifi_item(client_, "s1", std::move(none), std::nullopt))),
            "Invalid SSID / SSID cannot be empty");
  EXPECT_TRUE(creates().empty());

  WifiItemInput ok;
  ok.title = "w";
  // The padding is part of the network name and must reach the sealed item unchanged.
  ok.ssid = " home ";
  ASSERT_TRUE(run(create_wifi_item(client_, "s1", std::move(ok), std::nullopt)));
  auto opened = open_sent(key32('r'));
  const auto& wifi = std::get<WifiItem>(opened.data.content);
  EXPECT_EQ(wifi.ssid, " home ");
  EXPECT_EQ(wifi.security, WifiSecurity::UnspecifiedWifiSecurity);
}

TEST_F(CreateItemTest, IdentityTextsTrimmedTitleAndNoteKept) {
  IdentityItemInput input;
  input.title = " Me ";
  input.note = "  note  ";
  input.full_name = "  Ada Lovelace  ";
  // A blank text becomes an empty one and is not refused, unlike a blank SSID or field name.
  input.email = "   ";
  input.work_email = "w@example.com";
  ASSERT_TRUE(run(create_identity_item(client_, "s1", std::nullopt, std::move(input))));
  auto opened = open_sent(key32('r'));
  EXPECT_EQ(opened.data.title, " Me ");
  EXPECT_EQ(opened.data.note, "  note  ");
  // The variant holds the identity behind an Indirect wrapper, so the wrapper is the type to ask
  // for and has to be dereferenced.
  const IdentityItem& id = *std::get<Indirect<IdentityItem>>(opened.data.content);
  EXPECT_EQ(id.full_name, "Ada Lovelace");
  EXPECT_EQ(id.email, "");
  EXPECT_EQ(id.work_email, "w@example.com");
  EXPECT_TRUE(id.extra_sections.empty());
}

// The blank field name would fail validation by itself. Only the permission error comes back, so
// the permission is checked first.
TEST_F(CreateItemTest, IdentityPermissionRefusalHidesInvalidExtraFields) {
  IdentityItemInput input;
  input.extra_fields = {{"", Input::Text{""}}};
  EXPECT_EQ(outcome(run(create_identity_item(client_, "s2", std::nullopt, std::move(input)))),
            "Cannot create an item with an item share");
}

TEST_F(CreateItemTest, CustomSectionsBeforeExtraFields) {
  CustomItemInput bad;
  // Sections and extra fields are both invalid here; the error names the sections, which fixes the
  // order of the two checks.
  bad.sections = {{" ", {}}};
  bad.extra_fields = {{"", Input::Text{""}}};
  EXPECT_EQ(outcome(run(create_custom_item(client_, "s1", std::move(bad), std::nullopt))),
            "Error validating custom item sections / Section name cannot be empty or whitespace-only");
  EXPECT_TRUE(creates().empty());

  CustomItemInput good;
  good.title = "Server";
  good.sections = {{" Access ", {{"host", Input::Text{"h"}}, {"since", Input::Timestamp{1730000000}}}}};
  ASSERT_TRUE(run(create_custom_item(client_, "s1", std::move(good), std::nullopt)));
  auto opened = open_sent(key32('r'));
  const auto& custom = std::get<CustomItem>(opened.data.content);
  ASSERT_EQ(custom.sections.size(), 1u);
  EXPECT_EQ(custom.sections[0].section_name, "Access");
  ASSERT_EQ(custom.sections[0].section_fields.size(), 2u);
  // The timestamp is still the second field, with its number unchanged, so the order inside a
  // section survives the sealing.
  EXPECT_EQ(custom.sections[0].section_fields[1].content, ExtraFieldContent::make_timestamp(1730000000));
}

// The production policy source reads the organization record: a stored
// record's policy applies; without one, only the organization plan fetches.
TEST_F(CreateItemTest, PasswordPolicyComesFromTheOrganizationRecord) {
  namespace kc = ostrel::kivo_common;
  auto& organization = *features_->storage->organization;
  api::OrganizationInfo info;
  // Forbids random passwords in the stored record, so the refusal below can only come from that
  // record, as no organization request is made.
  info.settings.password_policy.random_password_allowed = false;
  organization.policy = info;
  ClientPolicySource source(client_);
  auto refused = run(generate_policy_password(source, kc::RandomPasswordOptions{}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(items_->count("kivo/v1/organization"), 0u);

  // With no stored record the plan decides. On the free plan the default options go through
  // without a policy and give 16 characters.
  organization.policy.reset();
  items_->answers["kivo/v1/user/access"] = {200, user_access_body("free")};
  auto free = run(generate_policy_password(source, kc::RandomPasswordOptions{}));
  ASSERT_TRUE(free) << chain(free.error());
  EXPECT_EQ(free->size(), 16u);
  EXPECT_EQ(items_->count("kivo/v1/organization"), 0u);

  // Sets the shares up again for the business plan. The answers and the policy source made from
  // client_ come after this call, and the counts below cover only this last part.
  set_up_shares({1, 2, 1}, false);
  items_->answers["kivo/v1/user/access"] = {200, user_access_body("business")};
  items_->answers["kivo/v1/organization"] = {
      200, R"({"Code":1000,"Organization":{"CanUpdate":false,"Settings":{"ShareMode":0,"ShareAcceptMode":0,)"
           R"("ItemShareMode":0,"PublicLinkMode":0,"ForceLockSeconds":0,"ExportMode":0,"PasswordPolicy":{)"
           R"("RandomPasswordAllowed":true,"RandomPasswordMinLength":20,"RandomPasswordMaxLength":null,)"
           R"("RandomPasswordMustIncludeNumbers":null,"RandomPasswordMustIncludeSymbols":null,)"
           R"("RandomPasswordMustIncludeUppercase":null,"MemorablePasswordAllowed":true,)"
           R"("MemorablePasswordMinWords":null,"MemorablePasswordMaxWords":null,)"
           R"("MemorablePasswordMustCapitalize":null,"MemorablePasswordMustIncludeNumbers":null},)"
           R"("VaultCreateMode":0,"AliasCreateMode":0}}})"};
  ClientPolicySource business(client_);
  // The default length of 16, seen above, is below the fetched minimum of 20, so the request is
  // refused and not silently lengthened.
  auto short_one = run(generate_policy_password(business, kc::RandomPasswordOptions{}));
  EXPECT_FALSE(short_one);
  EXPECT_EQ(items_->count("kivo/v1/organization"), 1u);
  // The fetched record is also written to storage, exactly once, where a later lookup can find it
  // as in the first part.
  EXPECT_EQ(features_->storage->organization->stores, 1);
}

}  // namespace
}  // namespace kivo
