// The records of the token commands: `personal-access-token` and `agent`.
// (The field kinds are described in cli/commands.h.)
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/record_fields.h"
#include "cli/value_lists.h"

namespace kivo::cli {

// The access a token is granted, the same for a personal access token and
// an agent: a vault (by share id or name), optionally one item of it (by id
// or title), and the role.
struct AccessGrant {
  std::optional<std::string> share_id;
  std::optional<std::string> vault_name;
  std::optional<std::string> item_id;
  std::optional<std::string> item_title;
  ShareRoleArg role = ShareRoleArg::Viewer;
  static constexpr auto arg_fields() {
    return arg_list(item_target_fields<AccessGrant>(), arg_field("role", &AccessGrant::role));
  }
};

struct PersonalAccessTokenAccessCommand {
  // The token is named first, then the access.
  struct Grant : AccessGrant {
    std::optional<std::string> personal_access_token_id;
    std::optional<std::string> personal_access_token_name;
    static constexpr auto arg_fields() { return arg_list(token_choice_fields<Grant>(), AccessGrant::arg_fields()); }
  };
  struct Revoke {
    std::optional<std::string> personal_access_token_id;
    std::optional<std::string> personal_access_token_name;
    std::string share_id;
    static constexpr auto arg_fields() {
      return arg_list(token_choice_fields<Revoke>(), arg_field("share_id", &Revoke::share_id));
    }
  };
  struct ListAccess {
    std::optional<std::string> personal_access_token_id;
    std::optional<std::string> personal_access_token_name;
    std::optional<OutputFormat> output;
    static constexpr auto arg_fields() {
      return arg_list(token_choice_fields<ListAccess>(), arg_field("output", &ListAccess::output));
    }
  };
  std::variant<Grant, Revoke, ListAccess> value;
  static constexpr auto subcommand_names = std::to_array<std::string_view>({"grant", "revoke", "list-access"});
};

struct PersonalAccessTokenCommand {
  struct Create {
    std::string name;
    TokenExpirationArg expiration = TokenExpirationArg::OneHour;
    std::optional<OutputFormat> output;
    static constexpr auto arg_fields() {
      return arg_list(arg_field("name", &Create::name), arg_field("expiration", &Create::expiration),
                      arg_field("output", &Create::output));
    }
  };
  struct List {
    std::optional<OutputFormat> output;
    static constexpr auto arg_fields() { return arg_list(arg_field("output", &List::output)); }
  };
  struct Delete {
    std::string personal_access_token_id;
    static constexpr auto arg_fields() {
      return arg_list(arg_field("personal_access_token_id", &Delete::personal_access_token_id));
    }
  };
  struct Renew {
    std::optional<std::string> personal_access_token_id;
    std::optional<std::string> personal_access_token_name;
    TokenExpirationArg expiration = TokenExpirationArg::OneHour;
    std::optional<OutputFormat> output;
    static constexpr auto arg_fields() {
      return arg_list(token_choice_fields<Renew>(), arg_field("expiration", &Renew::expiration),
                      arg_field("output", &Renew::output));
    }
  };
  using Access = PersonalAccessTokenAccessCommand;
  std::variant<Create, List, Delete, Renew, Access> value;
  static constexpr auto subcommand_names =
      std::to_array<std::string_view>({"create", "list", "delete", "renew", "access"});
};

struct AgentAccessCommand {
  // The agent is named first, then the access.
  struct Grant : AccessGrant {
    std::string name;
    static constexpr auto arg_fields() { return arg_list(arg_field("name", &Grant::name), AccessGrant::arg_fields()); }
  };
  struct Revoke {
    std::string name;
    std::string share_id;
    static constexpr auto arg_fields() {
      return arg_list(arg_field("name", &Revoke::name), arg_field("share_id", &Revoke::share_id));
    }
  };
  std::variant<Grant, Revoke> value;
  static constexpr auto subcommand_names = std::to_array<std::string_view>({"grant", "revoke"});
};

struct AgentCommand {
  struct Create {
    std::string name;
    TokenExpirationArg expiration = TokenExpirationArg::OneHour;
    std::vector<std::string> vaults;
    static constexpr auto arg_fields() {
      return arg_list(arg_field("name", &Create::name), arg_field("expiration", &Create::expiration),
                      arg_field("vaults", &Create::vaults));
    }
  };
  struct List {
    std::optional<OutputFormat> output;
    static constexpr auto arg_fields() { return arg_list(arg_field("output", &List::output)); }
  };
  struct Delete {
    std::string name;
    static constexpr auto arg_fields() { return arg_list(arg_field("name", &Delete::name)); }
  };
  struct Monitor {
    std::optional<std::string> name;
    std::uint64_t limit = 100;
    std::optional<OutputFormat> output;
    static constexpr auto arg_fields() {
      return arg_list(arg_field("name", &Monitor::name), arg_field("limit", &Monitor::limit),
                      arg_field("output", &Monitor::output));
    }
  };
  using Access = AgentAccessCommand;
  struct Renew {
    std::string name;
    TokenExpirationArg expiration = TokenExpirationArg::OneHour;
    std::optional<OutputFormat> output;
    static constexpr auto arg_fields() {
      return arg_list(arg_field("name", &Renew::name), arg_field("expiration", &Renew::expiration),
                      arg_field("output", &Renew::output));
    }
  };
  struct Instructions {};
  std::variant<Create, List, Delete, Monitor, Access, Renew, Instructions> value;
  static constexpr auto subcommand_names =
      std::to_array<std::string_view>({"create", "list", "delete", "monitor", "access", "renew", "instructions"});
};

}  // namespace kivo::cli
