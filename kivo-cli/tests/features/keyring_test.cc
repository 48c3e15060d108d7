/*
 * Checks how the local key is created, cached, migrated from an older entry, decoded and removed,
 * and how failures of the credential store come back to the caller. Most tests run a
 * KeyringKeyProvider over FakeStore, whose State is shared with the fixture, so a test can plant
 * secrets or errors before a call and inspect the stored entries afterwards. Stored-key decoding
 * is tested as a plain function with a table of inputs. The last test talks to a real Secret
 * Service instead, by running this test binary again inside a private session bus.
 */
#include "features/keyring.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "base/encoding.h"
#include "base/process.h"
#include "cli_test_support.h"

namespace kivo::cli {
namespace {

using testing::CliTest;
using Kind = CredentialStoreError::Kind;

// An in-memory credential store that counts reads and can fail on demand.
class FakeStore final : public CredentialStore {
 public:
  // Shared by the fixture, the store and every entry handed out. An error that is set stays in
  // force for each later call of its kind until the test resets it, so one provider can be led
  // through a failure and then a recovery.
  struct State {
    // Each entry operation holds this for its whole body, so a lookup and the change that follows
    // it cannot interleave with another call.
    std::mutex mutex;
    std::map<std::string, std::string> secrets;  // account -> secret
    int reads = 0;
    std::optional<base::Error> read_error;
    std::optional<base::Error> write_error;
    std::optional<base::Error> delete_error;
  };

  explicit FakeStore(std::shared_ptr<State> state) : state_(std::move(state)) {}

  base::Result<std::unique_ptr<CredentialEntry>> entry(const std::string& service,
                                                       const std::string& account) override {
    // The service name is part of how the real store finds an entry, so a changed name would make
    // existing users' keys unreachable.
    EXPECT_EQ(service, "OstrelKivoCLI");
    return std::make_unique<Entry>(state_, account);
  }

 private:
  class Entry final : public CredentialEntry {
   public:
    // Holding the State by shared_ptr lets an entry outlive the FakeStore that made it.
    Entry(std::shared_ptr<State> s, std::string account) : s_(std::move(s)), account_(std::move(account)) {}
    base::Result<base::SecretBytes> get_secret() override {
      std::lock_guard lock(s_->mutex);
      // Counted before the error check and the lookup, so failed and empty reads count too.
      ++s_->reads;
      if (s_->read_error) return std::unexpected(*s_->read_error);
      auto it = s_->secrets.find(account_);
      if (it == s_->secrets.end()) {
        // An absent entry is reported as an error of kind NoEntry, not as an empty secret. The
        // provider has to tell this kind from real failures, because only a missing entry may lead
        // to the legacy lookup or a new key.
        return base::fail_of(CredentialStoreError{Kind::NoEntry}, "No matching credential found");
      }
      return base::SecretBytes::from_string(it->second);
    }
    base::Result<void> set_secret(std::span<const std::uint8_t> secret) override {
      std::lock_guard lock(s_->mutex);
      if (s_->write_error) return std::unexpected(*s_->write_error);
      s_->secrets[account_] = std::string(base::as_text(secret));
      return {};
    }
    base::Result<void> delete_credential() override {
      std::lock_guard lock(s_->mutex);
      // Checked before the map is touched, so an injected failure leaves the secrets as they were.
      if (s_->delete_error) return std::unexpected(*s_->delete_error);
      if (s_->secrets.erase(account_) == 0) {
        return base::fail_of(CredentialStoreError{Kind::NoEntry}, "No matching credential found");
      }
      return {};
    }

