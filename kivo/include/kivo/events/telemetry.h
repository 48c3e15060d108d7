// Usage events. A command records an event in the client's telemetry store,
// which keeps it in the local database until a later run sends the stored
// events in one batch (or keeps nothing when telemetry is off). Recording
// must never disturb the command: a failure is one warning in the log.
// Log target: `kivo::telemetry`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <string>

#include "kivo/client.h"
#include "kivo/client_features.h"

namespace kivo {

// One event as the store takes it: its type and its dimensions.
using ClientTelemetryEvent = TelemetryEventSource;

// "command.execute" with the dimension "executedCommand": the name of the
// command that ran.
class CommandExecutedEvent final : public ClientTelemetryEvent {
 public:
  explicit CommandExecutedEvent(std::string command) : command_(std::move(command)) {}
  std::string get_event_type() const override { return "command.execute"; }
  std::map<std::string, std::string> get_dimensions() const override { return {{"executedCommand", command_}}; }

 private:
  std::string command_;
};

// Hands the event to the store and waits for it; never fails. A failure is
// logged as "Failed to emit telemetry event: " and the error in its detailed
// form (message; then, when it has causes, an empty line, "Caused by:" and
// one indented line per cause).
boost::asio::awaitable<void> emit_telemetry_event(const KivoClient& client, const ClientTelemetryEvent& event);

}  // namespace kivo
