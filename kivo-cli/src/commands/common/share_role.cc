/*
 * Turns a role argument into the API's role and an API role into display text. The argument covers
 * three kinds, the text five.
 */
#include "commands/common/share_role.h"

#include <fmt/format.h>

#include <string_view>

#include "base/json.h"

namespace kivo::cli {

namespace {

std::string_view role_name(api::ShareRole::Kind kind) {
  switch (kind) {
    case api::ShareRole::Kind::Owner:
      return "Owner";
    case api::ShareRole::Kind::Manager:
      return "Manager";
    case api::ShareRole::Kind::Editor:
      return "Editor";
    case api::ShareRole::Kind::Viewer:
      return "Viewer";
    case api::ShareRole::Kind::Custom:
      return "Custom";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new kind lacks a case.
  return "Custom";
}

}  // namespace

api::ShareRole share_role_from_arg(ShareRoleArg role) {
  switch (role) {
    case ShareRoleArg::Viewer: return api::ShareRole{api::ShareRole::Kind::Viewer, {}, 0};
    case ShareRoleArg::Editor: return api::ShareRole{api::ShareRole::Kind::Editor, {}, 0};
    case ShareRoleArg::Manager: return api::ShareRole{api::ShareRole::Kind::Manager, {}, 0};
  }
  return api::ShareRole{api::ShareRole::Kind::Viewer, {}, 0};
}

std::string share_role_debug(const api::ShareRole& role) {
  if (role.kind != api::ShareRole::Kind::Custom) return std::string(role_name(role.kind));
  // Doubled braces print as single ones: id ab1 with permission 5 gives Custom { name: "ab1",
  // permission: 5 }.
  return fmt::format("Custom {{ name: {}, permission: {} }}", base::json::debug_quote(role.custom_id), role.permission);
}

}  // namespace kivo::cli
