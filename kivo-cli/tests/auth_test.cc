#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <thread>

#include "auth/cli_credential_provider.h"
#include "auth/terminal_event_handler.h"
#include "cli_test_support.h"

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
  EXPECT_EQ(run(provider.extra_password())->view(), "");
  set_env("OSTREL_KIVO_EXTRA_PASSWORD", std::nullopt);
  auto missing = run(provider.extra_password());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Error opening file");
  put(base_ + "/pw", "  word \n");
  set_env("OSTREL_KIVO_EXTRA_PASSWORD_FILE", base_ + "/pw");
  EXPECT_EQ(run(provider.extra_password())->view(), "word");
  put(base_ + "/pw", "\xff");
  EXPECT_EQ(run(provider.extra_password()).error().message(), "Error reading file");
}

TEST_F(CliTest, TokenComesOnlyFromTheEnvironment) {
  CliCredentialProvider provider;
  set_env("OSTREL_KIVO_PERSONAL_ACCESS_TOKEN", std::nullopt);
  EXPECT_EQ(run(provider.personal_access_token()).error().message(),
            "Personal access token token not found. Set OSTREL_KIVO_PERSONAL_ACCESS_TOKEN environment variable");
  set_env("OSTREL_KIVO_PERSONAL_ACCESS_TOKEN", "");
  EXPECT_EQ(run(provider.personal_access_token())->view(), "");
}

TEST_F(CliTest, ArchivePasswordFromANamedVariable) {
  set_env("ARCHIVE_PW", "");
  EXPECT_EQ(archive_password(std::string("ARCHIVE_PW")).error().message(),
            "Environment variable ARCHIVE_PW must be set and non-empty");
  set_env("ARCHIVE_PW", "pw");
  EXPECT_EQ(archive_password(std::string("ARCHIVE_PW"))->view(), "pw");
}

TEST_F(CliTest, TerminalEventHandlerTexts) {
  TerminalEventHandler h;
  ::testing::internal::CaptureStdout();
  run(h.on_web_login_url("https://x/y"));
  run(h.on_web_login_succeeded());
  run(h.on_message("Incorrect extra password"));
  run(h.on_poll_attempt(1, 60));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "\nPlease open the following URL in your browser to complete authentication:\nhttps://x/y\n\n"
            "Waiting for authentication to complete...\n"
            "Web authentication succeeded. Pulling your data, this may take a moment...\n"
            "Incorrect extra password\n");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  run(h.on_error("Too many incorrect extra password attempts"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Too many incorrect extra password attempts\nMake sure the password you entered is the right one.\n");
}

}  // namespace
}  // namespace kivo::cli
