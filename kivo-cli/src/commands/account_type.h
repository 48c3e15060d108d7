// The kind of account a stored session belongs to.
#pragma once

#include <string_view>

namespace kivo::cli {

enum class AccountType { User, PersonalAccessToken, AgentSession };

// The variant's name as log lines show it: "User", "PersonalAccessToken",
// "AgentSession".
constexpr std::string_view account_type_name(AccountType type) {
  switch (type) {
    case AccountType::User:
      return "User";
    case AccountType::PersonalAccessToken:
      return "PersonalAccessToken";
    case AccountType::AgentSession:
      return "AgentSession";
  }
  return "User";
}

}  // namespace kivo::cli
