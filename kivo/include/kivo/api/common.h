// Small types shared by the service's records: item identifiers, permission
// bits and target types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace kivo::api {

// The identifier of an item, as the service gives it.
struct ItemId {
  std::string value;
  bool operator==(const ItemId&) const = default;
};

// `ItemId("<id>")`, the id quoted and escaped as in diagnostics.
std::string to_debug_string(const ItemId& id);
// `None` or `Some(ItemId("<id>"))`.
std::string to_debug_string(const std::optional<ItemId>& id);

enum class PermissionFlag : std::uint16_t {
  Admin = 1 << 0,
  Read = 1 << 1,
  Create = 1 << 2,
  Update = 1 << 3,
  Trash = 1 << 4,
  Delete = 1 << 5,
};

// A set of permission bits; bits 6 to 15 are carried but name no flag.
struct Permission {
  std::uint16_t value = 0;
  bool has(PermissionFlag flag) const { return (value & static_cast<std::uint16_t>(flag)) != 0; }
  bool operator==(const Permission&) const = default;
};

// "Permission { value: 65, flags: [Admin] }": the set flags in ascending bit order.
std::string to_debug_string(Permission permission);

// What a share, grant or invite points at. The service codes it 1, 2, 3.
enum class TargetType : std::uint8_t { Vault = 1, Item = 2, Folder = 3 };

// 1 Vault, 2 Item, 3 Folder; any other code fails with "Invalid target type: {}".
base::Result<TargetType> target_type_from_code(std::uint8_t code);
// The text form in JSON output: "Vault", "Item", "Folder".
std::string_view target_type_name(TargetType type);

// The role of a share member or of a token's access grant.
struct ShareRole {
  enum class Kind { Owner, Manager, Editor, Viewer, Custom };
  Kind kind = Kind::Viewer;
  std::string custom_id;          // Custom only: the role's own identifier
  std::uint16_t permission = 0;   // Custom only: the permission that came with it

  // "1" for Owner and Manager, "2" Editor, "3" Viewer, else the custom identifier.
  std::string share_role_id() const;
  // Read back from an identifier: "1" Manager, "2" Editor, "3" Viewer, any other a custom role.
  static ShareRole from_share_role_id(std::string_view id, std::uint16_t permission = 0);
  bool operator==(const ShareRole&) const = default;
};

// The permission value of a role: Owner 1, Manager 1, Editor 62, Viewer 2, a
// custom role its own value.
std::uint16_t share_role_permission(const ShareRole& role);

}  // namespace kivo::api
