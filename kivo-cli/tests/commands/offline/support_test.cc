/*
 * Checks which line the support command prints and how a launcher's exit status becomes a result.
 * One test hands the command its own opener coroutine; the other puts a shell script named
 * xdg-open on PATH and runs the real launching code against it. Both capture standard output and
 * compare it whole.
 */
#include "commands/offline/support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "cli_test_support.h"

namespace kivo::cli {
namespace {

using testing::CliTest;

class SupportTest : public CliTest {
 protected:
  // A stand-in for xdg-open that records its arguments and ends with `status`.
  void fake_opener(int status) {
    bin_ = base_ + "/bin";
    std::filesystem::create_directories(bin_);
    put(bin_ + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + base_ + "/opened\"\necho noise\nexit " +
                                std::to_string(status) + "\n");
    ::chmod((bin_ + "/xdg-open").c_str(), 0755);
    // PATH now holds this directory alone, so no installed xdg-open can run, and the script has to
    // manage with shell built-ins.
    set_env("PATH", bin_);
  }
  std::string bin_;
};

TEST_F(SupportTest, OutcomeChoosesTheLine) {
  const std::string url = support_page_url();
  struct Case {
    const char* name;
    bool opens;
    std::string want;
  };
  const Case cases[] = {
      {"Opened", true, "Opening " + url + " in your browser...\n"},
      {"NoBrowser", false, "Could not open the browser automatically. Please go to " + url + " to contact us.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The closure refers to c, so the coroutine must finish within this iteration.
    BrowserOpener open = [&c](std::string) -> boost::asio::awaitable<base::Result<void>> {
      if (c.opens) co_return base::Result<void>{};
      co_return base::fail("no browser");
    };
    ::testing::internal::CaptureStdout();
    auto result = run(run_support_command(open));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.want);
    // A failed launch is not a failed command: the user still gets the address to open by hand.
    EXPECT_TRUE(result.has_value());
  }
}

TEST_F(SupportTest, LauncherStatusDecides) {
  struct Case {
    const char* name;
    std::optional<int> status;  // nothing: no launcher on PATH
    bool ok;
  };
  const Case cases[] = {{"ExitZero", 0, true}, {"ExitThree", 3, false}, {"Missing", std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the record of an earlier case could satisfy the check below although the
    // launcher did not run.
    std::filesystem::remove(base_ + "/opened");
    if (c.status) {
      fake_opener(*c.status);
    } else {
      set_env("PATH", base_ + "/empty");
    }
    ::testing::internal::CaptureStdout();
    auto result = run(open_in_browser("https://support.example/x y"));
    // The launcher's own output never reaches ours.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(result.has_value(), c.ok);
    if (c.status) {
      // The script writes one line per argument, so a URL split at its space would give a second
      // line, "y".
      EXPECT_EQ(slurp(base_ + "/opened"), "https://support.example/x y\n");
    }
  }
}

}  // namespace
}  // namespace kivo::cli
