#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "cli_test_support.h"
#include "features/key_providers.h"
#include "features/session_dir.h"
#include "kivo-db/db.h"
#include "storage/session_file_lock.h"

namespace kivo::cli {
namespace {

using testing::CliTest;
namespace fs = std::filesystem;

TEST_F(CliTest, SessionDirIsCreatedOwnerOnlyBelowTheBase) {
  set_env("OSTREL_KIVO_SESSION_DIR", base_ + "/not/yet");
  auto dir = resolve_session_dir();
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  EXPECT_EQ(*dir, base_ + "/not/yet/.session");
  struct stat st;
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
}

TEST_F(CliTest, EmptySessionDirVariableMeansTheCurrentDirectory) {
  set_env("OSTREL_KIVO_SESSION_DIR", "");
  fs::path old = fs::current_path();
  fs::current_path(base_);
  auto dir = resolve_session_dir();
  fs::current_path(old);
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, base_ + "/.session");
}

TEST_F(CliTest, WithoutTheVariableTheDataDirectoryIsUsed) {
  set_env("OSTREL_KIVO_SESSION_DIR", std::nullopt);
  set_env("XDG_DATA_HOME", base_ + "/data");
  auto dir = resolve_session_dir();
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, base_ + "/data/ostrel-kivo-cli/.session");
  set_env("XDG_DATA_HOME", "relative");
  set_env("HOME", base_ + "/home");
  EXPECT_EQ(*resolve_session_dir(), base_ + "/home/.local/share/ostrel-kivo-cli/.session");
  set_env("XDG_DATA_HOME", std::nullopt);
  set_env("HOME", std::nullopt);
  auto none = resolve_session_dir();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "Failed to determine data directory for this platform");
}

struct LinkCase {
  const char* name;
  const char* setup;  // what stands in the way
  const char* want;   // message, {} for the path
  const char* path;   // relative to the base
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

constexpr LinkCase kLinkCases[] = {
    {"BaseIsLink", "base-link", "Session directory parent is a symlink, refusing to use it: {}", "link"},
    {"SessionIsLink", "session-link", "Session directory is a symlink, refusing to use it: {}", "link/.session"},
    {"SessionIsFile", "session-file", "Session directory path is not a directory, refusing to use it: {}",
     "link/.session"},
};

class LinkRefusal : public CliTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LinkRefusal, RefusesAndCreatesNothing) {
  const LinkCase& c = GetParam();
  fs::create_directory(base_ + "/target");
  std::string setup = c.setup;
  if (setup == "base-link") {
    fs::create_directory_symlink(base_ + "/target", base_ + "/link");
  } else {
    fs::create_directory(base_ + "/link");
    if (setup == "session-link") fs::create_directory_symlink(base_ + "/target", base_ + "/link/.session");
    if (setup == "session-file") put(base_ + "/link/.session", "x");
  }
  set_env("OSTREL_KIVO_SESSION_DIR", base_ + "/link");
  auto dir = resolve_session_dir();
  ASSERT_FALSE(dir.has_value());
  std::string want = c.want;
  want.replace(want.find("{}"), 2, base_ + "/" + c.path);
  EXPECT_EQ(dir.error().message(), want);
  EXPECT_TRUE(fs::is_empty(base_ + "/target"));
}

INSTANTIATE_TEST_SUITE_P(All, LinkRefusal, ::testing::ValuesIn(kLinkCases),
                         [](const auto& i) { return std::string(i.param.name); });

