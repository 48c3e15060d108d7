/*
 * Checks how an item is flattened into a list of named values, for every kind of content in the
 * table. Each case builds an ItemData, fields_of turns the result of item_fields into plain
 * records, and the whole list is compared, so names, kinds, values, order and repeated names all
 * count. The lists run from title and note through the extra fields to the fields of the content
 * itself. A smaller test covers the conversion of single extra field values, on which those lists
 * rest.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivo/item/fields.h"

namespace kivo {
namespace {

using K = ItemFieldKind;

// Owns its strings, so expected and actual lists can be compared after the item is gone. The
// defaulted equality is what lets gtest compare whole vectors.
struct Want {
  std::string name;
  K kind;
  std::string value;
  bool operator==(const Want&) const = default;
};

// gtest uses this to print a list that differs. The kind is shown as its number, because a scoped
// enum has no stream output of its own.
std::ostream& operator<<(std::ostream& os, const Want& w) {
  return os << "{" << w.name << ", " << static_cast<int>(w.kind) << ", " << w.value << "}";
}

// Copies each value out of its view while the list is still alive; order and duplicates are kept
// as they come.
std::vector<Want> fields_of(const ItemData& data) {
  std::vector<Want> out;
  for (const auto& f : item_fields(data)) out.push_back({f.name, f.kind, std::string(f.value.view())});
  return out;
}

// Empty title and note yield no entry, so a case that leaves them out expects only the fields of
// its content.
ItemData with(ItemDataContent content, std::string title = "", std::string note = "") {
  ItemData d;
  d.title = std::move(title);
  d.note = std::move(note);
  d.item_uuid = "uuid";  // never a field
  d.content = std::move(content);
  return d;
}

ItemExtraField text_field(std::string name, std::string value) {
  return {std::move(name), ExtraFieldContent::make_text(std::move(value))};
}

// A timestamp has no kind of its own here: it turns into Text holding the decimal number, sign
// included. Zero and the empty text are ordinary values and are not skipped.
TEST(ItemFields, ExtraFieldValues) {
  struct Case {
    ExtraFieldContent content;
    K kind;
    std::string value;
  };
  const std::vector<Case> cases = {
      {ExtraFieldContent::make_text("plain"), K::Text, "plain"},
      {ExtraFieldContent::make_hidden("s3cret"), K::Hidden, "s3cret"},
      {ExtraFieldContent::make_totp("otpauth://totp/x?secret=AB"), K::Totp, "otpauth://totp/x?secret=AB"},
      {ExtraFieldContent::make_timestamp(1700000000), K::Text, "1700000000"},
      {ExtraFieldContent::make_timestamp(-5), K::Text, "-5"},
      {ExtraFieldContent::make_timestamp(0), K::Text, "0"},
      {ExtraFieldContent::make_text(""), K::Text, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto [kind, value] = extra_field_to_field_value(c.content);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(value.view(), c.value);
  }
}

TEST(ItemFields, EntriesByKindInOrder) {
  // Passkeys and autofill URLs are filled in, yet the expected list is empty: neither of them
  // produces a field.
  LoginItem empty_login;
  empty_login.passkeys.push_back(Passkey{});
  empty_login.autofill_urls.push_back(AutofillUrl{"https://x", AutofillUrlMode::Exact});

  LoginItem login;
  login.email = "a@b.c";
  login.username = "alice";
  login.password = "pw";
  login.totp_uri = "otpauth://totp/a?secret=JBSWY3DP";
  login.urls = {"https://a", "https://b"};
  ItemData login_data = with(login, "GitHub", "work");
  // An extra field may share the name of a built-in one. Both "password" entries stay, the extra
  // one first, so a search from the front meets "extra pw" before "pw". The hidden field with an
  // empty value is listed too, although empty built-in fields are dropped.
  login_data.extra_fields = {text_field("password", "extra pw"),
                             {"Secret", ExtraFieldContent::make_hidden("")},
                             {"Seen", ExtraFieldContent::make_timestamp(42)}};

  // Leaves the email and the password unset to show that they vanish from the list. The bare
  // secret appears unchanged under both totp and totp_uri.
  LoginItem user_only;
  user_only.username = "bob";
  user_only.totp_uri = "JBSWY3DP";

  // The verification number is listed three times, under its own name and as cvv and cvc. The
  // expiration date is not set and so gives no entry.
  CreditCardItem card;
  card.card_type = CardType::Visa;
  card.number = "4111";
  card.verification_number = "123";
  card.pin = "0000";

  // The members are assigned in a different order from the expected list, whose order is fixed by
  // item_fields. Several values appear again under shorter names, such as zip and postal_code.
  IdentityItem zip;
  zip.zip_or_postal_code = "12345";
  zip.full_name = "Ann Lee";
  zip.state_or_province = "Bavaria";
  zip.country_or_region = "DE";
  zip.social_security_number = "078";
  zip.passport_number = "P1";
  zip.street_address = "Main St 1";
  zip.job_title = "Dev";
  zip.extra_personal_details = {text_field("Nickname", "Annie")};
  zip.extra_address_details = {text_field("Building", "B")};
  zip.extra_contact_details = {text_field("Pager", "55")};
  zip.extra_work_details = {text_field("Desk", "4")};
  // Fields in a section get its name as a prefix, "Bank.PIN", while the extra details above keep
  // their bare names. A section without fields leaves no trace.
  zip.extra_sections = {{"Bank", {text_field("PIN", "9876")}}, {"Empty", {}}};

  // These three members are set but have no entry in the list, so only the title is expected.
  IdentityItem unlisted;
  unlisted.floor = "3";
  unlisted.work_email = "w@x.y";
  unlisted.linkedin = "in/ann";

  SshKeyItem ssh;
  ssh.private_key = "PRIV";
  ssh.public_key = "PUB";
  // The prefix is joined with a plain dot and no escaping: an empty section name gives ".host",
  // and section "a.b" with field "c" gives "a.b.c".
  ssh.sections = {{"", {text_field("host", "h1")}}, {"a.b", {text_field("c", "d")}}};

  // The security is listed even when nobody set it, as "UnspecifiedWifiSecurity" in the full case;
  // the card type of an empty card behaves the same way.
  WifiItem wifi;
  wifi.security = WifiSecurity::WPA3;
  WifiItem wifi_full;
  wifi_full.ssid = "home";
  wifi_full.password = "wifi pw";

  CustomItem custom;
  custom.sections = {{"S1", {text_field("f1", "v1"), {"f2", ExtraFieldContent::make_totp("T")}}},
                     {"S2", {{"f3", ExtraFieldContent::make_hidden("H")}}}};

  ItemData note = with(NoteItem{}, "Shopping", "milk");
  // Even an extra field with neither name nor value produces an entry.
  note.extra_fields = {text_field("", "")};

  struct Case {
    const char* label;
    ItemData data;
    std::vector<Want> want;
  };
  const std::vector<Case> cases = {
      {"empty login", with(empty_login), {}},
      {"login",
       login_data,
       {{"title", K::Text, "GitHub"},
        {"note", K::Text, "work"},
        {"password", K::Text, "extra pw"},
        {"Secret", K::Hidden, ""},
        {"Seen", K::Text, "42"},
        {"email", K::Text, "a@b.c"},
        {"username", K::Text, "alice"},
        {"password", K::Text, "pw"},
        {"totp", K::Totp, "otpauth://totp/a?secret=JBSWY3DP"},
        {"totp_uri", K::Totp, "otpauth://totp/a?secret=JBSWY3DP"},
        {"urls", K::Text, "https://a, https://b"}}},
      {"login without password",
       with(user_only),
       {{"username", K::Text, "bob"}, {"totp", K::Totp, "JBSWY3DP"}, {"totp_uri", K::Totp, "JBSWY3DP"}}},
      {"empty card", with(CreditCardItem{}), {{"card_type", K::Text, "Unspecified"}}},
      {"card",
       with(card),
       {{"card_type", K::Text, "Visa"},
        {"number", K::Text, "4111"},
        {"verification_number", K::Text, "123"},
        {"cvv", K::Text, "123"},
        {"cvc", K::Text, "123"},
        {"pin", K::Text, "0000"}}},
      {"identity",
       with(Indirect<IdentityItem>(zip)),
       {{"full_name", K::Text, "Ann Lee"},
        {"address", K::Text, "Main St 1"},
        {"zip_or_postal_code", K::Text, "12345"},
        {"zip", K::Text, "12345"},
        {"postal_code", K::Text, "12345"},
        {"state_or_province", K::Text, "Bavaria"},
        {"state", K::Text, "Bavaria"},
        {"province", K::Text, "Bavaria"},
        {"country_or_region", K::Text, "DE"},
        {"country", K::Text, "DE"},
        {"region", K::Text, "DE"},
        {"social_security_number", K::Text, "078"},
        {"ssn", K::Text, "078"},
        {"passport_number", K::Text, "P1"},
        {"passport", K::Text, "P1"},
        {"job_title", K::Text, "Dev"},
        {"Nickname", K::Text, "Annie"},
        {"Building", K::Text, "B"},
        {"Pager", K::Text, "55"},
        {"Desk", K::Text, "4"},
        {"Bank.PIN", K::Text, "9876"}}},
      {"identity without listed fields", with(Indirect<IdentityItem>(unlisted), "Me"), {{"title", K::Text, "Me"}}},
      {"ssh key",
       with(ssh),
       {{"private_key", K::Text, "PRIV"},
        {"private key", K::Text, "PRIV"},
        {"public_key", K::Text, "PUB"},
        {"public key", K::Text, "PUB"},
        {".host", K::Text, "h1"},
        {"a.b.c", K::Text, "d"}}},
      {"empty wifi", with(wifi, "", "n"), {{"note", K::Text, "n"}, {"security", K::Text, "WPA3"}}},
      {"wifi",
       with(wifi_full),
       {{"ssid", K::Text, "home"}, {"password", K::Text, "wifi pw"}, {"security", K::Text, "UnspecifiedWifiSecurity"}}},
      {"custom",
       with(custom),
       {{"S1.f1", K::Text, "v1"}, {"S1.f2", K::Totp, "T"}, {"S2.f3", K::Hidden, "H"}}},
      {"note", note, {{"title", K::Text, "Shopping"}, {"note", K::Text, "milk"}, {"", K::Text, ""}}},
      {"alias", with(AliasItem{}, "alias"), {{"title", K::Text, "alias"}}},
  };
  for (const auto& c : cases) {
    // Adds the label to any failure inside the loop, since the compared lists do not say which
    // case they belong to.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(fields_of(c.data), c.want);
  }
}

}  // namespace
}  // namespace kivo
