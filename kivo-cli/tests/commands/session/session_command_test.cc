/*
 * Runs the session lock commands against a scripted client and checks the requests sent, the
 * prompts shown, the output, the errors and the stored idle timeout. ScriptedClient places its own
 * sender inside a KivoClient, so a request made through core() takes the next queued answer and is
 * recorded. Commands for user accounts first ask for the lock's state, which is why the first
 * scripted answer is a lock state and the second belongs to the action itself. The last fixture
 * instead puts KivoSessionLockClient over a real session store and file.
 */
#include <gtest/gtest.h>

#include <deque>

#include "cli_test_support.h"
#include "commands/session/session.h"
#include "features/key_providers.h"
#include "kivo/auth/runtime_adapter.h"
#include "kivo/client.h"
#include "storage/session_storage.h"
#include "tavik/client/request.h"
#include "tavik/transport/http/incoming.h"

namespace kivo::cli {
namespace {

using HttpMethod = tavik::Method;

// One answer of the service, whatever its status.
struct ApiAnswer {
  int status;
  std::string body;
};

// A request as the tests look at it: the segments joined into one path, and a body of nullopt when
// the request carried no bytes.
struct Sent {
  HttpMethod method;
  std::string path;
  std::optional<std::string> body;
};

// A client whose answers are scripted in order.
class ScriptedClient final : public SessionLockClient {
 public:
  auth::AccountType account = auth::AccountType::User;
  // Taken from the front, one for each request. An error in the queue plays a request that got no
  // answer, as opposed to an answer with a bad status.
  std::deque<base::Result<ApiAnswer>> answers;
  // Codes given to the prompts in order; once it is empty, a prompt fails as it would without a
  // terminal.
  std::deque<std::string> typed;
  // The idle timeout the client remembers between calls; nullopt when there is none.
  std::optional<std::uint32_t> stored;
  std::vector<Sent> sent;
  std::vector<std::string> prompts;
  // Counts the writes, as the value in stored can't tell a skipped save from one that wrote the
  // same number again.
  int saves = 0;

  auth::AccountType account_type() const override { return account; }
  // Bound to this object afresh on every call, as the tests assign new
  // fixtures over it.
  const KivoClient& core() const override {
    // core() is const, yet a request pops an answer and appends to sent, hence the cast.
    core_.api_client = ApiClient(std::make_shared<Sender>(const_cast<ScriptedClient*>(this)));
    return core_;
  }
  // Records the request before looking for an answer, so failed requests count in sent too.
  boost::asio::awaitable<base::Result<tavik::HttpRes>> send(tavik::HttpReq req) {
    std::string path;
    // The segments kivo, v1, user, session, lock become "/kivo/v1/user/session/lock".
    for (const std::string& segment : req.segments) path += "/" + segment;
    std::optional<std::string> body;
    if (!req.body.empty()) body = std::string(req.body.begin(), req.body.end());
    sent.push_back({req.method, path, body});
    if (answers.empty()) co_return base::fail("no answer scripted");
    auto a = std::move(answers.front());
    answers.pop_front();
    if (!a) co_return std::unexpected(std::move(a.error()));
    tavik::HttpRes res;
    res.status = static_cast<std::uint16_t>(a->status);
    res.body.assign(a->body.begin(), a->body.end());
    co_return res;
  }
  boost::asio::awaitable<std::optional<std::uint32_t>> get_session_lock_after_seconds() override { co_return stored; }
  boost::asio::awaitable<base::Result<void>> save_session_lock_after_seconds(std::optional<std::uint32_t> s) override {
    stored = s;
    ++saves;
    co_return base::Result<void>{};
  }
  // The prompt is recorded even if it then fails, so prompts counts the questions asked and not
  // the codes received.
  boost::asio::awaitable<base::Result<base::SecretString>> prompt_password(std::string prompt) override {
    prompts.push_back(prompt);
    if (typed.empty()) co_return std::unexpected(base::Error("no tty").context("Error prompting for password"));
    auto t = typed.front();
    typed.pop_front();
    co_return base::SecretString(t);
  }

