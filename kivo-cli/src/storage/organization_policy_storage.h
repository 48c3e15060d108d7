// The organization-policy storage: per user, the last organization record of
// the service as compact JSON, reused while it is younger than an hour.
//
// Unlike the key storages, storing without a bound user is an error, and an
// unreadable stored record is an error rather than an absence (it lasts at
// most an hour, until the row ages out or is replaced).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "kivo/api/organization.h"
#include "kivo/host/storage.h"
#include "storage/user_storages.h"

namespace kivo::cli {

// A stored record is used while now - updated_at <= 3599 seconds.
inline constexpr std::int64_t kOrganizationPolicyMaxAgeSeconds = 3599;

class DbOrganizationPolicyStorage final : public OrganizationPolicyStorage {
 public:
  // The frame's user cell is bound by `init_user_storages`.
  explicit DbOrganizationPolicyStorage(std::shared_ptr<LockedStorage> frame) : frame_(std::move(frame)) {}

  boost::asio::awaitable<base::Result<std::optional<api::OrganizationInfo>>> get_policy() override;
  boost::asio::awaitable<base::Result<void>> store_policy(const api::OrganizationInfo& info) override;

  boost::asio::awaitable<void> set_user_id(std::optional<std::string> user_id) {
    return frame_->set_user_id(std::move(user_id));
  }

 private:
  std::shared_ptr<LockedStorage> frame_;
};

}  // namespace kivo::cli
