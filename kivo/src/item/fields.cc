/*
 * Flattens an item into a list of named fields, each with a kind and a value held as a secret
 * string. item_fields puts title, note and extra fields first, then add_content appends what the
 * item's kind has to offer. A built-in text may appear under several alias names and is left out
 * when empty, while extra and section fields are listed even when empty. Names are not made
 * unique, so an extra field called "email" comes before a login's own "email" entry.
 */
#include "kivo/item/fields.h"

#include <string>
#include <type_traits>

namespace kivo {

namespace {

// Collects entries in call order, which is the order the caller of item_fields sees.
class FieldList {
 public:
  // Adds the entry even if the value is empty; skipping empty values is left to texts.
  void add(std::string name, ItemFieldKind kind, std::string_view value) {
    out_.push_back(ItemField{std::move(name), kind, base::SecretString(value)});
  }
  // A text entry with its aliases, all of them or none.
  void texts(std::initializer_list<const char*> names, std::string_view value,
             ItemFieldKind kind = ItemFieldKind::Text) {
    // Item creation stores absent texts as empty strings, so an empty value is treated as not
    // given.
    if (value.empty()) return;
    for (const char* name : names) add(name, kind, value);
  }
  void extra(std::string name, const ExtraFieldContent& content) {
    auto [kind, value] = extra_field_to_field_value(content);
    out_.push_back(ItemField{std::move(name), kind, std::move(value)});
  }
  void extras(const std::vector<ItemExtraField>& fields) {
    for (const auto& f : fields) extra(f.name, f.content);
  }
  // Prefixes each field with its section: field "PIN" in section "Bank" is listed as "Bank.PIN". A
  // section without fields leaves no trace.
  void sections(const std::vector<CustomSection>& sections) {
    for (const auto& s : sections) {
      for (const auto& f : s.section_fields) extra(s.section_name + "." + f.name, f.content);
    }
  }
  // Moves the list out, so it has to be the last call on the object.
  std::vector<ItemField> take() { return std::move(out_); }

 private:
  std::vector<ItemField> out_;
};

void add_login(FieldList& l, const LoginItem& login) {
  l.texts({"email"}, login.email);
  l.texts({"username"}, login.username);
  l.texts({"password"}, login.password);
  l.texts({"totp", "totp_uri"}, login.totp_uri, ItemFieldKind::Totp);
  // Checked here because add, unlike texts, would list an empty value.
  if (login.urls.empty()) return;
  // The URLs become one entry, so "a" and "b" give "a, b". The text is joined inside a
  // SecretString to avoid a plain string copy.
  base::SecretString joined;
  for (std::size_t i = 0; i < login.urls.size(); ++i) {
    if (i > 0) joined.append(", ");
    joined.append(login.urls[i]);
  }
  l.add("urls", ItemFieldKind::Text, joined.view());
}

void add_card(FieldList& l, const CreditCardItem& card) {
  l.texts({"cardholder_name"}, card.cardholder_name);
  // Uses add, so each card lists a type, whatever its value.
  l.add("card_type", ItemFieldKind::Text, card_type_name(card.card_type));
  l.texts({"number"}, card.number);
  l.texts({"verification_number", "cvv", "cvc"}, card.verification_number);
  l.texts({"expiration_date"}, card.expiration_date);
  l.texts({"pin"}, card.pin);
}

void add_identity(FieldList& l, const IdentityItem& id) {
  l.texts({"full_name"}, id.full_name);
  l.texts({"email"}, id.email);
  l.texts({"phone_number"}, id.phone_number);
  l.texts({"first_name"}, id.first_name);
  l.texts({"middle_name"}, id.middle_name);
  l.texts({"last_name"}, id.last_name);
  l.texts({"birthdate"}, id.birthdate);
  l.texts({"gender"}, id.gender);
  l.texts({"organization"}, id.organization);
  // The one built-in text here whose listed name differs from its member name.
  l.texts({"address"}, id.street_address);
  l.texts({"zip_or_postal_code", "zip", "postal_code"}, id.zip_or_postal_code);
  l.texts({"city"}, id.city);
  l.texts({"state_or_province", "state", "province"}, id.state_or_province);
  l.texts({"country_or_region", "country", "region"}, id.country_or_region);
  l.texts({"social_security_number", "ssn"}, id.social_security_number);
  l.texts({"passport_number", "passport"}, id.passport_number);
  l.texts({"license_number"}, id.license_number);
  l.texts({"website"}, id.website);
  l.texts({"company"}, id.company);
  l.texts({"job_title"}, id.job_title);
  l.extras(id.extra_personal_details);
  l.extras(id.extra_address_details);
  l.extras(id.extra_contact_details);
  l.extras(id.extra_work_details);
  l.sections(id.extra_sections);
}

// The branch is picked at compile time from the variant's type. A new content type without a
// branch still compiles and simply adds no fields.
void add_content(FieldList& l, const ItemDataContent& content) {
  std::visit(
      [&l](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, LoginItem>) {
          add_login(l, c);
        } else if constexpr (std::is_same_v<T, CreditCardItem>) {
          add_card(l, c);
        } else if constexpr (std::is_same_v<T, Indirect<IdentityItem>>) {
          // The variant holds an Indirect, so the identity is unwrapped first.
          add_identity(l, *c);
        } else if constexpr (std::is_same_v<T, SshKeyItem>) {
          // Listed with an underscore and with a space, so either spelling finds the key.
          l.texts({"private_key", "private key"}, c.private_key);
          l.texts({"public_key", "public key"}, c.public_key);
          l.sections(c.sections);
        } else if constexpr (std::is_same_v<T, WifiItem>) {
          l.texts({"ssid"}, c.ssid);
          l.texts({"password"}, c.password);
          // As with the card type, this entry is present for each wifi item.
          l.add("security", ItemFieldKind::Text, wifi_security_name(c.security));
          l.sections(c.sections);
        } else if constexpr (std::is_same_v<T, CustomItem>) {
          l.sections(c.sections);
        }
        // Notes and aliases have no fields of their own.
      },
      content);
}

}  // namespace

// Text, Hidden and Totp keep their kind. A timestamp leaves the switch and is returned as decimal
// digits with kind Text, so 0 gives "0" rather than an empty value.
std::pair<ItemFieldKind, base::SecretString> extra_field_to_field_value(const ExtraFieldContent& content) {
  switch (content.kind) {
    case ExtraFieldContent::Kind::Text:
      return {ItemFieldKind::Text, base::SecretString(content.text)};
    case ExtraFieldContent::Kind::Hidden:
      return {ItemFieldKind::Hidden, base::SecretString(content.text)};
    case ExtraFieldContent::Kind::Totp:
      return {ItemFieldKind::Totp, base::SecretString(content.text)};
    case ExtraFieldContent::Kind::Timestamp:
      break;
  }
  return {ItemFieldKind::Text, base::SecretString(std::to_string(content.timestamp))};
}

std::vector<ItemField> item_fields(const ItemData& item) {
  FieldList l;
  l.texts({"title"}, item.title);
  l.texts({"note"}, item.note);
  l.extras(item.extra_fields);
  add_content(l, item.content);
  return l.take();
}

}  // namespace kivo
