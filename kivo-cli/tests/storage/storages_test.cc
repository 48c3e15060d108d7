/*
 * Runs the program's storages on a real encrypted database in a session directory: share and
 * folder keys, the event cursor, telemetry and organization policies. They share one current user,
 * set through bind(), which decides whose rows are read and written, so tests switch users to see
 * that rows stay apart. What was stored is checked past the storages, with SQL on the same pool
 * and, for policies, with the sqlcipher tool. Other tests cover the switches read from the
 * environment, getting the program's features back from their interface, and opening a database
 * with the wrong key.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "base/json.h"
#include "base/try_void.h"
#include "cli_test_support.h"
#include "features/cli_client_features.h"
#include "features/key_providers.h"
#include "kivo-db/models/organization_policy.h"
#include "kivo-db/models/telemetry_event.h"
#include "storage/organization_policy_storage.h"

namespace kivo::cli {
namespace {

using testing::CliTest;

// Builds the features for each test with no user bound; a test that needs one calls bind() first.
// The key comes from a provider on the session directory, where the sqlcipher test later finds it
// as local.key.
class StoragesTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    // Cleared before the features are built, so that a value from the environment the tests run in
    // cannot turn telemetry off.
    set_env("OSTREL_KIVO_DISABLE_TELEMETRY", std::nullopt);
    std::filesystem::create_directories(session_dir_);
    auto features = run(new_cli_client_features(session_dir_, std::make_shared<FsKeyProvider>(session_dir_)));
    ASSERT_TRUE(features.has_value()) << features.error().message();
    features_ = *features;
  }
  void TearDown() override {
    // Let go before the base's tear-down, in the reverse of the order in SetUp, so that this
    // reference does not outlive what the base prepared.
    features_.reset();
    CliTest::TearDown();
  }
  // Sets the current user for all the storages of the features at once; nullopt leaves them
  // without one.
  void bind(std::optional<std::string> user) { run(init_user_storages(*features_, std::move(user))); }
  ShareKeyStorage& share_keys() { return *features_->components().share_key_storage; }
  // Runs `f` on a connection from the features' own pool, past the storages, so that a test can
  // plant or see rows that they would not write or would hide. It returns what `f` returns.
  template <class F>
  auto sql(F f) {
    // The lambda is a temporary that lives until run() has returned, so the references it captures
    // stay valid while the coroutine is suspended.
    return run([&]() -> boost::asio::awaitable<std::invoke_result_t<F, db::Connection&>> {
      auto conn = co_await db::get_db_connection(features_->db_pool());
      co_return co_await db::run_on_connection(*conn, f);
    }());
  }
  // Counts the rows of all users, which tells a row that was never stored from one that is merely
  // hidden from the current user. The table's name is put into the text because SQLite cannot bind
  // an identifier.
  std::int64_t count(const char* table) {
    return *sql([&](db::Connection& c) -> base::Result<std::int64_t> {
      auto s = KIVO_TRY(c.prepare(std::string("SELECT count(*) AS n FROM ") + table));
      // The step moves onto the one row that count(*) gives; its column can be read only after
      // that.
      KIVO_TRY(s.step());
      return s.get_int("n");
    });
  }
  // Makes a 32-byte key of one repeated byte, so that a key read back is known by its first byte.
  static ShareKey key(std::uint8_t fill, std::uint8_t rotation) {
    return ShareKey{base::SecretBytes(std::vector<std::uint8_t>(32, fill)), rotation};
  }
  std::shared_ptr<CliClientFeatures> features_;
};

// Without a user, saving keys or a cursor reports success and stores nothing, and reading finds
// nothing. The counts of zero are what show that the success was a skip.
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
  // Saved in the order 3, 1, 2, with each key filled with its rotation. The loop below thus sees
  // both that they come back as 1, 2, 3 and that each key kept its own rotation.
  for (std::uint8_t r : {3, 1, 2}) keys.push_back(key(r, r));
  ASSERT_TRUE(run(share_keys().save_share_keys("s", std::move(keys))).has_value());
  auto loaded = run(share_keys().load_share_keys("s"));
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  ASSERT_EQ((*loaded)->size(), 3u);
  for (std::uint8_t i = 0; i < 3; ++i) {
    EXPECT_EQ((**loaded)[i].key_rotation, i + 1);
    EXPECT_EQ((**loaded)[i].key[0], i + 1);
  }
  // A share without keys is an absent value, not an empty list.
  EXPECT_FALSE(run(share_keys().load_share_keys("other"))->has_value());
  bind("u2");
  EXPECT_FALSE(run(share_keys().load_share_keys("s"))->has_value());
  // Unbinding hides the rows as well: the storages do not go on using the user bound before.
  bind(std::nullopt);
  EXPECT_FALSE(run(share_keys().load_share_keys("s"))->has_value());
  EXPECT_EQ(count("share_keys"), 3);  // the earlier user's rows stay
}

TEST_F(StoragesTest, StoredRotationIsReadAsItsLowEightBits) {
  bind("u");
  // Planted with SQL, since key() takes a rotation of eight bits and cannot carry 300. 300 is 256
  // + 44, so 44 is what the read gives. The key of a single byte loads too, so reading does not
  // insist on 32.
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
  // The trigger makes SQLite refuse the middle one of the three keys, so there is one key before
  // the failure and one after it.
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
  // The text given to RAISE arrives as the error's message, with nothing put around it.
  EXPECT_EQ(saved.error().message(), "refused");
  auto loaded = run(share_keys().load_share_keys("s"));
  // The key written before the refusal stays, and the third was not written: a failed save is
  // neither undone nor carried on.
  ASSERT_EQ((*loaded)->size(), 1u);
  EXPECT_EQ((**loaded)[0].key_rotation, 1);
}

TEST_F(StoragesTest, SeveralSharesAreWrittenTogetherUpToTheFirstFailingKey) {
  struct Case {
    const char* name;
    const char* refused_share;  // a trigger refuses its keys; none: everything is written
    std::vector<std::pair<std::string, std::size_t>> want;  // rows per share
  };
  // In the second round the two keys of s1 are in before s2 is refused, and they stay. s3 comes
  // after the refusal and gets nothing, although the trigger would let its key pass.
  const Case cases[] = {
      {"all written", nullptr, {{"s1", 2}, {"s2", 1}, {"s3", 1}}},
      {"the second share refused", "s2", {{"s1", 2}, {"s2", 0}, {"s3", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's name serves as the user, so rows of one round are not counted in another although
    // the share ids are the same.
    bind(c.name);
    // A trigger belongs to the database and not to a user, so one left by an earlier round would
    // refuse rows here as well. Dropping it first makes the rounds independent of their order.
    ASSERT_TRUE(sql([](db::Connection& conn) { return conn.execute_batch("DROP TRIGGER IF EXISTS refuse"); }).has_value());
    if (c.refused_share) {
      // SQLite takes no bound parameters inside a trigger, so the share's id is written into the
      // statement.
      std::string trigger = std::string("CREATE TRIGGER refuse BEFORE INSERT ON share_keys WHEN NEW.share_id = '") +
                            c.refused_share + "' BEGIN SELECT RAISE(ABORT, 'refused'); END;";
      ASSERT_TRUE(sql([&](db::Connection& conn) { return conn.execute_batch(trigger); }).has_value());
    }
    std::vector<ShareKeySet> sets;
    // The order of the sets matters: the expected rows rely on s1 being written first, then s2,
    // then s3.
    sets.push_back(ShareKeySet{"s1", {}});
    sets.back().keys.push_back(key(1, 1));
    sets.back().keys.push_back(key(2, 2));
    for (const char* id : {"s2", "s3"}) {
      sets.push_back(ShareKeySet{id, {}});
      sets.back().keys.push_back(key(3, 1));
    }
    auto saved = run(share_keys().save_share_key_sets(std::move(sets)));
    EXPECT_EQ(saved.has_value(), c.refused_share == nullptr);
    if (!saved) {
      EXPECT_EQ(saved.error().message(), "refused");
    }
    for (const auto& [share, rows] : c.want) {
      auto loaded = run(share_keys().load_share_keys(share));
      ASSERT_TRUE(loaded.has_value());
      // A share with no rows loads as absent, which counts as 0 here.
      EXPECT_EQ(loaded->has_value() ? (*loaded)->size() : 0u, rows) << share;
    }
  }
}

TEST_F(StoragesTest, FolderKeysAndCursorFollowTheBoundUser) {
  bind("u");
  auto& folders = *features_->components().folder_key_storage;
  std::vector<FolderKey> keys;
  // 257 % 256 is 1, which the read below gives back.
  keys.push_back(FolderKey{base::SecretBytes(std::vector<std::uint8_t>(32, 9)), 257 % 256});
  ASSERT_TRUE(run(folders.save_folder_keys("s", "f", std::move(keys))).has_value());
  EXPECT_EQ((*run(folders.load_folder_keys("s", "f")))->at(0).key_rotation, 1);
  // Keys are found by share and folder together: another folder of the same share has none.
  EXPECT_FALSE(run(folders.load_folder_keys("s", "g"))->has_value());

  auto& cursor = *features_->components().core_event_storage;
  ASSERT_TRUE(run(cursor.set_cursor("first")).has_value());
  // An empty id is a value like any other. It replaces "first" and comes back present and empty,
  // not absent, and the user still has a single row.
  ASSERT_TRUE(run(cursor.set_cursor("")).has_value());
  auto got = run(cursor.get_cursor());
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->event_id, "");
  EXPECT_EQ(count("core_event_cursors"), 1);
}

// The pair a and b is what the test below looks for in the stored row.
class Event final : public TelemetryEventSource {
 public:
  std::string get_event_type() const override { return "logout"; }
  std::map<std::string, std::string> get_dimensions() const override { return {{"a", "b"}}; }
};

TEST_F(StoragesTest, TelemetryIsStoredWithTheBoundUser) {
  bind("u");
  ASSERT_TRUE(run(features_->components().telemetry_store->record_telemetry_event(Event())).has_value());
  // The event itself names no user. Listing by "u" finds it only because the store added the bound
  // one.
  auto events = sql([](db::Connection& c) { return db::list_telemetry_events(c, "u"); });
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].dimensions.at("a"), "b");
}

// One setting of the variable, with nullopt for unset, and whether telemetry is on under it.
struct TelemetryCase {
  const char* name;
  std::optional<std::string> value;
  bool enabled;
};

// gtest finds this by argument-dependent lookup and prints a case by its name; without it a
// failure would show the bytes of the struct.
void PrintTo(const TelemetryCase& c, std::ostream* os) { *os << c.name; }

// Being set is what counts, not the meaning: an empty value, 0 and false turn telemetry off too.
// The byte 0xff cannot occur in UTF-8, and a value that is not UTF-8 counts as if it were absent.
const TelemetryCase kTelemetryCases[] = {
    {"Absent", std::nullopt, true}, {"Empty", "", false},      {"Zero", "0", false},
    {"False", "false", false},      {"NotUtf8", "\xff", true},
};

// Based on CliTest and not on StoragesTest, as it sets the variable itself and needs none of the
// features.
class TelemetrySwitch : public CliTest, public ::testing::WithParamInterface<TelemetryCase> {};

TEST_P(TelemetrySwitch, PresenceTurnsItOff) {
  set_env("OSTREL_KIVO_DISABLE_TELEMETRY", GetParam().value);
  // The storage is built on a pool, but the test only asks whether it is enabled and records no
  // event.
  db::DbPool pool(db::DbConnectionManager(base_ + "/unused.db", base::SecretBytes(32)));
  EXPECT_EQ(new_telemetry_storage(pool)->enabled(), GetParam().enabled);
}

// The case's name becomes part of the test's name, so it must be unique among the cases and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(All, TelemetrySwitch, ::testing::ValuesIn(kTelemetryCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(CliTest, ExperimentalCommandsShowOnlyForExactlyOn) {
  // The second member says whether the commands are hidden. Only "on" in exactly this form shows
  // them: case is not folded, spaces are not trimmed, and 1 or true do not count.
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
  // Goes from the general interface back to the program's own type. The result shares its state
  // with features_: a user bound or unbound through one is seen through the other, where a copy
  // with a user of its own would still say "u" after the unbinding below.
  auto copy = cli_client_features(as_interface);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(run(current_user_id(*copy)), std::optional<std::string>("u"));
  bind(std::nullopt);
  EXPECT_FALSE(run(current_user_id(*copy)).has_value());

  auto storage = *run(features_->data_storage());
  // Asking twice gives the same object, and the cursor storage handed out is the one among the
  // components, so whatever bind() sets reaches callers that come through the interface.
  EXPECT_EQ(run(storage->get_share_key_storage()), run(storage->get_share_key_storage()));
  EXPECT_EQ(run(storage->get_core_event_storage()).get(), features_->components().core_event_storage.get());
  EXPECT_EQ(run(features_->file_system()), run(features_->file_system()));

  // Another implementation of the interface. Only its type matters, so its methods give nulls; the
  // conversion has to answer with an error.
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
  // Creates the database under the first key. The features are a temporary and are gone before the
  // same file is opened with the second.
  ASSERT_TRUE(run(new_cli_client_features(session_dir_, *new_env_key_provider())).has_value());
  set_env("OSTREL_KIVO_ENCRYPTION_KEY", "two");
  auto failed = run(new_cli_client_features(session_dir_, *new_env_key_provider()));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Failed to initialize database");
  // The wrong key shows while the features are being built, not at the first query, and the failed
  // step is kept as the cause under the general message.
  EXPECT_EQ(failed.error().cause()->message(), "Failed to get database connection");
}

// An organization record with a value off the default in most members.
api::OrganizationInfo sample_policy() {
  api::OrganizationInfo info;
  info.can_update = true;
  auto& s = info.settings;
  s.share_mode = api::OrganizationShareMode::Restricted;
  // This member and the next are plain numbers, unlike the enumerations around them, and the
  // values 7 and 255 have to come back as they are.
  s.item_share_mode = 7;
  s.public_link_mode = 255;
  // This is 2^32 - 1, the largest unsigned 32-bit number; passing through a signed one of that
  // size would turn it into -1.
  s.force_lock_seconds = 4294967295u;
  s.export_mode = api::OrganizationExportMode::Admins;
  s.password_policy.random_password_min_length = 12;
  s.password_policy.random_password_must_include_numbers = false;
  s.password_policy.memorable_password_allowed = false;
  s.vault_create_mode = api::OrganizationVaultCreateMode::OnlyPersonalVault;
  s.alias_create_mode = api::OrganizationAliasCreateMode::Forbidden;
  return info;
}

// Its stored form: compact, every key in order, absent members as null.
constexpr std::string_view kSamplePolicyJson =
    R"({"CanUpdate":true,"Settings":{"ShareMode":1,"ShareAcceptMode":0,"ItemShareMode":7,"PublicLinkMode":255,)"
    R"("ForceLockSeconds":4294967295,"ExportMode":1,"PasswordPolicy":{"RandomPasswordAllowed":true,)"
    R"("RandomPasswordMinLength":12,"RandomPasswordMaxLength":null,"RandomPasswordMustIncludeNumbers":false,)"
    R"("RandomPasswordMustIncludeSymbols":null,"RandomPasswordMustIncludeUppercase":null,)"
    R"("MemorablePasswordAllowed":false,"MemorablePasswordMinWords":null,"MemorablePasswordMaxWords":null,)"
    R"("MemorablePasswordMustCapitalize":null,"MemorablePasswordMustIncludeNumbers":null},"VaultCreateMode":2,)"
    R"("AliasCreateMode":1}})";

// Adds direct access to the table, so that a test can choose a row's text and age, which storing
// through the storage does not allow.
class OrganizationPolicyTest : public StoragesTest {
 protected:
  DbOrganizationPolicyStorage& policies() { return *features_->components().organization_policy_storage; }
  base::Result<void> put_row(std::string user, std::string json, std::int64_t updated_at) {
    return sql([&](db::Connection& c) { return db::upsert_organization_policy(c, user, json, updated_at); });
  }
  // Gives the user's row as it stands in the table. A failed query and a missing row both come
  // back as errors, so callers need a single check.
  base::Result<db::OrganizationPolicyRow> stored_row(const std::string& user) {
    auto row = sql([&](db::Connection& c) { return db::select_organization_policy(c, user); });
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return base::fail("no row");
    return std::move(**row);
  }
};

TEST_F(OrganizationPolicyTest, StoredRecordComesBackWhileUnderAnHourOld) {
  // Here a missing user is an error, unlike for the keys and the cursor, whose writes are skipped
  // with success. Reading without a user is still just absent.
  auto unbound = run(policies().store_policy(sample_policy()));
  ASSERT_FALSE(unbound.has_value());
  EXPECT_EQ(unbound.error().message(), "No user_id set, cannot store organization policy");
  EXPECT_FALSE(run(policies().get_policy())->has_value());
  EXPECT_EQ(count("organization_policies"), 0);

  bind("u");
  // The data storage hands out this very storage.
  auto storage = *run(features_->data_storage());
  EXPECT_EQ(run(storage->get_organization_policy_storage()).get(), &policies());

  ASSERT_TRUE(run(policies().store_policy(sample_policy())).has_value());
  auto got = run(policies().get_policy());
  ASSERT_TRUE(got.has_value() && got->has_value()) << (got ? "absent" : got.error().message());
  EXPECT_EQ(**got, sample_policy());
  auto row = stored_row("u");
  ASSERT_TRUE(row.has_value());
  // Compared as text and not only as a record: a changed key order or dropped nulls would still
  // read back equal, but would show here.
  EXPECT_EQ(row->policy_json, kSamplePolicyJson);
  // One second is allowed for the clock turning between the store and this line.
  EXPECT_LE(db::unix_now() - row->updated_at, 1);

  // The limit is one hour and lies outside it: a row of 3599 s is given back, one of 3600 s is
  // not.
  struct AgeCase {
    std::int64_t age;
    bool fresh;
  };
  // A negative age is a clock set back.
  for (const AgeCase& c : {AgeCase{3599, true}, AgeCase{3600, false}, AgeCase{86400, false}, AgeCase{-100, true}}) {
    // Repeated when the clock's second turned meanwhile, which ages the row by one.
    for (int attempt = 0; attempt < 5; ++attempt) {
      std::int64_t start = db::unix_now();
      ASSERT_TRUE(put_row("u", std::string(kSamplePolicyJson), start - c.age).has_value());
      auto aged = run(policies().get_policy());
      ASSERT_TRUE(aged.has_value()) << aged.error().message();
      // The clock is read again after the policy was, so an unchanged second means that the row
      // was exactly c.age old when it was read. Otherwise a row meant to be 3599 s old could have
      // been 3600 and rightly absent, so the result is dropped.
      if (db::unix_now() != start) continue;
      EXPECT_EQ(aged->has_value(), c.fresh) << "age " << c.age;
      break;
    }
  }
  EXPECT_EQ(count("organization_policies"), 1);  // an aged row stays

  // Another user sees nothing of it.
  bind("v");
  EXPECT_FALSE(run(policies().get_policy())->has_value());
}

TEST_F(OrganizationPolicyTest, StoringAgainReplacesTheUsersRow) {
  bind("u");
  // The planted text lacks its Settings and could not be read as a record, yet storing over it
  // succeeds, since the new row replaces the old one whatever it holds.
  ASSERT_TRUE(put_row("u", "{}", 5).has_value());
  api::OrganizationInfo second;
  second.settings.force_lock_seconds = 60;
  ASSERT_TRUE(run(policies().store_policy(sample_policy())).has_value());
  ASSERT_TRUE(run(policies().store_policy(second)).has_value());
  EXPECT_EQ(count("organization_policies"), 1);
  auto row = stored_row("u");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->policy_json, base::json::to_json(second));
  // The time must be renewed with the text: with the old 5 kept, the new record would count as too
  // old at once and the read below would find nothing.
  EXPECT_GT(row->updated_at, 5);
  EXPECT_EQ(**run(policies().get_policy()), second);
}

// Stored texts as the reader takes them: the record they give, or the
// start of the error.
struct StoredPolicyCase {
  const char* name;
  std::string json;
  std::optional<api::OrganizationInfo> want;
  const char* error;  // nullptr when `want` is given
};

void PrintTo(const StoredPolicyCase& c, std::ostream* os) { *os << c.name; }

// This string and the next hold the settings other than PasswordPolicy. Neither begins nor ends
// with a comma, so cases can join them in either order or put something between. ShareAcceptMode
// is 1, off its default, so a reader that skipped the settings and returned the defaults would be
// caught.
const std::string kSettingsHead =
    R"("ShareMode":0,"ShareAcceptMode":1,"ItemShareMode":0,"PublicLinkMode":0,"ForceLockSeconds":0,"ExportMode":0)";
const std::string kSettingsTail = R"("VaultCreateMode":0,"AliasCreateMode":0)";

// Wraps settings into a whole record. `info_extra` lands between CanUpdate and Settings, so when
// given it must end in a comma of its own, as "Extra":"x", does.
std::string stored_with(const std::string& settings, const std::string& info_extra = "") {
  return R"({"CanUpdate":false,)" + info_extra + R"("Settings":{)" + settings + "}}";
}

// The record that the two strings above describe: everything at its default but the accept mode,
// where 1 is Restricted.
api::OrganizationInfo accept_restricted() {
  api::OrganizationInfo info;
  info.settings.share_accept_mode = api::OrganizationShareMode::Restricted;
  return info;
}

// Initialised at start-up from the strings above, which must stay defined before it in this file,
// as such variables are set in the order of their definitions. The accepted texts all give the
// same record, however they are written. Among the refused ones, KeyTwice carries CanUpdate once
// from stored_with and once from the extra text, and VaultModeOutOfSet uses 3.
const StoredPolicyCase kStoredPolicyCases[] = {
    {"PolicyNullIsTheDefault", stored_with(kSettingsHead + R"(,"PasswordPolicy":null,)" + kSettingsTail),
     accept_restricted(), nullptr},
    {"PolicyMissingIsTheDefault", stored_with(kSettingsHead + "," + kSettingsTail), accept_restricted(), nullptr},
    {"OnlyRequiredPolicyMembers",
     stored_with(kSettingsHead +
                 R"(,"PasswordPolicy":{"MemorablePasswordAllowed":true,"RandomPasswordAllowed":true},)" +
                 kSettingsTail),
     accept_restricted(), nullptr},
    {"UnknownKeysAreSkipped",
     stored_with(kSettingsHead + R"(,"Later":[1,{"a":null}],)" + kSettingsTail, R"("Extra":"x",)"),
     accept_restricted(), nullptr},
    {"KeysInAnyOrder", stored_with(kSettingsTail + "," + kSettingsHead), accept_restricted(), nullptr},
    {"VaultModeOutOfSet", stored_with(kSettingsHead + R"(,"VaultCreateMode":3,"AliasCreateMode":0)"),
     std::nullopt, "Error parsing cached organization policy: "},
    {"SettingsMissing", R"({"CanUpdate":false})", std::nullopt, "Error parsing cached organization policy: "},
    {"RequiredSettingMissing", stored_with(kSettingsHead), std::nullopt,
     "Error parsing cached organization policy: "},
    {"KeyTwice", stored_with(kSettingsHead + "," + kSettingsTail, R"("CanUpdate":true,)"), std::nullopt,
     "Error parsing cached organization policy: "},
    {"NegativeLockSeconds",
     stored_with(R"("ShareMode":0,"ShareAcceptMode":1,"ItemShareMode":0,"PublicLinkMode":0,"ForceLockSeconds":-1,)"
                 R"("ExportMode":0,)" +
                 kSettingsTail),
     std::nullopt, "Error parsing cached organization policy: "},
    {"TrailingText", stored_with(kSettingsHead + "," + kSettingsTail) + " x", std::nullopt,
     "Error parsing cached organization policy: "},
};

class StoredPolicyText : public OrganizationPolicyTest, public ::testing::WithParamInterface<StoredPolicyCase> {};

TEST_P(StoredPolicyText, ReadsAsTheRecordOrFails) {
  const StoredPolicyCase& c = GetParam();
  bind("u");
  // Stamped with the current time, so that the row is not passed over for its age before its text
  // is parsed.
  ASSERT_TRUE(put_row("u", c.json, db::unix_now()).has_value());
  auto got = run(policies().get_policy());
  if (c.want) {
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, *c.want);
    // Written back, the record is complete and without foreign keys.
    ASSERT_TRUE(run(policies().store_policy(**got)).has_value());
    // For UnknownKeysAreSkipped this means that Later and Extra are gone, and for KeysInAnyOrder
    // that the keys are back in their fixed order.
    EXPECT_EQ(stored_row("u")->policy_json, base::json::to_json(*c.want));
  } else {
    ASSERT_FALSE(got.has_value());
    // Only the start is compared, as what follows depends on what is wrong with the text.
    EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
  }
}

INSTANTIATE_TEST_SUITE_P(All, StoredPolicyText, ::testing::ValuesIn(kStoredPolicyCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(OrganizationPolicyTest, ModeOutOfSetNamesTheEnumerationAndValue) {
  bind("u");
  std::string json(kSamplePolicyJson);
  // The text searched for, quotes included, is 13 characters long, which is the length replaced.
  // Its opening quote keeps it from matching inside "ItemShareMode".
  json.replace(json.find(R"("ShareMode":1)"), 13, R"("ShareMode":2)");
  ASSERT_TRUE(put_row("u", json, db::unix_now()).has_value());
  auto got = run(policies().get_policy());
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().message().find("Invalid OrganizationShareMode value: 2"), std::string::npos)
      << got.error().message();
}

// The sqlcipher tool's output for one statement, opened with the key file's
// hex; empty when the tool is missing.
std::string sqlcipher(const std::string& db_path, const std::string& key_hex, const std::string& statement) {
  // The statement reaches the tool through a file on its standard input, so the quotes in SQL and
  // JSON need no escaping for the shell. The key comes first, since nothing can be read before it
  // is set, and its x'...' form hands over the raw key and not a passphrase to derive one from.
  std::string script = db_path + ".script";
  // The stream is a temporary that closes at the end of this statement, so the script is complete
  // on disk before the tool starts.
  std::ofstream(script) << "PRAGMA key = \"x'" << key_hex << "'\";\n" << statement << "\n";
  // Error messages are merged into the output, so a failure in the tool breaks the exact
  // comparisons and shows its reason there.
  std::string cmd = "sqlcipher -batch '" + db_path + "' < '" + script + "' 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  // The script contains the database's key, so it does not stay beside the database.
  std::remove(script.c_str());
  return out;
}

TEST_F(OrganizationPolicyTest, SqlcipherToolSeesTheStoredTextAndWritesOneWeRead) {
  if (std::system("command -v sqlcipher >/dev/null 2>&1") != 0) FAIL() << "sqlcipher tool not installed";
  std::string db_path = session_dir_ + "/kivo-cli.db";
  // The file holds the key as raw bytes. 32 of them make 64 hex digits, the length checked next.
  std::string key_hex = base::hex_encode(base::as_bytes(slurp(session_dir_ + "/local.key")));
  ASSERT_EQ(key_hex.size(), 64u);

  bind("u");
  ASSERT_TRUE(run(policies().store_policy(sample_policy())).has_value());
  // The tool prints a row with | between its columns and a line break at the end, so this compares
  // the stored text character by character.
  EXPECT_EQ(sqlcipher(db_path, key_hex, "SELECT user_id, policy_json FROM organization_policies;"),
            "u|" + std::string(kSamplePolicyJson) + "\n");
  // SQLite keeps a type with each value, so this tells how the time itself was stored, whatever
  // the column was declared as.
  EXPECT_EQ(sqlcipher(db_path, key_hex, "SELECT typeof(updated_at) FROM organization_policies;"), "integer\n");

  // Now the other way round: the tool writes and the storage reads. The JSON holds no single
  // quote, so it fits into the SQL literal as it is. strftime gives text, hence the cast, and the
  // current time keeps the row under an hour old.
  std::string written = sqlcipher(db_path, key_hex,
                                  "INSERT INTO organization_policies (user_id, policy_json, updated_at) VALUES "
                                  "('w', '" + stored_with(kSettingsHead + "," + kSettingsTail) +
                                      "', CAST(strftime('%s','now') AS INTEGER));");
  // An insert prints nothing, so any output here would be an error from the tool.
  EXPECT_EQ(written, "");
  bind("w");
  auto got = run(policies().get_policy());
  ASSERT_TRUE(got.has_value() && got->has_value()) << (got ? "absent" : got.error().message());
  EXPECT_EQ(**got, accept_restricted());
}

}  // namespace
}  // namespace kivo::cli