// A session directory left from before with a looser mode is narrowed to
// owner-only; a tighter one is left as it is.
TEST_F(CliTest, ExistingSessionDirIsNarrowedToOwnerOnly) {
  struct Case {
    mode_t before;
    mode_t after;
  };
  const Case cases[] = {{0755, 0700}, {0777, 0700}, {0750, 0700}, {0701, 0700},
                        {02700, 0700}, {0700, 0700}, {0500, 0500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    fs::create_directory(session_dir_);
    ASSERT_EQ(::chmod(session_dir_.c_str(), c.before), 0);
    auto dir = resolve_session_dir();
    ASSERT_TRUE(dir.has_value()) << dir.error().message();
    struct stat st;
    ASSERT_EQ(::stat(session_dir_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.after);
    ::chmod(session_dir_.c_str(), 0700);
    fs::remove(session_dir_);
  }
}

TEST_F(CliTest, SessionDirOfAnotherUserIsRefused) {
  fs::create_directory(session_dir_);
  ::chmod(session_dir_.c_str(), 0755);
  if (::chown(session_dir_.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "needs root to change a file's owner";
  auto dir = resolve_session_dir();
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().message(), "Session directory " + session_dir_ + " is not owned by the current user");
  struct stat st;
  ASSERT_EQ(::stat(session_dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755);
}

struct ProviderCase {
  const char* name;
  std::optional<std::string> value;
  const char* want_error;  // empty: accepted
};

void PrintTo(const ProviderCase& c, std::ostream* os) { *os << c.name; }

const ProviderCase kProviderCases[] = {
    {"Fs", "fs", ""},
    {"Env", "env", ""},
    {"UpperFs", "FS", "Invalid OSTREL_KIVO_KEY_PROVIDER value: 'FS'. Valid values are 'fs', 'keyring', or 'env'"},
    {"CapitalKeyring", "Keyring",
     "Invalid OSTREL_KIVO_KEY_PROVIDER value: 'Keyring'. Valid values are 'fs', 'keyring', or 'env'"},
    {"LeadingSpace", " fs",
     "Invalid OSTREL_KIVO_KEY_PROVIDER value: ' fs'. Valid values are 'fs', 'keyring', or 'env'"},
};

class ProviderChoice : public CliTest, public ::testing::WithParamInterface<ProviderCase> {};

TEST_P(ProviderChoice, FollowsTheVariableExactly) {
  const ProviderCase& c = GetParam();
  set_env("OSTREL_KIVO_KEY_PROVIDER", c.value);
  set_env("OSTREL_KIVO_ENCRYPTION_KEY", "secret");
  fs::create_directories(session_dir_);
  auto provider = select_local_key_provider(session_dir_, ForceLogoutFn{});
  if (std::string(c.want_error).empty()) {
    ASSERT_TRUE(provider.has_value()) << provider.error().message();
    auto key = run((*provider)->get_key());
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->size(), 32u);
  } else {
    ASSERT_FALSE(provider.has_value());
    EXPECT_EQ(provider.error().message(), c.want_error);
  }
}

INSTANTIATE_TEST_SUITE_P(All, ProviderChoice, ::testing::ValuesIn(kProviderCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(CliTest, EnvProviderNeedsAValue) {
  const std::string message =
      "OSTREL_KIVO_ENCRYPTION_KEY environment variable must be set and non-empty when using env key provider";
  set_env("OSTREL_KIVO_ENCRYPTION_KEY", std::nullopt);
  auto unset = new_env_key_provider();
  ASSERT_FALSE(unset.has_value());
  EXPECT_EQ(unset.error().message(), message);
  EXPECT_NE(unset.error().cause(), nullptr);
  set_env("OSTREL_KIVO_ENCRYPTION_KEY", "");
  auto empty = new_env_key_provider();
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), message);
  EXPECT_EQ(empty.error().cause(), nullptr);
}

TEST_F(CliTest, EnvProviderKeyIsTheDigestOfTheExactText) {
  auto key_of = [&](const std::string& text) {
    set_env("OSTREL_KIVO_ENCRYPTION_KEY", text);
    auto provider = new_env_key_provider();
    return std::string(run((*provider)->get_key())->view());
  };
  EXPECT_EQ(key_of("pass"), key_of("pass"));
  EXPECT_NE(key_of("pass"), key_of(" pass "));
  EXPECT_EQ(key_of("x").size(), 32u);
  set_env("OSTREL_KIVO_ENCRYPTION_KEY", "pass");
  auto provider = *new_env_key_provider();
  EXPECT_TRUE(run(provider->remove_key()).has_value());
  EXPECT_EQ(std::string(run(provider->get_key())->view()), key_of("pass"));
}

TEST(KeyFingerprint, ShowsTheEndsOfTheDigest) {
  // SHA-256 of "abc" is ba7816bf...f20015ad.
  std::string abc = "abc";
  EXPECT_EQ(key_fingerprint(std::span(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size())), "ba78...15ad");
}

struct KeyFileCase {
  const char* name;
  int length;  // -1: no file
  bool accepted;
};

void PrintTo(const KeyFileCase& c, std::ostream* os) { *os << c.name; }

constexpr KeyFileCase kKeyFileCases[] = {
    {"Exact", 32, true}, {"OneShort", 31, false}, {"OneLong", 33, false}, {"Empty", 0, false}, {"Absent", -1, true},
};

class KeyFileLength : public CliTest, public ::testing::WithParamInterface<KeyFileCase> {};

TEST_P(KeyFileLength, OnlyThirtyTwoBytesAreAKey) {
  const KeyFileCase& c = GetParam();
  fs::create_directories(session_dir_);
  std::string path = session_dir_ + "/local.key";
  if (c.length >= 0) put(path, std::string(static_cast<std::size_t>(c.length), 'k'));
  FsKeyProvider provider(session_dir_);
  auto key = run(provider.get_key());
  if (!c.accepted) {
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().message(), "Local key file has an invalid length, refusing to use it: " + path);
    EXPECT_EQ(slurp(path).size(), static_cast<std::size_t>(c.length));  // never rewritten
    return;
  }
  ASSERT_TRUE(key.has_value()) << key.error().message();
  EXPECT_EQ(key->size(), 32u);
  EXPECT_EQ(slurp(path), std::string(key->view()));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  if (c.length < 0) { EXPECT_EQ(st.st_mode & 0777, 0600); }
  EXPECT_EQ(std::string(run(provider.get_key())->view()), std::string(key->view()));
}

INSTANTIATE_TEST_SUITE_P(All, KeyFileLength, ::testing::ValuesIn(kKeyFileCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(CliTest, KeyFileThatIsALinkOrADirectoryIsRefused) {
  fs::create_directories(session_dir_);
  std::string path = session_dir_ + "/local.key";
  put(base_ + "/real", std::string(32, 'k'));
  fs::create_symlink(base_ + "/real", path);
  FsKeyProvider provider(session_dir_);
  auto linked = run(provider.get_key());
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().message(), "Local key file is a symlink, refusing to use it: " + path);
  auto remove_link = run(provider.remove_key());
  ASSERT_FALSE(remove_link.has_value());
  EXPECT_EQ(remove_link.error().message(), "Local key file is a symlink, refusing to remove it: " + path);
  EXPECT_TRUE(fs::exists(base_ + "/real"));

  fs::remove(path);
  fs::create_directory(path);
  auto dir = run(provider.get_key());
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().message(), "Local key file is not a regular file, refusing to use it: " + path);
  EXPECT_TRUE(run(provider.remove_key()).has_value());
  EXPECT_TRUE(fs::is_directory(path));
}

TEST_F(CliTest, RemovingTheKeyFile) {
  fs::create_directories(session_dir_);
  FsKeyProvider provider(session_dir_);
  EXPECT_TRUE(run(provider.remove_key()).has_value());  // nothing there
  ASSERT_TRUE(run(provider.get_key()).has_value());
  EXPECT_TRUE(run(provider.remove_key()).has_value());
  EXPECT_FALSE(fs::exists(session_dir_ + "/local.key"));
}

// Under any umask, the directories made on the way to the base directory are
// owner-only: one open to others would let another user swap the session
// directory below it. A directory already there is left as it is.
TEST_F(CliTest, MissingParentsOfTheBaseAreMadeOwnerOnlyWhateverTheUmask) {
  fs::create_directory(base_ + "/there");
  ::chmod((base_ + "/there").c_str(), 0755);
  for (const mode_t mask : {0000, 0022, 0700}) {
    SCOPED_TRACE(mask);
    const std::string top = base_ + "/there/a" + std::to_string(mask);
    set_env("OSTREL_KIVO_SESSION_DIR", top + "/b/base");
    const mode_t previous = ::umask(mask);
    auto dir = resolve_session_dir();
    ::umask(previous);
    ASSERT_TRUE(dir.has_value()) << dir.error().message();
    for (const std::string& made : {top, top + "/b", top + "/b/base"}) {
      struct stat st;
      ASSERT_EQ(::stat(made.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
    }
  }
  struct stat st;
  ASSERT_EQ(::stat((base_ + "/there").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// The session directory swapped for a link into another directory after it
// was checked: no file of the session is made over there.
TEST_F(CliTest, NoSessionFileIsMadeInADirectorySwappedForALink) {
  const std::string other = base_ + "/other";
  fs::create_directory(other);
  fs::create_directory_symlink(other, session_dir_);
  struct Case {
    const char* name;
    std::function<base::Result<void>()> use;
    const char* error;
  };
  const Case cases[] = {
      {"the local key", [&]() -> base::Result<void> {
         FsKeyProvider provider(session_dir_);
         auto key = run(provider.get_key());
         if (!key) return std::unexpected(std::move(key.error()));
         return {};
       }, "Error reading local key file"},
      {"the session lock", [&]() -> base::Result<void> {
         FileSessionLock lock(session_dir_ + "/session.lock");
         auto held = run(lock.lock_exclusive());
         if (!held) return std::unexpected(std::move(held.error()));
         return {};
       }, "Error opening session lock file "},
      {"the database", [&]() -> base::Result<void> {
         auto pool = run(db::open_database(session_dir_, base::SecretBytes(32)));
         if (!pool) return std::unexpected(std::move(pool.error()));
         return {};
       }, "Failed to create base directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto used = c.use();
    ASSERT_FALSE(used.has_value());
    EXPECT_TRUE(used.error().message().starts_with(c.error)) << used.error().message();
    EXPECT_TRUE(fs::is_empty(other));
  }
}

// A database already open keeps to the directory it was opened in: the
// library's journal, made at each write, does not follow the directory's
// path to where it points after a swap.
TEST_F(CliTest, TheDatabaseKeepsToItsDirectoryAfterASwap) {
  fs::create_directories(session_dir_);
  auto pool = run(db::open_database(session_dir_, base::SecretBytes(32)));
  ASSERT_TRUE(pool.has_value()) << pool.error().message();
  const std::string other = base_ + "/other", moved = base_ + "/moved";
  fs::create_directory(other);
  fs::rename(session_dir_, moved);
  fs::create_directory_symlink(other, session_dir_);
  auto conn = run(db::get_db_connection(*pool));
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  // A journal kept after its transaction, so that where it was made shows.
  auto wrote = conn->get().execute_batch(
      "PRAGMA journal_mode=PERSIST; CREATE TABLE swapped(x); INSERT INTO swapped VALUES (1);");
  ASSERT_TRUE(wrote.has_value()) << wrote.error().message();
  EXPECT_TRUE(fs::is_empty(other));
  EXPECT_TRUE(fs::exists(moved + "/kivo-cli.db-journal"));
}

}  // namespace
}  // namespace kivo::cli
