/*
 * Prints the account's address, plan, limits and storage, or passes the work to the report runner
 * that the caller supplies. `run_user_command` chooses between the two. For the account details,
 * `run_user_info` gathers everything into one `UserInfoOutput` before it prints, so a failed
 * request leaves no partial output. `format_user_info` then renders that record as JSON or as
 * text, with no further requests.
 */
#include "commands/session/user.h"

#include <fmt/format.h>
#include <unistd.h>

#include <ctime>

#include "base/json.h"
#include "base/output.h"
#include "base/process.h"
#include "base/shown.h"
#include "cli/entries.h"
#include "commands/session/session.h"
#include "kivo/account/address.h"
#include "kivo/account/user_access.h"
#include "kivo/client.h"

namespace kivo::cli {

namespace {

constexpr std::uint64_t kMiB = 1'048'576;

// Writes the key in any case, with null for an absent value, so the JSON object has the same keys
// for every account.
template <class T>
void optional_number(base::json::Writer& w, std::string_view key, const std::optional<T>& value) {
  w.key(key);
  if (value) {
    w.integer(*value);
  } else {
    w.null();
  }
}

// Keys appear in the order of the calls. Values go out as they are: the storage figures are not
// scaled to MiB and the subscription end stays a number of seconds, unlike in the text form.
std::string user_info_json(const UserInfoOutput& info) {
  base::json::Writer w(base::json::Style::Pretty);
  w.begin_object();
  w.key("email");
  w.string(info.email);
  w.key("plan");
  w.string(info.plan);
  optional_number(w, "subscription_end", info.subscription_end);
  optional_number(w, "vault_limit", info.vault_limit);
  optional_number(w, "alias_limit", info.alias_limit);
  optional_number(w, "totp_limit", info.totp_limit);
  w.key("storage_used");
  w.integer(info.storage_used);
  w.key("storage_quota");
  w.integer(info.storage_quota);
  optional_number(w, "session_lock_after_seconds", info.session_lock_after_seconds);
  w.end_object();
  return w.take() + "\n";
}

// Leaves out the line of an absent value, where the JSON form writes null. Email, plan and storage
// are printed every time.
std::string user_info_human(const UserInfoOutput& info) {
  std::string out = base::format_shown("User: {}\nPlan: {}\n", info.email, info.plan);
  if (info.subscription_end) out += fmt::format("Subscription Ends: {}\n", format_subscription_end(*info.subscription_end));
  if (info.vault_limit) out += fmt::format("Vault limit: {}\n", *info.vault_limit);
  if (info.alias_limit) out += fmt::format("Alias limit: {}\n", *info.alias_limit);
  if (info.totp_limit) out += fmt::format("TOTP limit: {}\n", *info.totp_limit);
  // Integer division drops the remainder: 1,572,864 bytes used show as 1 MiB, and anything below
  // 1,048,576 shows as 0.
  out += fmt::format("Storage used: {} / {} MiB\n", info.storage_used / kMiB, info.storage_quota / kMiB);
  if (info.session_lock_after_seconds) {
    out += fmt::format("Session will lock after {} seconds of inactivity\n", *info.session_lock_after_seconds);
  }
  return out;
}

boost::asio::awaitable<base::Result<void>> run_user_info(std::shared_ptr<KivoClient> client,
                                                                           OutputFormat output,
                                                                           std::shared_ptr<auth::SharedSessionStore> store) {
  auto addresses = co_await get_addresses(*client);
  if (!addresses) co_return std::unexpected(std::move(addresses.error()));
  // Must come before `addresses->front()` below, which is undefined on an empty list.
  if (addresses->empty()) co_return base::fail(std::string(kNoAddressesMessage));
  auto access = co_await get_user_access(*client);
  if (!access) co_return std::unexpected(std::move(access.error()));
  // Returns a plain state and no `Result`, so there is no failure to pass on here. When it holds
  // no timeout, the field stays empty and the text form drops its line.
  SessionLockState lock = co_await refresh_session_lock_state(client, store);

  // Refers into `access`, which lives in this frame until the output is written.
  const api::KivoPlan& plan = access->plan;
  UserInfoOutput info;
  // The list may hold several addresses; the first one stands for the account.
  info.email = addresses->front().email;
  info.plan = plan.display_name;
  info.subscription_end = plan.subscription_end;
  info.vault_limit = plan.vault_limit;
  info.alias_limit = plan.alias_limit;
  info.totp_limit = plan.totp_limit;
  info.storage_used = plan.storage_used;
  info.storage_quota = plan.storage_quota;
  info.session_lock_after_seconds = lock.lock_after_seconds;
  // Narrows the choice to two: every format other than Json is printed as text.
  auto text = format_user_info(info, output == OutputFormat::Json ? OutputFormat::Json : OutputFormat::Human);
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return base::write_stdout(*text);
}

}  // namespace

// The result is in UTC and carries no zone mark. For example, 0 gives "1970-01-01 00:00:00".
std::string format_subscription_end(std::uint64_t unix_seconds) {
  // Tested on the unsigned value, before the cast to `time_t`, so that a huge number is turned
  // away here and not converted first.
  if (unix_seconds > kLatestDate) return "Invalid date";
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // Fills the caller's `tm` and not a shared static one as `gmtime` does. It returns null when the
  // year does not fit.
  if (gmtime_r(&t, &tm) == nullptr) return "Invalid date";
  char buf[32];
  // Returns the length without the closing null, 19 for a year of four digits, well within the 32
  // bytes. The string is built from that length.
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

base::Result<std::string> format_user_info(const UserInfoOutput& info, OutputFormat format) {
  if (format == OutputFormat::Json) return user_info_json(info);
  return user_info_human(info);
}

boost::asio::awaitable<base::Result<void>> run_user_command(std::shared_ptr<KivoClient> client, UserCommand command,
                                                            std::shared_ptr<auth::SharedSessionStore> store,
                                                            UserReportRunner report) {
  // The flow is made in a statement of its own: g++ 12 destroys the
  // argument objects of a call inside a co_await expression twice.
  auto flow = std::visit(
      Entries{
          [&](UserCommand::Info& info) { return run_user_info(std::move(client), info.output, std::move(store)); },
          [&](UserCommand::GenerateReport& generate) {
            // Goes to standard error, so that standard output carries only the report. It is
            // written while the flow is being made, before the report starts to run.
            base::write_stderr(kGenerateReportDeprecation);
            return report(std::move(client), generate.output);
          },
      },
      command.value);
  // `report` is a parameter and so stays alive in this frame until the flow that it made has
  // ended.
  co_return co_await std::move(flow);
}

}  // namespace kivo::cli
