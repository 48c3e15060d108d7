#include "kivo/auth/personal_access_token.h"

#include <fmt/format.h>

#include "base/encoding.h"

namespace kivo::auth {

namespace {
constexpr std::size_t kTokenLength = 64;
}  // namespace

base::Result<PersonalAccessTokenText> parse_personal_access_token(std::string_view text) {
  std::size_t sep = text.find("::");
  if (sep == std::string_view::npos || text.find("::", sep + 2) != std::string_view::npos) {
    return base::fail("Invalid personal access token token format. Expected format: zrt_<token>::<key>");
  }
  std::string_view token = text.substr(0, sep);
  std::string_view key = text.substr(sep + 2);
  if (!token.starts_with(kTokenPrefix)) {
    return base::fail(fmt::format("Personal access token token must start with '{}'", kTokenPrefix));
  }
  if (token.size() != kTokenPrefix.size() + kTokenLength) {
    return base::fail(fmt::format("Personal access token token must have exactly {} characters after '{}' prefix",
                                  kTokenLength, kTokenPrefix));
  }
  auto decoded = base::base64_decode_secret(key, base::Base64Alphabet::Url, base::Base64Padding::None);
  if (!decoded) {
    return base::fail(
        std::move(decoded.error()).context("Failed to decode personal access token key. Must be base64-urlsafe encoded"));
  }
  return PersonalAccessTokenText{base::SecretString(token), std::move(*decoded)};
}

}  // namespace kivo::auth
