/*
 * Follows a telemetry event from emit_telemetry_event through the client's feature set to its
 * store, and checks the pure functions that shape what is sent. The fixture swaps the client's
 * features for ones whose store keeps events in memory, so a test can read back the type and
 * dimensions that arrived. The store can also be told to fail, and the error must then turn up in
 * the log. The remaining tests need no client: they compare item type names, merged dimensions and
 * the JSON body of a batch with literal values.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "base/log.h"
#include "kivo/telemetry/usage_events.h"
#include "kivo/testing/events/fakes.h"

namespace kivo {
namespace {

using namespace event_fakes;

class RecordingStore final : public TelemetryStore {
 public:
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> events;
  std::optional<base::Error> failure;
  // A set failure is returned before anything is appended, so a refused event leaves the list
  // untouched. Nothing here resets it: it applies to later calls as well.
  asio::awaitable<base::Result<void>> record_telemetry_event(const TelemetryEventSource& event) override {
    if (failure) co_return base::fail(*failure);
    events.emplace_back(event.get_event_type(), event.get_dimensions());
    co_return base::Result<void>{};
  }
};

// Only the telemetry store is usable here. The key provider and the data storage answer with
// errors and the file system is null, so an emitter that came to depend on them would not find a
// working one.
class TelemetryFeatures final : public ClientFeatures {
 public:
  std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>();
  asio::awaitable<base::Result<std::shared_ptr<LocalKeyProvider>>> local_key_provider() override {
    co_return base::fail("unused");
  }
  asio::awaitable<std::shared_ptr<fs::FileSystem>> file_system() override { co_return nullptr; }
  asio::awaitable<std::shared_ptr<TelemetryStore>> telemetry_store() override { co_return store; }
  asio::awaitable<base::Result<std::shared_ptr<DataStorage>>> data_storage() override { co_return base::fail("x"); }
  asio::awaitable<base::Result<void>> clear_local_data() override { co_return base::Result<void>{}; }
};

class TelemetryTest : public KivoClientTest {
 public:
  void SetUp() override {
    KivoClientTest::SetUp();
    install_event_test_logger();
    // Assigned after the base SetUp, so that it replaces whatever features were there before the
    // first event is emitted.
    client_->features = features_;
  }
  // Held under its concrete type, so that a test can reach the store's events and failure, which
  // the ClientFeatures interface does not offer.
  std::shared_ptr<TelemetryFeatures> features_ = std::make_shared<TelemetryFeatures>();
};

TEST_F(TelemetryTest, TheEventReachesTheStore) {
  run(emit_telemetry_event(*client_, CommandExecutedEvent("info")));
  ASSERT_EQ(features_->store->events.size(), 1u);
  EXPECT_EQ(features_->store->events[0].first, "command.execute");
  EXPECT_EQ(features_->store->events[0].second, (std::map<std::string, std::string>{{"executedCommand", "info"}}));
}

TEST_F(TelemetryTest, AFailureIsOnlyAWarning) {
  // The context becomes the outer message and the original text its cause, which is the order the
  // log line below expects.
  features_->store->failure = base::Error("database is locked").context("Error inserting telemetry event");
  ::testing::internal::CaptureStderr();
  run(emit_telemetry_event(*client_, CommandExecutedEvent("info")));
  std::string log = ::testing::internal::GetCapturedStderr();
  // A log record is one line: the causes' line breaks are escaped.
  EXPECT_NE(log.find("Failed to emit telemetry event: Error inserting telemetry event\\n\\nCaused by:\\n    database is "
                     "locked"),
            std::string::npos)
      << log;
  EXPECT_TRUE(features_->store->events.empty());
}

struct EventCase {
  const char* name;
  // A factory and not an event, because gtest copies the parameters and a struct that holds a
  // unique_ptr cannot be copied.
  std::function<std::unique_ptr<ClientTelemetryEvent>()> make;
  std::string type;
  std::map<std::string, std::string> dimensions;
};

// gtest finds this overload by argument-dependent lookup, so it must stay in the namespace of the
// struct. Without it a failing case would be printed as raw bytes.
void PrintTo(const EventCase& c, std::ostream* os) { *os << c.name; }

const EventCase kEventCases[] = {
    {"CommandExecuted", [] { return std::make_unique<CommandExecutedEvent>("item-view-uri"); }, "command.execute",
     {{"executedCommand", "item-view-uri"}}},
    {"CreditCardCreated", [] { return std::make_unique<ItemCreatedEvent>(api::ItemContentKind::CreditCard); },
     "item.creation", {{"itemType", "credit_card"}}},
    {"SshKeyUpdated", [] { return std::make_unique<ItemUpdatedEvent>(api::ItemContentKind::SshKey); }, "item.update",
     {{"itemType", "ssh_key"}}},
    {"IdentityDeleted", [] { return std::make_unique<ItemDeletedEvent>(api::ItemContentKind::Identity); },
     "item.deletion", {{"itemType", "identity"}}},
    {"FileUploaded", [] { return std::make_unique<FileUploadedEvent>("image/png"); },
     "kivo_file_attachment.file_uploaded", {{"mimeType", "image/png"}}},
};

class EventKinds : public TelemetryTest, public ::testing::WithParamInterface<EventCase> {};

TEST_P(EventKinds, TheStoreGetsTheTypeAndItsOneDimension) {
  auto event = GetParam().make();
  run(emit_telemetry_event(*client_, *event));
  ASSERT_EQ(features_->store->events.size(), 1u);
  EXPECT_EQ(features_->store->events[0].first, GetParam().type);
  EXPECT_EQ(features_->store->events[0].second, GetParam().dimensions);
}

// The name must be unique and made of letters, digits or underscores, as it becomes part of the
// test's name: the first row ends in /CommandExecuted.
INSTANTIATE_TEST_SUITE_P(Cases, EventKinds, ::testing::ValuesIn(kEventCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ItemTypeNames, EveryKindByItsCode) {
  // The position in the array is the enum value: code 3 must be credit_card and code 7 custom.
  // Reordering the enum breaks this test.
  const std::string_view names[] = {"note", "login", "alias", "credit_card", "identity", "ssh_key", "wifi", "custom"};
  for (std::uint8_t code = 0; code < std::size(names); ++code) {
    // The cast makes a failure print the number; a std::uint8_t would be streamed as a character.
    EXPECT_EQ(api::item_type_name(static_cast<api::ItemContentKind>(code)), names[code]) << int(code);
  }
}

struct SentDimensionsCase {
  const char* name;
  std::map<std::string, std::string> stored;
  std::map<std::string, std::string> want;
};

void PrintTo(const SentDimensionsCase& c, std::ostream* os) { *os << c.name; }

// The operating system and architecture are not arguments of sent_dimensions, so the rows expect a
// run that reports linux and x86_64. In the last row the stored tier "stale" must give way to the
// "plus" passed in.
const SentDimensionsCase kSentDimensionsCases[] = {
    {"OwnKeysKept",
     {{"itemType", "login"}},
     {{"itemType", "login"}, {"cliOs", "linux"}, {"cliArch", "x86_64"}, {"user_tier", "plus"}}},
    {"NoStoredKeys", {}, {{"cliOs", "linux"}, {"cliArch", "x86_64"}, {"user_tier", "plus"}}},
    {"SendersValuesWin",
     {{"cliOs", "other"}, {"user_tier", "stale"}, {"cliArch", "arm"}},
     {{"cliOs", "linux"}, {"cliArch", "x86_64"}, {"user_tier", "plus"}}},
};

class SentDimensions : public ::testing::TestWithParam<SentDimensionsCase> {};

TEST_P(SentDimensions, PlatformAndTierAreSetOverTheStoredOnes) {
  EXPECT_EQ(sent_dimensions(GetParam().stored, "plus"), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Cases, SentDimensions, ::testing::ValuesIn(kSentDimensionsCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TelemetryBatchBody, EveryRecordIsOneEventInfo) {
  // The quotes in the second record test the JSON escaping, and the third shows that a record
  // without dimensions still gets an empty object.
  const TelemetryRecord records[] = {{"command.execute", {{"executedCommand", "info"}}},
                                     {"item.creation", {{"itemType", "say \"hi\""}}},
                                     {"empty", {}}};
  // The whole text is compared, so the key order and the absence of spaces count too. Adjacent raw
  // literals are joined, so the source's line breaks are not part of the expected body.
  EXPECT_EQ(telemetry_batch_body(records),
            R"({"Events":[)"
            R"({"MeasurementGroup":"kivo.any.user_actions","Event":"command.execute","Values":{},)"
            R"("Dimensions":{"executedCommand":"info"}},)"
            R"({"MeasurementGroup":"kivo.any.user_actions","Event":"item.creation","Values":{},)"
            R"("Dimensions":{"itemType":"say \"hi\""}},)"
            R"({"MeasurementGroup":"kivo.any.user_actions","Event":"empty","Values":{},"Dimensions":{}}]})");
}

}  // namespace
}  // namespace kivo
