/*
 * Keeps an organization record per user as JSON in the database. Both methods first ask the frame
 * for its bound user, then take a connection from its pool. Storing stamps the row with the
 * current time, and reading compares that stamp with the clock to decide whether the row still
 * counts.
 */
#include "storage/organization_policy_storage.h"

#include <fmt/format.h>

#include "base/json.h"
#include "kivo-db/db.h"
#include "kivo-db/models/organization_policy.h"

namespace kivo::cli {

boost::asio::awaitable<base::Result<std::optional<api::OrganizationInfo>>> DbOrganizationPolicyStorage::get_policy() {
  using Out = std::optional<api::OrganizationInfo>;
  std::optional<std::string> user = co_await frame_->bound_user();
  if (!user) co_return Out();
  auto conn = co_await db::get_db_connection(frame_->pool());
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  auto row = co_await db::run_on_connection(
      *conn, [&](db::Connection& c) { return db::select_organization_policy(c, *user); });
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (!*row) co_return Out();
  // A row from the future (the clock was set back) counts as fresh.
  if (db::unix_now() - (*row)->updated_at > kOrganizationPolicyMaxAgeSeconds) co_return Out();
  // The age is checked before parsing, so an expired row gives no policy even if its JSON is
  // unreadable. A row stamped 1000 is parsed up to 4599 and ignored from 4600.
  auto info = base::json::from_json<api::OrganizationInfo>((*row)->policy_json);
  if (!info) {
    co_return base::fail(fmt::format("Error parsing cached organization policy: {}", info.error().message()));
  }
  co_return Out(std::move(*info));
}

boost::asio::awaitable<base::Result<void>> DbOrganizationPolicyStorage::store_policy(
    const api::OrganizationInfo& info) {
  std::optional<std::string> user = co_await frame_->bound_user();
  if (!user) co_return base::fail("No user_id set, cannot store organization policy");
  // The writer emits every key, absent optional members as null, so a record
  // read with fewer keys goes back complete.
  std::string json = base::json::to_json(info);
  // Read before the connection is awaited, so time spent waiting for one counts towards the
  // record's age.
  std::int64_t now = db::unix_now();
  auto conn = co_await db::get_db_connection(frame_->pool());
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  co_return co_await db::run_on_connection(
      *conn, [&](db::Connection& c) { return db::upsert_organization_policy(c, *user, json, now); });
}

}  // namespace kivo::cli
