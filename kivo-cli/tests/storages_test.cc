#include <gtest/gtest.h>

#include "base/json.h"
#include "base/try_void.h"
#include "cli_test_support.h"
#include "features/cli_client_features.h"
#include "features/key_providers.h"
#include "kivo-db/models/telemetry_event.h"
#include "storage/organization_policy_storage.h"

namespace kivo::cli {
namespace {

using testing::CliTest;

class StoragesTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    set_env("OSTREL_KIVO_DISABLE_TELEMETRY", std::nullopt);
    std::filesystem::create_directories(session_dir_);
    auto features = run(new_cli_client_features(session_dir_, std::make_shared<FsKeyProvider>(session_dir_)));
    ASSERT_TRUE(features.has_value()) << features.error().message();
    features_ = *features;
  }
  void TearDown() override {
    features_.reset();
    CliTest::TearDown();
  }
  void bind(std::optional<std::string> user) { run(init_user_storages(*features_, std::move(user))); }
  ShareKeyStorage& share_keys() { return *features_->components().share_key_storage; }
  template <class F>
  auto sql(F f) {
    return run([&]() -> boost::asio::awaitable<std::invoke_result_t<F, db::Connection&>> {
      auto conn = co_await db::get_db_connection(features_->db_pool());
      co_return co_await db::run_on_connection(*conn, f);
    }());
  }
  std::int64_t count(const char* table) {
    return *sql([&](db::Connection& c) -> base::Result<std::int64_t> {
      auto s = KIVO_TRY(c.prepare(std::string("SELECT count(*) AS n FROM ") + table));
      KIVO_TRY(s.step());
      return s.get_int("n");
    });
  }
  static ShareKey key(std::uint8_t fill, std::uint8_t rotation) {
    return ShareKey{base::SecretBytes(std::vector<std::uint8_t>(32, fill)), rotation};
  }
  std::shared_ptr<CliClientFeatures> features_;
};

TEST_F(StoragesTest, UnboundStoragesReadNothingAndSkipWrites) {
  auto loaded = run(share_keys().load_share_keys("s"));
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded->has_value());
  std::vector<ShareKey> keys;
  keys.push_back(key(1, 0));
  EXPECT_TRUE(run(share_keys().save_share_keys("s", std::move(keys))).has_value());
  EXPECT_TRUE(run(share_keys().save_share_keys("s", {})).has_value());
  EXPECT_EQ(count("share_keys"), 0);
  auto cursor = run(features_->components().core_event_storage->get_cursor());
  EXPECT_TRUE(cursor.has_value() && !cursor->has_value());
  EXPECT_TRUE(run(features_->components().core_event_storage->set_cursor("e")).has_value());
  EXPECT_EQ(count("core_event_cursors"), 0);
}

TEST_F(StoragesTest, ShareKeysComeBackInRotationOrderPerUser) {
  bind("u1");
  std::vector<ShareKey> keys;
  for (std::uint8_t r : {3, 1, 2}) keys.push_back(key(r, r));
  ASSERT_TRUE(run(share_keys().save_share_keys("s", std::move(keys))).has_value());
  auto loaded = run(share_keys().load_share_keys("s"));
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  ASSERT_EQ((*loaded)->size(), 3u);
  for (std::uint8_t i = 0; i < 3; ++i) {
    EXPECT_EQ((**loaded)[i].key_rotation, i + 1);
    EXPECT_EQ((**loaded)[i].key[0], i + 1);
  }
  EXPECT_FALSE(run(share_keys().load_share_keys("other"))->has_value());
  bind("u2");
  EXPECT_FALSE(run(share_keys().load_share_keys("s"))->has_value());
  bind(std::nullopt);
  EXPECT_FALSE(run(share_keys().load_share_keys("s"))->has_value());
  EXPECT_EQ(count("share_keys"), 3);  // the earlier user's rows stay
}

TEST_F(StoragesTest, StoredRotationIsReadAsItsLowEightBits) {
  bind("u");
  ASSERT_TRUE(sql([](db::Connection& c) {
                return c.execute_batch(
                    "INSERT INTO share_keys (user_id, share_id, key_rotation, share_key, created_at) "
                    "VALUES ('u', 's', 300, x'01', 1)");
              }).has_value());
  auto loaded = run(share_keys().load_share_keys("s"));
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ((**loaded)[0].key_rotation, 44);
}

