#include "kivo/item/read_report.h"

#include <chrono>
#include <span>
#include <string_view>

#include "base/error_text.h"
#include "base/log.h"
#include "kivo/account/user_access.h"
#include "kivo/api/answer.h"
#include "kivo/api/error.h"
#include "kivo/api/item.h"
#include "kivo/cache.h"
#include "kivo/client_access.h"

namespace kivo {

namespace {

constexpr const char* kLog = "kivo::item::read";

std::string_view plan_display_name(api::PlanType plan) {
  switch (plan) {
    case api::PlanType::Free: return "Free";
    case api::PlanType::Plus: return "Plus";
    case api::PlanType::Business: return "Business";
  }
  return "Free";
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Sends one batch; the error says why it was not taken.
boost::asio::awaitable<base::Result<void>> send_batch(const KivoClient& client, const std::string& share_id,
                                                               std::span<const std::string> batch) {
  api::ReportItemsReadRequest body;
  const std::int64_t now = unix_now();
  for (const std::string& id : batch) body.item_times.push_back({id, now});
  auto request = tavik::new_request(tavik::Method::Put, "/kivo/v1/share/{}/item/read", {share_id});
  if (!request) co_return base::fail(std::move(request.error()).context("Error creating item read request"));
  *request = tavik::set_json_body(std::move(*request), body);
  request->set_time_constraint(std::chrono::seconds(5));
  tavik::RetryPolicy no_retry;
  no_retry.limit = 0;
  request->retry_policy = no_retry;
  auto sent = co_await send_api_request(client, std::move(*request));
  if (!sent) co_return base::fail(std::move(sent.error()).context("Error sending item read request"));
  co_return check_code_answer(std::move(sent), StatusForm::Number);
}

}  // namespace

boost::asio::awaitable<void> report_items_read(const KivoClient& client, std::string share_id,
                                               std::vector<std::string> item_ids) {
  if (item_ids.empty()) co_return;
  auto plan = co_await get_plan_type(client);
  if (!plan) {
    LOG_WARN(kLog, "Could not determine the plan type, not reporting item read: {}",
             base::format_with_causes(plan.error()));
    co_return;
  }
  if (*plan != api::PlanType::Business) {
    LOG_DEBUG(kLog, "Plan is {}, not reporting item read", plan_display_name(*plan));
    co_return;
  }

  // The pairs go in before any request is sent, so two reports running at
  // the same time never both send one pair.
  Cache cache = *client_cache(client);
  auto choose = cache.with_entry<ReportedItemReadsEntry>([&share_id, &item_ids](ReportedItemReadsEntry::Value& seen) {
    std::vector<std::string> fresh;
    for (std::string& id : item_ids) {
      if (seen.emplace(share_id, id).second) fresh.push_back(std::move(id));
    }
    return fresh;
  });
  auto chosen = co_await std::move(choose);
  if (!chosen || chosen->empty()) co_return;
  const std::vector<std::string>& fresh = *chosen;

  for (std::size_t start = 0; start < fresh.size(); start += kItemReadBatchSize) {
    std::span<const std::string> batch(fresh.data() + start, std::min(kItemReadBatchSize, fresh.size() - start));
    auto sent = co_await send_batch(client, share_id, batch);
    if (sent) {
      LOG_DEBUG(kLog, "Reported items read: share={} count={} code={}", share_id, batch.size(), api::kSuccessCode);
      continue;
    }
    LOG_WARN(kLog, "Failed to report items read: share={} count={}: {}", share_id, batch.size(),
             base::format_with_causes(sent.error()));
    // Forgotten again, so that a later report sends them.
    auto forget = cache.update<ReportedItemReadsEntry>([&share_id, batch](ReportedItemReadsEntry::Value& seen) {
      for (const std::string& id : batch) seen.erase({share_id, id});
    });
    co_await std::move(forget);
  }
}

}  // namespace kivo
