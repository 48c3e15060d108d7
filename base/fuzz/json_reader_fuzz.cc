// Feeds arbitrary bytes to the JSON reader: as a generic value, as records of
// both forms with variants and secrets, and as a skipped value. Checks that
// every failure is placed, and that what reads writes back as text that reads
// to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_value.h"

namespace {

using namespace base::json;
using base::Result;

struct Inner {
  std::string id;
  std::optional<std::int64_t> when;
  static auto json_record() { return record<Inner>("Inner", field("ID", &Inner::id), field("When", &Inner::when)); }
};

struct Outer {
  std::uint8_t rotation = 0;
  base::SecretString token;
  bool flag = false;
  std::vector<Inner> inner;
  std::optional<double> ratio;
  std::uint64_t count = 0;
  static auto json_record() {
    return record<Outer>("Outer", field("Rotation", &Outer::rotation), field("Token", &Outer::token),
                         field("Flag", &Outer::flag), field("Inner", &Outer::inner), field("Ratio", &Outer::ratio),
                         defaulted("Count", &Outer::count));
  }
};

constexpr Variant kVariants[] = {{"Text", true}, {"Stamp", true}, {"Empty", false}};

Result<std::string> read_named(Reader& r) {
  return read_variant<std::string>(r, kVariants, [](std::size_t i, Reader* rr) -> Result<std::string> {
    if (i == 0) return rr->read_string();
    if (i == 1) {
      auto n = rr->read_integer<std::int64_t>();
      if (!n) return std::unexpected(std::move(n.error()));
      return std::to_string(*n);
    }
    return std::string("empty");
  });
}

void check_placed(const base::Error& e) {
  const ReadError* re = e.payload<ReadError>();
  if (re == nullptr || re->line == 0) std::abort();
  if (e.message().find(" at line ") == std::string::npos) std::abort();
}

template <class T>
void check(const Result<T>& r) {
  if (!r) check_placed(r.error());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto value = parse(text);
  check(value);
  if (value) {
    for (Style style : {Style::Compact, Style::Pretty}) {
      std::string written = to_string(*value, style);
      auto again = parse(written);
      if (!again || !(*again == *value)) std::abort();
    }
  }

  auto outer = from_json<Outer>(text);
  check(outer);
  if (outer) {
    auto again = from_json<Outer>(to_json(*outer));
    if (!again || to_json(*again) != to_json(*outer)) std::abort();
  }

  check(from_json<std::vector<Inner>>(text));
  check(parse_with(text, read_named));
  check(parse_with(text, [](Reader& r) -> Result<bool> {
    auto s = r.skip_value();
    if (!s) return std::unexpected(std::move(s.error()));
    return true;
  }));
  return 0;
}
