/*
 * Compares what the session info command reports with fixed tables of cases: the human and JSON
 * text of an InfoOutput, the environment text, the install method read from a path and the release
 * track. Each test loops over its own table and names the running case with SCOPED_TRACE, so a
 * failure points at its row. The formatting, environment and path checks are plain function calls.
 * The release track test also needs a runtime, a directory on disk and a process-wide environment
 * variable, which it sets or clears again for each case.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/runtime.h"
#include "base/test_temp.h"
#include "commands/session/info.h"
#include "kivo/auth/environment.h"
#include "update/install_method.h"
#include "update/release_track.h"

namespace kivo::cli {
namespace {

// Leaves env, install source and the lock fields at their defaults, so cases built on it show that
// unset values vanish from both forms, while the lock line is printed even when there is no lock.
InfoOutput user_info() {
  InfoOutput info;
  info.release_track = "stable";
  info.id = "u-1";
  info.username = "Ada";
  info.email = "ada@example.test";
  return info;
}

// The id "N/A" is treated differently by the two forms: the human text has no ID line for it, the
// JSON keeps "id": "N/A".
InfoOutput token_info(std::string name) {
  InfoOutput info;
  info.release_track = "beta";
  info.id = "N/A";
  info.personal_access_token_name = std::move(name);
  return info;
}

// Both texts are compared whole, so field order, indentation and the final newline are part of
// what a case fixes.
struct FormatCase {
  const char* name;
  InfoOutput info;
  std::string human;
  std::string json;
};

// Takes the info by value and returns it changed, so a case can alter a few fields within the
// table's initializer.
InfoOutput with(InfoOutput info, std::function<void(InfoOutput&)> change) {
  change(info);
  return info;
}

TEST(InfoOutput, HumanAndJsonForms) {
  const FormatCase cases[] = {
      {"user on production, no lock", user_info(),
       "- Release track: stable\n- ID: u-1\n- Username: Ada\n- Email: ada@example.test\n- Session has lock: no\n",
       "{\n  \"release_track\": \"stable\",\n  \"id\": \"u-1\",\n  \"username\": \"Ada\",\n  \"email\": "
       "\"ada@example.test\",\n  \"session_has_lock\": false\n}\n"},
      {"user on a custom environment, lock with timeout, installed by a package manager",
       with(user_info(),
            [](InfoOutput& i) {
              // The inner quotes stay as they are in the human form and must come out escaped in
              // the JSON.
              i.env = "Custom: CustomUrl(\"https://127.0.0.1:8443\")";
              i.install_source = "Homebrew";
              i.session_has_lock = true;
              // With 300 the human line gains "(locks after 300 seconds of inactivity)". The next
              // case has a lock but no seconds: the line ends at "yes" and the JSON key is left
              // out.
              i.session_lock_after_seconds = 300;
            }),
       "- ENV: Custom: CustomUrl(\"https://127.0.0.1:8443\")\n- Release track: stable\n- ID: u-1\n- Username: Ada\n"
       "- Email: ada@example.test\n- Install source: Homebrew\n"
       "- Session has lock: yes (locks after 300 seconds of inactivity)\n",
       "{\n  \"env\": \"Custom: CustomUrl(\\\"https://127.0.0.1:8443\\\")\",\n  \"release_track\": \"stable\",\n  \"id\": "
       "\"u-1\",\n  \"username\": \"Ada\",\n  \"email\": \"ada@example.test\",\n  \"install_source\": \"Homebrew\",\n"
       "  \"session_has_lock\": true,\n  \"session_lock_after_seconds\": 300\n}\n"},
      {"lock without a known timeout", with(user_info(), [](InfoOutput& i) { i.session_has_lock = true; }),
       "- Release track: stable\n- ID: u-1\n- Username: Ada\n- Email: ada@example.test\n- Session has lock: yes\n",
       "{\n  \"release_track\": \"stable\",\n  \"id\": \"u-1\",\n  \"username\": \"Ada\",\n  \"email\": "
       "\"ada@example.test\",\n  \"session_has_lock\": true\n}\n"},
      {"token session", token_info("ci bot"),
       "- Release track: beta\n- Personal Access Token: ci bot\n- Session has lock: no\n",
       "{\n  \"release_track\": \"beta\",\n  \"id\": \"N/A\",\n  \"personal_access_token_name\": \"ci bot\",\n  "
       "\"session_has_lock\": false\n}\n"},
      {"agent session", token_info("[Agent] deployer"),
       "- Release track: beta\n- Personal Access Token: [Agent] deployer\n- Session has lock: no\n",
       "{\n  \"release_track\": \"beta\",\n  \"id\": \"N/A\",\n  \"personal_access_token_name\": \"[Agent] deployer\",\n"
       "  \"session_has_lock\": false\n}\n"},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(*format_info(c.info, OutputFormat::Human), c.human);
    EXPECT_EQ(*format_info(c.info, OutputFormat::Json), c.json);
  }
}

TEST(InfoOutput, EnvironmentText) {
  using auth::SerializedEnv;
  struct Case {
    const char* name;
    SerializedEnv env;
    // nullopt means there is no text at all, which is what production gives.
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"production", SerializedEnv::prod(), std::nullopt},
      {"default test environment", SerializedEnv::atlas(), "Atlas: None"},
      {"named test environment", SerializedEnv::atlas("pink"), "Atlas: Some(\"pink\")"},
      {"local server", SerializedEnv::custom(auth::CustomEnv::localhost()), "Custom: Localhost"},
      {"custom server", SerializedEnv::custom(auth::CustomEnv{auth::CustomEnv::CustomUrl{"https://127.0.0.1:8443"}}),
       "Custom: CustomUrl(\"https://127.0.0.1:8443\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(environment_text(auth::builder_env_to_tavik_env(c.env)), c.want);
  }
}

// The path alone decides, and letter case matters: "/usr/local/Cellar/..." is Homebrew, while
// "/home/u/cellar/kivo-cli" is Standard.
TEST(InfoOutput, InstallMethodFromTheExecutablePath) {
  struct Case {
    const char* path;
    InstallMethod want;
  };
  const Case cases[] = {
      {"/usr/local/bin/kivo-cli", InstallMethod::Standard},
      {"/usr/local/Cellar/kivo-cli/2.8.1/bin/kivo-cli", InstallMethod::Homebrew},
      {"/home/linuxbrew/.linuxbrew/Cellar/kivo-cli/2.8.1/bin/kivo-cli", InstallMethod::Homebrew},
      // Outside a Cellar: a link would have been resolved into it.
      {"/home/u/.linuxbrew/bin/kivo-cli", InstallMethod::Standard},
      {"/opt/homebrew/bin/kivo-cli", InstallMethod::Standard},
      {"/opt/homebrew/Cellar/kivo-cli/2.8.1/bin/kivo-cli", InstallMethod::Homebrew},
      {"/c/ProgramData/Chocolatey/bin/kivo-cli", InstallMethod::Chocolatey},
      {"/home/u/cellar/kivo-cli", InstallMethod::Standard},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(install_method_from_path(c.path), c.want);
  }
  // Where the test binary lies differs between machines, so this checks that detection succeeds
  // and not which method it finds.
  auto running = detect_package_manager_install();
  ASSERT_TRUE(running.has_value()) << running.error().message();
  EXPECT_EQ(install_method_name(InstallMethod::Homebrew), "Homebrew");
}

// The variable comes before the file, and "stable" is used when neither holds more than
// whitespace. Surrounding whitespace in the file is dropped: " beta\n" gives "beta".
TEST(InfoOutput, ReleaseTrack) {
  struct Case {
    const char* name;
    const char* channel;  // null: unset
    const char* file;     // null: no file
    std::string want;
  };
  const Case cases[] = {
      {"nothing set", nullptr, nullptr, "stable"},
      {"the file", nullptr, " beta\n", "beta"},
      {"an empty file", nullptr, "\n", "stable"},
      {"the variable wins", "nightly", "beta", "nightly"},
      {"a blank variable is ignored", "  ", "beta", "beta"},
  };
  auto rt = std::move(*base::Runtime::build(2, 2));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case keeps the file of an earlier case from being read by a later
    // one.
    const std::string dir = base::make_test_temp_dir("release_track_");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the track is read.
    if (c.file) std::ofstream(dir + "/update_track") << c.file;
    // Unsetting matters as much as setting: a value inherited from the shell or left by the case
    // before would win over the file.
    if (c.channel) {
      ::setenv("OSTREL_KIVO_RELEASE_CHANNEL", c.channel, 1);
    } else {
      ::unsetenv("OSTREL_KIVO_RELEASE_CHANNEL");
    }
    auto track = rt->block_on(read_release_track_in(dir));
    ASSERT_TRUE(track.has_value()) << track.error().message();
    EXPECT_EQ(*track, c.want);
    std::filesystem::remove_all(dir);
  }
  ::unsetenv("OSTREL_KIVO_RELEASE_CHANNEL");
  rt->shutdown();
}

}  // namespace
}  // namespace kivo::cli
