#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <utility>

#include "base/error_text.h"
#include "base/testing/file_tree.h"
#include "cli_test_support.h"
#include "features/key_providers.h"
#include "features/local_data.h"
#include "features/session_dir.h"
#include "kivo-db/db.h"
#include "storage/session_file_lock.h"
#include "storage/session_files.h"
#include "storage/session_storage.h"
#include "update/check.h"
#include "update/release_track.h"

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
// owner-only; a tighter one is left as it is. One in which others can make
// names is refused as it is, not narrowed, sticky or not.
TEST_F(CliTest, ExistingSessionDirIsNarrowedToOwnerOnly) {
  struct Case {
    mode_t before;
    mode_t after;
    bool refused = false;
  };
  const Case cases[] = {{0755, 0700},        {0750, 0700},       {0701, 0700},         {02700, 0700},
                        {0700, 0700},        {0500, 0500},       {01755, 0700},        {01770, 0700},
                        {0777, 0777, true},  {0703, 0703, true}, {01777, 01777, true}, {01733, 01733, true},
                        {01703, 01703, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    fs::create_directory(session_dir_);
    ASSERT_EQ(::chmod(session_dir_.c_str(), c.before), 0);
    auto dir = resolve_session_dir();
    if (c.refused) {
      ASSERT_FALSE(dir.has_value());
      EXPECT_EQ(dir.error().message(),
                session_dir_ +
                    " can be written by other users, so what is in it cannot be trusted; remove it with `kivo-cli "
                    "logout --force` and log in again");
    } else {
      ASSERT_TRUE(dir.has_value()) << dir.error().message();
    }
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
  if (c.length >= 0) put_secret(path, std::string(static_cast<std::size_t>(c.length), 'k'));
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
  if (c.length < 0) {
    EXPECT_EQ(st.st_mode & 0777, 0600);
  }
  EXPECT_EQ(std::string(run(provider.get_key())->view()), std::string(key->view()));
}

INSTANTIATE_TEST_SUITE_P(All, KeyFileLength, ::testing::ValuesIn(kKeyFileCases),
                         [](const auto& i) { return std::string(i.param.name); });

// A key file that anyone but the user may read is no secret: neither read
// nor made anew, whatever the owner's bits, and left as it is (the forced
// logout removes it).
TEST_F(CliTest, AKeyFileOthersMayReadIsRefused) {
  const std::string key(32, 'k');
  struct Case {
    mode_t mode;
    bool used;
  };
  const Case cases[] = {{0600, true},  {0400, true},  {0700, true},  {0640, false},
                        {0604, false}, {0644, false}, {0660, false}, {0610, false}};
  fs::create_directories(session_dir_);
  const std::string path = session_dir_ + "/local.key";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    put_secret(path, key);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    FsKeyProvider provider(session_dir_);
    auto read = run(provider.read_key());
    auto got = run(provider.get_key());
    if (c.used) {
      ASSERT_TRUE(read.has_value() && read->has_value()) << base::format_with_causes(read.error());
      EXPECT_EQ(std::string((*read)->view()), key);
      ASSERT_TRUE(got.has_value()) << base::format_with_causes(got.error());
      EXPECT_EQ(std::string(got->view()), key);
    } else {
      const std::string refusal = path +
                                  " can be read by other users, so it is no longer secret; remove it with `kivo-cli "
                                  "logout --force` and log in again";
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(base::format_with_causes(read.error()), refusal);
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(base::format_with_causes(got.error()), refusal);
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(slurp(path), key);
    fs::remove(path);
  }
}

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

// The names the key file can have besides its own: those the program's
// own temporary names give it in the directory (a run killed after it
// linked its key in place, before it removed the temporary name, leaves
// one) go, and the key is used; with any other name among them, the key is
// refused and every name stays. A new key is put in place past a
// temporary name already taken, which stays as it was.
TEST_F(CliTest, TheKeyFilesOtherNames) {
  const std::string key(32, 'k');
  struct Case {
    const char* name;
    // Other names of the key file, in the session directory ("../" ones in
    // the base directory); none and no key file: a leftover at the next
    // temporary name.
    std::vector<std::string> links;
    bool used;
    std::vector<std::string> left;  // the names left beside local.key
  };
  const std::string pid = std::to_string(::getpid());
  const Case cases[] = {
      {"a temporary name", {"local.key.tmp." + pid + ".7"}, true, {}},
      {"temporary names of two runs", {"local.key.tmp.1.0", "local.key.tmp.2.0"}, true, {}},
      {"a name that only looks like one", {"local.key.tmp.old"}, false, {"local.key.tmp.old"}},
      {"a temporary name and a name elsewhere", {"local.key.tmp.1.0", "../copy"}, false, {"local.key.tmp.1.0"}},
      {"no key file, the next temporary name taken", {}, true, {"next"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(session_dir_);
    fs::remove(base_ + "/copy");
    fs::create_directories(session_dir_);
    const std::string path = session_dir_ + "/local.key";
    std::vector<std::string> want_left = c.left;
    if (c.links.empty()) {
      const std::string given = new_local_key_temp_name();
      const std::string next =
          given.substr(0, given.rfind('.') + 1) + std::to_string(std::stoul(given.substr(given.rfind('.') + 1)) + 1);
      put(session_dir_ + "/" + next, "a leftover");
      want_left = {next};
    } else {
      put_secret(path, key);
      for (const std::string& link : c.links) {
        ASSERT_EQ(::link(path.c_str(), (session_dir_ + "/" + link).c_str()), 0) << link;
      }
    }
    FsKeyProvider provider(session_dir_);
    auto got = run(provider.get_key());
    if (c.used) {
      ASSERT_TRUE(got.has_value()) << base::format_with_causes(got.error());
      if (!c.links.empty()) {
        EXPECT_EQ(std::string(got->view()), key);
      }
      EXPECT_EQ(fs::hard_link_count(path), 1u);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(base::format_with_causes(got.error()),
                "Error reading local key file: " + path + " has more than one link");
    }
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(session_dir_)) {
      if (entry.path().filename() != "local.key") left.push_back(entry.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, want_left);
    if (c.links.empty()) {
      EXPECT_EQ(slurp(session_dir_ + "/" + want_left.at(0)), "a leftover");
    }
  }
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
      {"the local key",
       [&]() -> base::Result<void> {
         FsKeyProvider provider(session_dir_);
         auto key = run(provider.get_key());
         if (!key) return std::unexpected(std::move(key.error()));
         return {};
       },
       "Error reading local key file"},
      {"the session lock",
       [&]() -> base::Result<void> {
         FileSessionLock lock(session_dir_ + "/session.lock");
         auto held = run(lock.lock_exclusive());
         if (!held) return std::unexpected(std::move(held.error()));
         return {};
       },
       "Error opening session lock file "},
      {"the database",
       [&]() -> base::Result<void> {
         auto pool = run(db::open_database(session_dir_, base::SecretBytes(32)));
         if (!pool) return std::unexpected(std::move(pool.error()));
         return {};
       },
       "Failed to create base directory"},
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

// "ok", or the error with its causes.
template <class T>
std::string outcome(const base::Result<T>& result) {
  return result ? std::string("ok") : base::format_with_causes(result.error());
}

// What the program does with each file of the session directory, each use
// of it in turn: "ok" or the error.
std::map<std::string, std::string> use_every_session_file(CliTest& test, const std::string& dir) {
  std::map<std::string, std::string> out;
  // A read, then a write, of one file.
  const auto read_then_write = [](std::string read, const std::string& write) { return read + " / " + write; };
  FileSessionStorage storage(dir + "/session.json");
  auto read = test.run(storage.read_session_file());
  out["session.json"] =
      read_then_write(read && !read->has_value() ? std::string("none") : outcome(read),
                      outcome(test.run(storage.write_session_file(std::vector<std::uint8_t>{'{', '}'}))));
  out["session.lock"] = outcome(test.run(storage.session_lock()->lock_exclusive()));
  FsKeyProvider provider(dir);
  out["local.key"] = outcome(test.run(provider.get_key()));
  out["kivo-cli.db"] = outcome(test.run(db::open_database(dir, base::SecretBytes(32))));
  std::string last_check = outcome(test.run(read_last_update_check(dir)));
  out[".last_update_check"] = read_then_write(last_check, outcome(test.run(write_last_update_check(dir, 1700000000))));
  std::string track = outcome(test.run(read_release_track_in(dir)));
  out["update_track"] = read_then_write(track, outcome(test.run(write_release_track(dir, "beta"))));
  return out;
}

// Each file the program keeps in the session directory is used only when it
// is a regular file of the user's: a link there (to a file of the user's
// elsewhere), a FIFO, or another user's file is neither followed, waited
// on, emptied nor written, and what stands there is left as it was.
TEST_F(CliTest, EachSessionFileIsUsedOnlyAsARegularFileOfTheUser) {
  set_env("OSTREL_KIVO_RELEASE_CHANNEL", std::nullopt);
  const std::vector<std::string> files = {"session.json", "kivo-cli.db",        "session.lock",
                                          "local.key",    ".last_update_check", "update_track"};
  const std::string outside = base_ + "/outside";
  struct Plant {
    const char* name;
    bool needs_root;
    // The use of each file, by its name.
    std::map<std::string, std::string> want;
  };
  const auto at = [&](const std::string& name) { return session_dir_ + "/" + name; };
  const Plant plants[] = {
      {"link",
       false,
       {{"session.json",
         "Session file is a symlink, which is not allowed for security reasons / Session file is a symlink, which is "
         "not allowed for security reasons"},
        {"session.lock", "Error opening session lock file " + at("session.lock") +
                             ": Session lock file is a symlink, refusing to use it: " + at("session.lock")},
        {"local.key", "Local key file is a symlink, refusing to use it: " + at("local.key")},
        {"kivo-cli.db", "Database file is a symlink, refusing to use it: " + at("kivo-cli.db")},
        {".last_update_check", "Last check file is a symlink, refusing to use it: " + at(".last_update_check") +
                                   " / Last check file is a symlink, refusing to use it: " + at(".last_update_check")},
        {"update_track", "Update track file is a symlink, refusing to use it: " + at("update_track") + " / ok"}}},
      {"fifo",
       false,
       {{"session.json", "none / ok"},
        {"session.lock", "Error opening session lock file " + at("session.lock") + ": " + at("session.lock") +
                             " is not a regular file"},
        {"local.key", "Error reading local key file: " + at("local.key") + " is not a regular file"},
        {"kivo-cli.db", at("kivo-cli.db") + " is not a regular file"},
        {".last_update_check", "Failed to open last check file: " + at(".last_update_check") +
                                   " is not a regular file / Failed to create last check file: " +
                                   at(".last_update_check") + " is not a regular file"},
        {"update_track", "Failed to open update track file: " + at("update_track") +
                             " is not a regular file / Failed to write update track file: update_track is not a "
                             "regular file"}}},
      {"theirs",
       true,
       {{"session.json", "Error reading session file: " + at("session.json") + " belongs to another user / ok"},
        {"session.lock", "Error opening session lock file " + at("session.lock") + ": " + at("session.lock") +
                             " belongs to another user"},
        {"local.key", "Error reading local key file: " + at("local.key") + " belongs to another user"},
        {"kivo-cli.db", at("kivo-cli.db") + " belongs to another user"},
        {".last_update_check", "Failed to open last check file: " + at(".last_update_check") +
                                   " belongs to another user / Failed to create last check file: " +
                                   at(".last_update_check") + " belongs to another user"},
        {"update_track", "Failed to open update track file: " + at("update_track") +
                             " belongs to another user / Failed to write update track file: update_track belongs to "
                             "another user"}}},
  };
  for (const Plant& plant : plants) {
    if (plant.needs_root && ::geteuid() != 0) continue;
    SCOPED_TRACE(plant.name);
    fs::remove_all(session_dir_);
    fs::create_directories(session_dir_);
    put(outside, "the user's own");
    for (const std::string& file : files) {
      const std::string path = at(file);
      if (std::string(plant.name) == "link") {
        fs::create_symlink(outside, path);
      } else if (std::string(plant.name) == "fifo") {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      } else {
        put(path, "theirs");
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
      }
    }
    std::map<std::string, struct stat> before;
    for (const std::string& file : files) ASSERT_EQ(::lstat(at(file).c_str(), &before[file]), 0);
    const auto got = use_every_session_file(*this, session_dir_);
    for (const std::string& file : files) {
      SCOPED_TRACE(file);
      EXPECT_EQ(got.at(file), plant.want.at(file));
      struct stat now {};
      ASSERT_EQ(::lstat(at(file).c_str(), &now), 0);
      // The session file and the track file are replaced by name (a rename
      // over a link or a FIFO touches nothing it leads to); every other one
      // is left as it was.
      const bool replaced = (file == "session.json" || file == "update_track") && got.at(file).ends_with(" / ok");
      if (!replaced) {
        EXPECT_EQ(now.st_ino, before[file].st_ino);
        EXPECT_EQ(now.st_mode, before[file].st_mode);
        EXPECT_EQ(now.st_size, before[file].st_size);
      }
    }
    EXPECT_EQ(slurp(outside), "the user's own");
  }
}

// The session directory is checked once and held: renamed aside and
// replaced by a link into another directory after its check, it still gets
// every file of the session, and the other directory nothing.
TEST_F(CliTest, TheSessionDirectoryIsHeldFromItsCheckOn) {
  set_env("OSTREL_KIVO_RELEASE_CHANNEL", std::nullopt);
  auto dir = resolve_session_dir();
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  const std::string other = base_ + "/other", moved = base_ + "/moved";
  fs::create_directory(other);
  fs::rename(session_dir_, moved);
  fs::create_directory_symlink(other, session_dir_);

  auto again = resolve_session_dir();
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(*again, *dir);
  const auto got = use_every_session_file(*this, *dir);
  for (const auto& [file, used] : got) {
    SCOPED_TRACE(file);
    EXPECT_TRUE(used == "ok / ok" || used == "ok" || used == "none / ok") << used;
  }
  EXPECT_TRUE(fs::is_empty(other));
  std::vector<std::string> made;
  for (const auto& e : fs::directory_iterator(moved)) made.push_back(e.path().filename().string());
  std::sort(made.begin(), made.end());
  EXPECT_EQ(made, (std::vector<std::string>{".last_update_check", "kivo-cli.db", "local.key", "session.json",
                                            "session.lock", "update_track"}));
}

// A base directory that another user owns is refused before anything is
// made in it: whoever owns it could swap the session directory inside. One
// of the user's, or of root (sticky and open to all, as /tmp is), is taken.
TEST_F(CliTest, ABaseDirectoryOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
  struct Case {
    const char* name;
    uid_t owner;
    bool refused;
  };
  const Case cases[] = {{"another user's", 65534, true}, {"root's", 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = base_ + "/base-" + std::to_string(c.owner);
    fs::create_directory(base);
    ASSERT_EQ(::chown(base.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(base.c_str(), 01777), 0);
    set_env("OSTREL_KIVO_SESSION_DIR", base);
    auto dir = resolve_session_dir();
    if (c.refused) {
      ASSERT_FALSE(dir.has_value());
      EXPECT_EQ(dir.error().message(), base + " belongs to another user");
      EXPECT_TRUE(fs::is_empty(base));
    } else {
      ASSERT_TRUE(dir.has_value()) << dir.error().message();
      EXPECT_TRUE(fs::is_directory(base + "/.session"));
    }
  }
}

// The seams of the tests below, run once where another process could act:
// before the next removal of a name (whichever call makes it), and right
// after the next directory made.
std::function<void()>& before_removal() {
  static std::function<void()> hook;
  return hook;
}
std::function<void(const char*)>& after_mkdir() {
  static std::function<void(const char*)> hook;
  return hook;
}

using base::testing::tree_of;

// The removal of the local data while another user who can write the base
// directory, or the directory above it, swaps a link in at its first
// removal: into a directory of the user's elsewhere that holds files of the
// same names. The session directory checked is emptied wherever it now is,
// its name goes only while it names that directory, and the user's other
// directory keeps every file.
TEST_F(CliTest, LogoutKeepsToTheDirectoryCheckedWhileItIsSwapped) {
  const fs::path top = fs::path(base_) / "top", base = top / "base", session = base / ".session";
  const fs::path precious = fs::path(base_) / "precious";
  set_env("OSTREL_KIVO_SESSION_DIR", base.string());
  struct Case {
    const char* name;
    std::function<void()> swap;
    fs::path link;         // the name the swap made a link
    fs::path checked_now;  // where the directory checked is after the swap
  };
  const Case cases[] = {
      {"the session directory swapped for a link",
       [&] {
         fs::rename(session, base / ".aside");
         fs::create_directory_symlink(precious, session);
       },
       session, base / ".aside"},
      {"the base swapped for a link",
       [&] {
         fs::rename(base, top / "aside");
         fs::create_directory_symlink(precious, base);
       },
       base, top / "aside" / ".session"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(top);
    fs::remove_all(precious);
    auto dir = resolve_session_dir();
    ASSERT_TRUE(dir.has_value()) << dir.error().message();
    for (const fs::path& at : {session, precious, precious / ".session"}) {
      fs::create_directories(at);
      put((at / "local.key").string(), std::string(32, 'k'));
      put((at / "session.json").string(), at == session ? "mine" : "precious");
      if (at != session) {
        fs::create_directories(at / "sub");
        put((at / "sub" / "deeper").string(), "precious");
      }
    }
    const std::string kept = tree_of(precious);
    before_removal() = c.swap;
    ::testing::internal::CaptureStdout();
    auto removed = run(remove_base_dir());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    before_removal() = nullptr;
    EXPECT_EQ(tree_of(precious), kept);
    ASSERT_TRUE(removed.has_value()) << base::format_with_causes(removed.error());
    // Emptied; gone too where its name still named it.
    if (fs::exists(c.checked_now)) {
      EXPECT_TRUE(fs::is_empty(c.checked_now));
    }
    EXPECT_TRUE(fs::is_symlink(c.link));
    // Let go: the next look makes and checks a new one.
    fs::remove(c.link);
    auto anew = resolve_session_dir();
    ASSERT_TRUE(anew.has_value()) << anew.error().message();
    EXPECT_TRUE(fs::is_empty(session));
  }
}

// A directory made on the way to a new base and swapped for a link before
// it is opened is not followed: the directory the link leads to is not
// narrowed, nor is anything made in it.
TEST_F(CliTest, AParentMadeAndSwappedForALinkIsNotFollowed) {
  const fs::path precious = fs::path(base_) / "precious", made = fs::path(base_) / "made";
  fs::create_directory(precious);
  ::chmod(precious.c_str(), 0755);
  set_env("OSTREL_KIVO_SESSION_DIR", (made / "deeper" / "base").string());
  after_mkdir() = [&](const char* name) {
    if (fs::path(name).filename() != "made") return;
    fs::rename(made, fs::path(base_) / "aside");
    fs::create_directory_symlink(precious, made);
  };
  auto dir = resolve_session_dir();
  after_mkdir() = nullptr;
  struct stat st {};
  ASSERT_EQ(::stat(precious.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(fs::is_empty(precious));
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(base::format_with_causes(dir.error()),
            "Error creating session directory: Too many levels of symbolic links (os error 40)");
}

}  // namespace
}  // namespace kivo::cli

// The seams above: this test program's own calls that remove a name or make
// a directory, which the code under test calls instead of the C library's.
namespace {

int removing(long call, long dir, const char* name, long flags) {
  if (auto hook = std::exchange(kivo::cli::before_removal(), nullptr)) hook();
  return static_cast<int>(::syscall(call, dir, name, flags));
}

int making(int dir, const char* name, mode_t mode) {
  const int made = static_cast<int>(::syscall(SYS_mkdirat, dir, name, mode));
  if (made == 0) {
    if (auto hook = std::exchange(kivo::cli::after_mkdir(), nullptr)) hook(name);
  }
  return made;
}

}  // namespace

extern "C" int unlinkat(int dir, const char* name, int flags) noexcept {
  return removing(SYS_unlinkat, dir, name, flags);
}
extern "C" int unlink(const char* path) noexcept { return removing(SYS_unlinkat, AT_FDCWD, path, 0); }
extern "C" int rmdir(const char* path) noexcept { return removing(SYS_unlinkat, AT_FDCWD, path, AT_REMOVEDIR); }
extern "C" int mkdirat(int dir, const char* name, mode_t mode) noexcept { return making(dir, name, mode); }
extern "C" int mkdir(const char* path, mode_t mode) noexcept { return making(AT_FDCWD, path, mode); }
