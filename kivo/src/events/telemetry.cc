#include "kivo/events/telemetry.h"

#include <memory>

#include "base/error_text.h"
#include "base/log.h"

namespace kivo {

namespace {
constexpr const char* kLog = "kivo::telemetry";
}

boost::asio::awaitable<void> emit_telemetry_event(const KivoClient& client, const ClientTelemetryEvent& event) {
  std::shared_ptr<TelemetryStore> store = co_await client.features->telemetry_store();
  if (!store) co_return;
  auto recorded = co_await store->record_telemetry_event(event);
  if (!recorded) LOG_WARN(kLog, "Failed to emit telemetry event: {}", base::detailed_error_text(recorded.error()));
}

}  // namespace kivo
