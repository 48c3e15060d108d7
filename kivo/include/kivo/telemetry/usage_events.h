// Usage events. A command records an event in the client's telemetry store,
// which keeps it in the local database until a later run sends the stored
// events in one batch (or keeps nothing when telemetry is off). Recording
// must never disturb the command: a failure is one warning in the log.
// Log target: `kivo::telemetry`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "kivo/api/telemetry.h"
#include "kivo/client_fwd.h"
#include "kivo/host/client_features.h"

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

// An event about one item, with the dimension "itemType": the name of the
// item's kind ("note", "login", "alias", "credit_card", "identity",
// "ssh_key", "wifi", "custom").
class ItemKindEvent : public ClientTelemetryEvent {
 public:
  explicit ItemKindEvent(api::ItemContentKind kind) : kind_(kind) {}
  std::map<std::string, std::string> get_dimensions() const override {
    return {{"itemType", std::string(api::item_type_name(kind_))}};
  }

 private:
  api::ItemContentKind kind_;
};

// "item.creation": an item of that kind was created.
class ItemCreatedEvent final : public ItemKindEvent {
 public:
  using ItemKindEvent::ItemKindEvent;
  std::string get_event_type() const override { return "item.creation"; }
};

// "item.update": an item of that kind was updated.
class ItemUpdatedEvent final : public ItemKindEvent {
 public:
  using ItemKindEvent::ItemKindEvent;
  std::string get_event_type() const override { return "item.update"; }
};

// "item.deletion": an item of that kind was deleted for good.
class ItemDeletedEvent final : public ItemKindEvent {
 public:
  using ItemKindEvent::ItemKindEvent;
  std::string get_event_type() const override { return "item.deletion"; }
};

// "kivo_file_attachment.file_uploaded" with the dimension "mimeType": the
// MIME type of the attachment that was uploaded.
class FileUploadedEvent final : public ClientTelemetryEvent {
 public:
  explicit FileUploadedEvent(std::string mime_type) : mime_type_(std::move(mime_type)) {}
  std::string get_event_type() const override { return "kivo_file_attachment.file_uploaded"; }
  std::map<std::string, std::string> get_dimensions() const override { return {{"mimeType", mime_type_}}; }

 private:
  std::string mime_type_;
};

// Hands the event to the store and waits for it; never fails. A failure is
// logged as "Failed to emit telemetry event: " and the error in its detailed
// form (message; then, when it has causes, an empty line, "Caused by:" and
// one indented line per cause).
boost::asio::awaitable<void> emit_telemetry_event(const KivoClient& client, const ClientTelemetryEvent& event);

// Sending the stored events.
//
// A batch is POST /data/v1/events with {"Events": [EventInfo, ...]}, at most
// 500 records, each {"MeasurementGroup": "kivo.any.user_actions", "Event":
// <type>, "Values": {}, "Dimensions": {...}}; the service answers with a
// result code, 1000 when it took the batch.
inline constexpr char kTelemetryEventsPath[] = "/data/v1/events";
inline constexpr std::size_t kTelemetryBatchLimit = 500;
inline constexpr std::string_view kTelemetryMeasurementGroup = "kivo.any.user_actions";

// One stored event on its way out.
struct TelemetryRecord {
  std::string event_type;
  std::map<std::string, std::string> dimensions;
};

// The dimensions as sent: the stored ones with "cliOs" "linux", "cliArch"
// "x86_64" and "user_tier" (the plan's internal name) set over them.
std::map<std::string, std::string> sent_dimensions(std::map<std::string, std::string> stored,
                                                   std::string_view user_tier);

// The body of one batch (the records as given, dimensions unchanged).
std::string telemetry_batch_body(std::span<const TelemetryRecord> records);

// GET /core/v4/settings: the account's `Telemetry` setting; stored events
// may leave only when it is 1.
boost::asio::awaitable<base::Result<std::uint8_t>> get_account_telemetry_setting(const KivoClient& client);

// Sends one batch (at most `kTelemetryBatchLimit` records). Success only
// when the service answered 2xx with the result code 1000.
boost::asio::awaitable<base::Result<void>> post_telemetry_batch(const KivoClient& client,
                                                                std::span<const TelemetryRecord> records);

}  // namespace kivo
