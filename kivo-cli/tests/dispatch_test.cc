#include "dispatch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "base/session_dir.h"
#include "cli_test_support.h"
#include "commands/offline/password.h"
#include "features/key_providers.h"
#include "session_file_support.h"
#include "storage/session_file_lock.h"
#include "storage/session_files.h"
#include "tavik/error.h"

namespace kivo::cli {
namespace {

using testing::CliTest;

// Records what the dispatcher asks of the core client, in order.
struct Journal {
  std::vector<std::string> steps;
  std::optional<std::string> bound_user_at_client;
};

// What the command's handler does in the fake core: fails with "handler
// result", or with `error` after `before_failing` (a logout of another
// process removing the session meanwhile).
struct HandlerRun {
  std::optional<base::Error> error;
  std::function<void()> before_failing;
};

class FakeCore final : public CoreClientSession {
 public:
  FakeCore(Journal* journal, bool telemetry_fails, HandlerRun handler)
      : journal_(journal), telemetry_fails_(telemetry_fails), handler_(std::move(handler)) {}
  boost::asio::awaitable<void> sync_core_events() override {
    journal_->steps.push_back("sync");
    co_return;
  }
  boost::asio::awaitable<base::Result<void>> send_telemetry_events(const std::string& user_id) override {
    journal_->steps.push_back("telemetry " + user_id);
    if (telemetry_fails_) co_return base::fail("telemetry endpoint unreachable");
    co_return base::Result<void>{};
  }
  boost::asio::awaitable<base::Result<void>> run_command(SessionTask task) override {
    journal_->steps.push_back(std::string("run ") + std::string(task.name));
    if (handler_.before_failing) handler_.before_failing();
    if (handler_.error) co_return std::unexpected(*handler_.error);
    co_return base::fail("handler result");
  }

 private:
  Journal* journal_;
  bool telemetry_fails_;
  HandlerRun handler_;
};

class FakeDispatchClient final : public DispatchClient {
 public:
  FakeDispatchClient(Journal* journal, std::optional<StoredSession> session,
                     std::shared_ptr<CliClientFeatures> features)
      : journal_(journal), session_(std::move(session)), features_(std::move(features)) {}
  boost::asio::awaitable<base::Result<std::optional<StoredSession>>> stored_session() override {
    journal_->steps.push_back("lookup");
    co_return session_;
  }
  boost::asio::awaitable<base::Result<std::optional<StoredSession>>> read_stored_session() override {
    journal_->steps.push_back("lookup again");
    co_return session_again ? session_again : session_;
  }
  boost::asio::awaitable<base::Result<std::unique_ptr<CoreClientSession>>> new_kivo_client(
      auth::AccountType type) override {
    journal_->steps.push_back(std::string("client ") + std::string(auth::account_type_name(type)));
    journal_->bound_user_at_client = co_await current_user_id(*features_);
    if (client_fails) co_return base::fail("Cannot create Sdk instance");
    co_return std::unique_ptr<CoreClientSession>(std::make_unique<FakeCore>(journal_, telemetry_fails, handler));
  }
  // The task is not run: it is named, with the session directory's leaf
  // where the command is given one.
  boost::asio::awaitable<base::Result<void>> run_client_command(ClientTask task, std::string dir) override {
    std::string step(task.name);
    if (step == "update") step += " " + std::filesystem::path(dir).filename().string();
    journal_->steps.push_back(std::move(step));
    co_return base::Result<void>{};
  }
  boost::asio::awaitable<void> save_session_at_exit() override { co_return; }

  bool client_fails = false;
  bool telemetry_fails = false;
  HandlerRun handler;
  // What the second look finds, when not what the first found.
  std::optional<StoredSession> session_again;

 private:
  Journal* journal_;
  std::optional<StoredSession> session_;
  std::shared_ptr<CliClientFeatures> features_;
};

class DispatchTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    std::filesystem::create_directories(session_dir_);
    set_env("OSTREL_KIVO_KEY_PROVIDER", "fs");
    auto features = run(new_cli_client_features(session_dir_, std::make_shared<FsKeyProvider>(session_dir_)));
    ASSERT_TRUE(features.has_value()) << features.error().message();
    features_ = *features;
    // The fake's stored session is kept in the session file.
    put(session_dir_ + "/session.json", "x");
  }
  void TearDown() override {
    features_.reset();
    CliTest::TearDown();
  }

