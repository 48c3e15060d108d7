// The organization-policy storage: per user, the last organization record of
// the service as compact JSON, reused while it is younger than an hour.
//
// Unlike the key storages, storing without a bound user is an error, and an
// unreadable stored record is an error rather than an absence (it lasts at
// most an hour, until the row ages out or is replaced).
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "kivo-db/db.h"
#include "kivo-db/models/organization_policy.h"
#include "storage/user_storages.h"

namespace kivo::cli {

// A stored record is used while now - updated_at <= 3599 seconds.
inline constexpr std::int64_t kOrganizationPolicyMaxAgeSeconds = 3599;

// The storage over a record type `Info` that has a JSON codec (the service's
// organization record).
template <class Info>
class OrganizationPolicyStore {
 public:
  explicit OrganizationPolicyStore(std::shared_ptr<LockedStorage> frame) : frame_(std::move(frame)) {}

  boost::asio::awaitable<base::Result<std::optional<Info>>> get_policy() {
    using Out = std::optional<Info>;
    std::optional<std::string> user = co_await frame_->bound_user();
    if (!user) co_return Out();
    auto conn = co_await db::get_db_connection(frame_->pool());
    if (!conn) co_return std::unexpected(std::move(conn.error()));
    auto row = co_await db::run_on_connection(
        *conn, [&](db::Connection& c) { return db::select_organization_policy(c, *user); });
    if (!row) co_return std::unexpected(std::move(row.error()));
    if (!*row) co_return Out();
    if (db::unix_now() - (*row)->updated_at > kOrganizationPolicyMaxAgeSeconds) co_return Out();
    auto info = base::json::from_json<Info>((*row)->policy_json);
    if (!info) {
      co_return base::fail(fmt::format("Error parsing cached organization policy: {}", info.error().message()));
    }
    co_return Out(std::move(*info));
  }

  boost::asio::awaitable<base::Result<void>> store_policy(const Info& info) {
    std::optional<std::string> user = co_await frame_->bound_user();
    if (!user) co_return base::fail("No user_id set, cannot store organization policy");
    std::string json = base::json::to_json(info);
    std::int64_t now = db::unix_now();
    auto conn = co_await db::get_db_connection(frame_->pool());
    if (!conn) co_return std::unexpected(std::move(conn.error()));
    co_return co_await db::run_on_connection(
        *conn, [&](db::Connection& c) { return db::upsert_organization_policy(c, *user, json, now); });
  }

 private:
  std::shared_ptr<LockedStorage> frame_;
};

}  // namespace kivo::cli
