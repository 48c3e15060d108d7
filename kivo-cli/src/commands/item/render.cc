/*
 * Builds the readable text of a decrypted item by appending to one string. kind_text picks a
 * renderer by the type held in the content variant, and the renderers pass each value through
 * small helpers that drop empty values together with their labels. Labels carry their own leading
 * line break, so pieces can be left out without leaving blank lines. render_item_content adds the
 * extra fields after the kind's text and hands the finished string over as a secret.
 */
#include "commands/item/render.h"

#include <fmt/format.h>

#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "base/escape.h"
#include "kivo/item/text_helpers.h"

namespace kivo::cli {

namespace {

// Every buffer here is released through the zeroing allocator, so the
// plain strings that hold values on the way never outlive their use.
// Values come from the vault's members: their control characters are shown
// as escapes (a multi-line value keeps its line breaks where asked).
void line(std::string& out, std::string_view label, std::string_view value,
          base::LineBreaks line_breaks = base::LineBreaks::Escape) {
  // Returning before the label is written also drops the line break inside it, so an empty value
  // leaves no trace.
  if (value.empty()) return;
  out += label;
  out += base::escape_controls(value, line_breaks);
}

// Writes the label once and each value on its own indented line. Two URLs give the label followed
// by two lines starting with "   - "; an empty string among the values still gets its line.
void list(std::string& out, std::string_view label, std::span<const std::string> values) {
  if (values.empty()) return;
  out += label;
  for (const std::string& v : values) {
    out += "\n   - ";
    out += base::escape_controls(v);
  }
}

// "\n- Section: {name}", then one line per field in the one-line or the
// three-line debugging form.
void sections(std::string& out, std::span<const CustomSection> list, bool multi_line) {
  // Unlike the other helpers, this one skips nothing: a section without fields still shows its
  // heading, and a field with an empty value still shows its name.
  for (const CustomSection& s : list) {
    out += "\n- Section: ";
    out += base::escape_controls(s.section_name);
    for (const ItemExtraField& f : s.section_fields) {
      out += "\n  - ";
      out += base::escape_controls(f.name);
      out += ": ";
      // The long form puts the variant name, the value and the closing bracket on separate lines,
      // as in Text(, then "abc", and then ). Names are escaped here, while the values come already
      // quoted from the debugging form.
      if (multi_line) {
        out += f.content.variant_name();
        out += "(\n    ";
        out += f.content.debug_value();
        out += ",\n)";
      } else {
        out += f.content.debug_text();
      }
    }
  }
}

// Used for the identity's extra detail groups; the label is written only when there is at least
// one field to follow it.
void group(std::string& out, std::string_view label, std::span<const ItemExtraField> fields) {
  if (fields.empty()) return;
  out += label;
  append_extra_field_lines(fields, out);
}

void render_login(std::string& out, const LoginItem& l) {
  line(out, "\n - Email: ", l.email);
  line(out, "\n - Username: ", l.username);
  line(out, "\n - Password: ", l.password);
  line(out, "\n - TOTP URI: ", l.totp_uri);
  list(out, "\n - URLS", l.urls);
  // list takes a span of strings, so the url member of each autofill entry is gathered into a
  // vector first. The vector has to live until the call returns.
  std::vector<std::string> autofill;
  for (const AutofillUrl& a : l.autofill_urls) autofill.push_back(a.url);
  list(out, "\n - Autofill URLS", autofill);
}

void render_card(std::string& out, const CreditCardItem& c) {
  line(out, "\n- Cardholder name: ", c.cardholder_name);
  line(out, "\n- Number: ", c.number);
  line(out, "\n- Verification number: ", c.verification_number);
  line(out, "\n- Expiration date: ", c.expiration_date);
  line(out, "\n- PIN: ", c.pin);
}

// The order of the calls is the order of the output, with each extra group placed after the
// details it belongs to. Labels differ in their indentation: the run from X handle to Instagram
// starts with " - ", the others with "- ".
void render_identity(std::string& out, const IdentityItem& i) {
  line(out, "\n- Full name: ", i.full_name);
  line(out, "\n- Email: ", i.email);
  line(out, "\n- Phone number: ", i.phone_number);
  line(out, "\n- First name: ", i.first_name);
  line(out, "\n- Middle name: ", i.middle_name);
  line(out, "\n- Last name: ", i.last_name);
  line(out, "\n- Birthdate: ", i.birthdate);
  line(out, "\n- Gender: ", i.gender);
  group(out, "\n- Extra personal details: ", i.extra_personal_details);
  line(out, "\n- Organization: ", i.organization);
  line(out, "\n- Street address: ", i.street_address);
  line(out, "\n- Zip or postal code: ", i.zip_or_postal_code);
  line(out, "\n- City: ", i.city);
  line(out, "\n- State or province: ", i.state_or_province);
  line(out, "\n- Country or region: ", i.country_or_region);
  line(out, "\n- Floor: ", i.floor);
  line(out, "\n- County: ", i.county);
  group(out, "\n- Extra address details: ", i.extra_address_details);
  line(out, "\n- Social security number: ", i.social_security_number);
  line(out, "\n- Passport number: ", i.passport_number);
  line(out, "\n- License number: ", i.license_number);
  line(out, "\n- Website: ", i.website);
  line(out, "\n - X handle: ", i.x_handle);
  line(out, "\n - Second phone number: ", i.second_phone_number);
  line(out, "\n - LinkedIn: ", i.linkedin);
  line(out, "\n - Reddit: ", i.reddit);
  line(out, "\n - Facebook: ", i.facebook);
  line(out, "\n - Yahoo: ", i.yahoo);
  line(out, "\n - Instagram: ", i.instagram);
  line(out, "\n- Company: ", i.company);
  group(out, "\n- Extra contact details: ", i.extra_contact_details);
  line(out, "\n- Job title: ", i.job_title);
  line(out, "\n- Personal website: ", i.personal_website);
  line(out, "\n- Work phone number: ", i.work_phone_number);
  line(out, "\n- Work email: ", i.work_email);
  group(out, "\n- Extra work details: ", i.extra_work_details);
  // Identities ask for the three-line form of section fields, custom items for the one-line form.
  sections(out, i.extra_sections, true);
}

void render_ssh_key(std::string& out, const SshKeyItem& k) {
  line(out, "\n- Public key: ", k.public_key);
  // The label ends with a line break so the key starts on its own line, and the key's line breaks
  // are kept; escaping them would turn a multi-line key into one line that can't be pasted back.
  line(out, "\n- Private key:\n", k.private_key, base::LineBreaks::Keep);
}

void render_wifi(std::string& out, const WifiItem& w) {
  line(out, "\n- SSID: ", w.ssid);
  line(out, "\n- Password: ", w.password);
  // An unspecified security type is treated like an empty value and gets no line.
  if (w.security != WifiSecurity::UnspecifiedWifiSecurity) line(out, "\n- Wifi Security: ", wifi_security_name(w.security));
}

// Returns an empty string for a kind without a branch below. A kind added to the variant compiles
// without one and then shows only its extra fields, so it needs its branch here.
std::string kind_text(const ItemDataContent& content) {
  std::string out;
  std::visit(
      [&out](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, LoginItem>) {
          render_login(out, c);
        } else if constexpr (std::is_same_v<T, CreditCardItem>) {
          render_card(out, c);
        } else if constexpr (std::is_same_v<T, Indirect<IdentityItem>>) {
          // The identity is held through Indirect, so it is matched under that wrapper type and
          // dereferenced for the renderer.
          render_identity(out, *c);
        } else if constexpr (std::is_same_v<T, SshKeyItem>) {
          render_ssh_key(out, c);
        } else if constexpr (std::is_same_v<T, WifiItem>) {
          render_wifi(out, c);
        } else if constexpr (std::is_same_v<T, CustomItem>) {
          sections(out, c.sections, false);
        }
      },
      content);
  return out;
}

}  // namespace

base::SecretString render_item_content(const ItemData& item) {
  std::string out = kind_text(item.content);
  if (!item.extra_fields.empty()) {
    // The first line break ends the last line of the kind's text and the second makes the blank
    // line. With no text before it, the result starts with both.
    out += "\n\nExtra fields:\n";
    for (std::size_t i = 0; i < item.extra_fields.size(); ++i) {
      // The break goes before every field but the first, so the last field ends the text without
      // one.
      if (i) out += "\n";
      out += "  - ";
      out += base::escape_controls(item.extra_fields[i].name);
      out += ": ";
      out += item.extra_fields[i].content.debug_text();
    }
  }
  // Moving the string hands its contents to the secret instead of leaving a second full copy here.
  return base::SecretString::take(std::move(out));
}

std::string format_last_used(const std::optional<CivilDateTime>& last_use_time) {
  if (!last_use_time) return "Never";
  // The "Z" is appended without any conversion, so the time passed in must already be in UTC.
  return format_civil_date_time(*last_use_time) + "Z";
}

}  // namespace kivo::cli