  base::Result<void> dispatch(FakeDispatchClient& client, CliCommand command) {
    std::shared_ptr<DispatchClient> shared(&client, [](DispatchClient*) {});
    return run(dispatch_command(shared, route_command(std::move(command)), session_dir_, features_));
  }

  // The session file holding the session `uid`, or none.
  void store_session(std::optional<std::string> uid) {
    auto written = run(testing::write_session_file(session_dir_, features_->components().local_key_provider, uid));
    ASSERT_TRUE(written.has_value()) << written.error().message();
  }

  std::shared_ptr<CliClientFeatures> features_;
};

CliCommand vault_list() { return CliCommand{VaultCommand{VaultCommand::List{}}}; }
CliCommand logout() { return CliCommand{CliCommand::Logout{}}; }

StoredSession session(bool authenticated, bool scope, std::optional<std::string> user,
                      auth::AccountType type = auth::AccountType::User, bool needed_file = true) {
  return StoredSession{authenticated, scope, std::move(user), type, needed_file};
}

struct GateCase {
  const char* name;
  std::optional<StoredSession> stored;
  CliCommand command;
  std::string error;  // empty: success
  std::string stderr_text;
  std::vector<std::string> steps;
  bool dir_removed;
};

TEST_F(DispatchTest, SessionGate) {
  const std::string no_client = std::string(kNeedsSessionMessage);
  const GateCase cases[] = {
      // What is left of a session goes with the notice.
      {"NoSessionLogoutRemovesWhatIsLeft",
       std::nullopt,
       logout(),
       "",
       std::string(kNotLoggedInNotice),
       {"lookup", "lookup again"},
       true},
      {"NoSessionOtherCommand", std::nullopt, vault_list(), no_client, "", {"lookup"}, false},
      {"NotAuthenticated", session(false, true, "u1"), vault_list(), no_client, "", {"lookup", "lookup again"}, true},
      // A plain logout of a half session finishes it as what is left of one.
      {"NotAuthenticatedLogout",
       session(false, true, "u1"),
       logout(),
       "",
       std::string(kNotLoggedInNotice),
       {"lookup", "lookup again"},
       true},
      // Authenticated with the scope, but without the file its kind needs:
      // half made, for every command.
      {"TokenSessionWithoutItsKey",
       session(true, true, std::nullopt, auth::AccountType::PersonalAccessToken, false),
       vault_list(),
       no_client,
       "",
       {"lookup", "lookup again"},
       true},
      {"UserSessionWithoutItsPassphrasesLogout",
       session(true, true, "u1", auth::AccountType::User, false),
       logout(),
       "",
       std::string(kNotLoggedInNotice),
       {"lookup", "lookup again"},
       true},
      {"ExtraPasswordPending",
       session(true, false, "u1"),
       vault_list(),
       no_client,
       "",
       {"lookup", "lookup again"},
       true},
      {"LoggedIn",
       session(true, true, "u1"),
       vault_list(),
       "handler result",
       "",
       {"lookup", "client User", "sync", "telemetry u1", "run vault"},
       false},
      {"TokenSessionWithoutUser",
       session(true, true, std::nullopt, auth::AccountType::PersonalAccessToken),
       logout(),
       "handler result",
       "",
       {"lookup", "client PersonalAccessToken", "sync", "run logout"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made and held anew once a case before removed it, as a command that
    // starts after a removal holds its directory.
    ASSERT_TRUE(base::hold_session_dir(session_dir_).has_value());
    put(session_dir_ + "/session.json", "x");
    Journal journal;
    FakeDispatchClient client(&journal, c.stored, features_);
    ::testing::internal::CaptureStderr();
    auto result = dispatch(client, c.command);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderr_text);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), c.error);
    }
    EXPECT_EQ(journal.steps, c.steps);
    EXPECT_EQ(std::filesystem::exists(session_dir_ + "/session.json"), !c.dir_removed);
  }
}

