// The JSON item templates of `item create`: the records that
// `--get-template` prints and `--from-template` reads, and their conversion
// into the creation inputs of the core library.
//
// A template is a JSON object with lower snake-case keys in the order below
// (or an array of the values in that order). Unknown keys are ignored; a key
// given twice fails with "duplicate field `k`"; a missing required key with
// "missing field `k`"; an optional string is a string or null; a list must be
// an array (absent: empty; null is refused). Every reader message ends in "
// at line L column C". Printed templates are indented by two spaces, every
// key written, an optional string that is not given as null.
//
//   {"title": "Server", "note": null,
//    "sections": [{"section_name": "Access",
//                  "fields": [{"field_name": "since", "field_type": "timestamp", "value": "1730000000"}]}],
//    "extra_fields": [{"kind": "hidden", "title": "PIN", "value": "1234"}]}
//
// Extra fields are text, hidden or TOTP; custom-section fields may also be
// timestamps (decimal Unix seconds as a string). A template carries no
// checks of its own beyond those: names, the SSID, the card's expiration date
// and TOTP values are checked when the item is created.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "kivo/item/create_kinds.h"

namespace kivo::cli {

struct ExtraFieldTemplate {
  std::string kind;   // "text", "hidden" or "totp", any case, padded or not
  std::string title;  // the field's name
  std::string value;  // may be left out: empty
  static auto json_record() {
    using namespace base::json;
    using R = ExtraFieldTemplate;
    return record<R>("ExtraFieldTemplate", field("kind", &R::kind), field("title", &R::title),
                     defaulted("value", &R::value));
  }
};

struct FieldTemplate {
  std::string field_name;
  std::string field_type;  // "text", "hidden", "totp" or "timestamp", any case
  std::string value;
  static auto json_record() {
    using namespace base::json;
    using R = FieldTemplate;
    return record<R>("FieldTemplate", field("field_name", &R::field_name), field("field_type", &R::field_type),
                     field("value", &R::value));
  }
};

struct SectionTemplate {
  std::string section_name;
  std::vector<FieldTemplate> fields;
  static auto json_record() {
    using namespace base::json;
    using R = SectionTemplate;
    return record<R>("SectionTemplate", field("section_name", &R::section_name), defaulted("fields", &R::fields));
  }
};

struct LoginTemplate {
  std::string title;
  std::optional<std::string> username;
  std::optional<std::string> email;
  std::optional<std::string> password;
  std::optional<std::string> totp_uri;
  std::vector<std::string> urls;
  std::vector<ExtraFieldTemplate> extra_fields;
  static auto json_record() {
    using namespace base::json;
    using R = LoginTemplate;
    return record<R>("LoginTemplate", field("title", &R::title), field("username", &R::username),
                     field("email", &R::email), field("password", &R::password), field("totp_uri", &R::totp_uri),
                     defaulted("urls", &R::urls), defaulted("extra_fields", &R::extra_fields));
  }
};

struct NoteTemplate {
  std::string title;
  std::optional<std::string> note;
  std::vector<ExtraFieldTemplate> extra_fields;
  static auto json_record() {
    using namespace base::json;
    using R = NoteTemplate;
    return record<R>("NoteTemplate", field("title", &R::title), field("note", &R::note),
                     defaulted("extra_fields", &R::extra_fields));
  }
};

struct CreditCardTemplate {
  std::string title;
  std::optional<std::string> cardholder_name;
  std::optional<std::string> card_type;  // read and written, never carried into the card
  std::optional<std::string> number;
  std::optional<std::string> cvv;
  std::optional<std::string> expiration_date;
  std::optional<std::string> pin;
  std::optional<std::string> note;
  std::vector<ExtraFieldTemplate> extra_fields;
  static auto json_record() {
    using namespace base::json;
    using R = CreditCardTemplate;
    return record<R>("CreditCardTemplate", field("title", &R::title), field("cardholder_name", &R::cardholder_name),
                     field("card_type", &R::card_type), field("number", &R::number), field("cvv", &R::cvv),
                     field("expiration_date", &R::expiration_date), field("pin", &R::pin), field("note", &R::note),
                     defaulted("extra_fields", &R::extra_fields));
  }
};

struct WifiTemplate {
  std::string title;
  std::string ssid;
  std::optional<std::string> password;
  std::optional<std::string> security;
  std::optional<std::string> note;
  std::vector<ExtraFieldTemplate> extra_fields;
  static auto json_record() {
    using namespace base::json;
    using R = WifiTemplate;
    return record<R>("WifiTemplate", field("title", &R::title), field("ssid", &R::ssid),
                     defaulted("password", &R::password), defaulted("security", &R::security),
                     defaulted("note", &R::note), defaulted("extra_fields", &R::extra_fields));
  }
};

struct CustomTemplate {
  std::string title;
  std::optional<std::string> note;
  std::vector<SectionTemplate> sections;
  std::vector<ExtraFieldTemplate> extra_fields;
  static auto json_record() {
    using namespace base::json;
    using R = CustomTemplate;
    return record<R>("CustomTemplate", field("title", &R::title), defaulted("note", &R::note),
                     defaulted("sections", &R::sections), defaulted("extra_fields", &R::extra_fields));
  }
};

// The 32 identity keys follow the identity content's field order; every key
// after `title` may be left out (also at the end of the array form).
struct IdentityTemplate : IdentityTexts {
  std::vector<ExtraFieldTemplate> extra_fields;
  static auto json_record() {
    using namespace base::json;
    using R = IdentityTemplate;
    return record<R>(
        "IdentityTemplate", field("title", &R::title), defaulted("note", &R::note),
        defaulted("full_name", &R::full_name), defaulted("email", &R::email),
        defaulted("phone_number", &R::phone_number), defaulted("first_name", &R::first_name),
        defaulted("middle_name", &R::middle_name), defaulted("last_name", &R::last_name),
        defaulted("birthdate", &R::birthdate), defaulted("gender", &R::gender),
        defaulted("organization", &R::organization), defaulted("street_address", &R::street_address),
        defaulted("zip_or_postal_code", &R::zip_or_postal_code), defaulted("city", &R::city),
        defaulted("state_or_province", &R::state_or_province), defaulted("country_or_region", &R::country_or_region),
        defaulted("floor", &R::floor), defaulted("county", &R::county),
        defaulted("social_security_number", &R::social_security_number),
        defaulted("passport_number", &R::passport_number), defaulted("license_number", &R::license_number),
        defaulted("website", &R::website), defaulted("x_handle", &R::x_handle),
        defaulted("second_phone_number", &R::second_phone_number), defaulted("linkedin", &R::linkedin),
        defaulted("reddit", &R::reddit), defaulted("facebook", &R::facebook), defaulted("yahoo", &R::yahoo),
        defaulted("instagram", &R::instagram), defaulted("company", &R::company), defaulted("job_title", &R::job_title),
        defaulted("personal_website", &R::personal_website), defaulted("work_phone_number", &R::work_phone_number),
        defaulted("work_email", &R::work_email), defaulted("extra_fields", &R::extra_fields));
  }
};

// The printed templates: login, note and credit card with every optional
// string null; Wi-Fi and identity with every string empty; the custom one
// with one section "Section 1" holding a field of each type.
LoginTemplate default_login_template();
NoteTemplate default_note_template();
CreditCardTemplate default_credit_card_template();
WifiTemplate default_wifi_template();
CustomTemplate default_custom_template();
IdentityTemplate default_identity_template();

// The record as printed: indented JSON and a line feed.
template <base::json::JsonRecord T>
std::string template_text(const T& record) {
  return base::json::to_json(record, base::json::Style::Pretty) + "\n";
}

// One template document: the record, then only white space.
template <base::json::JsonRecord T>
base::Result<T> read_template(std::string_view text) {
  return base::json::from_json<T>(base::as_bytes(text));
}

// The kind trimmed and lower-cased: text, hidden or TOTP, else "Invalid field
// type '{kind as written}'. Valid types: text, hidden, totp".
base::Result<ExtraFieldInput> parse_extra_field_kind(std::string_view kind, std::string name, std::string value);

// The extra field named by `title`; a refused kind is "Invalid extra field
// '{title}'" over the kind's error.
base::Result<ExtraFieldInput> convert_extra_field_template(ExtraFieldTemplate field);

// One field of a custom section: the type lower-cased (not trimmed); a
// timestamp's value a decimal signed 64-bit number with an optional sign.
// Errors: "Invalid field type '{}' for field '{}'. Valid types: text, hidden,
// totp, timestamp"; "Invalid timestamp value '{}' for field '{}'. Must be a
// valid Unix timestamp (seconds since epoch)" over the number's error.
base::Result<ExtraFieldInput> field_template_to_extra_field(FieldTemplate field);

// The security name lower-cased (not trimmed) as its `WifiSecurity` number:
// "", "open", "none", "unspecified" 0; "wpa" 1; "wpa2" 2; "wpa3" 3; "wep" 4.
// Else "Invalid security type '{}'. Valid values: wpa, wpa2, wpa3, wep, open,
// none, unspecified".
base::Result<std::uint8_t> parse_wifi_security(std::string_view name);

// The conversions: every value carried unchanged, the extra fields converted
// in order (the first failure is the result). A card's `card_type` is
// dropped; a Wi-Fi security is parsed before the extra fields, custom
// sections before the extra fields.
base::Result<LoginItemInput> convert_login_template(LoginTemplate t);
base::Result<NoteItemInput> convert_note_template(NoteTemplate t);
base::Result<CreditCardItemInput> convert_credit_card_template(CreditCardTemplate t);
base::Result<WifiItemInput> convert_wifi_template(WifiTemplate t);
base::Result<CustomItemInput> convert_custom_template(CustomTemplate t);
base::Result<IdentityItemInput> identity_template_to_input(IdentityTemplate t);

}  // namespace kivo::cli