   private:
    std::shared_ptr<State> s_;
    std::string account_;
  };
  std::shared_ptr<State> state_;
};

// Gives each test a fresh State and an existing session directory. Tests that need a lost key or
// an older entry arrange it themselves before asking for the key.
class KeyringTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    std::filesystem::create_directories(session_dir_);
    state_ = std::make_shared<FakeStore::State>();
  }
  // Each call builds a new provider with nothing cached, over the same State. Calling it twice in
  // a test therefore stands for two runs of the program that share one keyring. The callback
  // captures the fixture, so a provider must not outlive the test.
  std::shared_ptr<KeyringKeyProvider> provider() {
    return std::make_shared<KeyringKeyProvider>(std::make_shared<FakeStore>(state_), session_dir_, [this] {
      // The counter is passed as a parameter because parameters are copied into the coroutine
      // frame. A capture would live in this temporary lambda, which is gone by the time a
      // suspended coroutine resumes.
      return [](int* calls) -> boost::asio::awaitable<base::Result<void>> {
        ++*calls;
        co_return base::Result<void>{};
      }(&force_logouts_);
    });
  }
  std::string scoped() const { return session_account_name(session_dir_); }

  std::shared_ptr<FakeStore::State> state_;
  int force_logouts_ = 0;
};

TEST_F(KeyringTest, AccountNameIsScopedByTheSessionDirectory) {
  std::string name = scoped();
  // The prefix "cli-local-key:" takes 14 characters, which leaves 64 for the part that depends on
  // the directory.
  EXPECT_EQ(name.size(), 78u);
  EXPECT_TRUE(name.starts_with("cli-local-key:"));
  EXPECT_NE(name, session_account_name(base_ + "/other"));
}

TEST_F(KeyringTest, FirstUseCreatesAKeyAndLaterCallsUseTheCache) {
  auto p = provider();
  auto key = run(p->get_key());
  ASSERT_TRUE(key.has_value()) << key.error().message();
  EXPECT_EQ(key->size(), 32u);
  EXPECT_EQ(state_->secrets.at(scoped()), base::base64url_encode(key->span()));
  // 32 bytes are 256 bits; at 6 bits per character that needs 43 characters, with no padding
  // stored.
  EXPECT_EQ(state_->secrets.at(scoped()).size(), 43u);
  // The count so far is taken as a baseline instead of a fixed number, since the first call may
  // look up more than one account. What matters is that the second call adds none.
  int reads = state_->reads;
  EXPECT_EQ(run(p->get_key()), *key);
  EXPECT_EQ(state_->reads, reads);
  // A new process reads the stored entry.
  EXPECT_EQ(run(provider()->get_key()), *key);
}

// The session directory swapped for a link into another directory after it
// was checked: the key still comes, but its lock file is not made there.
TEST_F(KeyringTest, TheLockFileIsNotMadeThroughASwappedDirectory) {
  const std::string other = base_ + "/other";
  std::filesystem::create_directory(other);
  // SetUp made a real directory at this path, and the link can't be created while it exists.
  std::filesystem::remove_all(session_dir_);
  std::filesystem::create_directory_symlink(other, session_dir_);
  auto key = run(provider()->get_key());
  ASSERT_TRUE(key.has_value()) << key.error().message();
  EXPECT_TRUE(std::filesystem::is_empty(other));
}

TEST_F(KeyringTest, LegacyEntryIsCopiedAndKept) {
  base::SecretBytes legacy(32);
  legacy[0] = 7;
  // The older entry uses the bare account name, without the directory part that scoped() adds.
  state_->secrets["cli-local-key"] = base::base64url_encode(legacy.span());
  auto key = run(provider()->get_key());
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, legacy);
  EXPECT_EQ(state_->secrets.at(scoped()), base::base64url_encode(legacy.span()));
  // The old entry must survive the copy, as the bare name is not tied to one session directory.
  EXPECT_TRUE(state_->secrets.contains("cli-local-key"));
}

TEST_F(KeyringTest, FailedMigrationStillGivesTheKey) {
  state_->secrets["cli-local-key"] = base::base64url_encode(std::vector<std::uint8_t>(32, 1));
  // Only writes fail here. The legacy entry can still be read, so the key is returned although its
  // copy under the scoped name could not be stored.
  state_->write_error = base::Error::of(CredentialStoreError{Kind::PlatformFailure}, "Platform failure: denied");
  auto key = run(provider()->get_key());
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ((*key)[0], 1);
}

struct DecodeCase {
  const char* name;
  std::string secret;
  std::string want;
};

// GoogleTest finds this by argument-dependent lookup and shows the case name in failures;
// otherwise it would dump the raw bytes of the struct.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

