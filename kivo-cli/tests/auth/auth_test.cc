#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "auth/cli_credential_provider.h"
#include "auth/terminal_event_handler.h"
#include "cli_test_support.h"
#include "kivo/auth/web_login.h"
#include "tavik/client/headers.h"

namespace kivo::cli {
namespace {

using testing::CliTest;

TEST(PromptPassword, ReadsOneLineWithoutItsEnd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "s3cret\nrest", 11), 11);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  auto got = prompt_password_on(fds[0], out[1], "Enter lock code: ");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->view(), "s3cret");
  char shown[64] = {};
  ssize_t n = ::read(out[0], shown, sizeof shown);
  EXPECT_EQ(std::string(shown, static_cast<std::size_t>(n)), "Enter lock code: ");
  ::close(fds[1]);
  ::close(out[1]);
  ::close(out[0]);
  // "rest" then the end of input: what was typed is the answer; nothing at
  // all is a failure.
  EXPECT_EQ(prompt_password_on(fds[0], -1, "")->view(), "rest");
  auto ended = prompt_password_on(fds[0], -1, "");
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().message(), "Error prompting for password");
  ::close(fds[0]);
}

TEST(PromptPassword, TerminalDoesNotEchoAndIsRestored) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  std::thread typist([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(::write(master, "hidden\n", 7), 7);
  });
  auto got = prompt_password_on(slave, slave, "Code: ");
  typist.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->view(), "hidden");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  char shown[128] = {};
  ssize_t n = ::read(master, shown, sizeof shown);
  std::string screen(shown, n > 0 ? static_cast<std::size_t>(n) : 0);
  EXPECT_NE(screen.find("Code: "), std::string::npos);
  EXPECT_EQ(screen.find("hidden"), std::string::npos) << screen;
  termios now{};
  ASSERT_EQ(::tcgetattr(slave, &now), 0);
  EXPECT_NE(now.c_lflag & ECHO, 0u);
  ::close(master);
  ::close(slave);
}

TEST_F(CliTest, ExtraPasswordFromTheEnvironmentThenTheFile) {
  CliCredentialProvider provider;
  set_env("OSTREL_KIVO_EXTRA_PASSWORD", "");
  set_env("OSTREL_KIVO_EXTRA_PASSWORD_FILE", base_ + "/missing");
  EXPECT_EQ(run(provider.get_extra_password())->view(), "");
  set_env("OSTREL_KIVO_EXTRA_PASSWORD", std::nullopt);
  auto missing = run(provider.get_extra_password());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Error opening file");
  put(base_ + "/pw", "  word \n");
  set_env("OSTREL_KIVO_EXTRA_PASSWORD_FILE", base_ + "/pw");
  EXPECT_EQ(run(provider.get_extra_password())->view(), "word");
  put(base_ + "/pw", "\xff");
  EXPECT_EQ(run(provider.get_extra_password()).error().message(), "Error reading file");
}

TEST_F(CliTest, TokenComesOnlyFromTheEnvironment) {
  CliCredentialProvider provider;
  set_env("OSTREL_KIVO_PERSONAL_ACCESS_TOKEN", std::nullopt);
  EXPECT_EQ(run(provider.get_personal_access_token()).error().message(),
            "Personal access token token not found. Set OSTREL_KIVO_PERSONAL_ACCESS_TOKEN environment variable");
  set_env("OSTREL_KIVO_PERSONAL_ACCESS_TOKEN", "");
  EXPECT_EQ(run(provider.get_personal_access_token())->view(), "");
}

TEST_F(CliTest, ArchivePasswordFromANamedVariable) {
  set_env("ARCHIVE_PW", "");
  EXPECT_EQ(archive_password(std::string("ARCHIVE_PW")).error().message(),
            "Environment variable ARCHIVE_PW must be set and non-empty");
  set_env("ARCHIVE_PW", "pw");
  EXPECT_EQ(archive_password(std::string("ARCHIVE_PW"))->view(), "pw");
}

TEST_F(CliTest, TerminalEventHandlerTexts) {
  set_env("DISPLAY", std::nullopt);
  set_env("WAYLAND_DISPLAY", std::nullopt);
  int opened = 0;
  TerminalEventHandler h([&](const base::SecretString&) {
    ++opened;
    return base::Result<void>{};
  });
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(run(h.on_web_login_url(base::SecretString("https://x/y"))).has_value());
  EXPECT_TRUE(run(h.on_web_login_success()).has_value());
  EXPECT_TRUE(run(h.on_warning("Incorrect extra password")).has_value());
  EXPECT_TRUE(run(h.on_login_performed("Login performed by a@b")).has_value());
  EXPECT_TRUE(run(h.on_info("Token login")).has_value());
  EXPECT_TRUE(run(h.on_poll_attempt(1, 60)).has_value());
  EXPECT_TRUE(run(h.on_extra_password_required()).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "\nPlease open the following URL in your browser to complete authentication:\nhttps://x/y\n\n"
            "Waiting for authentication to complete...\n"
            "Web authentication succeeded. Pulling your data, this may take a moment...\n"
            "Incorrect extra password\n"
            "Login performed by a@b\n"
            "Token login\n");
  EXPECT_EQ(opened, 0);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(run(h.on_error("Too many incorrect extra password attempts")).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Too many incorrect extra password attempts\nMake sure the password you entered is the right one.\n");
}

// The browser is started only where a graphical session is there; when it
// cannot start, the address on screen is enough and the event succeeds.
TEST_F(CliTest, LoginUrlOpensTheBrowserOnlyOnADesktop) {
  struct Case {
    std::optional<std::string> display, wayland;
    bool opener_fails;
    int expected_opens;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false, 0},
      {"", "", false, 0},
      {":0", std::nullopt, false, 1},
      {std::nullopt, "wayland-0", false, 1},
      {":1", std::nullopt, true, 1},
  };
  for (const Case& c : cases) {
    set_env("DISPLAY", c.display);
    set_env("WAYLAND_DISPLAY", c.wayland);
    int opened = 0;
    std::string seen;
    TerminalEventHandler h([&](const base::SecretString& url) -> base::Result<void> {
      ++opened;
      seen = std::string(url.view());
      if (c.opener_fails) return base::fail("no browser");
      return {};
    });
    ::testing::internal::CaptureStdout();
    auto result = run(h.on_web_login_url(base::SecretString("https://acc/desktop/login?app=kivo#payload=0%3Ax")));
    std::string shown = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(result.has_value());
    EXPECT_EQ(opened, c.expected_opens) << c.display.value_or("-") << " " << c.wayland.value_or("-");
    if (c.expected_opens > 0) { EXPECT_EQ(seen, "https://acc/desktop/login?app=kivo#payload=0%3Ax"); }
    EXPECT_NE(shown.find("\nhttps://acc/desktop/login?app=kivo#payload=0%3Ax\n\n"), std::string::npos);
  }
}

