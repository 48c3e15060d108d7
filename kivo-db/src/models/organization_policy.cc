#include "kivo-db/models/organization_policy.h"

#include "base/try_void.h"

namespace kivo::db {

const std::string_view kSelectOrganizationPolicySql =
    "SELECT user_id, policy_json, updated_at FROM organization_policies WHERE user_id = ?1";
const std::string_view kUpdateOrganizationPolicySql =
    "UPDATE organization_policies SET policy_json = ?2, updated_at = ?3\n"
    "                 WHERE user_id = ?1";
const std::string_view kInsertOrganizationPolicySql =
    "INSERT INTO organization_policies (user_id, policy_json, updated_at)\n"
    "                 VALUES (?1, ?2, ?3)";

Result<std::optional<OrganizationPolicyRow>> select_organization_policy(Connection& conn, std::string_view user_id) {
  auto stmt = conn.prepare(kSelectOrganizationPolicySql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  KIVO_TRY_VOID(stmt->bind_text(1, user_id));
  bool row = KIVO_TRY(stmt->step());
  if (!row) return std::optional<OrganizationPolicyRow>();
  OrganizationPolicyRow out;
  out.user_id = KIVO_TRY(stmt->get_text("user_id"));
  out.policy_json = KIVO_TRY(stmt->get_text("policy_json"));
  out.updated_at = KIVO_TRY(stmt->get_int("updated_at"));
  return std::optional<OrganizationPolicyRow>(std::move(out));
}

Result<void> upsert_organization_policy(Connection& conn, std::string_view user_id, std::string_view policy_json,
                                        std::int64_t updated_at) {
  return update_or_insert(conn, kUpdateOrganizationPolicySql, kInsertOrganizationPolicySql,
                          [&](Statement& s) -> Result<void> {
                            KIVO_TRY_VOID(s.bind_text(1, user_id));
                            KIVO_TRY_VOID(s.bind_text(2, policy_json));
                            KIVO_TRY_VOID(s.bind_int(3, updated_at));
                            return {};
                          });
}

}  // namespace kivo::db
