/*
 * Provides starting templates for new items and turns filled-in templates into the inputs used to
 * create items. Each conversion takes its template by value, checks the parts that are free text
 * with a fixed set of meanings (field types, timestamps, Wi-Fi security) and moves the rest across
 * unchanged. Extra fields and section fields follow separate paths with different rules: only
 * section fields may be timestamps. The first invalid part ends a conversion with an error and no
 * partial input is returned.
 */
#include "commands/item/templates.h"

#include <fmt/format.h>

#include "base/text.h"
#include "ostrel/kivo_common/text.h"

namespace kivo::cli {

namespace {

using ostrel::kivo_common::to_lower_full;

// A decimal signed 64-bit number with an optional sign and nothing else, or
// the integer reader's message.
base::Result<std::int64_t> parse_i64(std::string_view text) {
  // An empty text and a lone sign are told apart: "" gets the message about an empty string, "+"
  // the one about an invalid digit.
  if (text.empty()) return base::fail("cannot parse integer from empty string");
  bool negative = false;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
    if (digits.empty()) return base::fail("invalid digit found in string");
  }
  // Accumulated as a negative number, whose range is one larger.
  std::int64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    // Checked even after an overflow, so a long number with a letter at its end is reported as
    // having an invalid digit, not as too large.
    if (c < '0' || c > '9') return base::fail("invalid digit found in string");
    const std::int64_t digit = c - '0';
    // Tests before multiplying, since signed overflow is undefined. With value
    // -922337203685477580, a next digit 8 gives the limit -922337203685477580 and fits exactly as
    // INT64_MIN, while 9 gives the limit -922337203685477579 and is flagged.
    if (value < (INT64_MIN + digit) / 10) overflow = true;
    if (!overflow) value = value * 10 - digit;
  }
  if (overflow) {
    return base::fail(negative ? "number too small to fit in target type" : "number too large to fit in target type");
  }
  if (!negative) {
    // 9223372036854775808 reaches this point as INT64_MIN, which has no positive counterpart and
    // can't be negated. With a minus sign the same digits are valid.
    if (value == INT64_MIN) return base::fail("number too large to fit in target type");
    value = -value;
  }
  return value;
}

// Keeps the order of the fields and stops at the first one that fails; an empty list gives an
// empty list.
base::Result<std::vector<ExtraFieldInput>> convert_extra_fields(std::vector<ExtraFieldTemplate> fields) {
  std::vector<ExtraFieldInput> out;
  out.reserve(fields.size());
  for (auto& f : fields) {
    auto converted = convert_extra_field_template(std::move(f));
    if (!converted) return std::unexpected(std::move(converted.error()));
    out.push_back(std::move(*converted));
  }
  return out;
}

}  // namespace

LoginTemplate default_login_template() { return LoginTemplate{}; }
NoteTemplate default_note_template() { return NoteTemplate{}; }
CreditCardTemplate default_credit_card_template() { return CreditCardTemplate{}; }

// Assigns empty strings so that these members hold a value in the template. For security that
// means it is present, and an untouched "" is later read by parse_wifi_security as 0.
WifiTemplate default_wifi_template() {
  WifiTemplate t;
  t.password = "";
  t.security = "";
  t.note = "";
  return t;
}

// Shows one field of each type that sections accept, with sample values that convert as they
// stand: "1730000000" parses as a timestamp, and the TOTP text is passed on without a check here.
CustomTemplate default_custom_template() {
  CustomTemplate t;
  t.note = "";
  SectionTemplate section{"Section 1",
                          {{"Text Field", "text", ""},
                           {"Hidden Field", "hidden", ""},
                           {"TOTP Field", "totp", "otpauth://..."},
                           {"Timestamp Field", "timestamp", "1730000000"}}};
  t.sections.push_back(std::move(section));
  return t;
}

