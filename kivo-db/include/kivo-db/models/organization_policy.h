// Rows of `organization_policies`: per user, the last organization record the
// service returned, as JSON text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "kivo-db/connection.h"

namespace kivo::db {

struct OrganizationPolicyRow {
  std::string user_id;
  std::string policy_json;
  std::int64_t updated_at;
};

extern const std::string_view kSelectOrganizationPolicySql;
extern const std::string_view kUpdateOrganizationPolicySql;
extern const std::string_view kInsertOrganizationPolicySql;

Result<std::optional<OrganizationPolicyRow>> select_organization_policy(Connection& conn, std::string_view user_id);
Result<void> upsert_organization_policy(Connection& conn, std::string_view user_id, std::string_view policy_json,
                                        std::int64_t updated_at);

}  // namespace kivo::db
