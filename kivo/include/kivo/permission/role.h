// Share roles as the user and the service see them: the text and JSON forms
// of a role, the role read from a record's three fields, and the tests of a
// share's effective permission bits that sharing, member management and
// ownership transfer make.
//
// A role's effective bits are Admin (0x01) for Owner and Manager, 0x3E
// (Read, Create, Update, Trash, Delete) for Editor, Read (0x02) for Viewer,
// and the service's own bits for a custom role.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "kivo/api/common.h"
#include "kivo/shares/share.h"

namespace kivo {

// The role of a record that carries an identifier, an owner flag and
// permission bits: Owner when the flag is set, else "1" Manager, "2" Editor,
// "3" Viewer, and any other identifier (the empty one included) a custom
// role named by it that carries `permission`.
api::ShareRole share_role_from_parts(std::string_view share_role_id, bool owner, std::uint16_t permission);

// "Owner", "Manager", "Editor", "Viewer", or for a custom role
// `Custom { name: "<id>", permission: Permission { value: 6, flags: [Read, Create] } }`.
std::string share_role_display(const api::ShareRole& role);

// The JSON form: the variant name as a string, or for a custom role
// {"Custom": {"name": "<id>", "permission": <value>}}.
void write_share_role_json(base::json::Writer& w, const api::ShareRole& role);

// Nothing when the share's effective bits have Admin; else "Share {} does
// not have sharing permissions".
base::Result<void> ensure_share_can_share(const Share& share);

// Nothing when the effective bits have the bit of that index (0 to 15); else
// "Share {} does not have the necessary permissions". Member management asks
// for bit 0.
base::Result<void> require_share_permission(const Share& share, unsigned bit_index);

// Nothing when the user's role on the share is Owner; else "This operation
// is only valid for owners".
base::Result<void> ensure_share_owner(const Share& share);

// Nothing for a vault share; else "This operation is only valid for vault
// shares".
base::Result<void> ensure_vault_share(const Share& share);

}  // namespace kivo
