/*
 * Checks how the settings of the current user are read from the local database and how the output
 * format is chosen from them. The fixture opens real features on a session directory, store writes
 * a row for a named user, and bind picks the user whose rows are then read. An explicitly
 * requested format comes first, then the stored one, then the human format. A second kind of
 * features shows which calls need the program's own kind and how that error is wrapped.
 */
#include "commands/common/user_settings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "cli_test_support.h"
#include "features/cli_client_features.h"
#include "features/key_providers.h"
#include "kivo-db/db.h"

namespace kivo::cli {
namespace {

using testing::CliTest;

// Features of another kind than the program's.
class OtherFeatures final : public ClientFeatures {
 public:
  boost::asio::awaitable<base::Result<std::shared_ptr<LocalKeyProvider>>> local_key_provider() override {
    // This text differs from the error the tests expect, so a lookup that got as far as this call
    // would show up in the messages.
    co_return base::fail("none");
  }
  boost::asio::awaitable<std::shared_ptr<fs::FileSystem>> file_system() override { co_return nullptr; }
  boost::asio::awaitable<std::shared_ptr<TelemetryStore>> telemetry_store() override { co_return nullptr; }
  boost::asio::awaitable<base::Result<std::shared_ptr<DataStorage>>> data_storage() override {
    co_return base::fail("none");
  }
  boost::asio::awaitable<base::Result<void>> clear_local_data() override { co_return base::Result<void>{}; }
};

class UserSettingsTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    std::filesystem::create_directories(session_dir_);
    auto features = run(new_cli_client_features(session_dir_, std::make_shared<FsKeyProvider>(session_dir_)));
    // A fatal failure here makes gtest skip the test body but still run TearDown, where resetting
    // empty pointers does no harm.
    ASSERT_TRUE(features.has_value()) << features.error().message();
    cli_ = *features;
    features_ = cli_;
  }
  void TearDown() override {
    // Both pointers share one object, so both must be dropped before the base fixture is torn
    // down.
    features_.reset();
    cli_.reset();
    CliTest::TearDown();
  }

  void store(const std::string& user, db::UserSettingKey key, std::optional<std::string> value) {
    // The coroutine reads its captures through the lambda object, so the lambda has to be a named
    // local that outlives run. The inner callback takes copies instead and depends on no outer
    // variable.
    auto task = [&]() -> boost::asio::awaitable<base::Result<void>> {
      auto conn = co_await db::get_db_connection(cli_->db_pool());
      if (!conn) co_return std::unexpected(conn.error());
      auto write = db::run_on_connection(
          *conn, [user, key, value](db::Connection& c) { return db::set_user_setting(c, user, key, value); });
      co_return co_await std::move(write);
    };
    // A failure here leaves only store; the calling test goes on.
    ASSERT_TRUE(run(task()).has_value());
  }

  // With no user given, later reads of a current setting succeed and find nothing.
  void bind(std::optional<std::string> user) { run(init_user_storages(*cli_, std::move(user))); }

  // The same object twice: cli_ gives access to the database pool, features_ is the base type that
  // the functions under test take.
  std::shared_ptr<CliClientFeatures> cli_;
  std::shared_ptr<ClientFeatures> features_;
};

struct FormatCase {
  const char* name;
  std::optional<std::string> stored;  // for user "u1"; nothing: no row
  // Nothing here leaves the choice to the stored value.
  std::optional<OutputFormat> requested;
  OutputFormat want;
};

TEST_F(UserSettingsTest, ResolveOutputFormat) {
  const FormatCase cases[] = {
      {"NoRow", std::nullopt, std::nullopt, OutputFormat::Human},
      {"StoredJson", "json", std::nullopt, OutputFormat::Json},
      {"StoredHuman", "human", std::nullopt, OutputFormat::Human},
      {"StoredUpperCase", "JSON", std::nullopt, OutputFormat::Human},
      {"StoredWithSpace", " json", std::nullopt, OutputFormat::Human},
      {"RequestedWins", "json", OutputFormat::Human, OutputFormat::Human},
      {"RequestedJson", std::nullopt, OutputFormat::Json, OutputFormat::Json},
  };
  bind("u1");
  // If this row leaked through, the NoRow case would give Json instead of Human.
  store("u2", db::UserSettingKey::DefaultFormat, "json");  // another user's row is never read
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The user's value is written anew for each case, so nothing carries over from the case
    // before. Stored text must match exactly: "JSON" and " json" are not errors but read as Human.
    store("u1", db::UserSettingKey::DefaultFormat, c.stored);
    auto got = run(resolve_output_format(features_, c.requested, kDefaultFormatContext));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(UserSettingsTest, NullValueAndNoUserReadAsNothing) {
  store("u1", db::UserSettingKey::DefaultShareId, std::nullopt);
  bind("u1");
  auto null_value = run(get_current_user_setting(features_, db::UserSettingKey::DefaultShareId));
  ASSERT_TRUE(null_value.has_value());
  EXPECT_EQ(*null_value, std::nullopt);

  // The new value is seen without binding the user again.
  store("u1", db::UserSettingKey::DefaultShareId, "share-A==");
  auto share = run(get_current_user_setting(features_, db::UserSettingKey::DefaultShareId));
  ASSERT_TRUE(share.has_value());
  EXPECT_EQ(*share, "share-A==");

  // The row of u1 is still stored, yet with nobody bound the result is an empty value and not an
  // error.
  bind(std::nullopt);
  auto unbound = run(get_current_user_setting(features_, db::UserSettingKey::DefaultShareId));
  ASSERT_TRUE(unbound.has_value());
  EXPECT_EQ(*unbound, std::nullopt);
}

TEST_F(UserSettingsTest, FeaturesOfAnotherKind) {
  std::shared_ptr<ClientFeatures> other = std::make_shared<OtherFeatures>();
  // A requested format is returned without needing the program's features, so the wrong kind does
  // not matter here.
  auto requested = run(resolve_output_format(other, OutputFormat::Json, kDefaultFormatContext));
  ASSERT_TRUE(requested.has_value());
  EXPECT_EQ(*requested, OutputFormat::Json);

  auto direct = run(get_default_format(other));
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().message(), "Error getting cli client features");

  // Without a request the stored default is needed. The context becomes the outer message and the
  // original error stays reachable as its cause.
  auto resolved = run(resolve_output_format(other, std::nullopt, kDefaultFormatContext));
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error().message(), "could not get default format");
  ASSERT_NE(resolved.error().cause(), nullptr);
  EXPECT_EQ(resolved.error().cause()->message(), "Error getting cli client features");
}

}  // namespace
}  // namespace kivo::cli