IdentityTemplate default_identity_template() {
  IdentityTemplate t;
  // The loop runs over pointers to the members, which must all have the same type for the list to
  // compile. A text member that is not listed keeps its own default instead of the empty string.
  for (auto* text : {&t.note,
                     &t.full_name,
                     &t.email,
                     &t.phone_number,
                     &t.first_name,
                     &t.middle_name,
                     &t.last_name,
                     &t.birthdate,
                     &t.gender,
                     &t.organization,
                     &t.street_address,
                     &t.zip_or_postal_code,
                     &t.city,
                     &t.state_or_province,
                     &t.country_or_region,
                     &t.floor,
                     &t.county,
                     &t.social_security_number,
                     &t.passport_number,
                     &t.license_number,
                     &t.website,
                     &t.x_handle,
                     &t.second_phone_number,
                     &t.linkedin,
                     &t.reddit,
                     &t.facebook,
                     &t.yahoo,
                     &t.instagram,
                     &t.company,
                     &t.job_title,
                     &t.personal_website,
                     &t.work_phone_number,
                     &t.work_email}) {
    *text = "";
  }
  return t;
}

base::Result<ExtraFieldInput> parse_extra_field_kind(std::string_view kind, std::string name, std::string value) {
  // Trimmed and lower-cased for the comparison only, so " Hidden " is accepted, while the error
  // below quotes the kind as the user wrote it.
  const std::string normal = to_lower_full(base::trim_white_space(kind));
  if (normal == "text") return ExtraFieldInput{std::move(name), ExtraFieldInput::Text{std::move(value)}};
  if (normal == "hidden") return ExtraFieldInput{std::move(name), ExtraFieldInput::Hidden{std::move(value)}};
  if (normal == "totp") return ExtraFieldInput{std::move(name), ExtraFieldInput::Totp{std::move(value)}};
  return base::fail(fmt::format("Invalid field type '{}'. Valid types: text, hidden, totp", kind));
}

base::Result<ExtraFieldInput> convert_extra_field_template(ExtraFieldTemplate field) {
  // Copied because the title is moved into the call below and is still needed for the error text.
  // The kind is passed as a view and must not be moved from before that call ends.
  const std::string title = field.title;
  auto converted = parse_extra_field_kind(field.kind, std::move(field.title), std::move(field.value));
  if (!converted)
    return base::fail(std::move(converted.error()).context(fmt::format("Invalid extra field '{}'", title)));
  return converted;
}

base::Result<ExtraFieldInput> field_template_to_extra_field(FieldTemplate field) {
  // Case is ignored here but surrounding spaces are not removed, so "TOTP" matches and " totp" is
  // refused.
  const std::string type = to_lower_full(field.field_type);
  if (type == "text")
    return ExtraFieldInput{std::move(field.field_name), ExtraFieldInput::Text{std::move(field.value)}};
  if (type == "hidden") {
    return ExtraFieldInput{std::move(field.field_name), ExtraFieldInput::Hidden{std::move(field.value)}};
  }
  if (type == "totp")
    return ExtraFieldInput{std::move(field.field_name), ExtraFieldInput::Totp{std::move(field.value)}};
  if (type == "timestamp") {
    // The value is only read here, not moved, because the error message quotes it. Any signed
    // 64-bit number is accepted, including negative ones for times before the epoch; an empty
    // value is an error.
    auto seconds = parse_i64(field.value);
    if (!seconds) {
      return base::fail(std::move(seconds.error())
                            .context(fmt::format("Invalid timestamp value '{}' for field '{}'. Must be a valid Unix "
                                                 "timestamp (seconds since epoch)",
                                                 field.value, field.field_name)));
    }
    return ExtraFieldInput{std::move(field.field_name), ExtraFieldInput::Timestamp{*seconds}};
  }
  return base::fail(fmt::format("Invalid field type '{}' for field '{}'. Valid types: text, hidden, totp, timestamp",
                                field.field_type, field.field_name));
}

base::Result<std::uint8_t> parse_wifi_security(std::string_view name) {
  const std::string lower = to_lower_full(name);
  // An empty name and the three words for no particular security all give 0, so a blank entry is
  // valid input rather than an error.
  if (lower.empty() || lower == "open" || lower == "none" || lower == "unspecified") return std::uint8_t{0};
  if (lower == "wpa") return std::uint8_t{1};
  if (lower == "wpa2") return std::uint8_t{2};
  if (lower == "wpa3") return std::uint8_t{3};
  if (lower == "wep") return std::uint8_t{4};
  return base::fail(
      fmt::format("Invalid security type '{}'. Valid values: wpa, wpa2, wpa3, wep, open, none, unspecified", name));
}

