#include "storage/session_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kivo-fs/atomic_file.h"
#include "storage/session_storage.h"

namespace kivo::cli {
namespace {

// The name of the list that `name` matches, or "" when none does.
std::string matched_by(const std::string& name) {
  for (const base::OwnName& own : own_session_names()) {
    if (own.matches(name)) return std::string(own.name);
  }
  return "";
}

// The removal takes a temporary name only in the exact form its maker gives
// it: the names the makers give are the program's, names that merely look
// like them (a user's backup or draft, another program's temporary file) are
// not.
TEST(SessionFilesTest, TemporaryNamesAreMatchedOnlyInTheirMakersForm) {
  const std::string pid = std::to_string(::getpid());
  struct Case {
    std::string name;
    std::string matched;  // the list's name that takes it, "" for none
  };
  const std::string uuid = "0c1d2e3f-4a5b-4c7d-8e9f-a0b1c2d3e4f5";
  const std::vector<Case> cases = {
      // Made by the makers themselves.
      {new_session_temp_name(), "session.tmp."},
      {new_session_temp_name(), "session.tmp."},
      {new_local_key_temp_name(), "local.key.tmp."},
      {fs::atomic_temp_name(), "."},
      {fs::atomic_temp_name(), "."},
      // Those of another process.
      {"session.tmp.12.0", "session.tmp."},
      {"local.key.tmp.4194304.18446744073709551615", "local.key.tmp."},
      {"." + uuid + ".tmp", "."},
      {"session.json", "session.json"},
      {"local.key", "local.key"},
      {"kivo-cli.db.lock", "kivo-cli.db.lock"},
      // Look-alikes.
      {"session.tmp.backup", ""},
      {"session.tmp.", ""},
      {"session.tmp.12", ""},
      {"session.tmp.12.", ""},
      {"session.tmp..3", ""},
      {"session.tmp.-1.2", ""},
      {"session.tmp.+1.2", ""},
      {"session.tmp.1.-2", ""},
      {"session.tmp.1.2.3", ""},
      {"session.tmp.01.2", ""},
      {"session.tmp.0.2", ""},
      {"session.tmp.1.2 ", ""},
      {"session.tmp. 1.2", ""},
      {"session.tmp.1.123456789012345678901", ""},
      {"xsession.tmp.1.2", ""},
      {"local.key.tmp.old", ""},
      {"local.key.tmp.1", ""},
      {"local.key.tmp.1.x", ""},
      {".draft.tmp", ""},
      {".report.docx.tmp", ""},
      {".tmp", ""},
      {"..tmp", ""},
      {".0C1D2E3F-4A5B-4C7D-8E9F-A0B1C2D3E4F5.tmp", ""},
      {".0c1d2e3f-4a5b-1c7d-8e9f-a0b1c2d3e4f5.tmp", ""},  // version 1
      {".0c1d2e3f-4a5b-4c7d-cf9f-a0b1c2d3e4f5.tmp", ""},  // another variant
      {".0c1d2e3f4a5b-4c7d-8e9f-a0b1c2d3e4f5-.tmp", ""},
      {".0c1d2e3f-4a5b-4c7d-8e9f-a0b1c2d3e4fg.tmp", ""},
      {"." + uuid + ".tmp.old", ""},
      {"." + uuid + "x.tmp", ""},
      {uuid + ".tmp", ""},
      {"session.json.tmp", ""},
      {"local.key.old", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matched_by(c.name), c.matched) << c.name;
  }
  // The makers' names carry this process's id.
  EXPECT_TRUE(new_session_temp_name().starts_with("session.tmp." + pid + "."));
  EXPECT_TRUE(new_local_key_temp_name().starts_with("local.key.tmp." + pid + "."));
}

// The key files, and the locks a removal holds after them, go only once the
// rest is gone; the held locks are last, in the order they are taken (the
// logins' lock last), each for its holder to remove once everything before
// it is gone.
TEST(SessionFilesTest, TheKeysAndTheHeldLocksComeLastAndGuarded) {
  const auto names = own_session_names();
  ASSERT_GT(names.size(), kRemovalHeldLocks);
  EXPECT_EQ(names.front().name, "session.json");
  std::vector<std::string> held;
  for (const base::OwnName& own : names.last(kRemovalHeldLocks)) held.emplace_back(own.name);
  EXPECT_EQ(held, (std::vector<std::string>{kDatabaseLockFileName, kLoginLockFileName}));
  std::vector<std::string> guarded;
  bool seen_guarded = false;
  for (const base::OwnName& own : names) {
    if (own.guarded) guarded.emplace_back(own.name);
    // Nothing unguarded after the first guarded name: it would go while a
    // key that stays behind a name before it is still there.
    EXPECT_TRUE(own.guarded || !seen_guarded) << own.name;
    seen_guarded = seen_guarded || own.guarded;
  }
  EXPECT_EQ(guarded, (std::vector<std::string>{"user_keys.enc", "passphrases.enc", "pat_key", "local.key.tmp.",
                                               "local.key", "kivo-cli.db.lock", "login.lock"}));
}

}  // namespace
}  // namespace kivo::cli
