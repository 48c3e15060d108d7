// The kind of account a session belongs to.
#pragma once

#include <cstdint>
#include <string_view>

namespace kivo::auth {

// Stored as one byte with the client: 0, 1, 2.
enum class AccountType : std::uint8_t { User = 0, PersonalAccessToken = 1, AgentSession = 2 };

// The type's name as the session file and log lines write it: "User",
// "PersonalAccessToken", "AgentSession".
std::string_view account_type_name(AccountType type);

}  // namespace kivo::auth

namespace kivo {
using auth::AccountType;
}  // namespace kivo