TEST_F(StoragesTest, SaveStopsAtTheFirstFailingKey) {
  bind("u");
  ASSERT_TRUE(sql([](db::Connection& c) {
                return c.execute_batch(
                    "CREATE TRIGGER refuse BEFORE INSERT ON share_keys WHEN NEW.key_rotation = 2 "
                    "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
              }).has_value());
  std::vector<ShareKey> keys;
  keys.push_back(key(1, 1));
  keys.push_back(key(2, 2));
  keys.push_back(key(3, 3));
  auto saved = run(share_keys().save_share_keys("s", std::move(keys)));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message(), "refused");
  auto loaded = run(share_keys().load_share_keys("s"));
  ASSERT_EQ((*loaded)->size(), 1u);
  EXPECT_EQ((**loaded)[0].key_rotation, 1);
}

TEST_F(StoragesTest, FolderKeysAndCursorFollowTheBoundUser) {
  bind("u");
  auto& folders = *features_->components().folder_key_storage;
  std::vector<FolderKey> keys;
  keys.push_back(FolderKey{base::SecretBytes(std::vector<std::uint8_t>(32, 9)), 257 % 256});
  ASSERT_TRUE(run(folders.save_folder_keys("s", "f", std::move(keys))).has_value());
  EXPECT_EQ((*run(folders.load_folder_keys("s", "f")))->at(0).key_rotation, 1);
  EXPECT_FALSE(run(folders.load_folder_keys("s", "g"))->has_value());

  auto& cursor = *features_->components().core_event_storage;
  ASSERT_TRUE(run(cursor.set_cursor("first")).has_value());
  ASSERT_TRUE(run(cursor.set_cursor("")).has_value());
  auto got = run(cursor.get_cursor());
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->event_id, "");
  EXPECT_EQ(count("core_event_cursors"), 1);
}

class Event final : public db::TelemetryEventSource {
 public:
  std::string get_event_type() const override { return "logout"; }
  std::map<std::string, std::string> get_dimensions() const override { return {{"a", "b"}}; }
};

TEST_F(StoragesTest, TelemetryIsStoredWithTheBoundUser) {
  bind("u");
  ASSERT_TRUE(run(features_->components().telemetry_store->record_telemetry_event(Event())).has_value());
  auto events = sql([](db::Connection& c) { return db::list_telemetry_events(c, "u"); });
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].dimensions.at("a"), "b");
}

struct TelemetryCase {
  const char* name;
  std::optional<std::string> value;
  bool enabled;
};

const TelemetryCase kTelemetryCases[] = {
    {"Absent", std::nullopt, true}, {"Empty", "", false},      {"Zero", "0", false},
    {"False", "false", false},      {"NotUtf8", "\xff", true},
};

class TelemetrySwitch : public CliTest, public ::testing::WithParamInterface<TelemetryCase> {};

TEST_P(TelemetrySwitch, PresenceTurnsItOff) {
  set_env("OSTREL_KIVO_DISABLE_TELEMETRY", GetParam().value);
  db::DbPool pool(db::DbConnectionManager(base_ + "/unused.db", base::SecretBytes(32)));
  EXPECT_EQ(new_telemetry_storage(pool)->enabled(), GetParam().enabled);
}

INSTANTIATE_TEST_SUITE_P(All, TelemetrySwitch, ::testing::ValuesIn(kTelemetryCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(CliTest, ExperimentalCommandsShowOnlyForExactlyOn) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true}, {"on", false}, {"ON", true}, {"On", true}, {"1", true}, {"true", true}, {" on ", true}};
  for (const auto& [value, hidden] : cases) {
    set_env("OSTREL_KIVO_EXPERIMENTAL_FEATURES", value);
    EXPECT_EQ(experimental_commands_hidden(), hidden) << value.value_or("<unset>");
  }
}

