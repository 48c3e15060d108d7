#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/item/render.h"

namespace kivo::cli {
namespace {

ItemExtraField text_field(std::string name, std::string value) {
  return {std::move(name), ExtraFieldContent::make_text(std::move(value))};
}

ItemData with(ItemDataContent content, std::vector<ItemExtraField> extra = {}) {
  ItemData d;
  d.title = "title";
  d.note = "note";
  d.content = std::move(content);
  d.extra_fields = std::move(extra);
  return d;
}

LoginItem full_login() {
  LoginItem l;
  l.email = "a@b.test";
  l.username = "alice";
  l.password = "pw";
  l.totp_uri = "otpauth://totp/x?secret=AB";
  l.urls = {"https://one.test", "https://two.test"};
  l.autofill_urls = {{"https://fill.test", AutofillUrlMode::Exact}};
  return l;
}

CreditCardItem full_card() {
  CreditCardItem c;
  c.cardholder_name = "Alice";
  c.card_type = CardType::Visa;
  c.number = "4111";
  c.verification_number = "123";
  c.expiration_date = "2030-01";
  c.pin = "0000";
  return c;
}

IdentityItem identity() {
  IdentityItem i;
  i.full_name = "Alice A";
  i.gender = "f";
  i.extra_personal_details = {text_field("Nickname", "Al")};
  i.zip_or_postal_code = "12345";
  i.floor = "3";
  i.website = "https://a.test";
  i.x_handle = "@al";
  i.instagram = "al.i";
  i.company = "Acme";
  i.extra_contact_details = {{"Pager", ExtraFieldContent::make_hidden("55")}};
  i.work_email = "w@a.test";
  i.extra_work_details = {{"Since", ExtraFieldContent::make_timestamp(42)}};
  i.extra_sections = {{"Pets", {text_field("Cat", "Tom")}}, {"Empty", {}}};
  return i;
}

TEST(RenderItemContent, GoldenPerKind) {
  SshKeyItem ssh;
  ssh.public_key = "ssh-ed25519 AAA";
  ssh.private_key = "-----BEGIN-----\nabc\n-----END-----";
  ssh.sections = {{"Never shown", {text_field("x", "y")}}};
  WifiItem wifi;
  wifi.ssid = "home";
  wifi.password = "wpw";
  wifi.security = WifiSecurity::WPA2;
  wifi.sections = {{"Never shown", {}}};
  WifiItem bare_wifi;
  bare_wifi.sections = {{"Never shown", {}}};
  CustomItem custom;
  custom.sections = {{"Server", {text_field("Host", "db"), {"Since", ExtraFieldContent::make_timestamp(-5)}}},
                     {"Empty", {}}};
  LoginItem only_password;
  only_password.password = "pw";
  LoginItem spaces;
  spaces.username = "  ";

  struct Case {
    const char* name;
    ItemData item;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Note", with(NoteItem{}), ""},
      {"Alias", with(AliasItem{}), ""},
      {"LoginFull", with(full_login()),
       "\n - Email: a@b.test\n - Username: alice\n - Password: pw\n - TOTP URI: otpauth://totp/x?secret=AB"
       "\n - URLS\n   - https://one.test\n   - https://two.test\n - Autofill URLS\n   - https://fill.test"},
      {"LoginOnlyPassword", with(only_password), "\n - Password: pw"},
      {"NothingTrimmed", with(spaces), "\n - Username:   "},
      {"CreditCard", with(full_card()),
       "\n- Cardholder name: Alice\n- Number: 4111\n- Verification number: 123\n- Expiration date: 2030-01"
       "\n- PIN: 0000"},
      {"Identity", with(Indirect<IdentityItem>(identity())),
       "\n- Full name: Alice A\n- Gender: f"
       "\n- Extra personal details: \n  - Nickname:Text(\n    \"Al\",\n)"
       "\n- Zip or postal code: 12345\n- Floor: 3\n- Website: https://a.test\n - X handle: @al\n - Instagram: al.i"
       "\n- Company: Acme\n- Extra contact details: \n  - Pager:Hidden(\n    \"55\",\n)"
       "\n- Work email: w@a.test\n- Extra work details: \n  - Since:Timestamp(\n    42,\n)"
       "\n- Section: Pets\n  - Cat: Text(\n    \"Tom\",\n)\n- Section: Empty"},
      {"SshKey", with(ssh), "\n- Public key: ssh-ed25519 AAA\n- Private key:\n-----BEGIN-----\nabc\n-----END-----"},
      {"Wifi", with(wifi), "\n- SSID: home\n- Password: wpw\n- Wifi Security: WPA2"},
      {"WifiUnspecifiedAndEmpty", with(bare_wifi), ""},
      {"Custom", with(custom),
       "\n- Section: Server\n  - Host: Text(\"db\")\n  - Since: Timestamp(-5)\n- Section: Empty"},
      {"ExtraFieldsOfANote",
       with(NoteItem{}, {text_field("a", "x \"q\"\nz"), {"b", ExtraFieldContent::make_hidden("x")},
                         {"c", ExtraFieldContent::make_totp("otp")}}),
       "\n\nExtra fields:\n  - a: Text(\"x \\\"q\\\"\\nz\")\n  - b: Hidden(\"x\")\n  - c: Totp(\"otp\")"},
      {"ExtraFieldsAfterTheKind", with(only_password, {{"t", ExtraFieldContent::make_timestamp(42)}}),
       "\n - Password: pw\n\nExtra fields:\n  - t: Timestamp(42)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_item_content(c.item).view(), c.want);
  }
}

TEST(FormatLastUsed, NeverOrUtcWithZone) {
  EXPECT_EQ(format_last_used(std::nullopt), "Never");
  EXPECT_EQ(format_last_used(civil_from_unix_seconds(1709285400)), "2024-03-01T09:30:00Z");
  CivilDateTime fraction = civil_from_unix_seconds(0);
  fraction.nanosecond = 500'000'000;
  EXPECT_EQ(format_last_used(fraction), "1970-01-01T00:00:00.5Z");
}

}  // namespace
}  // namespace kivo::cli
