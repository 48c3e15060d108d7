// The item JSON model: the record form of a decrypted item.
//
// `Item` is what the service says about one item (identifiers, state, flags,
// times, folder, alias address, pin) with its decoded content, `ItemData`.
// Every record has one JSON form, used only by the in-memory page cache of
// item lists, written compactly and deterministically:
//   - an object per record, keys in declaration order, every key written
//     except `folder_id` and `alias_email` of `Item` when they are absent;
//   - byte strings as arrays of numbers ([0,17,255]); absent optionals as null;
//   - enumerations by member name ("Active", "Visa");
//   - tagged values as one-member objects ({"Login":{...}}, {"Note":null},
//     {"Timestamp":-5});
//   - date-times as "YYYY-MM-DDTHH:MM:SS" (no zone), a fraction of the second
//     only when it is not zero, a year before 0 as "-YYYY".
// Reading is strict (see item_json.h): exact keys, no aliases, a repeated or
// missing required key fails the whole document. A record may also be read
// from an array of its values in declaration order.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/secret.h"
#include "kivo/api/telemetry.h"

namespace kivo {

// An owning pointer with the value semantics of what it holds: copies are deep.
template <class T>
class Indirect {
 public:
  Indirect() : p_(std::make_unique<T>()) {}
  Indirect(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit by design
  Indirect(const Indirect& o) : p_(std::make_unique<T>(*o.p_)) {}
  Indirect(Indirect&&) noexcept = default;
  Indirect& operator=(const Indirect& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Indirect& operator=(Indirect&&) noexcept = default;
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  bool operator==(const Indirect& o) const { return *p_ == *o.p_; }

 private:
  std::unique_ptr<T> p_;
};

// A calendar date and time of day without zone, to the nanosecond.
struct CivilDateTime {
  std::int32_t year = 0;  // -9999 to 9999
  std::uint8_t month = 1;
  std::uint8_t day = 1;
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;
  std::uint32_t nanosecond = 0;
  auto operator<=>(const CivilDateTime&) const = default;
};

// "2024-01-01T00:00:00", "2024-01-01T00:00:00.5", "-9999-01-02T01:59:59".
std::string format_civil_date_time(const CivilDateTime& t);
// The form above: a four-digit year (with "-" before 0), a fraction of one
// to nine digits, no zone (a "Z" or an offset is refused).
base::Result<CivilDateTime> parse_civil_date_time(std::string_view text);
// UTC date-time of Unix seconds; outside -377705023201..253402207200 (the
// years -9999 to 9999) the value 0000-01-01T00:00:00.
CivilDateTime civil_from_unix_seconds(std::int64_t seconds);

enum class ItemState : std::uint8_t { Active = 1, Trashed = 2 };

// One bit of the service's item flags each.
enum class ItemFlag : std::uint8_t {
  SkipHealthCheck = 1,
  EmailBreached = 2,
  AliasDisabled = 4,
  ItemHasFiles = 8,
  ItemHasHadFiles = 16,
};
// The members whose bits are set, in ascending order; other bits are ignored.
std::vector<ItemFlag> item_flags_from_bits(std::int64_t bits);

// Same members and numbers as the content model's enums.
enum class CardType : std::int32_t { Unspecified = 0, Other = 1, Visa = 2, Mastercard = 3, AmericanExpress = 4 };
enum class WifiSecurity : std::int32_t { UnspecifiedWifiSecurity = 0, WPA = 1, WPA2 = 2, WPA3 = 3, WEP = 4 };
// The member names: "Visa", "WPA2" (what the JSON form writes).
std::string_view card_type_name(CardType type);
std::string_view wifi_security_name(WifiSecurity security);
enum class AutofillUrlMode : std::int32_t {
  Default = 0,
  Exact = 1,
  Never = 2,
  StartWith = 3,
  Pattern = 4,
  RegularExpression = 5,
  ExactPath = 6,
};

// The value of an extra field: a text, a TOTP URI, a hidden text or a time
// in Unix seconds.
struct ExtraFieldContent {
  enum class Kind : std::uint8_t { Text, Totp, Hidden, Timestamp };
  Kind kind = Kind::Text;
  std::string text;             // Text, Totp, Hidden
  std::int64_t timestamp = 0;   // Timestamp

  static ExtraFieldContent make_text(std::string s) { return {Kind::Text, std::move(s), 0}; }
  static ExtraFieldContent make_totp(std::string s) { return {Kind::Totp, std::move(s), 0}; }
  static ExtraFieldContent make_hidden(std::string s) { return {Kind::Hidden, std::move(s), 0}; }
  static ExtraFieldContent make_timestamp(std::int64_t t) { return {Kind::Timestamp, {}, t}; }

  // "Text", "Totp", "Hidden" or "Timestamp".
  std::string_view variant_name() const;
  // The value as the debugging text writes it: a quoted, escaped text, or
  // the number of seconds.
  std::string debug_value() const;
  // On one line: Text("abc"), Timestamp(5).
  std::string debug_text() const { return std::string(variant_name()) + "(" + debug_value() + ")"; }

  bool operator==(const ExtraFieldContent& o) const {
    return kind == o.kind && (kind == Kind::Timestamp ? timestamp == o.timestamp : text == o.text);
  }
};

struct ItemExtraField {
  std::string name;
  ExtraFieldContent content;
  bool operator==(const ItemExtraField&) const = default;
  static auto json_record();
};

struct CustomSection {
  std::string section_name;
  std::vector<ItemExtraField> section_fields;
  bool operator==(const CustomSection&) const = default;
  static auto json_record();
};

struct PasskeyCreationData {
  std::string os_name;
  std::string os_version;
  std::string device_name;
  std::string app_version;
  bool operator==(const PasskeyCreationData&) const = default;
  static auto json_record();
};

struct Passkey {
  std::string key_id;
  std::vector<std::uint8_t> content;
  std::string domain;
  std::string rp_id;
  std::string rp_name;
  std::string user_name;
  std::string user_display_name;
  std::vector<std::uint8_t> user_id;
  std::uint32_t create_time = 0;
  std::string note;
  std::vector<std::uint8_t> credential_id;
  std::vector<std::uint8_t> user_handle;
  std::optional<PasskeyCreationData> creation_data;
  bool operator==(const Passkey&) const = default;
  static auto json_record();
};

struct AutofillUrl {
  std::string url;
  AutofillUrlMode mode = AutofillUrlMode::Default;
  bool operator==(const AutofillUrl&) const = default;
  static auto json_record();
};

struct NoteItem {
  bool operator==(const NoteItem&) const = default;
};
struct AliasItem {
  bool operator==(const AliasItem&) const = default;
};

struct LoginItem {
  std::string email;
  std::string username;
  std::string password;
  std::vector<std::string> urls;
  std::string totp_uri;
  std::vector<Passkey> passkeys;
  std::vector<AutofillUrl> autofill_urls;
  bool operator==(const LoginItem&) const = default;
  static auto json_record();
};

struct CreditCardItem {
  std::string cardholder_name;
  CardType card_type = CardType::Unspecified;
  std::string number;
  std::string verification_number;
  std::string expiration_date;
  std::string pin;
  bool operator==(const CreditCardItem&) const = default;
  static auto json_record();
};

struct IdentityItem {
  std::string full_name;
  std::string email;
  std::string phone_number;
  std::string first_name;
  std::string middle_name;
  std::string last_name;
  std::string birthdate;
  std::string gender;
  std::vector<ItemExtraField> extra_personal_details;
  std::string organization;
  std::string street_address;
  std::string zip_or_postal_code;
  std::string city;
  std::string state_or_province;
  std::string country_or_region;
  std::string floor;
  std::string county;
  std::vector<ItemExtraField> extra_address_details;
  std::string social_security_number;
  std::string passport_number;
  std::string license_number;
  std::string website;
  std::string x_handle;
  std::string second_phone_number;
  std::string linkedin;
  std::string reddit;
  std::string facebook;
  std::string yahoo;
  std::string instagram;
  std::vector<ItemExtraField> extra_contact_details;
  std::string company;
  std::string job_title;
  std::string personal_website;
  std::string work_phone_number;
  std::string work_email;
  std::vector<ItemExtraField> extra_work_details;
  std::vector<CustomSection> extra_sections;
  bool operator==(const IdentityItem&) const = default;
  static auto json_record();
};

struct SshKeyItem {
  std::string private_key;
  std::string public_key;
  std::vector<CustomSection> sections;
  bool operator==(const SshKeyItem&) const = default;
  static auto json_record();
};

struct WifiItem {
  std::string ssid;
  std::string password;
  WifiSecurity security = WifiSecurity::UnspecifiedWifiSecurity;
  std::vector<CustomSection> sections;
  bool operator==(const WifiItem&) const = default;
  static auto json_record();
};

struct CustomItem {
  std::vector<CustomSection> sections;
  bool operator==(const CustomItem&) const = default;
  static auto json_record();
};

// The typed content, in variant order: Note, Login, Alias, CreditCard,
// Identity, SshKey, Wifi, Custom.
using ItemDataContent = std::variant<NoteItem, LoginItem, AliasItem, CreditCardItem, Indirect<IdentityItem>,
                                     SshKeyItem, WifiItem, CustomItem>;
// The variant names, by index.
std::string_view item_content_kind_name(const ItemDataContent& content);
// The kind of the content, by its type.
api::ItemContentKind item_content_kind(const ItemDataContent& content);
// "note", "login", "alias", "credit_card", "identity", "ssh_key", "wifi",
// "custom": the kind's name in usage events and documents.
std::string_view item_type_name(const ItemDataContent& content);

struct AllowedAndroidApp {
  std::string package_name;
  std::vector<std::string> hashes;
  std::string app_name;
  bool operator==(const AllowedAndroidApp&) const = default;
  static auto json_record();
};

struct AndroidSpecific {
  std::vector<AllowedAndroidApp> allowed_apps;
  bool operator==(const AndroidSpecific&) const = default;
  static auto json_record();
};

struct PlatformSpecific {
  std::optional<AndroidSpecific> android;
  bool operator==(const PlatformSpecific&) const = default;
  static auto json_record();
};

struct ItemData {
  std::string title;
  std::string note;
  std::string item_uuid;
  ItemDataContent content;
  std::vector<ItemExtraField> extra_fields;
  std::optional<PlatformSpecific> platform_specific;
  std::optional<std::vector<std::uint8_t>> custom_icon;
  bool operator==(const ItemData&) const = default;
  static auto json_record();
};

struct Item {
  std::string id;
  std::string share_id;
  std::string vault_id;
  ItemData content;
  ItemState state = ItemState::Active;
  std::vector<ItemFlag> flags;
  CivilDateTime create_time;
  CivilDateTime modify_time;
  std::optional<CivilDateTime> last_use_time;
  std::optional<std::string> folder_id;
  std::optional<std::string> alias_email;
  bool pinned = false;
  bool operator==(const Item&) const = default;
  static auto json_record();
};

// The opened key of an item: its raw bytes (wiped on release) and rotation.
struct OpenedItemKey {
  base::SecretBytes key;
  std::uint8_t key_rotation = 0;
  bool operator==(const OpenedItemKey& o) const { return key == o.key && key_rotation == o.key_rotation; }
  static auto json_record();
};

// An opened item with its key: one element of a cached page.
struct ItemWithItemKey {
  Item item;
  OpenedItemKey item_key;
  bool operator==(const ItemWithItemKey&) const = default;
  static auto json_record();
};

}  // namespace kivo

// ---------------------------------------------------------------------------
// How the model's values travel in JSON.

namespace base::json {

#define KIVO_ITEM_CODEC(T)                         \
  template <>                                      \
  struct Codec<T> {                                \
    static Result<T> read(Reader& r);              \
    static void write(Writer& w, const T& v);      \
  }

KIVO_ITEM_CODEC(kivo::CivilDateTime);
KIVO_ITEM_CODEC(kivo::ItemState);
KIVO_ITEM_CODEC(kivo::ItemFlag);
KIVO_ITEM_CODEC(kivo::CardType);
KIVO_ITEM_CODEC(kivo::WifiSecurity);
KIVO_ITEM_CODEC(kivo::AutofillUrlMode);
KIVO_ITEM_CODEC(kivo::ExtraFieldContent);
KIVO_ITEM_CODEC(kivo::NoteItem);
KIVO_ITEM_CODEC(kivo::AliasItem);
KIVO_ITEM_CODEC(kivo::ItemDataContent);
KIVO_ITEM_CODEC(kivo::Indirect<kivo::IdentityItem>);
KIVO_ITEM_CODEC(base::SecretBytes);

#undef KIVO_ITEM_CODEC

}  // namespace base::json

namespace kivo {

inline auto ItemExtraField::json_record() {
  using namespace base::json;
  return record<ItemExtraField>("ItemExtraField", field("name", &ItemExtraField::name),
                                field("content", &ItemExtraField::content));
}

inline auto CustomSection::json_record() {
  using namespace base::json;
  return record<CustomSection>("CustomSection", field("section_name", &CustomSection::section_name),
                               field("section_fields", &CustomSection::section_fields));
}

inline auto PasskeyCreationData::json_record() {
  using namespace base::json;
  using P = PasskeyCreationData;
  return record<P>("PasskeyCreationData", field("os_name", &P::os_name), field("os_version", &P::os_version),
                   field("device_name", &P::device_name), field("app_version", &P::app_version));
}

inline auto Passkey::json_record() {
  using namespace base::json;
  using P = Passkey;
  return record<P>("Passkey", field("key_id", &P::key_id), field("content", &P::content),
                   field("domain", &P::domain), field("rp_id", &P::rp_id), field("rp_name", &P::rp_name),
                   field("user_name", &P::user_name), field("user_display_name", &P::user_display_name),
                   field("user_id", &P::user_id), field("create_time", &P::create_time), field("note", &P::note),
                   field("credential_id", &P::credential_id), field("user_handle", &P::user_handle),
                   field("creation_data", &P::creation_data));
}

inline auto AutofillUrl::json_record() {
  using namespace base::json;
  return record<AutofillUrl>("AutofillUrl", field("url", &AutofillUrl::url), field("mode", &AutofillUrl::mode));
}

inline auto LoginItem::json_record() {
  using namespace base::json;
  using L = LoginItem;
  return record<L>("LoginItem", field("email", &L::email), field("username", &L::username),
                   field("password", &L::password), field("urls", &L::urls), field("totp_uri", &L::totp_uri),
                   field("passkeys", &L::passkeys), field("autofill_urls", &L::autofill_urls));
}

inline auto CreditCardItem::json_record() {
  using namespace base::json;
  using C = CreditCardItem;
  return record<C>("CreditCardItem", field("cardholder_name", &C::cardholder_name),
                   field("card_type", &C::card_type), field("number", &C::number),
                   field("verification_number", &C::verification_number),
                   field("expiration_date", &C::expiration_date), field("pin", &C::pin));
}

inline auto IdentityItem::json_record() {
  using namespace base::json;
  using I = IdentityItem;
  return record<I>(
      "IdentityItem", field("full_name", &I::full_name), field("email", &I::email),
      field("phone_number", &I::phone_number), field("first_name", &I::first_name),
      field("middle_name", &I::middle_name), field("last_name", &I::last_name), field("birthdate", &I::birthdate),
      field("gender", &I::gender), field("extra_personal_details", &I::extra_personal_details),
      field("organization", &I::organization), field("street_address", &I::street_address),
      field("zip_or_postal_code", &I::zip_or_postal_code), field("city", &I::city),
      field("state_or_province", &I::state_or_province), field("country_or_region", &I::country_or_region),
      field("floor", &I::floor), field("county", &I::county),
      field("extra_address_details", &I::extra_address_details),
      field("social_security_number", &I::social_security_number), field("passport_number", &I::passport_number),
      field("license_number", &I::license_number), field("website", &I::website), field("x_handle", &I::x_handle),
      field("second_phone_number", &I::second_phone_number), field("linkedin", &I::linkedin),
      field("reddit", &I::reddit), field("facebook", &I::facebook), field("yahoo", &I::yahoo),
      field("instagram", &I::instagram), field("extra_contact_details", &I::extra_contact_details),
      field("company", &I::company), field("job_title", &I::job_title),
      field("personal_website", &I::personal_website), field("work_phone_number", &I::work_phone_number),
      field("work_email", &I::work_email), field("extra_work_details", &I::extra_work_details),
      field("extra_sections", &I::extra_sections));
}

inline auto SshKeyItem::json_record() {
  using namespace base::json;
  return record<SshKeyItem>("SshKeyItem", field("private_key", &SshKeyItem::private_key),
                            field("public_key", &SshKeyItem::public_key), field("sections", &SshKeyItem::sections));
}

inline auto WifiItem::json_record() {
  using namespace base::json;
  return record<WifiItem>("WifiItem", field("ssid", &WifiItem::ssid), field("password", &WifiItem::password),
                          field("security", &WifiItem::security), field("sections", &WifiItem::sections));
}

inline auto CustomItem::json_record() {
  using namespace base::json;
  return record<CustomItem>("CustomItem", field("sections", &CustomItem::sections));
}

inline auto AllowedAndroidApp::json_record() {
  using namespace base::json;
  using A = AllowedAndroidApp;
  return record<A>("AllowedAndroidApp", field("package_name", &A::package_name), field("hashes", &A::hashes),
                   field("app_name", &A::app_name));
}

inline auto AndroidSpecific::json_record() {
  using namespace base::json;
  return record<AndroidSpecific>("AndroidSpecific", field("allowed_apps", &AndroidSpecific::allowed_apps));
}

inline auto PlatformSpecific::json_record() {
  using namespace base::json;
  return record<PlatformSpecific>("PlatformSpecific", field("android", &PlatformSpecific::android));
}

inline auto ItemData::json_record() {
  using namespace base::json;
  using D = ItemData;
  return record<D>("ItemData", field("title", &D::title), field("note", &D::note), field("item_uuid", &D::item_uuid),
                   field("content", &D::content), field("extra_fields", &D::extra_fields),
                   field("platform_specific", &D::platform_specific), field("custom_icon", &D::custom_icon));
}

// The last four keys may be left off the end of the array form.
inline auto Item::json_record() {
  using namespace base::json;
  return record<Item>("Item", field("id", &Item::id), field("share_id", &Item::share_id),
                      field("vault_id", &Item::vault_id), field("content", &Item::content),
                      field("state", &Item::state), field("flags", &Item::flags),
                      field("create_time", &Item::create_time), field("modify_time", &Item::modify_time),
                      defaulted("last_use_time", &Item::last_use_time),
                      defaulted("folder_id", &Item::folder_id).skip_none(),
                      defaulted("alias_email", &Item::alias_email).skip_none(), defaulted("pinned", &Item::pinned));
}

inline auto OpenedItemKey::json_record() {
  using namespace base::json;
  return record<OpenedItemKey>("OpenedItemKey", field("key", &OpenedItemKey::key),
                               field("key_rotation", &OpenedItemKey::key_rotation));
}

inline auto ItemWithItemKey::json_record() {
  using namespace base::json;
  return record<ItemWithItemKey>("ItemWithItemKey", field("item", &ItemWithItemKey::item),
                                 field("item_key", &ItemWithItemKey::item_key));
}

}  // namespace kivo
