// Share roles as the commands take and print them.
#pragma once

#include <string>

#include "cli/value_lists.h"
#include "kivo/api/common.h"

namespace kivo::cli {

// The role of a `--role` value.
api::ShareRole share_role_from_arg(ShareRoleArg role);

// "Owner", "Manager", "Editor", "Viewer", or `Custom { name: "<id>",
// permission: <n> }`.
std::string share_role_debug(const api::ShareRole& role);

}  // namespace kivo::cli
