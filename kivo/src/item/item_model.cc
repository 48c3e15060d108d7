/*
 * Turns item data into text and JSON and back: civil date-times, flags, enum names and the content
 * variants. Parsing and formatting of date-times live in kivo, and the Codec specialisations in
 * base::json call them. Tables of names tie enum values and variant positions to their JSON
 * spelling, and several functions index them by position, so the order of entries is part of the
 * contract. The name lookups at the end read the same tables as the codecs.
 */
#include "kivo/item/item_model.h"

#include <fmt/format.h>

#include <array>
#include <charconv>

#include "base/calendar.h"

namespace kivo {

namespace {

// Room for the text of any CivilDateTime.
using CivilDateTimeText = std::array<char, 40>;

// The text of format_civil_date_time written into `out`, without allocating
// (a listing writes many); the view points into `out`.
std::string_view format_civil_date_time_into(const CivilDateTime& t, CivilDateTimeText& out) {
  char* p = out.data();
  // Writes value in decimal with at least width digits. The digits come out lowest first, so they
  // are buffered and then copied backwards: put(7, 2) buffers "7", writes one '0' as padding, then
  // the 7, giving "07". The width is a minimum and cuts nothing off. Twenty digits hold the
  // largest 64-bit value.
  auto put = [&p](std::uint64_t value, int width) {
    char digits[20];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    for (int i = n; i < width; ++i) *p++ = '0';
    while (n > 0) *p++ = digits[--n];
  };
  // Widened to 64 bits first, so that negating the lowest 32-bit year cannot overflow. The sign is
  // written apart from the padding: year -5 becomes "-0005".
  const auto year = static_cast<std::int64_t>(t.year);
  if (year < 0) *p++ = '-';
  put(static_cast<std::uint64_t>(year < 0 ? -year : year), 4);
  *p++ = '-';
  put(t.month, 2);
  *p++ = '-';
  put(t.day, 2);
  *p++ = 'T';
  put(t.hour, 2);
  *p++ = ':';
  put(t.minute, 2);
  *p++ = ':';
  put(t.second, 2);
  // The fraction is written as nine digits and then loses its trailing zeros: 500000000 gives ".5"
  // and 1000000 gives ".001". A zero fraction is left out altogether, which also means that a
  // digit always remains after the point.
  if (t.nanosecond != 0) {
    *p++ = '.';
    char* fraction = p;
    put(t.nanosecond, 9);
    while (p > fraction && p[-1] == '0') --p;
  }
  return std::string_view(out.data(), static_cast<std::size_t>(p - out.data()));
}

}  // namespace

std::string format_civil_date_time(const CivilDateTime& t) {
  CivilDateTimeText text;
  // The view points into the local buffer, so the text is copied before the function returns.
  return std::string(format_civil_date_time_into(t, text));
}

// Accepts an optional minus sign, a four-digit year, the fixed layout up to the seconds, and an
// optional fraction of one to nine digits. The fields are range-checked, and the whole text must
// be used up.
base::Result<CivilDateTime> parse_civil_date_time(std::string_view text) {
  auto bad = [&] { return base::fail(fmt::format("invalid civil date-time `{}`", text)); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  // The shortest valid text after the sign has 19 characters. The size is tested first, so the
  // fixed positions read after it are in range.
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return bad();
  auto year = base::fixed_digits(s, 0, 4), month = base::fixed_digits(s, 5, 2), day = base::fixed_digits(s, 8, 2);
  auto hour = base::fixed_digits(s, 11, 2), minute = base::fixed_digits(s, 14, 2);
  auto second = base::fixed_digits(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return bad();
  // Year zero has one spelling only: "-0000" is refused.
  if (negative && *year == 0) return bad();
  std::uint32_t nanos = 0;
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    std::size_t n = pos - start;
    // A bare point is refused, and so are more than nine digits, which would be finer than a
    // nanosecond; nothing is rounded or cut.
    if (n == 0 || n > 9) return bad();
    nanos = static_cast<std::uint32_t>(*base::fixed_digits(s, start, n));
    // Scales the digits to nanoseconds: ".5" is read as 5 with n = 1, and eight multiplications by
    // ten make it 500000000.
    for (std::size_t i = n; i < 9; ++i) nanos *= 10;
  }
  if (pos != s.size()) return bad();  // a zone designator or anything else
  std::int32_t y = negative ? -*year : *year;
  // The month is tested before days_in_month is called, so that call only sees 1 to 12. The signed
  // year is passed because February depends on it: 2023-02-29 is refused and 2024-02-29 accepted.
  // A leap second, written as 60, is refused.
  if (*month < 1 || *month > 12 || *day < 1 || *day > base::days_in_month(y, *month) || *hour > 23 || *minute > 59 ||
      *second > 59) {
    return bad();
  }
  return CivilDateTime{y,
                       static_cast<std::uint8_t>(*month),
                       static_cast<std::uint8_t>(*day),
                       static_cast<std::uint8_t>(*hour),
                       static_cast<std::uint8_t>(*minute),
                       static_cast<std::uint8_t>(*second),
                       nanos};
}

CivilDateTime civil_from_unix_seconds(std::int64_t seconds) {
  // Both bounds are inclusive. A value outside them gives a default CivilDateTime, not an error,
  // so a caller cannot tell the two apart by a status.
  if (seconds < -377705023201LL || seconds > 253402207200LL) return CivilDateTime{};
  std::int64_t days = seconds / 86400;
  std::int64_t rem = seconds % 86400;
  // Division in C++ rounds toward zero, so times before the epoch leave a negative remainder. For
  // -1 the day is 0 and the remainder -1; the correction makes them day -1 and 86399, which is
  // 23:59:59 on the day before.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const base::CivilDate date = base::civil_from_days(days);
  return CivilDateTime{static_cast<std::int32_t>(date.year),
                       static_cast<std::uint8_t>(date.month),
                       static_cast<std::uint8_t>(date.day),
                       static_cast<std::uint8_t>(rem / 3600),
                       static_cast<std::uint8_t>(rem / 60 % 60),
                       static_cast<std::uint8_t>(rem % 60),
                       0};
}

// Gives the flags in ascending bit order. Bits outside the five listed are dropped without an
// error: 40 is 8 + 32 and yields only the flag with value 8.
std::vector<ItemFlag> item_flags_from_bits(std::int64_t bits) {
  std::vector<ItemFlag> out;
  for (std::uint8_t bit : {1, 2, 4, 8, 16}) {
    if (bits & bit) out.push_back(static_cast<ItemFlag>(bit));
  }
  return out;
}

// These names have to match kExtraFieldVariants, since the codec writes this name and looks it up
// in that table when reading.
std::string_view ExtraFieldContent::variant_name() const {
  switch (kind) {
    case Kind::Text: return "Text";
    case Kind::Totp: return "Totp";
    case Kind::Hidden: return "Hidden";
    case Kind::Timestamp: return "Timestamp";
  }
  // Reached only if kind holds a value outside the enumerators above.
  return "Text";
}

// Quoted, with the quotation mark, the reverse solidus and every control
// character escaped, so that the text never holds a raw line break.
std::string ExtraFieldContent::debug_value() const {
  if (kind == Kind::Timestamp) return std::to_string(timestamp);
  return base::json::debug_quote(text);
}

namespace {
// Indexed by the variant's index(), so the order must follow the alternatives of ItemDataContent.
// kContentVariants repeats the names for reading and has to agree with it.
constexpr std::array<std::string_view, 8> kContentKinds = {"Note",     "Login", "Alias", "CreditCard",
                                                           "Identity", "SshKey", "Wifi", "Custom"};
}

std::string_view item_content_kind_name(const ItemDataContent& content) { return kContentKinds[content.index()]; }

// Chooses by type, not by position, so it does not depend on the order of the alternatives.
api::ItemContentKind item_content_kind(const ItemDataContent& content) {
  return std::visit(
      [](const auto& kind) {
        using T = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<T, NoteItem>) return api::ItemContentKind::Note;
        else if constexpr (std::is_same_v<T, LoginItem>) return api::ItemContentKind::Login;
        else if constexpr (std::is_same_v<T, AliasItem>) return api::ItemContentKind::Alias;
        else if constexpr (std::is_same_v<T, CreditCardItem>) return api::ItemContentKind::CreditCard;
        else if constexpr (std::is_same_v<T, Indirect<IdentityItem>>) return api::ItemContentKind::Identity;
        else if constexpr (std::is_same_v<T, SshKeyItem>) return api::ItemContentKind::SshKey;
        else if constexpr (std::is_same_v<T, WifiItem>) return api::ItemContentKind::Wifi;
        else {
          // A new alternative without its own branch stops the build here instead of passing as
          // Custom.
          static_assert(std::is_same_v<T, CustomItem>);
          return api::ItemContentKind::Custom;
        }
      },
      content);
}

std::string_view item_type_name(const ItemDataContent& content) {
  return api::item_type_name(item_content_kind(content));
}

}  // namespace kivo

