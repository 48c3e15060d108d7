/*
 * Turns typed input for each item kind into item content and creates the item in a share. Input is
 * validated before anything is built, and the card, wifi, identity and custom kinds ask for
 * permission on the share before that. Absent optional texts become empty strings in the content.
 * The kinds then meet in create_item_of_kind, which builds the encrypted request, sends it and
 * records a usage event; SSH keys take the same steps in their own function, with other error
 * contexts.
 */
#include <fmt/format.h>

#include <charconv>

#include "base/log.h"
#include "base/text.h"
#include "kivo/item/create.h"
#include "kivo/item/create_kinds.h"
#include "kivo/permission/permission.h"
#include "kivo/telemetry/usage_events.h"

namespace kivo {

namespace {

namespace kt = ostrel::kivo_totp;

constexpr const char* kCustomLog = "kivo::item::create::custom";

// A plain range test does not depend on the locale and is defined for negative char values, unlike
// std::isdigit.
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The digits as a number, or the integer reader's message for the first
// character that is not one.
base::Result<unsigned> parse_digits(std::string_view text) {
  // Without this check an empty text would skip the loop and count as 0.
  if (text.empty()) return base::fail("cannot parse integer from empty string");
  unsigned value = 0;
  for (char c : text) {
    if (!is_ascii_digit(c)) return base::fail("invalid digit found in string");
    // "2025" builds up as 2, 20, 202, 2025. The text must be short enough for the value to fit an
    // unsigned; validate_card_expiration passes four characters for the year and two for the
    // month.
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

// Drops everything but ASCII digits and keeps their order: "1234 5678-9" becomes "123456789". Text
// without digits gives an empty string.
std::string digits_only(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (is_ascii_digit(c)) out.push_back(c);
  }
  return out;
}

// Moves the value out of whichever alternative the checked field holds. The last branch takes for
// granted that only Timestamp is left, and std::get throws on anything else, so a new alternative
// needs its own branch above it.
ItemExtraField to_item_field(kt::CheckedExtraField checked) {
  ItemExtraField out;
  out.name = std::move(checked.name);
  if (auto* text = std::get_if<kt::ExtraFieldInput::Text>(&checked.content)) {
    out.content = ExtraFieldContent::make_text(std::move(text->value));
  } else if (auto* hidden = std::get_if<kt::ExtraFieldInput::Hidden>(&checked.content)) {
    out.content = ExtraFieldContent::make_hidden(std::move(hidden->value));
  } else if (auto* totp = std::get_if<kt::ExtraFieldInput::Totp>(&checked.content)) {
    out.content = ExtraFieldContent::make_totp(std::move(totp->value));
  } else {
    out.content = ExtraFieldContent::make_timestamp(std::get<kt::ExtraFieldInput::Timestamp>(checked.content).value);
  }
  return out;
}

// Takes the optional by value so that callers can move the text in. The text is kept exactly as
// given, spaces included.
std::string or_empty(std::optional<std::string> text) { return text ? std::move(*text) : std::string(); }

// Absent and whitespace-only texts both end up as an empty string, so the stored item cannot tell
// them apart.
std::string trimmed_or_empty(const std::optional<std::string>& text) {
  return text ? trimmed_copy(*text) : std::string();
}

}  // namespace

std::string trimmed_copy(std::string_view text) { return std::string(base::trim_white_space(text)); }

// to_item_field accepts only a CheckedExtraField, so a raw input field cannot reach an item
// without passing kt::check_extra_field.
base::Result<ItemExtraField> validate_extra_field(ExtraFieldInput field) {
  auto checked = kt::check_extra_field(std::move(field));
  if (!checked) return std::unexpected(std::move(checked.error()));
  return to_item_field(std::move(*checked));
}

// Keeps the input order and stops at the first invalid field, returning its error instead of a
// partial list. An empty input gives an empty list.
base::Result<std::vector<ItemExtraField>> validate_extra_fields(std::vector<ExtraFieldInput> fields) {
  std::vector<ItemExtraField> out;
  out.reserve(fields.size());
  for (auto& field : fields) {
    auto valid = validate_extra_field(std::move(field));
    if (!valid) return base::fail(std::move(valid.error()).context("Error validating extra fields"));
    out.push_back(std::move(*valid));
  }
  return out;
}

// The name is stored trimmed, so " Bank " becomes "Bank", and a name with nothing left is an
// error. A section without fields is accepted and only logged as a warning.
base::Result<CustomSection> validate_custom_section(CustomSectionInput section) {
  CustomSection out;
  out.section_name = trimmed_copy(section.section_name);
  if (out.section_name.empty()) return base::fail("Section name cannot be empty or whitespace-only");
  if (section.fields.empty()) LOG_WARN(kCustomLog, "Section '{}' has no fields", out.section_name);
  for (auto& field : section.fields) {
    auto valid = validate_extra_field(std::move(field));
    // Passed on without extra context, because create_custom_item adds one that covers the whole
    // section.
    if (!valid) return std::unexpected(std::move(valid.error()));
    out.section_fields.push_back(std::move(*valid));
  }
  return out;
}

// Only checks, never changes: an SSID such as " Home " passes and keeps its spaces, since spaces
// can be part of a network name.
base::Result<void> validate_ssid(std::string_view ssid) {
  if (ssid.empty()) return base::fail("SSID cannot be empty");
  if (base::trim_white_space(ssid).empty()) return base::fail("SSID cannot be whitespace only");
  return {};
}

// Accepts an empty date as "not given" and otherwise requires YYYY-MM. For "2025-12" the size is
// 7, the only dash is at index 4, the year reads 2025 and the month 12. The order matters, because
// the later checks rely on the length and the single dash established first.
base::Result<void> validate_card_expiration(std::string_view date) {
  if (date.empty()) return {};
  if (base::trim_white_space(date).empty()) return base::fail("Expiration date cannot be whitespace only");
  // Measured on the untrimmed text, so "2025-12" with a space in front has size 8 and fails here.
  if (date.size() != 7) {
    return base::fail(fmt::format("Expiration date must be in format YYYY-MM (e.g., 2025-12), got: {}", date));
  }
  const auto dash = date.find('-');
  // If the dash is the last character, dash + 1 equals the size; find then returns npos, so the
  // second search needs no bounds check.
  if (dash == std::string_view::npos || date.find('-', dash + 1) != std::string_view::npos) {
    return base::fail(fmt::format("Expiration date must contain exactly one dash separator (YYYY-MM), got: {}", date));
  }
  const std::string_view year_text = date.substr(0, dash);
  const std::string_view month_text = date.substr(dash + 1);
  // With seven characters and one dash, a four-character year leaves exactly two for the month.
  // "202-512" has the right length and one dash but stops here, as its year part is "202".
  if (year_text.size() != 4) return base::fail(fmt::format("Year must be 4 digits (YYYY), got: {}", year_text));
  auto year = parse_digits(year_text);
  if (!year)
    return base::fail(std::move(year.error()).context(fmt::format("Year must be a valid number, got: {}", year_text)));
  // The upper limit in the message needs no test of its own, since four digits cannot exceed 9999.
  if (*year < 2000) return base::fail(fmt::format("Year must be in reasonable range (2000-9999), got: {}", *year));
  auto month = parse_digits(month_text);
  if (!month) {
    return base::fail(
        std::move(month.error()).context(fmt::format("Month must be a valid number, got: {}", month_text)));
  }
  // A leading zero is harmless, as "07" reads as 7; "00" and "13" are turned down.
  if (*month == 0 || *month > 12)
    return base::fail(fmt::format("Month must be between 01 and 12, got: {}", month_text));
  return {};
}

// Shared last stage for the kinds that have content ready. build_context is a view that is read
// after a suspension, so its text must outlive the await; the callers here pass string literals.
// It labels build errors only, while send errors go back unchanged.
boost::asio::awaitable<base::Result<std::string>> create_item_of_kind(
    const KivoClient& client, std::string share_id, std::optional<std::string> folder_id, std::string title,
    std::string note, ItemDataContent content, std::vector<ItemExtraField> extra_fields, std::string_view build_context) {
  // Read now because content is moved into the build call below.
  const auto kind = item_content_kind(content);
  // share_id is passed without a move, since the send step still needs it.
  auto build = build_create_item_request(client, share_id, std::move(folder_id), std::move(title), std::move(note),
                                         std::move(content), std::move(extra_fields));
  auto request = co_await std::move(build);
  if (!request) co_return base::fail(std::move(request.error()).context(std::string(build_context)));
  auto send = send_create_item_request(client, std::move(share_id), std::move(*request));
  auto created = co_await std::move(send);
  if (!created) co_return std::unexpected(std::move(created.error()));
  // Recorded only after the server has accepted the item, so a failed build or send produces no
  // event.
  const ItemCreatedEvent event(kind);
  auto emit = emit_telemetry_event(client, event);
  co_await std::move(emit);
  co_return std::move(*created);
}

// private_key and passphrase are held by reference and the body starts only when awaited, so both
// must stay alive until then. The item gets an empty note.
boost::asio::awaitable<base::Result<std::string>> create_ssh_key_item(
    const KivoClient& client, std::string share_id, std::optional<std::string> folder_id, std::string title,
    const base::SecretString& private_key, std::string public_key, const std::optional<base::SecretString>& passphrase) {
  std::vector<ItemExtraField> fields;
  // The passphrase is kept as a hidden extra field next to the key. It is added whenever a
  // passphrase was passed, even an empty one; without one the item has no such field.
  if (passphrase) fields.push_back({"Passphrase", ExtraFieldContent::make_hidden(std::string(passphrase->view()))});
  SshKeyItem key{std::string(private_key.view()), std::move(public_key), {}};
  auto build = build_create_item_request(client, share_id, std::move(folder_id), std::move(title), std::string(),
                                         std::move(key), std::move(fields));
  auto request = co_await std::move(build);
  if (!request) co_return base::fail(std::move(request.error()).context("Error creating item request"));
  auto send = send_create_item_request(client, std::move(share_id), std::move(*request));
  auto created = co_await std::move(send);
  if (!created) co_return base::fail(std::move(created.error()).context("Error sending create item request"));
  // The kind is fixed here, so it need not be read from the content before the move.
  const ItemCreatedEvent event(api::ItemContentKind::SshKey);
  auto emit = emit_telemetry_event(client, event);
  co_await std::move(emit);
  co_return std::move(*created);
}

// Extra fields are validated first, so a bad field ends the call before any request is built. The
// item's note is left empty.
boost::asio::awaitable<base::Result<std::string>> create_login_item(const KivoClient& client, std::string share_id,
                                                                    LoginItemInput input,
                                                                    std::optional<std::string> folder_id) {
  auto fields = validate_extra_fields(std::move(input.extra_fields));
  if (!fields) co_return std::unexpected(std::move(fields.error()));
  LoginItem login;
  login.email = or_empty(std::move(input.email));
  login.username = or_empty(std::move(input.username));
  login.password = or_empty(std::move(input.password));
  login.urls = std::move(input.urls);
  login.totp_uri = or_empty(std::move(input.totp_uri));
  auto create =
      create_item_of_kind(client, std::move(share_id), std::move(folder_id), std::move(input.title), std::string(),
                          std::move(login), std::move(*fields), "Error creating login item request");
  co_return co_await std::move(create);
}

boost::asio::awaitable<base::Result<std::string>> create_note_item(const KivoClient& client, std::string share_id,
                                                                   NoteItemInput input,
                                                                   std::optional<std::string> folder_id) {
  auto fields = validate_extra_fields(std::move(input.extra_fields));
  if (!fields) co_return std::unexpected(std::move(fields.error()));
  // NoteItem itself carries no text; the user's text travels in the item's common note.
  auto create = create_item_of_kind(client, std::move(share_id), std::move(folder_id), std::move(input.title),
                                    or_empty(std::move(input.note)), NoteItem{}, std::move(*fields),
                                    "Error creating note item request");
  co_return co_await std::move(create);
}

// Runs in the order permission, expiration date, extra fields, creation, and the first failure
// ends the call.
boost::asio::awaitable<base::Result<std::string>> create_credit_card_item(const KivoClient& client,
                                                                          std::string share_id,
                                                                          CreditCardItemInput input,
                                                                          std::optional<std::string> folder_id) {
  using Kind = PermissionOperation::Kind;
  // Asked before the input is looked at, so a caller who lacks permission gets that error even if
  // the input is invalid too.
  auto check = check_permission(client, PermissionOperation::on_share(Kind::CreateCreditCard, share_id));
  if (auto allowed = co_await std::move(check); !allowed) co_return std::unexpected(std::move(allowed.error()));
  // An absent date turns into an empty text, which the validation accepts. The temporary string
  // lives until the call returns, long enough for the view.
  if (auto valid = validate_card_expiration(input.expiration_date.value_or("")); !valid) {
    co_return base::fail(std::move(valid.error()).context("Invalid expiration date"));
  }
  auto fields = validate_extra_fields(std::move(input.extra_fields));
  if (!fields) co_return std::unexpected(std::move(fields.error()));
  CreditCardItem card;
  card.cardholder_name = or_empty(std::move(input.cardholder_name));
  // The type is not derived from the number; cards created here start as Unspecified.
  card.card_type = CardType::Unspecified;
  // Grouping such as "1234 5678" is removed, so the stored number holds digits only. An absent
  // number is stored as an empty string.
  card.number = digits_only(input.number.value_or(""));
  card.verification_number = or_empty(std::move(input.verification_number));
  // Stored as validated above, so it is either empty or in the form YYYY-MM.
  card.expiration_date = or_empty(std::move(input.expiration_date));
  card.pin = or_empty(std::move(input.pin));
  auto create = create_item_of_kind(client, std::move(share_id), std::move(folder_id), std::move(input.title),
                                    or_empty(std::move(input.note)), std::move(card), std::move(*fields),
                                    "Error creating credit card item request");
  co_return co_await std::move(create);
}

boost::asio::awaitable<base::Result<std::string>> create_wifi_item(const KivoClient& client, std::string share_id,
                                                                   WifiItemInput input,
                                                                   std::optional<std::string> folder_id) {
  using Kind = PermissionOperation::Kind;
  auto check = check_permission(client, PermissionOperation::on_share(Kind::CreateWifi, share_id));
  if (auto allowed = co_await std::move(check); !allowed) co_return std::unexpected(std::move(allowed.error()));
  // Here an absent SSID is an error, unlike an absent card date: value_or makes it empty, and
  // validate_ssid refuses empty text.
  if (auto valid = validate_ssid(input.ssid.value_or("")); !valid) {
    co_return base::fail(std::move(valid.error()).context("Invalid SSID"));
  }
  auto fields = validate_extra_fields(std::move(input.extra_fields));
  if (!fields) co_return std::unexpected(std::move(fields.error()));
  WifiItem wifi;
  wifi.ssid = or_empty(std::move(input.ssid));
  wifi.password = or_empty(std::move(input.password));
  // The "not given" marker has to be translated before the cast, because it is not meant as a
  // WifiSecurity value. Other numbers are cast unchanged, so the input must use the numbering of
  // that enum.
  wifi.security = input.security == kWifiSecurityNotGiven ? WifiSecurity::UnspecifiedWifiSecurity
                                                          : static_cast<WifiSecurity>(input.security);
  auto create = create_item_of_kind(client, std::move(share_id), std::move(folder_id), std::move(input.title),
                                    or_empty(std::move(input.note)), std::move(wifi), std::move(*fields),
                                    "Error creating wifi item request");
  co_return co_await std::move(create);
}

// Takes folder_id before the input, the reverse of the other typed functions here. The personal
// details are trimmed, while title and note are passed on as given.
boost::asio::awaitable<base::Result<std::string>> create_identity_item(const KivoClient& client, std::string share_id,
                                                                       std::optional<std::string> folder_id,
                                                                       IdentityItemInput input) {
  using Kind = PermissionOperation::Kind;
  auto check = check_permission(client, PermissionOperation::on_share(Kind::CreateIdentity, share_id));
  if (auto allowed = co_await std::move(check); !allowed) co_return std::unexpected(std::move(allowed.error()));
  auto fields = validate_extra_fields(std::move(input.extra_fields));
  if (!fields) co_return std::unexpected(std::move(fields.error()));
  IdentityItem id;
  // The const alias makes the lines below copy from the input, which leaves input.title and
  // input.note intact for the moves at the end.
  const auto& in = input;
  id.full_name = trimmed_or_empty(in.full_name);
  id.email = trimmed_or_empty(in.email);
  id.phone_number = trimmed_or_empty(in.phone_number);
  id.first_name = trimmed_or_empty(in.first_name);
  id.middle_name = trimmed_or_empty(in.middle_name);
  id.last_name = trimmed_or_empty(in.last_name);
  id.birthdate = trimmed_or_empty(in.birthdate);
  id.gender = trimmed_or_empty(in.gender);
  id.organization = trimmed_or_empty(in.organization);
  id.street_address = trimmed_or_empty(in.street_address);
  id.zip_or_postal_code = trimmed_or_empty(in.zip_or_postal_code);
  id.city = trimmed_or_empty(in.city);
  id.state_or_province = trimmed_or_empty(in.state_or_province);
  id.country_or_region = trimmed_or_empty(in.country_or_region);
  id.floor = trimmed_or_empty(in.floor);
  id.county = trimmed_or_empty(in.county);
  id.social_security_number = trimmed_or_empty(in.social_security_number);
  id.passport_number = trimmed_or_empty(in.passport_number);
  id.license_number = trimmed_or_empty(in.license_number);
  id.website = trimmed_or_empty(in.website);
  id.x_handle = trimmed_or_empty(in.x_handle);
  id.second_phone_number = trimmed_or_empty(in.second_phone_number);
  id.linkedin = trimmed_or_empty(in.linkedin);
  id.reddit = trimmed_or_empty(in.reddit);
  id.facebook = trimmed_or_empty(in.facebook);
  id.yahoo = trimmed_or_empty(in.yahoo);
  id.instagram = trimmed_or_empty(in.instagram);
  id.company = trimmed_or_empty(in.company);
  id.job_title = trimmed_or_empty(in.job_title);
  id.personal_website = trimmed_or_empty(in.personal_website);
  id.work_phone_number = trimmed_or_empty(in.work_phone_number);
  id.work_email = trimmed_or_empty(in.work_email);
  // The content variant holds an identity through Indirect, so the finished struct is wrapped
  // before it is passed on.
  auto create = create_item_of_kind(client, std::move(share_id), std::move(folder_id), std::move(input.title),
                                    or_empty(std::move(input.note)), Indirect<IdentityItem>(std::move(id)),
                                    std::move(*fields), "Error creating identity item request");
  co_return co_await std::move(create);
}

// Sections are validated before the item's own extra fields, so when both are bad the section
// error is the one reported. An item without sections is accepted.
boost::asio::awaitable<base::Result<std::string>> create_custom_item(const KivoClient& client, std::string share_id,
                                                                     CustomItemInput input,
                                                                     std::optional<std::string> folder_id) {
  using Kind = PermissionOperation::Kind;
  auto check = check_permission(client, PermissionOperation::on_share(Kind::CreateCustomItem, share_id));
  if (auto allowed = co_await std::move(check); !allowed) co_return std::unexpected(std::move(allowed.error()));
  CustomItem custom;
  for (auto& section : input.sections) {
    auto valid = validate_custom_section(std::move(section));
    if (!valid) co_return base::fail(std::move(valid.error()).context("Error validating custom item sections"));
    // Sections keep their input order, and nothing is created unless each of them passes.
    custom.sections.push_back(std::move(*valid));
  }
  auto fields = validate_extra_fields(std::move(input.extra_fields));
  if (!fields) co_return std::unexpected(std::move(fields.error()));
  auto create = create_item_of_kind(client, std::move(share_id), std::move(folder_id), std::move(input.title),
                                    or_empty(std::move(input.note)), std::move(custom), std::move(*fields),
                                    "Error creating custom item request");
  co_return co_await std::move(create);
}

}  // namespace kivo
