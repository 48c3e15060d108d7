/*
 * Table-driven checks of how a share's role is worked out from its id, owner flag and permission
 * bits, how that role is printed, and what it lets its holder do. The first two tests use bare
 * role values. The last one puts a role into a share through a shared helper, runs the permission
 * checks on that share and compares the refusal messages word for word.
 */
#include "kivo/permission/role.h"

#include <gtest/gtest.h>

#include "kivo/shares/share.h"

namespace kivo {
namespace {

using Kind = api::ShareRole::Kind;

// The id "S1" is fixed because the expected error texts contain it. The target is a vault unless a
// test asks otherwise.
Share share_with(api::ShareRole role, api::TargetType type = api::TargetType::Vault) {
  Share s;
  s.share_id = "S1";
  s.target.type = type;
  s.role = role;
  // The bits are derived from the role so that the two agree, whichever of them a check reads.
  s.permission = api::share_role_permission(role);
  return s;
}

TEST(ShareRoles, ReadFromTheirThreeFields) {
  struct Case {
    const char* id;
    bool owner;
    std::uint16_t permission;
    api::ShareRole want;
    std::uint16_t bits;
  };
  // The owner flag beats the id: "3" with the flag set is Owner, although "3" alone is Viewer. For
  // "1", "2" and "3" the bits passed in are ignored, so "3" with 0x3F still yields 0x02. An id
  // outside those three becomes Custom and keeps both its text and its bits, even when they are 0.
  const Case cases[] = {
      {"3", true, 2, {Kind::Owner, {}, 0}, 0x01},
      {"1", false, 0, {Kind::Manager, {}, 0}, 0x01},
      {"2", false, 0, {Kind::Editor, {}, 0}, 0x3E},
      {"3", false, 0x3F, {Kind::Viewer, {}, 0}, 0x02},
      {"", false, 0x24, {Kind::Custom, "", 0x24}, 0x24},
      {"4", false, 0x24, {Kind::Custom, "4", 0x24}, 0x24},
      {"11", false, 0x01, {Kind::Custom, "11", 0x01}, 0x01},
      {"0", false, 0, {Kind::Custom, "0", 0}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + (c.owner ? " owner" : ""));
    const api::ShareRole role = share_role_from_parts(c.id, c.owner, c.permission);
    EXPECT_EQ(role, c.want);
    EXPECT_EQ(api::share_role_permission(role), c.bits);
    // The owner row is left out because the flag overrode its id "3", and the expected Owner role
    // does not carry that id.
    if (!c.owner) {
      EXPECT_EQ(role.share_role_id(), c.id);
    }
  }
}

TEST(ShareRoles, DisplayAndJsonForms) {
  struct Case {
    api::ShareRole role;
    const char* display;
    const char* json;
  };
  // The value 6 is 2 + 4, shown as Read and Create. 65473 is 0xFFC1, bit 0 plus bits 6 to 15: bit
  // 0 is listed as Admin, while the higher bits have no flag name and show up in the number alone.
  const Case cases[] = {
      {{Kind::Owner, {}, 0}, "Owner", R"("Owner")"},
      {{Kind::Manager, {}, 0}, "Manager", R"("Manager")"},
      {{Kind::Editor, {}, 0}, "Editor", R"("Editor")"},
      {{Kind::Viewer, {}, 0}, "Viewer", R"("Viewer")"},
      {{Kind::Custom, "7", 6}, R"(Custom { name: "7", permission: Permission { value: 6, flags: [Read, Create] } })",
       R"({"Custom":{"name":"7","permission":6}})"},
      {{Kind::Custom, "", 0}, R"(Custom { name: "", permission: Permission { value: 0, flags: [] } })",
       R"({"Custom":{"name":"","permission":0}})"},
      {{Kind::Custom, "a\"b", 0xFFC1},
       R"(Custom { name: "a\"b", permission: Permission { value: 65473, flags: [Admin] } })",
       R"({"Custom":{"name":"a\"b","permission":65473}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(share_role_display(c.role), c.display);
    base::json::Writer w(base::json::Style::Compact);
    write_share_role_json(w, c.role);
    EXPECT_EQ(w.take(), c.json);
  }
}

TEST(ShareRoles, WhatEachRoleMayDo) {
  struct Case {
    const char* name;
    api::ShareRole role;
    bool share, manage, own;
  };
  // Sharing and managing both hang on Admin, bit 0x01: a custom role with 0x03 passes, one with
  // 0x3E has bits 1 to 5 and fails. Owner and Manager carry the same bits, so ownership has to be
  // told from the role's kind.
  const Case cases[] = {
      {"owner", {Kind::Owner, {}, 0}, true, true, true},
      {"manager", {Kind::Manager, {}, 0}, true, true, false},
      {"editor", {Kind::Editor, {}, 0}, false, false, false},
      {"viewer", {Kind::Viewer, {}, 0}, false, false, false},
      {"custom with Admin", {Kind::Custom, "9", 0x03}, true, true, false},
      {"custom without Admin", {Kind::Custom, "9", 0x3E}, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Share s = share_with(c.role);
    auto shared = ensure_share_can_share(s);
    EXPECT_EQ(shared.has_value(), c.share);
    if (!shared) {
      EXPECT_EQ(shared.error().message(), "Share S1 does not have sharing permissions");
    }
    // The second argument acts as a bit number, so 0 asks for Admin and does not mean "nothing
    // required".
    auto managed = require_share_permission(s, 0);
    EXPECT_EQ(managed.has_value(), c.manage);
    if (!managed) {
      EXPECT_EQ(managed.error().message(), "Share S1 does not have the necessary permissions");
    }
    auto owned = ensure_share_owner(s);
    EXPECT_EQ(owned.has_value(), c.own);
    if (!owned) {
      EXPECT_EQ(owned.error().message(), "This operation is only valid for owners");
    }
  }
  // Bit 16 lies one past the end of a 16-bit value, so it is refused even when all sixteen bits
  // are set.
  EXPECT_FALSE(require_share_permission(share_with({Kind::Custom, "9", 0xFFFF}), 16));
  // Being the owner does not help on an item share, and a mere viewer passes on a vault share:
  // this check depends on the target type, not on the role.
  auto item = ensure_vault_share(share_with({Kind::Owner, {}, 0}, api::TargetType::Item));
  ASSERT_FALSE(item);
  EXPECT_EQ(item.error().message(), "This operation is only valid for vault shares");
  EXPECT_TRUE(ensure_vault_share(share_with({Kind::Viewer, {}, 0})));
}

}  // namespace
}  // namespace kivo