// A login under way holds the logins' lock (a web login shared while it
// waits for the browser): its half session stays, and the command fails as
// without a session. Whole again by the time the lock is taken, the session
// stays too.
TEST_F(DispatchTest, AHalfSessionStaysWhileALoginHoldsItsLockOrOnceItIsWhole) {
  {
    put(session_dir_ + "/session.json", "x");
    FileSessionLock login(session_dir_ + "/" + kLoginLockFileName);
    auto held = run(login.lock_shared());
    ASSERT_TRUE(held.has_value());
    Journal journal;
    FakeDispatchClient client(&journal, session(false, true, "u1"), features_);
    auto result = dispatch(client, vault_list());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), kNeedsSessionMessage);
    EXPECT_EQ(journal.steps, std::vector<std::string>{"lookup"});
    EXPECT_TRUE(std::filesystem::exists(session_dir_ + "/session.json"));
  }
  Journal journal;
  FakeDispatchClient client(&journal, session(false, true, "u1"), features_);
  client.session_again = session(true, true, "u1");
  auto result = dispatch(client, vault_list());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), kNeedsSessionMessage);
  EXPECT_EQ(journal.steps, (std::vector<std::string>{"lookup", "lookup again"}));
  EXPECT_TRUE(std::filesystem::exists(session_dir_ + "/session.json"));
}

// What the session file holds when the command fails: the command's own
// session, another one (a login's since), none (a logout ended the session
// and wrote the file without it), or no file at all (a logout removed it).
enum class StoredThen { Same, Other, Emptied, Gone };

// A command whose session a logout of another process ended or removed while
// it ran ends as one without a session, whatever its request met; a failure
// with the session in place stays the command's own.
TEST_F(DispatchTest, ACommandWhoseSessionWentWhileItRanNeedsASession) {
  const std::string session_file = session_dir_ + "/session.json";
  const base::Error refresh_failed =
      tavik::api_error(tavik::ErrorKind::Auth,
                       tavik::auth_error(tavik::AuthError{tavik::AuthError::Kind::Refresh, std::nullopt}))
          .context("Error sending request");
  const base::Error refresh_refused =
      tavik::api_error(tavik::ErrorKind::Auth,
                       tavik::auth_error(tavik::AuthError{tavik::AuthError::Kind::Refresh,
                                                          base::Error("status 503 Service Unavailable")}))
          .context("Error sending request");
  struct Case {
    const char* name;
    std::optional<base::Error> error;
    StoredThen stored;
    std::string want;
  };
  const Case cases[] = {
      {"RefreshFailedAfterTheFilesWent",
       base::Error("refresh failed").context("failed to authenticate: refresh failed").context("Error sending request"),
       StoredThen::Gone, std::string(kNeedsSessionMessage)},
      {"RefreshFailedOnceALogoutEndedTheSession", refresh_failed, StoredThen::Emptied,
       std::string(kNeedsSessionMessage)},
      {"RefreshRefusedOnceALogoutEndedTheSession", refresh_refused, StoredThen::Emptied,
       std::string(kNeedsSessionMessage)},
      {"RefreshFailedOnceALoginStoredAnotherSession", refresh_failed, StoredThen::Other,
       std::string(kNeedsSessionMessage)},
      {"RefreshRefusedWithTheSessionInPlace", refresh_refused, StoredThen::Same, "Error sending request"},
      {"KeyGone", base::Error(local_key_gone()).context("Error getting local key"), StoredThen::Same,
       std::string(kNeedsSessionMessage)},
      {"OwnFailure", base::Error("Could not find vault"), StoredThen::Same, "Could not find vault"},
      // Only a refresh's failure is looked at against the stored session.
      {"OwnFailureBesideAnEndedSession", base::Error("Could not find vault"), StoredThen::Emptied,
       "Could not find vault"},
  };
  // A logout's own removal takes the session file first: a failure after it
  // is the logout's.
  {
    Journal journal;
    FakeDispatchClient client(&journal, session(true, true, "u1"), features_);
    client.handler.error = base::Error("Error deleting base dir");
    client.handler.before_failing = [&] { std::filesystem::remove(session_file); };
    auto result = dispatch(client, logout());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "Error deleting base dir");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_session("s1");
    Journal journal;
    StoredSession found = session(true, true, "u1");
    found.uid = "s1";
    FakeDispatchClient client(&journal, found, features_);
    client.handler.error = c.error;
    client.handler.before_failing = [&] {
      switch (c.stored) {
        case StoredThen::Same:
          return;
        case StoredThen::Other:
          return store_session("s2");
        case StoredThen::Emptied:
          return store_session(std::nullopt);
        case StoredThen::Gone:
          std::filesystem::remove(session_file);
          return;
      }
    };
    auto result = dispatch(client, vault_list());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.want);
  }
}

