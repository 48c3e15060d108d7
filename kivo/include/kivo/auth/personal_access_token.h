// The text of a personal access token: "zrt_" and 64 more bytes, "::", and
// the token's key in unpadded base64url.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"
#include "tavik/transport/http/incoming.h"

namespace kivo::auth {

struct PersonalAccessTokenText {
  base::SecretString token;  // the whole token part, prefix included
  base::SecretBytes key;
};

inline constexpr std::string_view kTokenPrefix = "zrt_";

// Neither trims nor changes case; fails with one of four messages.
base::Result<PersonalAccessTokenText> parse_personal_access_token(std::string_view text);

}  // namespace kivo::auth