base::Result<LoginItemInput> convert_login_template(LoginTemplate t) {
  auto fields = convert_extra_fields(std::move(t.extra_fields));
  if (!fields) return std::unexpected(std::move(fields.error()));
  // The values are matched to LoginItemInput by position. Neighbouring members of the same type
  // could be swapped without a compile error, so the order here must follow the declaration.
  return LoginItemInput{std::move(t.title),    std::move(t.username), std::move(t.email), std::move(t.password),
                        std::move(t.totp_uri), std::move(t.urls),     std::move(*fields)};
}

base::Result<NoteItemInput> convert_note_template(NoteTemplate t) {
  auto fields = convert_extra_fields(std::move(t.extra_fields));
  if (!fields) return std::unexpected(std::move(fields.error()));
  return NoteItemInput{std::move(t.title), std::move(t.note), std::move(*fields)};
}

base::Result<CreditCardItemInput> convert_credit_card_template(CreditCardTemplate t) {
  auto fields = convert_extra_fields(std::move(t.extra_fields));
  if (!fields) return std::unexpected(std::move(fields.error()));
  CreditCardItemInput in;
  in.title = std::move(t.title);
  in.cardholder_name = std::move(t.cardholder_name);
  in.number = std::move(t.number);
  // The one member whose name differs between template and input: cvv becomes the verification
  // number.
  in.verification_number = std::move(t.cvv);
  in.expiration_date = std::move(t.expiration_date);
  in.pin = std::move(t.pin);
  in.note = std::move(t.note);
  in.extra_fields = std::move(*fields);
  return in;
}

base::Result<WifiItemInput> convert_wifi_template(WifiTemplate t) {
  WifiItemInput in;
  // A missing security leaves the input's own default in place, whereas an empty one is parsed and
  // sets 0.
  if (t.security) {
    auto security = parse_wifi_security(*t.security);
    if (!security) return std::unexpected(std::move(security.error()));
    in.security = *security;
  }
  auto fields = convert_extra_fields(std::move(t.extra_fields));
  if (!fields) return std::unexpected(std::move(fields.error()));
  in.title = std::move(t.title);
  in.ssid = std::move(t.ssid);
  in.password = std::move(t.password);
  in.note = std::move(t.note);
  in.extra_fields = std::move(*fields);
  return in;
}

base::Result<CustomItemInput> convert_custom_template(CustomTemplate t) {
  CustomItemInput in;
  // Sections and their fields keep their order, and a section without fields is kept. Section
  // fields are converted before the extra fields, so an error in a section is the one reported
  // when both are wrong.
  for (auto& section : t.sections) {
    CustomSectionInput converted{std::move(section.section_name), {}};
    for (auto& f : section.fields) {
      auto field = field_template_to_extra_field(std::move(f));
      if (!field) return std::unexpected(std::move(field.error()));
      converted.fields.push_back(std::move(*field));
    }
    in.sections.push_back(std::move(converted));
  }
  auto fields = convert_extra_fields(std::move(t.extra_fields));
  if (!fields) return std::unexpected(std::move(fields.error()));
  in.title = std::move(t.title);
  in.note = std::move(t.note);
  in.extra_fields = std::move(*fields);
  return in;
}

base::Result<IdentityItemInput> identity_template_to_input(IdentityTemplate t) {
  auto fields = convert_extra_fields(std::move(t.extra_fields));
  if (!fields) return std::unexpected(std::move(fields.error()));
  IdentityItemInput in;
  // Template and input share the base IdentityTexts, so one assignment through base references
  // moves all of its texts at once. A text added to that base is carried over without a change
  // here; the extra fields lie outside this assignment and are set separately.
  static_cast<IdentityTexts&>(in) = std::move(static_cast<IdentityTexts&>(t));
  in.extra_fields = std::move(*fields);
  return in;
}

}  // namespace kivo::cli
