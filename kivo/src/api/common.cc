#include "kivo/api/common.h"

namespace kivo::api {

std::string to_debug_string(const ItemId& id) { return "ItemId(" + base::json::debug_quote(id.value) + ")"; }

std::string to_debug_string(const std::optional<ItemId>& id) {
  return id ? "Some(" + to_debug_string(*id) + ")" : "None";
}

std::string to_debug_string(Permission permission) {
  static constexpr std::pair<PermissionFlag, std::string_view> kFlags[] = {
      {PermissionFlag::Admin, "Admin"},   {PermissionFlag::Read, "Read"},   {PermissionFlag::Create, "Create"},
      {PermissionFlag::Update, "Update"}, {PermissionFlag::Trash, "Trash"}, {PermissionFlag::Delete, "Delete"},
  };
  std::string out = "Permission { value: " + std::to_string(permission.value) + ", flags: [";
  bool first = true;
  for (const auto& [flag, name] : kFlags) {
    if (!permission.has(flag)) continue;
    if (!first) out += ", ";
    out += name;
    first = false;
  }
  return out + "] }";
}

base::Result<TargetType> target_type_from_code(std::uint8_t code) {
  switch (code) {
    case 1: return TargetType::Vault;
    case 2: return TargetType::Item;
    case 3: return TargetType::Folder;
    default: return base::fail("Invalid target type: " + std::to_string(code));
  }
}

std::string_view target_type_name(TargetType type) {
  switch (type) {
    case TargetType::Vault: return "Vault";
    case TargetType::Item: return "Item";
    case TargetType::Folder: return "Folder";
  }
  return "";
}

std::string ShareRole::share_role_id() const {
  switch (kind) {
    case Kind::Owner:
    case Kind::Manager: return "1";
    case Kind::Editor: return "2";
    case Kind::Viewer: return "3";
    case Kind::Custom: return custom_id;
  }
  return custom_id;
}

ShareRole ShareRole::from_share_role_id(std::string_view id, std::uint16_t permission) {
  if (id == "1") return ShareRole{Kind::Manager, {}, 0};
  if (id == "2") return ShareRole{Kind::Editor, {}, 0};
  if (id == "3") return ShareRole{Kind::Viewer, {}, 0};
  return ShareRole{Kind::Custom, std::string(id), permission};
}

std::uint16_t share_role_permission(const ShareRole& role) {
  switch (role.kind) {
    case ShareRole::Kind::Owner:
    case ShareRole::Kind::Manager: return 1;
    case ShareRole::Kind::Editor: return 62;
    case ShareRole::Kind::Viewer: return 2;
    case ShareRole::Kind::Custom: return role.permission;
  }
  return role.permission;
}

}  // namespace kivo::api