TEST_F(StoragesTest, FeaturesShareTheirComponentsAndTheCurrentUser) {
  EXPECT_FALSE(run(current_user_id(*features_)).has_value());
  bind("u");
  EXPECT_EQ(run(current_user_id(*features_)), std::optional<std::string>("u"));
  std::shared_ptr<ClientFeatures> as_interface = features_;
  auto copy = cli_client_features(as_interface);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(run(current_user_id(*copy)), std::optional<std::string>("u"));
  bind(std::nullopt);
  EXPECT_FALSE(run(current_user_id(*copy)).has_value());

  auto storage = *run(features_->data_storage());
  EXPECT_EQ(run(storage->get_share_key_storage()), run(storage->get_share_key_storage()));
  EXPECT_EQ(run(storage->get_core_event_storage()).get(), features_->components().core_event_storage.get());
  EXPECT_EQ(run(features_->file_system()), run(features_->file_system()));

  class Other final : public ClientFeatures {
    boost::asio::awaitable<base::Result<std::shared_ptr<LocalKeyProvider>>> local_key_provider() override {
      co_return nullptr;
    }
    boost::asio::awaitable<std::shared_ptr<fs::FileSystem>> file_system() override { co_return nullptr; }
    boost::asio::awaitable<std::shared_ptr<TelemetryStore>> telemetry_store() override { co_return nullptr; }
    boost::asio::awaitable<base::Result<std::shared_ptr<DataStorage>>> data_storage() override { co_return nullptr; }
    boost::asio::awaitable<base::Result<void>> clear_local_data() override { co_return base::Result<void>{}; }
  };
  auto foreign = cli_client_features(std::make_shared<Other>());
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().message(), "Failed to downcast ClientFeatures to CliClientFeatures");
}

TEST_F(CliTest, WrongKeyEndsTheFeaturesWithTheDatabaseError) {
  std::filesystem::create_directories(session_dir_);
  set_env("OSTREL_KIVO_ENCRYPTION_KEY", "one");
  ASSERT_TRUE(run(new_cli_client_features(session_dir_, *new_env_key_provider())).has_value());
  set_env("OSTREL_KIVO_ENCRYPTION_KEY", "two");
  auto failed = run(new_cli_client_features(session_dir_, *new_env_key_provider()));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Failed to initialize database");
  EXPECT_EQ(failed.error().cause()->message(), "Failed to get database connection");
}

// A stand-in for the service's organization record, in the stored format.
struct Policy {
  bool can_update = false;
  std::optional<std::uint32_t> force_lock_seconds;
  static auto json_record() {
    using namespace base::json;
    return record<Policy>("OrganizationInfo", field("CanUpdate", &Policy::can_update),
                          field("ForceLockSeconds", &Policy::force_lock_seconds));
  }
};

TEST_F(StoragesTest, OrganizationPolicyIsFreshForUnderAnHour) {
  OrganizationPolicyStore<Policy> store(features_->components().organization_policy_frame);
  auto unbound = run(store.store_policy(Policy{true, 5}));
  ASSERT_FALSE(unbound.has_value());
  EXPECT_EQ(unbound.error().message(), "No user_id set, cannot store organization policy");
  EXPECT_FALSE(run(store.get_policy())->has_value());

  bind("u");
  ASSERT_TRUE(run(store.store_policy(Policy{true, 5})).has_value());
  auto got = run(store.get_policy());
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_TRUE((*got)->can_update);
  EXPECT_EQ(*sql([](db::Connection& c) -> base::Result<std::string> {
    auto s = KIVO_TRY(c.prepare("SELECT policy_json FROM organization_policies"));
    KIVO_TRY(s.step());
    return s.get_text("policy_json");
  }),
            "{\"CanUpdate\":true,\"ForceLockSeconds\":5}");

  auto age = [&](std::int64_t seconds) {
    std::int64_t at = db::unix_now() - seconds;
    return sql([at](db::Connection& c) {
      return db::upsert_organization_policy(c, "u", "{\"CanUpdate\":false,\"ForceLockSeconds\":null}", at);
    });
  };
  ASSERT_TRUE(age(3590).has_value());
  EXPECT_TRUE(run(store.get_policy())->has_value());
  ASSERT_TRUE(age(3600).has_value());
  EXPECT_FALSE(run(store.get_policy())->has_value());
  EXPECT_EQ(count("organization_policies"), 1);  // the old row stays
  ASSERT_TRUE(age(-100).has_value());            // a clock set back
  EXPECT_TRUE(run(store.get_policy())->has_value());

  ASSERT_TRUE(sql([](db::Connection& c) {
                return db::upsert_organization_policy(c, "u", "{\"CanUpdate\":1}", db::unix_now());
              }).has_value());
  auto broken = run(store.get_policy());
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().message().starts_with("Error parsing cached organization policy: "));
}

}  // namespace
}  // namespace kivo::cli
