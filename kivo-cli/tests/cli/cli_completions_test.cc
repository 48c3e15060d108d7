// Completion scripts list what help lists and nothing hidden. (The shells
// themselves check the scripts in tests/e2e/test_cli_args.py.)
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "cli/command_tree.h"
#include "cli/completions.h"

namespace kivo::cli {
namespace {

struct ShellCase {
  const char* name;
  CompletionShellArg shell;
  // How a subcommand `word` below the command at `parent` ("" or "/item") appears.
  std::function<std::string(const std::string& parent, const std::string& word)> candidate;
  bool completes_values;           // offers the words of value lists after their option
  const char* long_prefix = "--";  // how a long option is written
};
void PrintTo(const ShellCase& c, std::ostream* os) { *os << c.name; }

const ShellCase kShells[] = {
    {"Bash", CompletionShellArg::Bash, [](auto& p, auto& w) { return "\"" + p + "/" + w + "\""; }, true},
    {"Zsh", CompletionShellArg::Zsh, [](auto&, auto& w) { return "'" + w + ":"; }, true},
    {"Fish", CompletionShellArg::Fish, [](auto&, auto& w) { return "-f -a '" + w + "'"; }, true, "-l "},
    {"Powershell", CompletionShellArg::Powershell,
     [](auto&, auto& w) {
       return "[CompletionResult]::new('" + w + "', '" + w + "', [CompletionResultType]::ParameterValue";
     },
     false},
    {"Elvish", CompletionShellArg::Elvish, [](auto&, auto& w) { return "['" + w + "' "; }, false},
};

class Completions : public testing::TestWithParam<ShellCase> {};

TEST_P(Completions, VisibleTreeOnly) {
  const ShellCase& c = GetParam();
  std::string script = generate_completions(build_cli_command(), c.shell, "kivo-cli");
  auto has = [&](const std::string& needle) { return script.find(needle) != std::string::npos; };
  for (const char* word : {"agent", "vault", "personal-access-token", "ssh-agent", "support"}) {
    EXPECT_TRUE(has(c.candidate("", word))) << word;
  }
  EXPECT_TRUE(has(c.candidate("/item", "view")));
  EXPECT_TRUE(has(c.candidate("/item", "untrash")));
  for (const char* hidden : {"completions", "pat"}) EXPECT_FALSE(has(c.candidate("", hidden))) << hidden;
  for (const char* hidden : {"get", "show"}) EXPECT_FALSE(has(c.candidate("/item", hidden))) << hidden;
  EXPECT_FALSE(has("Operations to perform on group invites"));  // experimental, hidden by default
  std::string l = c.long_prefix;
  EXPECT_TRUE(has(l + "capitalize"));  // a visible alias
  EXPECT_TRUE(has(l + "personal-access-token-id"));
  EXPECT_FALSE(has(l + "pat-id"));
  EXPECT_FALSE(has(l + "pat-name"));
  if (c.completes_values) {
    EXPECT_TRUE(has("viewer editor manager"));
    EXPECT_FALSE(has("bash elvish fish powershell zsh"));  // `completions` is hidden
    EXPECT_TRUE(has("ed25519 rsa2048 rsa4096"));
  }
}

INSTANTIATE_TEST_SUITE_P(All, Completions, testing::ValuesIn(kShells),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace kivo::cli