// Surrounding whitespace is dropped before decoding, and text that isn't unpadded base64url is
// kept byte for byte. "AQID" holds 24 bits and gives 01 02 03, while "AQI=" stays four characters
// because of its padding. Length is not enforced: "AQIDBA" gives four bytes.
const DecodeCase kDecodeCases[] = {
    {"Base64", "AQID", "\x01\x02\x03"},       {"TrailingNewline", "AQID\n", "\x01\x02\x03"},
    {"Spaces", "  AQID \t", "\x01\x02\x03"},  {"PaddedIsRaw", "AQI=", "AQI="},
    {"NotUtf8IsRaw", "\xff\xfe", "\xff\xfe"}, {"OtherLengthKept", "AQIDBA", "\x01\x02\x03\x04"},
};

class DecodeStoredKey : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeStoredKey, DecodesOrKeepsTheBytes) {
  const DecodeCase& c = GetParam();
  EXPECT_EQ(std::string(decode_stored_key(base::SecretBytes::from_string(c.secret)).view()), c.want);
}

// The case names become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(All, DecodeStoredKey, ::testing::ValuesIn(kDecodeCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(KeyringTest, LostKeyWithLocalDataForcesALogoutAndEnds) {
  // The database file stands for data written under a key that the empty store no longer has. A
  // new key could not open it, so get_key must log out and stop instead of creating one.
  put(session_dir_ + "/kivo-cli.db", "data");
  ::testing::internal::CaptureStderr();
  bool exited = false;
  try {
    (void)run(provider()->get_key());  // ends with the exit request looked at below
  } catch (const base::ExitRequest& e) {
    // Caught by hand rather than with EXPECT_THROW so that the exit status can be checked as well.
    exited = e.status == 1;
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(exited);
  EXPECT_EQ(force_logouts_, 1);
  EXPECT_EQ(err,
            "Error: Local encryption key not found but local data exists. Forcing logout for security.\n"
            "Run 'kivo-cli login' to authenticate again.\n");
  EXPECT_TRUE(state_->secrets.empty());  // no key was created
}

TEST_F(KeyringTest, DirectoryNamedLikeTheSessionFileIsNoData) {
  // Only the name matches the session file. If a directory counted as local data, this first use
  // would end in a forced logout.
  std::filesystem::create_directory(session_dir_ + "/session.json");
  auto key = run(provider()->get_key());
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(force_logouts_, 0);
}

TEST_F(KeyringTest, DismissedPromptEndsTheProcess) {
  // Compare the NoStorageAccess read error in the next test, which is returned as a Result; a
  // cancelled prompt ends the run instead.
  state_->read_error =
      base::Error::of(CredentialStoreError{Kind::PlatformFailure}, "Platform failure: User canceled the operation");
  ::testing::internal::CaptureStderr();
  // A dismissed prompt ends the process: `get_key` throws and gives no Result.
  EXPECT_THROW((void)run(provider()->get_key()), base::ExitRequest);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Please authorize access to the system keyring\n");
}

TEST_F(KeyringTest, StoreFailuresAreReportedAndNothingIsCached) {
  state_->read_error =
      base::Error::of(CredentialStoreError{Kind::NoStorageAccess}, "Couldn't access platform storage: no bus");
  // One provider serves all three calls, so an error remembered from the first or second would
  // make the last one fail.
  auto p = provider();
  auto read = run(p->get_key());
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(base::format_error_report(read.error()),
            "Error: Could not get local key from keyring\n\nCaused by:\n    Error accessing credential on keyring: "
            "Couldn't access platform storage: no bus\n");
  state_->read_error.reset();
  // With no entry stored, the new key exists only in memory. Handing it out after a failed write
  // would lose it at exit, so this is an error, unlike a failed migration, where the legacy entry
  // remains.
  state_->write_error = base::Error::of(CredentialStoreError{Kind::PlatformFailure}, "Platform failure: full");
  auto write = run(p->get_key());
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().cause()->message(), "Error accessing keyring: Platform failure: full");
  state_->write_error.reset();
  EXPECT_TRUE(run(p->get_key()).has_value());
}

