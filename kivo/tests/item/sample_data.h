// Item records of every content kind, with every field filled.
#pragma once

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "kivo/item/item_model.h"

namespace kivo::testing {

inline std::vector<ItemExtraField> sample_extra_fields() {
  return {{"Nickname", ExtraFieldContent::make_text("Bob \"the\" builder\n")},
          {"2FA", ExtraFieldContent::make_totp("otpauth://totp/x?secret=JBSWY3DPEHPK3PXP")},
          {"PIN", ExtraFieldContent::make_hidden("4242")},
          {"Born", ExtraFieldContent::make_timestamp(-86400)}};
}

inline CustomSection sample_section(std::string name) { return {std::move(name), sample_extra_fields()}; }

inline ItemData sample_data(ItemDataContent content) {
  ItemData d;
  d.title = "Title with \"quotes\" and é";
  d.note = "line one\nline two\t\x01";
  d.item_uuid = "0c1d2e3f-4a5b-6c7d-8e9f-a0b1c2d3e4f5";
  d.content = std::move(content);
  d.extra_fields = sample_extra_fields();
  return d;
}

inline LoginItem sample_login() {
  LoginItem l;
  l.email = "user@example.com";
  l.username = "user";
  l.password = "correct horse battery staple";
  l.urls = {"https://example.com", "https://example.org/a,b"};
  l.totp_uri = "otpauth://totp/Example:user?secret=JBSWY3DPEHPK3PXP";
  Passkey pk;
  pk.key_id = "key-1";
  pk.content = {0, 1, 2, 254, 255};
  pk.domain = "example.com";
  pk.rp_id = "example.com";
  pk.rp_name = "Example";
  pk.user_name = "user";
  pk.user_display_name = "User Name";
  pk.user_id = {117, 105, 100};
  pk.create_time = 4294967295u;
  pk.note = "passkey note";
  pk.credential_id = {0xCA, 0xFE};
  pk.creation_data = PasskeyCreationData{"Linux", "6.1", "desk", "cli@2.8.1"};
  l.passkeys.push_back(pk);
  pk.creation_data.reset();
  pk.key_id = "key-2";
  l.passkeys.push_back(pk);
  l.autofill_urls = {{"https://example.com/login", AutofillUrlMode::ExactPath},
                     {"https://example.org", AutofillUrlMode::Default}};
  return l;
}

inline IdentityItem sample_identity() {
  IdentityItem i;
  i.full_name = "Full Name";
  i.email = "id@example.com";
  i.city = "City";
  i.floor = "x";
  i.x_handle = "@handle";
  i.work_email = "work@example.com";
  i.extra_personal_details = sample_extra_fields();
  i.extra_address_details = {{"Door", ExtraFieldContent::make_text("blue")}};
  i.extra_contact_details = {};
  i.extra_work_details = {{"Badge", ExtraFieldContent::make_hidden("1234")}};
  i.extra_sections = {sample_section("More"), {"", {}}};
  return i;
}

// One ItemData of each kind, by variant name.
inline std::vector<std::pair<std::string, ItemData>> sample_item_data() {
  std::vector<std::pair<std::string, ItemData>> out;
  out.emplace_back("Note", sample_data(NoteItem{}));
  ItemData login = sample_data(sample_login());
  login.custom_icon = std::vector<std::uint8_t>{0, 17, 255};
  login.platform_specific = PlatformSpecific{AndroidSpecific{{{"com.example.app", {"AB:CD", "EF:01"}, "Example"}}}};
  out.emplace_back("Login", std::move(login));
  out.emplace_back("Alias", sample_data(AliasItem{}));
  out.emplace_back("CreditCard",
                   sample_data(CreditCardItem{"A. Holder", CardType::AmericanExpress, "378282246310005", "1234",
                                              "2030-01", "9876"}));
  out.emplace_back("Identity", sample_data(Indirect<IdentityItem>(sample_identity())));
  out.emplace_back("SshKey", sample_data(SshKeyItem{"-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbg==\n",
                                                    "ssh-ed25519 AAAA user@host", {sample_section("Hosts")}}));
  out.emplace_back("Wifi", sample_data(WifiItem{"home", "wifi password", WifiSecurity::WPA3, {sample_section("R")}}));
  out.emplace_back("Custom", sample_data(CustomItem{{sample_section("One"), sample_section("")}}));
  return out;
}

inline Item sample_item(ItemData data, int n = 0) {
  Item item;
  item.id = "item-" + std::to_string(n);
  item.share_id = "share";
  item.vault_id = "vault";
  item.content = std::move(data);
  item.state = ItemState::Active;
  item.flags = item_flags_from_bits(10);
  item.create_time = civil_from_unix_seconds(1704067200 + n);
  item.modify_time = civil_from_unix_seconds(1704067260 + n);
  item.last_use_time = civil_from_unix_seconds(1704070000);
  item.folder_id = "folder";
  item.pinned = n % 2 == 1;
  return item;
}

inline ItemWithItemKey with_key(Item item, std::uint8_t rotation = 1) {
  base::SecretBytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7);
  return ItemWithItemKey{std::move(item), OpenedItemKey{std::move(key), rotation}};
}

}  // namespace kivo::testing

namespace kivo {

// A sample of `sample_item_data` as a test lists it: by its kind's name (found
// by argument-dependent lookup through ItemData).
inline void PrintTo(const std::pair<std::string, ItemData>& sample, std::ostream* os) { *os << sample.first; }

}  // namespace kivo
