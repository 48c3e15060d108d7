/*
 * Stores telemetry events through the client's TelemetryStore and turns stored records into the
 * JSON batch that is posted to the API. Emitting swallows its failures, whereas the two calls that
 * talk to the API hand back a Result. sent_dimensions completes the dimensions of a record,
 * telemetry_batch_body writes the records as JSON, and post_telemetry_batch sends that text. The
 * account's telemetry setting comes from a separate request, which post_telemetry_batch does not
 * make.
 */
#include "kivo/telemetry/usage_events.h"

#include <memory>

#include "base/error_text.h"
#include "base/json.h"
#include "base/log.h"
#include "kivo/api/answer.h"
#include "kivo/api/error.h"
#include "kivo/api/user.h"
#include "kivo/client_access.h"
#include "kivo/host/client_features.h"
#include "tavik/client/request.h"

namespace kivo {

namespace {
constexpr const char* kLog = "kivo::telemetry";
}

boost::asio::awaitable<void> emit_telemetry_event(const KivoClient& client, const ClientTelemetryEvent& event) {
  std::shared_ptr<TelemetryStore> store = co_await client_features(client)->telemetry_store();
  // A client without a store drops the event here, with no log line.
  if (!store) co_return;
  auto recorded = co_await store->record_telemetry_event(event);
  // The caller gets no result, so this warning is the one sign that recording failed.
  if (!recorded) LOG_WARN(kLog, "Failed to emit telemetry event: {}", base::detailed_error_text(recorded.error()));
}

std::map<std::string, std::string> sent_dimensions(std::map<std::string, std::string> stored,
                                                   std::string_view user_tier) {
  // insert_or_assign replaces what was stored: a stored user_tier "old" with the argument "new" is
  // sent as "new". Other stored keys pass through unchanged.
  stored.insert_or_assign("cliOs", "linux");
  stored.insert_or_assign("cliArch", "x86_64");
  stored.insert_or_assign("user_tier", std::string(user_tier));
  return stored;
}

std::string telemetry_batch_body(std::span<const TelemetryRecord> records) {
  base::json::Writer w;
  w.begin_object();
  w.key("Events");
  w.begin_array();
  // An empty span still gives a complete object, whose Events array has no elements.
  for (const TelemetryRecord& record : records) {
    w.begin_object();
    w.key("MeasurementGroup");
    w.string(kTelemetryMeasurementGroup);
    w.key("Event");
    w.string(record.event_type);
    w.key("Values");
    // Values is written as an empty object for each record; the data travels in Dimensions.
    w.begin_object();
    w.end_object();
    w.key("Dimensions");
    w.begin_object();
    for (const auto& [key, value] : record.dimensions) {
      w.key(key);
      w.string(value);
    }
    w.end_object();
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

boost::asio::awaitable<base::Result<std::uint8_t>> get_account_telemetry_setting(const KivoClient& client) {
  auto sent = co_await send_api_request(client, tavik::new_request(tavik::Method::Get, "/core/v4/settings"));
  if (!sent) co_return base::fail(std::move(sent.error()).context("Error retrieving account settings"));
  auto settings = check_api_response<api::AccountUserSettingsResponse>(std::move(sent), StatusForm::NumberAndReason);
  if (!settings) co_return std::unexpected(std::move(settings.error()));
  co_return settings->telemetry;
}

boost::asio::awaitable<base::Result<void>> post_telemetry_batch(const KivoClient& client,
                                                                std::span<const TelemetryRecord> records) {
  auto request = tavik::set_json_body(tavik::new_request(tavik::Method::Post, kTelemetryEventsPath),
                                      std::string_view(telemetry_batch_body(records)));
  auto sent = co_await send_api_request(client, std::move(request));
  if (!sent) co_return base::fail(std::move(sent.error()).context("Error sending telemetry events"));
  co_return check_code_answer(std::move(sent), StatusForm::NumberAndReason);
}

}  // namespace kivo
