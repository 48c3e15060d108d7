// Item contents of every kind in a realistic mix (most are logins), shared
// by the item benchmarks.
#pragma once

#include <string>
#include <utility>

#include "kivo/item/item_model.h"

namespace kivo_bench {

// The result depends on n alone, so every run builds the same items; n % 8 picks the kind, and
// each run of eight consecutive n from 0 up holds three logins and one of each other kind.
inline kivo::ItemData realistic(int n) {
  using namespace kivo;
  ItemData d;
  d.title = "Item number " + std::to_string(n);
  d.note = n % 3 == 0 ? "" : "A note of moderate length, with a line\nbreak and some words in it.";
  // Adding n to a twelve-digit base keeps the last UUID group at twelve digits without padding: n
  // = 42 gives 100000000042.
  d.item_uuid = "5f0c6a1e-0000-4000-8000-" + std::to_string(100000000000 + n);
  switch (n % 8) {
    case 0: d.content = NoteItem{}; break;
    case 1:
    case 2:
    case 3: {  // most items are logins
      LoginItem l;
      l.email = "user" + std::to_string(n) + "@example.com";
      l.username = "user" + std::to_string(n);
      // The product is computed in int, so n has to stay at or below 271181.
      l.password = "Tr0ub4dor&3-" + std::to_string(n * 7919);
      l.urls = {"https://login.example.com/" + std::to_string(n), "https://example.org"};
      // One login in five gets a TOTP URI, for example n = 10, 25 and 35 among the first forty
      // items.
      if (n % 5 == 0) l.totp_uri = "otpauth://totp/Example:user?secret=JBFHX9CSUMMI2IFV&issuer=Example";
      d.content = std::move(l);
      break;
    }
    case 4: d.content = CreditCardItem{"Card Holder", CardType::Visa, "4111111111111111", "123", "2030-12", "0000"}; break;
    case 5: {
      IdentityItem i;
      i.full_name = "Full Name";
      i.email = "me@example.com";
      i.street_address = "1 Main Street";
      i.city = "Springfield";
      i.extra_personal_details = {{"Nickname", ExtraFieldContent::make_text("Nick")}};
      d.content = Indirect<IdentityItem>(std::move(i));
      break;
    }
    case 6: d.content = SshKeyItem{std::string(400, 'k'), "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI user@host", {}}; break;
    default: d.content = WifiItem{"network", "wifi password", WifiSecurity::WPA2, {}};
  }
  // A multiple of 4 leaves 0 or 4 modulo 8, so only notes and cards carry these extra fields.
  if (n % 4 == 0) {
    d.extra_fields = {{"Recovery", ExtraFieldContent::make_hidden("recovery code")},
                      {"Created", ExtraFieldContent::make_timestamp(1700000000 + n)}};
  }
  return d;
}

}  // namespace kivo_bench
