// Feeds arbitrary text to the TOTP value reader. A URI that reads writes
// back, every part percent-encoded, as a URI that reads to the same secret,
// issuer, label, algorithm, digits and period; every value that reads makes
// a code of its number of digits.
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/text.h"
#include "ostrel/kivo_totp/totp.h"

namespace {

using ostrel::kivo_totp::TotpAlgorithm;
using ostrel::kivo_totp::TotpDefinition;

std::string_view algorithm_name(TotpAlgorithm a) {
  switch (a) {
    case TotpAlgorithm::SHA1:
      return "SHA1";
    case TotpAlgorithm::SHA256:
      return "SHA256";
    case TotpAlgorithm::SHA512:
      return "SHA512";
  }
  return "";
}

// The label goes after a ":" so that its own ":" stay inside it; before that
// ":" stands the issuer, which then matches the query's.
std::string written(const TotpDefinition& d) {
  std::string out = "otpauth://totp/";
  if (d.label) out += base::percent_encode(d.issuer.value_or("")) + ":" + base::percent_encode(*d.label);
  out += "?secret=" + base::percent_encode(d.secret.view());
  if (d.issuer) out += "&issuer=" + base::percent_encode(*d.issuer);
  if (d.algorithm) out += fmt::format("&algorithm={}", algorithm_name(*d.algorithm));
  if (d.digits) out += fmt::format("&digits={}", *d.digits);
  if (d.period) out += fmt::format("&period={}", *d.period);
  return out;
}

void check_code(const TotpDefinition& d) {
  auto code = ostrel::kivo_totp::generate_token(d, 1'700'000'000);
  if (!code) return;
  const std::string_view text = code->view();
  if (text.size() != d.digits.value_or(6)) std::abort();
  for (char c : text) {
    if (c < '0' || c > '9') std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto def = ostrel::kivo_totp::parse_totp_uri(text);
  if (!def) {
    if (def.error().to_string().empty()) std::abort();
    return 0;
  }
  check_code(*def);
  // A bare secret is the text without its white space.
  if (def->secret.view() == base::remove_white_space(text)) return 0;

  auto again = ostrel::kivo_totp::parse_totp_uri(written(*def));
  if (!again) std::abort();
  if (again->secret.view() != def->secret.view() || again->issuer != def->issuer ||
      again->algorithm != def->algorithm || again->digits != def->digits || again->period != def->period) {
    std::abort();
  }
  // An issuer with white space at its ends no longer matches the label's
  // (trimmed) prefix, so the label reads with it.
  const bool trimmed_issuer = !def->issuer || base::trim_white_space(*def->issuer) == *def->issuer;
  if (trimmed_issuer && again->label != def->label) std::abort();
  return 0;
}
