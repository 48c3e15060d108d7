// The kind of session a client works under. A user session has the account's
// own keys; a personal-access-token or agent session only has what was
// granted to the token. Stored as one byte with the client: 0, 1, 2.
#pragma once

#include <cstdint>

namespace kivo {

enum class AccountType : std::uint8_t { User = 0, PersonalAccessToken = 1, AgentSession = 2 };

}  // namespace kivo
