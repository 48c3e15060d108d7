/*
 * Builds share roles, writes them as text and JSON, and guards operations by what a share allows.
 * The guards return an empty result on success and an error otherwise, so callers can pass the
 * error on. They read different things: some test permission bits, others the role or the target
 * type.
 */
#include "kivo/permission/role.h"

#include <fmt/format.h>

namespace kivo {

namespace {

std::string_view role_variant_name(api::ShareRole::Kind kind) {
  switch (kind) {
    case api::ShareRole::Kind::Owner: return "Owner";
    case api::ShareRole::Kind::Manager: return "Manager";
    case api::ShareRole::Kind::Editor: return "Editor";
    case api::ShareRole::Kind::Viewer: return "Viewer";
    case api::ShareRole::Kind::Custom: return "Custom";
  }
  return "Custom";
}

}  // namespace

// The owner flag wins over the role id. An owner's role has an empty custom id and permission 0,
// so the actual rights must be read from the share, not from the role.
api::ShareRole share_role_from_parts(std::string_view share_role_id, bool owner, std::uint16_t permission) {
  if (owner) return api::ShareRole{api::ShareRole::Kind::Owner, {}, 0};
  return api::ShareRole::from_share_role_id(share_role_id, permission);
}

std::string share_role_display(const api::ShareRole& role) {
  if (role.kind != api::ShareRole::Kind::Custom) return std::string(role_variant_name(role.kind));
  // The doubled braces print as single ones.
  return fmt::format("Custom {{ name: {}, permission: {} }}", base::json::debug_quote(role.custom_id),
                     api::to_debug_string(api::Permission{role.permission}));
}

// Built-in roles become a bare string such as "Viewer". A custom role becomes an object, for
// example {"Custom":{"name":"ops","permission":5}}.
void write_share_role_json(base::json::Writer& w, const api::ShareRole& role) {
  if (role.kind != api::ShareRole::Kind::Custom) {
    w.string(role_variant_name(role.kind));
    return;
  }
  w.begin_object();
  w.key("Custom");
  w.begin_object();
  w.key("name");
  w.string(role.custom_id);
  w.key("permission");
  w.integer(role.permission);
  w.end_object();
  w.end_object();
}

base::Result<void> ensure_share_can_share(const Share& share) {
  if ((share.permission & static_cast<std::uint16_t>(api::PermissionFlag::Admin)) != 0) return {};
  return base::fail(fmt::format("Share {} does not have sharing permissions", share.share_id));
}

// `bit_index` is a position, not a mask: index 2 tests the value 4. The range test comes first
// because the permission field has 16 bits and a shift by the width of the integer or more is
// undefined.
base::Result<void> require_share_permission(const Share& share, unsigned bit_index) {
  if (bit_index < 16 && (share.permission & (1u << bit_index)) != 0) return {};
  return base::fail(fmt::format("Share {} does not have the necessary permissions", share.share_id));
}

// Looks at the role and not at the bits, so a share with full permissions but another role is
// refused.
base::Result<void> ensure_share_owner(const Share& share) {
  if (share.role.kind == api::ShareRole::Kind::Owner) return {};
  return base::fail("This operation is only valid for owners");
}

base::Result<void> ensure_vault_share(const Share& share) {
  if (share.target.type == api::TargetType::Vault) return {};
  return base::fail("This operation is only valid for vault shares");
}

}  // namespace kivo