// xdg-open itself: a stand-in on PATH records what it was given.
class XdgOpenTest : public CliTest {
 protected:
  void stand_in(const std::string& script) {
    std::string bin = base_ + "/bin";
    std::filesystem::create_directories(bin);
    put(bin + "/xdg-open", "#!/bin/sh\n" + script);
    std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
    set_env("PATH", bin + ":/usr/bin:/bin");
  }
};

TEST_F(XdgOpenTest, GetsTheAddressAsItsOnlyArgument) {
  stand_in("printf '%s|' \"$#\" \"$@\" > '" + base_ + "/args'\nexit ${XDG_TEST_STATUS:-0}\n");
  EXPECT_TRUE(open_login_url_with_xdg_open(base::SecretString("https://h/p?q=1#payload=a;b c")).has_value());
  EXPECT_EQ(slurp(base_ + "/args"), "1|https://h/p?q=1#payload=a;b c|");
  set_env("XDG_TEST_STATUS", "3");
  auto failed = open_login_url_with_xdg_open(base::SecretString("https://h/"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "xdg-open ended with status 3");
}

// The opener, and the browser it starts, never see the program's secrets;
// the rest of the environment is passed on.
TEST_F(XdgOpenTest, GetsTheEnvironmentWithoutSecrets) {
  stand_in("env > '" + base_ + "/env'\n");
  const char* secrets[] = {
      "OSTREL_KIVO_ENCRYPTION_KEY",      "OSTREL_KIVO_PERSONAL_ACCESS_TOKEN", "OSTREL_KIVO_EXTRA_PASSWORD",
      "OSTREL_KIVO_EXTRA_PASSWORD_FILE", "OSTREL_KIVO_SSH_KEY_PASSWORD",      "OSTREL_KIVO_SSH_KEY_PASSWORD_FILE",
  };
  for (const char* name : secrets) set_env(name, std::string("secret-of-") + name);
  // Names that only begin like a secret's are not secrets.
  set_env("OSTREL_KIVO_EXTRA_PASSWORD_HINT", "kept");
  set_env("DISPLAY", ":7");
  ASSERT_TRUE(open_login_url_with_xdg_open(base::SecretString("https://h/")).has_value());
  std::string seen = "\n" + slurp(base_ + "/env");
  for (const char* name : secrets) {
    EXPECT_EQ(seen.find(std::string("\n") + name + "="), std::string::npos) << name;
    EXPECT_EQ(seen.find(std::string("secret-of-") + name + "\n"), std::string::npos) << name;
  }
  EXPECT_NE(seen.find("\nOSTREL_KIVO_EXTRA_PASSWORD_HINT=kept\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\nDISPLAY=:7\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\nOSTREL_KIVO_SESSION_DIR=" + base_ + "\n"), std::string::npos) << seen;
}

struct ScopeCase {
  const char* name;
  std::optional<tavik::Auth> auth;
  bool needs_extra_password;
};

const ScopeCase kScopeCases[] = {
    {"NothingStored", std::nullopt, false},
    {"NoneStored", tavik::Auth::none(), false},
    {"KivoAmongOthers", tavik::Auth::internal("u", "s", tavik::Tokens::access("a", "r", {"full", "kivo", "self"})),
     false},
    {"OtherScopesOnly", tavik::Auth::internal("u", "s", tavik::Tokens::access("a", "r", {"full", "kivox"})), true},
    {"EmptyScopes", tavik::Auth::internal("u", "s", tavik::Tokens::access("a", "r", {})), true},
    {"RefreshTokenOnly", tavik::Auth::internal("u", "s", tavik::Tokens::refresh("r")), true},
    {"NoTokens", tavik::Auth::external("u", "s"), true},
    {"AnonymousWithKivo", tavik::Auth::anonymous("s", tavik::Tokens::access("a", "r", {"kivo"})), false},
};

TEST(HasNoKivoEntry, Table) {
  for (const ScopeCase& c : kScopeCases) {
    auth::SessionStoreState state{tavik::Env::prod(), std::make_shared<auth::SessionStoreParts>()};
    state.parts->session = c.auth;
    EXPECT_EQ(auth::has_no_kivo_entry(state), c.needs_extra_password) << c.name;
  }
}

std::string command_output(const char* command) {
  std::string out;
  if (FILE* p = popen(command, "r")) {
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(PlatformLabel, IsWhatUnameSays) {
  EXPECT_EQ(tavik::platform_label(), command_output("uname -s") + " " + command_output("uname -r"));
}

}  // namespace
}  // namespace kivo::cli
