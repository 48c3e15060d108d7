// The records of the token commands: `personal-access-token` and `agent`.
// (The field kinds are described in cli/commands.h.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/value_lists.h"

namespace kivo::cli {

struct PersonalAccessTokenAccessCommand {
  struct Grant {
    std::optional<std::string> personal_access_token_id;
    std::optional<std::string> personal_access_token_name;
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    std::optional<std::string> item_id;
    std::optional<std::string> item_title;
    ShareRoleArg role = ShareRoleArg::Viewer;
  };
  struct Revoke {
    std::optional<std::string> personal_access_token_id;
    std::optional<std::string> personal_access_token_name;
    std::string share_id;
  };
  struct ListAccess {
    std::optional<std::string> personal_access_token_id;
    std::optional<std::string> personal_access_token_name;
    std::optional<OutputFormat> output;
  };
  std::variant<Grant, Revoke, ListAccess> value;
};

struct PersonalAccessTokenCommand {
  struct Create {
    std::string name;
    TokenExpirationArg expiration = TokenExpirationArg::OneHour;
    std::optional<OutputFormat> output;
  };
  struct List {
    std::optional<OutputFormat> output;
  };
  struct Delete {
    std::string personal_access_token_id;
  };
  struct Renew {
    std::optional<std::string> personal_access_token_id;
    std::optional<std::string> personal_access_token_name;
    TokenExpirationArg expiration = TokenExpirationArg::OneHour;
    std::optional<OutputFormat> output;
  };
  using Access = PersonalAccessTokenAccessCommand;
  std::variant<Create, List, Delete, Renew, Access> value;
};

struct AgentAccessCommand {
  struct Grant {
    std::string name;
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    std::optional<std::string> item_id;
    std::optional<std::string> item_title;
    ShareRoleArg role = ShareRoleArg::Viewer;
  };
  struct Revoke {
    std::string name;
    std::string share_id;
  };
  std::variant<Grant, Revoke> value;
};

struct AgentCommand {
  struct Create {
    std::string name;
    TokenExpirationArg expiration = TokenExpirationArg::OneHour;
    std::vector<std::string> vaults;
  };
  struct List {
    std::optional<OutputFormat> output;
  };
  struct Delete {
    std::string name;
  };
  struct Monitor {
    std::optional<std::string> name;
    std::uint64_t limit = 100;
    std::optional<OutputFormat> output;
  };
  using Access = AgentAccessCommand;
  struct Renew {
    std::string name;
    TokenExpirationArg expiration = TokenExpirationArg::OneHour;
    std::optional<OutputFormat> output;
  };
  struct Instructions {};
  std::variant<Create, List, Delete, Monitor, Access, Renew, Instructions> value;
};

}  // namespace kivo::cli