 private:
  // Holds a plain pointer to its client, so it must not be used once that client is gone or has
  // been copied elsewhere; core() makes a new one on each call for that reason.
  struct Sender final : ApiSender {
    explicit Sender(ScriptedClient* owner) : owner(owner) {}
    boost::asio::awaitable<base::Result<tavik::HttpRes>> send(tavik::HttpReq req,
                                                              const tavik::SdkVersion&) const override {
      return owner->send(std::move(req));
    }
    ScriptedClient* owner;
  };
  // Mutable because core() is const but replaces the sender in it.
  mutable KivoClient core_;
};

const ApiAnswer kNoLock{200, R"({"Code":1000,"LockInfo":{"Exists":false}})"};
const ApiAnswer kUnlocked{200, R"({"Code":1000,"LockInfo":{"Exists":true,"UnlockedSecs":120}})"};
// A lock that exists but whose timeout the service doesn't tell; the check must then leave the
// stored value alone.
const ApiAnswer kUnlockedNoSecs{200, R"({"Code":1000,"LockInfo":{"Exists":true,"UnlockedSecs":null}})"};
// With status 422 this code is read as the state "locked" and not as a failure. The same code
// under 403 is an error, as kAnswerCases shows.
const ApiAnswer kLocked{422, R"({"Code":300008,"Error":"locked"})"};
const ApiAnswer kOk{200, R"({"Code":1000})"};

class SessionCommandTest : public testing::CliTest {
 protected:
  // Stdout is captured around the whole run and kept in out_, replacing the text of the command
  // before.
  base::Result<void> command(SessionCommand c) {
    ::testing::internal::CaptureStdout();
    auto r = run(run_session_command(client_, c));
    out_ = ::testing::internal::GetCapturedStdout();
    return r;
  }
  ScriptedClient client_;
  std::string out_;
};

// An empty want_error marks a timeout that must be accepted.
struct TimeoutCase {
  std::uint32_t seconds;
  const char* want_error;
};

// Both ends of the range from 30 to 900 seconds, which are accepted, and the nearest value outside
// each, which is not.
constexpr TimeoutCase kTimeouts[] = {
    {29, "Lock time must be at least 30 seconds"}, {30, ""}, {900, ""}, {901, "Lock time must be at most 900 seconds"}};

TEST_F(SessionCommandTest, CreateLockChecksTheIdleTimeoutAfterTheCodes) {
  for (const TimeoutCase& c : kTimeouts) {
    SCOPED_TRACE(c.seconds);
    // A new client empties sent, prompts and stored, so the counts below belong to this case
    // alone.
    client_ = ScriptedClient();
    client_.answers = {kNoLock, kOk};
    client_.typed = {"1234", "1234"};
    auto r = command(SessionCommand{SessionCommand::CreateLock{c.seconds}});
    if (std::string(c.want_error).empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(out_, "Session locked successfully\n");
      ASSERT_EQ(client_.sent.size(), 2u);
      EXPECT_EQ(client_.sent[1].path, "/kivo/v1/user/session/lock");
      EXPECT_EQ(client_.sent[1].body, "{\"LockCode\":\"1234\",\"UnlockedSecs\":" + std::to_string(c.seconds) + "}");
      // After the service accepts the lock, the same number of seconds is kept on the client's
      // side.
      EXPECT_EQ(client_.stored, c.seconds);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.want_error);
      EXPECT_EQ(client_.sent.size(), 1u);  // only the check
      // Two prompts but a single request: the range is checked after both codes were typed and
      // before the lock is requested.
      EXPECT_EQ(client_.prompts.size(), 2u);
    }
  }
}

TEST_F(SessionCommandTest, CreateLockRefusals) {
  client_.answers = {kNoLock};
  client_.typed = {"abcd", "abce"};
  EXPECT_EQ(command(SessionCommand{SessionCommand::CreateLock{}}).error().message(), "Lock codes do not match");
  EXPECT_EQ(client_.sent.size(), 1u);

  client_ = ScriptedClient();
  // A locked session counts as having a lock, so the command stops before it asks for a code.
  client_.answers = {kLocked};
  EXPECT_EQ(command(SessionCommand{SessionCommand::CreateLock{}}).error().message(), "Session already has a lock");
  EXPECT_TRUE(client_.prompts.empty());

  client_ = ScriptedClient();
  client_.account = auth::AccountType::PersonalAccessToken;
  EXPECT_EQ(command(SessionCommand{SessionCommand::CreateLock{}}).error().message(),
            "Session lock is not available for PAT sessions");
  client_.account = auth::AccountType::AgentSession;
  EXPECT_EQ(command(SessionCommand{SessionCommand::CreateLock{}}).error().message(),
            "Session lock is not available for agent sessions");
  // The client was not replaced between the two account types, so this covers both: each is
  // refused before the state is even requested.
  EXPECT_TRUE(client_.sent.empty());

  client_ = ScriptedClient();
  // The check passes, but no code is queued, so the first prompt fails and the command puts its
  // own message on top of that error.
  client_.answers = {kNoLock};
  auto no_tty = command(SessionCommand{SessionCommand::CreateLock{}});
  EXPECT_EQ(no_tty.error().message(), "Error reading lock code");
}

// Two empty codes match each other and are sent on as "". CreateLock without a value uses 300
// seconds.
TEST_F(SessionCommandTest, EmptyCodesAreLeftToTheService) {
  client_.answers = {kNoLock, kOk};
  client_.typed = {"", ""};
  ASSERT_TRUE(command(SessionCommand{SessionCommand::CreateLock{}}).has_value());
  EXPECT_EQ(client_.sent[1].body, "{\"LockCode\":\"\",\"UnlockedSecs\":300}");
}

TEST_F(SessionCommandTest, LockAnswers) {
  // Locking a locked session succeeds without a second request.
  client_.answers = {kLocked};
  ASSERT_TRUE(command(SessionCommand{SessionCommand::Lock{}}).has_value());
  EXPECT_EQ(out_, "Session is already locked\n");
  EXPECT_EQ(client_.sent.size(), 1u);

  client_ = ScriptedClient();
  client_.answers = {kNoLock};
  EXPECT_EQ(command(SessionCommand{SessionCommand::Lock{}}).error().message(),
            "Session has no lock. Create one first with `kivo-cli session create-lock`");

  client_ = ScriptedClient();
  // The lock exists and is open, so the check is followed by the request that closes it.
  client_.answers = {kUnlocked, kOk};
  ASSERT_TRUE(command(SessionCommand{SessionCommand::Lock{}}).has_value());
  EXPECT_EQ(client_.sent[1].path, "/kivo/v1/user/session/lock/force_lock");
  EXPECT_EQ(out_, "Session locked successfully\n");
}

TEST_F(SessionCommandTest, UnlockAnswers) {
  client_.answers = {kUnlocked};
  ASSERT_TRUE(command(SessionCommand{SessionCommand::Unlock{}}).has_value());
  EXPECT_EQ(out_, "Session is not locked\n");
  EXPECT_TRUE(client_.prompts.empty());

  client_ = ScriptedClient();
  // Three answers: the state, the unlock, and the refresh afterwards. The failing refresh must not
  // turn a finished unlock into an error.
  client_.answers = {kLocked, kOk, base::fail("offline")};
  client_.typed = {"1234"};
  ASSERT_TRUE(command(SessionCommand{SessionCommand::Unlock{}}).has_value());  // the refresh may fail
  EXPECT_EQ(out_, "Session unlocked successfully\n");
  EXPECT_EQ(client_.sent[1].body, "{\"LockCode\":\"1234\"}");

  client_ = ScriptedClient();
  client_.account = auth::AccountType::PersonalAccessToken;
  // A token session is answered from its account type alone, without a request.
  EXPECT_EQ(command(SessionCommand{SessionCommand::Unlock{}}).error().message(), "Session has no lock");
  EXPECT_EQ(command(SessionCommand{SessionCommand::RemoveLock{}}).error().message(), "Session has no lock");
  EXPECT_TRUE(client_.sent.empty());
}

// The lock can be removed while the session is locked: the request right after the check is
// already the DELETE, and the stored 300 is cleared with it.
TEST_F(SessionCommandTest, RemoveLockOnALockedSessionClearsTheTimeout) {
  client_.stored = 300;
  client_.answers = {kLocked, kOk};
  client_.typed = {"1234"};
  ASSERT_TRUE(command(SessionCommand{SessionCommand::RemoveLock{}}).has_value());
  EXPECT_EQ(out_, "Session lock removed successfully\n");
  EXPECT_EQ(client_.sent[1].method, HttpMethod::Delete);
  EXPECT_FALSE(client_.stored.has_value());
}

// The timeout is saved only when the service reports something different. Starting from 60, a null
// changes nothing. The first 120 is saved, and the second finds 120 already stored, so saves stays
// at 1. An answer without a lock clears the value.
TEST_F(SessionCommandTest, CheckKeepsTheStoredTimeoutInLine) {
  client_.answers = {kUnlockedNoSecs};
  client_.stored = 60;
  EXPECT_EQ(run(check_and_store_session_lock(client_))->kind, SessionLockStatus::Kind::Unlocked);
  EXPECT_EQ(client_.stored, 60u);
  EXPECT_EQ(client_.saves, 0);
  client_.answers = {kUnlocked, kUnlocked};
  EXPECT_TRUE(run(check_and_store_session_lock(client_)));
  EXPECT_TRUE(run(check_and_store_session_lock(client_)));
  EXPECT_EQ(client_.stored, 120u);
  EXPECT_EQ(client_.saves, 1);
  client_.answers = {kNoLock};
  EXPECT_TRUE(run(check_and_store_session_lock(client_)));
  EXPECT_FALSE(client_.stored.has_value());
}

struct AnswerCase {
  const char* name;
  ApiAnswer answer;
  // Compared as a prefix, since the text of a parse error goes on after the colon.
  const char* want;  // the cause under "Error checking session lock"
  const char* want_stderr;
};

// GoogleTest finds this by its name and argument type, and prints the case's name in place of the
// raw bytes of the struct.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

// A body without a code is reported by its status, one with a code by the code's name. In the last
// case the status is 200, but the LockInfo is absent, so parsing fails.
const AnswerCase kAnswerCases[] = {
    {"NoCode", {500, "oops"}, "Invalid status code: 500", ""},
    {"NamedCode", {400, R"({"Code":2000})"}, "Could not perform operation. Reason: InvalidRequirements", ""},
    {"LockedOtherStatus",
     {403, R"({"Code":300008})"},
     "Could not perform operation. Reason: SessionLocked",
     "Session is locked. Please unlock your session and try again.\n"},
    {"BadBody", {200, R"({"Code":1000})"}, "Error parsing response body: ", ""},
};

class CheckAnswers : public SessionCommandTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(CheckAnswers, AreReportedUnderTheCheckContext) {
  const AnswerCase& c = GetParam();
  client_.answers = {c.answer};
  ::testing::internal::CaptureStderr();
  auto r = run(check_and_store_session_lock(client_));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.want_stderr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Error checking session lock");
  EXPECT_TRUE(r.error().cause()->message().starts_with(c.want)) << r.error().cause()->message();
}

// The names become part of the test names, so they must be unique and hold no spaces or dashes.
INSTANTIATE_TEST_SUITE_P(All, CheckAnswers, ::testing::ValuesIn(kAnswerCases),
                         [](const auto& i) { return std::string(i.param.name); });

// When the service can't be reached, a stored timeout is taken as proof of a lock: 90 gives
// has_lock with 90 seconds.
TEST_F(SessionCommandTest, RefreshFallsBackOnTheStoredTimeout) {
  client_.stored = 90;
  client_.answers = {base::fail("offline")};
  auto state = run(refresh_session_lock_state(client_));
  EXPECT_TRUE(state.has_lock);
  EXPECT_EQ(state.lock_after_seconds, 90u);
  client_.account = auth::AccountType::PersonalAccessToken;
  client_.stored.reset();
  state = run(refresh_session_lock_state(client_));
  EXPECT_FALSE(state.has_lock);
  // Still the one request from the first refresh: for a token session the second one asked
  // nothing.
  EXPECT_EQ(client_.sent.size(), 1u);
}

TEST_F(SessionCommandTest, SendFailureCarriesBothContexts) {
  // The check succeeds and the failure hits the second request. The outer message names the
  // operation, its cause the request.
  client_.answers = {kUnlocked, base::fail("connection refused")};
  auto r = command(SessionCommand{SessionCommand::Lock{}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Error locking session");
  EXPECT_EQ(r.error().cause()->message(), "Error sending force lock session request");
}

// The program's lock client over a real store and session file; no request
// is sent here (the end-to-end tests send them to the service double).
class KivoLockClientTest : public testing::CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    std::filesystem::create_directories(session_dir_);
    storage_ = std::make_shared<FileSessionStorage>(session_dir_ + "/session.json");
    keys_ = std::make_shared<FsKeyProvider>(session_dir_);
    // The key, made as the program makes it with the database at its start:
    // the session store only reads it.
    ASSERT_TRUE(run(keys_->get_key()).has_value());
    store_ = auth::new_session_store(tavik::Env::prod(), storage_, keys_,
                                     std::make_shared<auth::RuntimeAdapter>(rt_->executor()));
    core_ = std::make_shared<KivoClient>();
  }
  // Loads the record anew through the storage and key provider, not through store_, so it sees
  // what reached the file. A file without a record fails the expectation, while a record without a
  // timeout simply gives nullopt.
  std::optional<std::uint32_t> on_disk() {
    auto record = run(auth::load_session_store(storage_, keys_));
    EXPECT_TRUE(record.has_value() && record->has_value());
    return record && *record ? (*record)->session_lock_after_seconds : std::nullopt;
  }
  std::shared_ptr<FileSessionStorage> storage_;
  std::shared_ptr<FsKeyProvider> keys_;
  std::shared_ptr<auth::SharedSessionStore> store_;
  std::shared_ptr<KivoClient> core_;
};

TEST_F(KivoLockClientTest, IdleTimeoutIsSavedToTheSessionFileAtOnce) {
  KivoSessionLockClient client(core_, store_);
  EXPECT_FALSE(run(client.get_session_lock_after_seconds()).has_value());
  ASSERT_TRUE(run(client.save_session_lock_after_seconds(120)).has_value());
  EXPECT_EQ(run(client.get_session_lock_after_seconds()), std::optional<std::uint32_t>(120));
  // The value must be in the store in memory and, below, in the file as soon as the save returns,
  // with no separate step to persist it.
  EXPECT_EQ(auth::session_lock_delay(store_->copy()), std::optional<std::uint32_t>(120));
  EXPECT_EQ(on_disk(), std::optional<std::uint32_t>(120));
  ASSERT_TRUE(run(client.save_session_lock_after_seconds(std::nullopt)).has_value());
  // Clearing the timeout removes the value but leaves the session record in place, which on_disk()
  // also expects.
  EXPECT_FALSE(on_disk().has_value());

  // A copy for saving shares every part of the store.
  auth::SessionStoreState state = store_->copy();
  auth::SessionStoreState copy = clone_session_state(state);
  EXPECT_EQ(copy.parts, state.parts);
  EXPECT_EQ(auth::stored_account_type(copy), auth::stored_account_type(state));
}

TEST_F(KivoLockClientTest, AccountTypeAndPromptComeFromTheProgram) {
  const std::pair<auth::AccountType, auth::AccountType> kinds[] = {
      {auth::AccountType::User, auth::AccountType::User},
      {auth::AccountType::PersonalAccessToken, auth::AccountType::PersonalAccessToken},
      {auth::AccountType::AgentSession, auth::AccountType::AgentSession}};
  for (auto [core_kind, kind] : kinds) {
    // The account type is read from the shared core, so changing it here is enough for the client
    // built on the next line.
    core_->account_type = core_kind;
    EXPECT_EQ(KivoSessionLockClient(core_, store_).account_type(), kind);
  }
  std::vector<std::string> asked;
  // The third argument replaces the prompt function. The text is copied into asked, since a
  // string_view doesn't own what it points at.
  KivoSessionLockClient client(core_, store_, [&](std::string_view prompt) -> base::Result<base::SecretString> {
    asked.emplace_back(prompt);
    return base::SecretString("1234");
  });
  auto code = run(client.prompt_password("Enter lock code: "));
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(code->view(), "1234");
  EXPECT_EQ(asked, std::vector<std::string>{"Enter lock code: "});
}

}  // namespace
}  // namespace kivo::cli