TEST_F(KeyringTest, RemoveKeyDeletesBothEntries) {
  state_->secrets[scoped()] = "AQID";
  state_->secrets["cli-local-key"] = "AQID";
  auto p = provider();
  EXPECT_TRUE(run(p->remove_key()).has_value());
  EXPECT_TRUE(state_->secrets.empty());
  // Removal can be repeated: NoEntry counts as success for both accounts.
  EXPECT_TRUE(run(p->remove_key()).has_value());  // neither exists
}

TEST_F(KeyringTest, FailedScopedDeletionLeavesTheLegacyEntry) {
  state_->secrets["cli-local-key"] = "AQID";
  // The fake returns this even for an account without an entry, so the deletion fails with it and
  // not with NoEntry, which remove_key accepts.
  state_->delete_error = base::Error::of(CredentialStoreError{Kind::PlatformFailure}, "Platform failure: busy");
  auto removed = run(provider()->remove_key());
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().message(), "Error deleting credential: Platform failure: busy");
  EXPECT_TRUE(state_->secrets.contains("cli-local-key"));
}

// The Secret Service itself: run under a private session bus with an
// unlocked keyring daemon, and checked with secret-tool.
TEST_F(CliTest, SecretServiceKeepsTheKeyWhereSecretToolFindsIt) {
  // The variable tells the two runs of this test apart. Without it, the test checks the tools,
  // starts itself again on a private bus and judges the exit code; with it, the checks further
  // down run against the live service.
  if (::getenv("KIVO_KEYRING_LIVE") == nullptr) {
    for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon", "secret-tool"}) {
      if (std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) != 0) {
        FAIL() << tool << " is not installed, so no Secret Service can run here";
      }
    }
    // The link resolves to the running test binary, which the script starts again.
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string home = base_ + "/home";
    std::filesystem::create_directories(home + "/.local/share/keyrings");
    // HOME and XDG_DATA_HOME point into the test directory, so the daemon doesn't touch the user's
    // own keyrings. The text piped in is the unlock password. Exit code 77 marks a daemon that
    // didn't start, and exec makes the inner test's exit status that of the script.
    std::string script = "export HOME='" + home + "' XDG_DATA_HOME='" + home +
                         "/.local/share' KIVO_KEYRING_LIVE=1; printf test | gnome-keyring-daemon --unlock "
                         "--components=secrets --daemonize >/dev/null 2>&1 || exit 77; exec '" +
                         self + "' --gtest_filter=CliTest.SecretServiceKeepsTheKeyWhereSecretToolFindsIt";
    put(base_ + "/run.sh", script);
    int status = std::system(("dbus-run-session -- sh '" + base_ + "/run.sh' >'" + base_ + "/out.txt' 2>&1").c_str());
    // system() returns a wait status, not an exit code; -1 stands for a child that didn't exit
    // normally.
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code == 77) FAIL() << "gnome-keyring-daemon could not start here";
    EXPECT_EQ(code, 0) << slurp(base_ + "/out.txt");
    return;
  }
  std::filesystem::create_directories(session_dir_);
  // The logout callback is left empty because this test puts no local data in the directory, so a
  // missing key leads to a new one.
  auto provider = new_keyring_key_provider(session_dir_, ForceLogoutFn{});
  ASSERT_TRUE(provider.has_value()) << provider.error().message();
  auto key = run((*provider)->get_key());
  ASSERT_TRUE(key.has_value()) << key.error().message();
  // Asks secret-tool, a separate program, for the entry by service and account, so the check
  // doesn't depend on the provider's own reading code. Output is gathered until fread returns 0.
  auto lookup = [&] {
    std::string cmd = "secret-tool lookup service OstrelKivoCLI account '" + session_account_name(session_dir_) + "'";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[256];
      while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      pclose(p);
    }
    return out;
  };
  EXPECT_EQ(lookup(), base::base64url_encode(key->span()));
  auto again = new_keyring_key_provider(session_dir_, ForceLogoutFn{});
  EXPECT_EQ(run((*again)->get_key()), *key);
  EXPECT_TRUE(run((*provider)->remove_key()).has_value());
  EXPECT_EQ(lookup(), "");
}

}  // namespace
}  // namespace kivo::cli
