#include "kivo/events/telemetry.h"

#include <memory>

#include "base/log.h"

namespace kivo {

namespace {
constexpr const char* kLog = "kivo::telemetry";
}

std::string detailed_error_text(const base::Error& error) {
  std::string report = base::format_error_report(error);
  std::string_view text = report;
  if (text.starts_with("Error: ")) text.remove_prefix(7);
  if (text.ends_with('\n')) text.remove_suffix(1);
  return std::string(text);
}

boost::asio::awaitable<void> emit_telemetry_event(const KivoClient& client, const ClientTelemetryEvent& event) {
  std::shared_ptr<TelemetryStore> store = co_await client.features->telemetry_store();
  if (!store) co_return;
  auto recorded = co_await store->record_telemetry_event(event);
  if (!recorded) LOG_WARN(kLog, "Failed to emit telemetry event: {}", detailed_error_text(recorded.error()));
}

}  // namespace kivo
