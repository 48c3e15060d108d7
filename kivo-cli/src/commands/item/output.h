// The printed forms of `item share`, `item member list` and `item alias
// create`.
#pragma once

#include <string>
#include <vector>

#include "kivo/api/share.h"
#include "kivo/item/alias.h"

namespace kivo::cli {

// Human: "- {email}: {role}\n" per member, a custom role as `Custom { name:
// "<id>", permission: <value> }`, nothing for no member. JSON: the members
// as one pretty array ("[]" when empty) and a line feed.
std::string format_item_members(const std::vector<api::ShareMember>& members, bool json);

// Human: the address and a line feed. JSON: {"id", "alias"} pretty, then a
// line feed.
std::string format_created_alias(const CreatedAlias& alias, bool json);

}  // namespace kivo::cli
