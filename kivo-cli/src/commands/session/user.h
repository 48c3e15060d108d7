// The `user` command. `user info` shows the account's first e-mail address,
// its plan with the plan's limits and storage use, and the session's lock
// timeout; `user generate-report` is the deprecated name of `organization
// generate-user-report`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "cli/records/session.h"
#include "kivo/auth/store.h"
#include "kivo/client_fwd.h"

namespace kivo::cli {

inline constexpr std::string_view kNoAddressesMessage = "No addresses found. Please add an address to your account.";
inline constexpr std::string_view kGenerateReportDeprecation =
    "Warning: `user generate-report` is deprecated and will be removed in a future release. Use `organization "
    "generate-user-report` instead.\n";

struct UserInfoOutput {
  std::string email;
  std::string plan;
  std::optional<std::uint64_t> subscription_end;  // Unix seconds
  std::optional<std::uint16_t> vault_limit;
  std::optional<std::uint16_t> alias_limit;
  std::optional<std::uint16_t> totp_limit;
  std::uint64_t storage_used = 0;   // bytes
  std::uint64_t storage_quota = 0;  // bytes
  std::optional<std::uint32_t> session_lock_after_seconds;
};

// The largest instant the date form accepts; later ones are "Invalid date".
inline constexpr std::uint64_t kLatestDate = 253402207200;
// "%Y-%m-%d %H:%M:%S" in UTC.
std::string format_subscription_end(std::uint64_t unix_seconds);

// The human lines (storage in whole MiB, rounded down) or the pretty JSON
// object with all nine members (null for absent values, raw seconds and
// bytes), each ending in a line break. JSON failures: "Error serializing
// user info".
base::Result<std::string> format_user_info(const UserInfoOutput& info, OutputFormat format);

// The report of `organization generate-user-report` with that output form.
using UserReportRunner =
    std::function<boost::asio::awaitable<base::Result<void>>(std::shared_ptr<KivoClient> client, OutputFormat output)>;

// The command as the dispatcher runs it, after the session gate passed.
// `info` errors: the address lookup's error unchanged, or the no-address
// message; the user-access error unchanged. `generate-report` writes the
// deprecation warning on standard error and then is `report`'s result
// (the organization report, which lives with the `organization` command).
boost::asio::awaitable<base::Result<void>> run_user_command(std::shared_ptr<KivoClient> client, UserCommand command,
                                                            std::shared_ptr<auth::SharedSessionStore> store,
                                                            UserReportRunner report);

}  // namespace kivo::cli