namespace base::json {

namespace {

using V = Variant;

// Each table pairs names with values by position: the first name belongs to the first value. A new
// enumerator needs an entry at the same place in both lists and a higher count.
const NamedEnum<kivo::ItemState, 2> kItemStates{{V{"Active"}, V{"Trashed"}},
                                                {kivo::ItemState::Active, kivo::ItemState::Trashed}};
const NamedEnum<kivo::ItemFlag, 5> kItemFlags{
    {V{"SkipHealthCheck"}, V{"EmailBreached"}, V{"AliasDisabled"}, V{"ItemHasFiles"}, V{"ItemHasHadFiles"}},
    {kivo::ItemFlag::SkipHealthCheck, kivo::ItemFlag::EmailBreached, kivo::ItemFlag::AliasDisabled,
     kivo::ItemFlag::ItemHasFiles, kivo::ItemFlag::ItemHasHadFiles}};
const NamedEnum<kivo::CardType, 5> kCardTypes{
    {V{"Unspecified"}, V{"Other"}, V{"Visa"}, V{"Mastercard"}, V{"AmericanExpress"}},
    {kivo::CardType::Unspecified, kivo::CardType::Other, kivo::CardType::Visa, kivo::CardType::Mastercard,
     kivo::CardType::AmericanExpress}};
const NamedEnum<kivo::WifiSecurity, 5> kWifiSecurities{
    {V{"UnspecifiedWifiSecurity"}, V{"WPA"}, V{"WPA2"}, V{"WPA3"}, V{"WEP"}},
    {kivo::WifiSecurity::UnspecifiedWifiSecurity, kivo::WifiSecurity::WPA, kivo::WifiSecurity::WPA2,
     kivo::WifiSecurity::WPA3, kivo::WifiSecurity::WEP}};
const NamedEnum<kivo::AutofillUrlMode, 7> kModes{
    {V{"Default"}, V{"Exact"}, V{"Never"}, V{"StartWith"}, V{"Pattern"}, V{"RegularExpression"}, V{"ExactPath"}},
    {kivo::AutofillUrlMode::Default, kivo::AutofillUrlMode::Exact, kivo::AutofillUrlMode::Never,
     kivo::AutofillUrlMode::StartWith, kivo::AutofillUrlMode::Pattern, kivo::AutofillUrlMode::RegularExpression,
     kivo::AutofillUrlMode::ExactPath}};

// Variants that carry a value: a bare name is refused.
constexpr std::array<Variant, 4> kExtraFieldVariants = {V{"Text", true}, V{"Totp", true}, V{"Hidden", true},
                                                        V{"Timestamp", true}};
// The position of a name here is the number that the switch in the ItemDataContent reader
// receives.
constexpr std::array<Variant, 8> kContentVariants = {
    V{"Note", true},     V{"Login", true},  V{"Alias", true}, V{"CreditCard", true},
    V{"Identity", true}, V{"SshKey", true}, V{"Wifi", true},  V{"Custom", true}};

// Reads a type without fields, whose only JSON form is null. Peeking first lets the end of the
// input be reported as such, apart from a value of the wrong type.
template <class T>
Result<T> read_unit_struct(Reader& r, std::string_view expected) {
  auto p = r.peek();
  if (!p) return std::unexpected(r.error_at_next("EOF while parsing a value"));
  auto is_null = r.read_null();
  if (!is_null) return std::unexpected(std::move(is_null.error()));
  if (*is_null) return T{};
  return std::unexpected(r.invalid_type(expected));
}

// Carries a Result over to another value type: an error passes through unchanged, and a value is
// moved into T. This is how one content type becomes the ItemDataContent variant.
template <class T, class U>
Result<T> wrap(Result<U> v) {
  if (!v) return std::unexpected(std::move(v.error()));
  return T(std::move(*v));
}

}  // namespace

Result<kivo::CivilDateTime> Codec<kivo::CivilDateTime>::read(Reader& r) {
  auto text = r.read_string_view();
  if (!text) return std::unexpected(std::move(text.error()));
  auto t = kivo::parse_civil_date_time(*text);
  // The parser knows nothing of the JSON around the text, so its message is raised again through
  // the reader.
  if (!t) return std::unexpected(r.error_here(t.error().message()));
  return t;
}
void Codec<kivo::CivilDateTime>::write(Writer& w, const kivo::CivilDateTime& v) {
  kivo::CivilDateTimeText text;
  // The view points into the local buffer and must not be kept past this call.
  w.string(kivo::format_civil_date_time_into(v, text));
}

// These enum codecs only forward to the tables above, so a change of spelling there changes both
// reading and writing.
Result<kivo::ItemState> Codec<kivo::ItemState>::read(Reader& r) { return kItemStates.read(r); }
void Codec<kivo::ItemState>::write(Writer& w, const kivo::ItemState& v) { kItemStates.write(w, v); }
Result<kivo::ItemFlag> Codec<kivo::ItemFlag>::read(Reader& r) { return kItemFlags.read(r); }
void Codec<kivo::ItemFlag>::write(Writer& w, const kivo::ItemFlag& v) { kItemFlags.write(w, v); }
Result<kivo::CardType> Codec<kivo::CardType>::read(Reader& r) { return kCardTypes.read(r); }
void Codec<kivo::CardType>::write(Writer& w, const kivo::CardType& v) { kCardTypes.write(w, v); }
Result<kivo::WifiSecurity> Codec<kivo::WifiSecurity>::read(Reader& r) { return kWifiSecurities.read(r); }
void Codec<kivo::WifiSecurity>::write(Writer& w, const kivo::WifiSecurity& v) { kWifiSecurities.write(w, v); }
Result<kivo::AutofillUrlMode> Codec<kivo::AutofillUrlMode>::read(Reader& r) { return kModes.read(r); }
void Codec<kivo::AutofillUrlMode>::write(Writer& w, const kivo::AutofillUrlMode& v) { kModes.write(w, v); }

Result<kivo::ExtraFieldContent> Codec<kivo::ExtraFieldContent>::read(Reader& r) {
  using C = kivo::ExtraFieldContent;
  return read_variant<C>(r, kExtraFieldVariants, [](std::size_t i, Reader* rr) -> Result<C> {
    // The index is the position in kExtraFieldVariants, where 3 is Timestamp, the one variant with
    // a number as its value.
    if (i == 3) {
      auto t = rr->read_integer<std::int64_t>();
      if (!t) return std::unexpected(std::move(t.error()));
      return C::make_timestamp(*t);
    }
    auto s = rr->read_string();
    if (!s) return std::unexpected(std::move(s.error()));
    // The cast needs Kind to number Text, Totp and Hidden as the table does, from 0 to 2. The
    // timestamp is unused for these and set to 0.
    return C{static_cast<C::Kind>(i), std::move(*s), 0};
  });
}
void Codec<kivo::ExtraFieldContent>::write(Writer& w, const kivo::ExtraFieldContent& v) {
  write_variant(w, v.variant_name(), [&](Writer& ww) {
    // Only the member that belongs to the kind is written; the other one does not reach the JSON.
    if (v.kind == kivo::ExtraFieldContent::Kind::Timestamp) {
      ww.integer(v.timestamp);
    } else {
      ww.string(v.text);
    }
  });
}

Result<kivo::NoteItem> Codec<kivo::NoteItem>::read(Reader& r) {
  // Notes and aliases have no fields of their own, so null stands as their value on both sides.
  return read_unit_struct<kivo::NoteItem>(r, "unit struct NoteItem");
}
void Codec<kivo::NoteItem>::write(Writer& w, const kivo::NoteItem&) { w.null(); }
Result<kivo::AliasItem> Codec<kivo::AliasItem>::read(Reader& r) {
  return read_unit_struct<kivo::AliasItem>(r, "unit struct AliasItem");
}
void Codec<kivo::AliasItem>::write(Writer& w, const kivo::AliasItem&) { w.null(); }

Result<kivo::Indirect<kivo::IdentityItem>> Codec<kivo::Indirect<kivo::IdentityItem>>::read(Reader& r) {
  // The indirection exists in memory only: the JSON is that of a plain IdentityItem record.
  return wrap<kivo::Indirect<kivo::IdentityItem>>(read_record<kivo::IdentityItem>(r));
}
void Codec<kivo::Indirect<kivo::IdentityItem>>::write(Writer& w, const kivo::Indirect<kivo::IdentityItem>& v) {
  write_record(w, *v);
}

Result<kivo::ItemDataContent> Codec<kivo::ItemDataContent>::read(Reader& r) {
  using C = kivo::ItemDataContent;
  return read_variant<C>(r, kContentVariants, [](std::size_t i, Reader* rr) -> Result<C> {
    // The cases follow kContentVariants, which has eight entries, so default stands for 7, Custom.
    // Reordering that table without these cases would read one type's data as another's.
    switch (i) {
      case 0: return wrap<C>(Codec<kivo::NoteItem>::read(*rr));
      case 1: return wrap<C>(read_record<kivo::LoginItem>(*rr));
      case 2: return wrap<C>(Codec<kivo::AliasItem>::read(*rr));
      case 3: return wrap<C>(read_record<kivo::CreditCardItem>(*rr));
      case 4: return wrap<C>(Codec<kivo::Indirect<kivo::IdentityItem>>::read(*rr));
      case 5: return wrap<C>(read_record<kivo::SshKeyItem>(*rr));
      case 6: return wrap<C>(read_record<kivo::WifiItem>(*rr));
      default: return wrap<C>(read_record<kivo::CustomItem>(*rr));
    }
  });
}
void Codec<kivo::ItemDataContent>::write(Writer& w, const kivo::ItemDataContent& v) {
  // The name comes from the variant's index and the value from the codec of the type it holds, so
  // both describe the same alternative.
  write_variant(w, kivo::item_content_kind_name(v), [&](Writer& ww) {
    std::visit([&](const auto& content) { Codec<std::decay_t<decltype(content)>>::write(ww, content); }, v);
  });
}

// The raw key as an array of byte values; it never leaves zeroing memory.
Result<base::SecretBytes> Codec<base::SecretBytes>::read(Reader& r) {
  // Bytes go straight into the secret buffer as they are read. On a bad element the whole read
  // fails, and a partly filled key is not returned.
  base::SecretBytes out;
  auto s = r.read_array("a sequence", [&](Reader& rr) -> Result<void> {
    auto b = rr.read_integer<std::uint8_t>();
    if (!b) return std::unexpected(std::move(b.error()));
    out.push_back(*b);
    return {};
  });
  if (!s) return std::unexpected(std::move(s.error()));
  return out;
}
void Codec<base::SecretBytes>::write(Writer& w, const base::SecretBytes& v) { w.byte_values(v.span()); }

}  // namespace base::json

namespace kivo {

namespace {

// Searches the values and returns the name at the same position. A value that is not in the table
// gives an empty view, which callers have to expect.
template <class E, std::size_t N>
std::string_view name_in(const base::json::NamedEnum<E, N>& names, E v) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names.values[i] == v) return names.variants[i].name;
  }
  return {};
}

}  // namespace

// Uses the codec's table, so the name shown for a card type is the same text as in the JSON.
std::string_view card_type_name(CardType type) { return name_in(base::json::kCardTypes, type); }
std::string_view wifi_security_name(WifiSecurity security) { return name_in(base::json::kWifiSecurities, security); }

}  // namespace kivo
