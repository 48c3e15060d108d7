// The creators of each item kind and the checks of what they are given.
//
// A creator takes the kind's creation input (already read from options or
// from a JSON template by the command), checks what the kind requires, builds
// the item's title, note, typed content and extra fields, and sends it
// through the creation pipeline (create.h); it returns the new item's ID and
// records the usage event "item.creation" afterwards. Every check runs before
// anything is encrypted or sent, so a refused input creates nothing. Titles
// and notes are stored as given (an empty title is accepted); extra-field
// names and values, section names and identity texts are stored trimmed of
// Unicode White_Space. Log targets: `kivo::item::create::<kind>`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/secret.h"
#include "kivo/client_fwd.h"
#include "kivo/item/item_model.h"
#include "kivo/shares/open_key.h"
#include "ostrel/kivo_totp/validation.h"

namespace kivo {

// One extra field as given: a name and a text, hidden, TOTP or timestamp
// value (also one field of a custom section).
using ExtraFieldInput = ostrel::kivo_totp::ExtraFieldInput;

struct CustomSectionInput {
  std::string section_name;
  std::vector<ExtraFieldInput> fields;
};

struct LoginItemInput {
  std::string title;
  std::optional<std::string> username;
  std::optional<std::string> email;
  std::optional<std::string> password;
  std::optional<std::string> totp_uri;  // stored as given, not checked
  std::vector<std::string> urls;
  std::vector<ExtraFieldInput> extra_fields;
};

struct NoteItemInput {
  std::string title;
  std::optional<std::string> note;
  std::vector<ExtraFieldInput> extra_fields;
};

struct CreditCardItemInput {
  std::string title;
  std::optional<std::string> cardholder_name;
  std::optional<std::string> number;  // only its ASCII digits are kept
  std::optional<std::string> verification_number;
  std::optional<std::string> expiration_date;  // YYYY-MM
  std::optional<std::string> pin;
  std::optional<std::string> note;
  std::vector<ExtraFieldInput> extra_fields;
};

// The Wi-Fi security code that stands for "not given" (stored as unspecified).
inline constexpr std::uint8_t kWifiSecurityNotGiven = 255;

struct WifiItemInput {
  std::string title;
  std::optional<std::string> ssid;
  std::optional<std::string> password;
  std::optional<std::string> note;
  std::uint8_t security = kWifiSecurityNotGiven;  // 0 to 4, the `WifiSecurity` numbers
  std::vector<ExtraFieldInput> extra_fields;
};

struct CustomItemInput {
  std::string title;
  std::optional<std::string> note;
  std::vector<CustomSectionInput> sections;
  std::vector<ExtraFieldInput> extra_fields;
};

// The title, the note and the 32 identity texts in the order of
// `IdentityItem`; absent is the empty text. The program's identity template
// holds the same texts.
struct IdentityTexts {
  std::string title;
  std::optional<std::string> note;
  std::optional<std::string> full_name, email, phone_number, first_name, middle_name, last_name, birthdate, gender;
  std::optional<std::string> organization, street_address, zip_or_postal_code, city, state_or_province,
      country_or_region, floor, county;
  std::optional<std::string> social_security_number, passport_number, license_number, website, x_handle,
      second_phone_number, linkedin, reddit, facebook, yahoo, instagram;
  std::optional<std::string> company, job_title, personal_website, work_phone_number, work_email;
};

struct IdentityItemInput : IdentityTexts {
  std::vector<ExtraFieldInput> extra_fields;
};

// The text without leading and trailing Unicode White_Space.
std::string trimmed_copy(std::string_view text);

// The trimmed name ("Field name cannot be empty or whitespace-only" when
// nothing is left) and the value: text and hidden trimmed, TOTP trimmed and
// checked ("Invalid TOTP value for field '{name}'" over the checker's error;
// the empty value passes), timestamp unchanged.
base::Result<ItemExtraField> validate_extra_field(ExtraFieldInput field);

// Each field in order; the first failure is "Error validating extra fields"
// over the field's error.
base::Result<std::vector<ItemExtraField>> validate_extra_fields(std::vector<ExtraFieldInput> fields);

// The trimmed name ("Section name cannot be empty or whitespace-only") and
// its fields in order, the first failing field's error unchanged. A section
// without fields is accepted after the warning "Section '{}' has no fields".
base::Result<CustomSection> validate_custom_section(CustomSectionInput section);

// "SSID cannot be empty", "SSID cannot be whitespace only".
base::Result<void> validate_ssid(std::string_view ssid);

// YYYY-MM with a year from 2000 and a month 01 to 12; the empty text passes.
// The messages name what was wrong, e.g. "Month must be between 01 and 12,
// got: 13".
base::Result<void> validate_card_expiration(std::string_view date);

// The creators. Each returns the new item's ID; a failure of its checks is
// returned before anything is sent, a build failure gets the kind's context
// ("Error creating login item request", ... "Error creating wifi item
// request", "Error creating identity item request", "Error creating custom
// item request") and the send's error comes unchanged. Credit card, Wi-Fi,
// identity and custom items first ask the permission check for the share,
// whose error is returned unchanged; the card then checks its expiration date
// ("Invalid expiration date" over the check's message) and the Wi-Fi item its
// SSID ("Invalid SSID" over it); custom sections come before the extra
// fields ("Error validating custom item sections" over the section's error).
boost::asio::awaitable<base::Result<std::string>> create_login_item(const KivoClient& client, std::string share_id,
                                                                    LoginItemInput input,
                                                                    std::optional<std::string> folder_id);
boost::asio::awaitable<base::Result<std::string>> create_note_item(const KivoClient& client, std::string share_id,
                                                                   NoteItemInput input,
                                                                   std::optional<std::string> folder_id);
boost::asio::awaitable<base::Result<std::string>> create_credit_card_item(const KivoClient& client,
                                                                          std::string share_id,
                                                                          CreditCardItemInput input,
                                                                          std::optional<std::string> folder_id);
boost::asio::awaitable<base::Result<std::string>> create_wifi_item(const KivoClient& client, std::string share_id,
                                                                   WifiItemInput input,
                                                                   std::optional<std::string> folder_id);
boost::asio::awaitable<base::Result<std::string>> create_identity_item(const KivoClient& client, std::string share_id,
                                                                       std::optional<std::string> folder_id,
                                                                       IdentityItemInput input);
boost::asio::awaitable<base::Result<std::string>> create_custom_item(const KivoClient& client, std::string share_id,
                                                                     CustomItemInput input,
                                                                     std::optional<std::string> folder_id);

// An SSH key pair stored as given (neither text is parsed here): an empty
// note, the key texts, no sections, and with a passphrase (even an empty
// one) the one hidden extra field "Passphrase". No permission check. Errors:
// "Error creating item request" over the pipeline's build error, "Error
// sending create item request" over its send error. The usage event
// follows a creation the service accepted.
boost::asio::awaitable<base::Result<std::string>> create_ssh_key_item(
    const KivoClient& client, std::string share_id, std::optional<std::string> folder_id, std::string title,
    const base::SecretString& private_key, std::string public_key, const std::optional<base::SecretString>& passphrase);

// The tail the kind creators above share: the pipeline's request built and
// sent, then the usage event. A build failure gets `build_context`; the
// send's error comes unchanged.
boost::asio::awaitable<base::Result<std::string>> create_item_of_kind(
    const KivoClient& client, std::string share_id, std::optional<std::string> folder_id, std::string title,
    std::string note, ItemDataContent content, std::vector<ItemExtraField> extra_fields, std::string_view build_context);

}  // namespace kivo
