#include "commands/common/agent_reason.h"

#include <fmt/format.h>

#include "base/error_text.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "kivo/client.h"
#include "kivo/item/get_one.h"

namespace kivo::cli {

namespace {

constexpr const char* kLog = "kivo_cli::commands::item::agent_monitor";

bool agent_session(const KivoClient& client) { return client.account_type == AccountType::AgentSession; }

boost::asio::awaitable<base::Result<void>> send_report(const KivoClient& client,
                                                                         AgentActionReport report) {
  co_return co_await report_agent_action(client, std::move(report));
}

}  // namespace

base::Error agent_reason_missing() {
  return base::Error(fmt::format(
      "Agent sessions must set the {0} environment variable before running commands.\n"
      "Example: {0}=\"Retrieving database credentials for deployment\" kivo-cli item view --share-id "
      "{{YourShareId}} --item-id {{YourItemId}}",
      kAgentReasonVariable));
}

base::Result<base::SecretString> check_agent_reason_value(std::optional<std::string_view> value) {
  if (!value || !base::is_valid_utf8(*value)) return std::unexpected(agent_reason_missing());
  if (base::trim_white_space(*value).empty()) {
    return base::fail(fmt::format(
        "{} is set but empty. Provide a non-empty reason describing why this item operation is being performed.",
        kAgentReasonVariable));
  }
  if (const std::size_t chars = base::count_code_points(*value); chars > kMaxAgentReasonChars) {
    return base::fail(fmt::format("{} is too long ({} characters). Keep it under {} characters.",
                                  kAgentReasonVariable, chars, kMaxAgentReasonChars));
  }
  return base::SecretString(*value);
}

base::Result<base::SecretString> read_agent_reason() {
  std::optional<std::string> value = base::env_text(kAgentReasonVariable);
  auto checked = value ? check_agent_reason_value(*value) : check_agent_reason_value(std::nullopt);
  if (value) (void)base::SecretString::take(std::move(*value));
  return checked;
}

base::Result<void> check_agent_reason(const KivoClient& client) {
  if (!agent_session(client)) return {};
  auto reason = read_agent_reason();
  if (!reason) return std::unexpected(std::move(reason.error()));
  return {};
}

boost::asio::awaitable<base::Result<void>> record_agent_item_action(const KivoClient& client,
                                                                    PatMonitorAction action, std::string share_id,
                                                                    std::optional<std::string> item_id) {
  if (!agent_session(client)) co_return base::Result<void>{};
  auto reason = read_agent_reason();
  if (!reason) co_return std::unexpected(std::move(reason.error()));
  AgentActionReport report;
  report.action = action;
  report.share_id = share_id;
  report.reason = std::move(*reason);
  if (item_id) {
    auto item = co_await get_item_with_attachments(client, share_id, *item_id);
    if (item) {
      report.item_name = base::SecretString(item->item.content.title);
    } else {
      LOG_WARN(kLog, "Could not fetch item name for monitor action: {}", base::format_with_causes(item.error()));
    }
  }
  report.object_id = std::move(item_id);
  co_return co_await send_report(client, std::move(report));
}

boost::asio::awaitable<base::Result<void>> record_agent_action(const KivoClient& client, PatMonitorAction action,
                                                               std::string share_id, std::string item_id,
                                                               std::optional<std::string_view> item_name) {
  if (!agent_session(client)) co_return base::Result<void>{};
  auto reason = read_agent_reason();
  if (!reason) co_return std::unexpected(std::move(reason.error()));
  AgentActionReport report;
  report.action = action;
  report.share_id = std::move(share_id);
  report.reason = std::move(*reason);
  if (item_name) report.item_name = base::SecretString(*item_name);
  report.object_id = std::move(item_id);
  co_return co_await send_report(client, std::move(report));
}

}  // namespace kivo::cli