TEST_F(DispatchTest, StoragesAreBoundBeforeTheClientIsMade) {
  Journal journal;
  FakeDispatchClient client(&journal, session(true, true, "user-7"), features_);
  // The fake's handler fails every command; the binding is what is looked at.
  (void)dispatch(client, vault_list());
  EXPECT_EQ(journal.bound_user_at_client, "user-7");
  EXPECT_EQ(run(current_user_id(*features_)), "user-7");
}

TEST_F(DispatchTest, FailedTelemetryDoesNotStopTheCommand) {
  Journal journal;
  FakeDispatchClient client(&journal, session(true, true, "u1"), features_);
  client.telemetry_fails = true;
  auto result = dispatch(client, vault_list());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "handler result");
  EXPECT_EQ(journal.steps.back(), "run vault");
}

TEST_F(DispatchTest, ClientErrorEndsTheCommand) {
  Journal journal;
  FakeDispatchClient client(&journal, session(true, true, "u1"), features_);
  client.client_fails = true;
  auto result = dispatch(client, vault_list());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Cannot create Sdk instance");
  EXPECT_EQ(journal.steps, (std::vector<std::string>{"lookup", "client User"}));
}

TEST_F(DispatchTest, SessionlessCommandsNeverReadTheSession) {
  struct Case {
    const char* name;
    CliCommand command;
    std::vector<std::string> steps;
  };
  const Case cases[] = {
      {"Login", CliCommand{CliCommand::Login{}}, {"login"}},
      {"Update", CliCommand{CliCommand::Update{}}, {"update .session"}},
      {"Password", CliCommand{PasswordCommand{PasswordGenerateCommand{PasswordGenerateCommand::Random{}}}}, {}},
      {"Totp", CliCommand{TotpCommand{TotpCommand::Generate{"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"}}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Journal journal;
    FakeDispatchClient client(&journal, session(true, true, "u1"), features_);
    ::testing::internal::CaptureStdout();
    auto result = dispatch(client, c.command);
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(result.has_value());
    EXPECT_EQ(journal.steps, c.steps);
  }
}

TEST(RouteTest, LongRunningCommandsAreMarked) {
  struct Case {
    const char* name;
    CliCommand command;
    bool long_running;
  };
  RunCommand run_sleep;
  run_sleep.command = {"sleep", "1"};
  const Case cases[] = {
      {"run", CliCommand{run_sleep}, true},
      {"ssh-agent start", CliCommand{SshAgentCommand{SshAgentCommand::Start{}}}, true},
      {"ssh-agent load", CliCommand{SshAgentCommand{SshAgentCommand::Load{}}}, false},
      {"vault list", vault_list(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(route_command(c.command).long_running, c.long_running);
  }
}

struct PasswordRecordCase {
  const char* name;
  PasswordCommand command;
  std::size_t length;   // of the password line
  std::string allowed;  // every character is one of these (empty: not checked)
};

TEST_F(DispatchTest, PasswordRecordsReachTheGenerator) {
  using Random = PasswordGenerateCommand::Random;
  using Passphrase = PasswordGenerateCommand::Passphrase;
  const std::string lower = "abcdefghjkmnpqrstuvwxyz";
  const PasswordRecordCase cases[] = {
      {"RandomDefaults", {PasswordGenerateCommand{Random{}}}, 16, ""},
      {"RandomLowerOnly", {PasswordGenerateCommand{Random{24, false, false, false}}}, 24, lower},
      {"RandomDigits", {PasswordGenerateCommand{Random{12, true, false, false}}}, 12, lower + "0123456789"},
      {"PassphraseThreeWordsSpaces",
       {PasswordGenerateCommand{Passphrase{WordSeparatorArg::Underscores, false, false, 3}}},
       0,
       lower + "abcdefghijklmnopqrstuvwxyz_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStdout();
    auto result = run(run_password_command(c.command));
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(out.ends_with("\n"));
    std::string line = out.substr(0, out.size() - 1);
    if (c.length) {
      EXPECT_EQ(line.size(), c.length);
    }
    if (!c.allowed.empty()) {
      EXPECT_EQ(line.find_first_not_of(c.allowed), std::string::npos) << line;
    }
    if (std::holds_alternative<PasswordCommand::Generate>(c.command.value) &&
        std::holds_alternative<Passphrase>(std::get<PasswordCommand::Generate>(c.command.value).value)) {
      EXPECT_EQ(std::count(line.begin(), line.end(), '_'), 2) << line;
    }
  }
}

}  // namespace
}  // namespace kivo::cli
