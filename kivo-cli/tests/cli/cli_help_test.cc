// Golden help pages: names, order, texts, value names, defaults and value
// lists as the user sees them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/parse_cli.h"

namespace kivo::cli {
namespace {

std::string help_of(std::vector<std::string> words) {
  words.insert(words.begin(), "kivo-cli");
  auto outcome = parse_args(words);
  const ParseStop* stop = std::get_if<ParseStop>(&outcome);
  if (!stop) return "<parsed>";
  EXPECT_EQ(stop->status, 0);
  EXPECT_FALSE(stop->to_stderr);
  return stop->text;
}

struct GoldenCase {
  const char* name;
  std::vector<std::string> args;
  const char* want;
};
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

const GoldenCase kGolden[] = {
    {"TopLevel", {"--help"}, R"TXT(A CLI tool for Ostrel Kivo

Usage: kivo-cli <COMMAND>

Commands:
  agent                  Manage AI agents
  login                  Log in (defaults to web login)
  logout                 Log out of the current session
  info                   Show information about the current session
  inject                 Inject secrets into a file templated with secret references
  run                    Pass secrets as environment variables to an application or script
  vault                  Vault operations
  item                   Item operations
  folder                 Folder operations
  export                 Export your data
  organization           Organization operations
  invite                 Invite operations
  password               Password operations
  personal-access-token  Personal Access Token operations
  totp                   TOTP operations
  share                  Share operations
  user                   User operations
  session                Session operations
  ssh-agent              SSH agent operations
  settings               Manage persistent settings
  update                 Check for and install updates
  support                Reach to us if you need help
  help                   Print this help or the help of the given subcommand(s)

Options:
  -h, --help     Print help
  -V, --version  Print version
)TXT"},
    {"Vault", {"vault", "--help"}, R"TXT(Vault operations

Usage: kivo-cli vault <COMMAND>

Commands:
  list      List vaults
  create    Create a new vault
  update    Update a vault
  member    Manage vault members
  delete    Delete a vault
  share     Share a vault with someone
  transfer  Transfer the ownership of one of your vaults
  help      Print this help or the help of the given subcommand(s)

Options:
  -h, --help  Print help
)TXT"},
    {"ItemCreateLogin", {"item", "create", "login", "--help"}, R"TXT(Create a new login item

Usage: kivo-cli item create login [OPTIONS]

Options:
      --get-template                        Output a JSON template structure
      --from-template <FROM_TEMPLATE>       Path to template file, or '-' for stdin
      --share-id <SHARE_ID>                 Share ID of the vault to create the login item in
      --vault-name <VAULT_NAME>             Name of the vault to create the login item in
      --title <TITLE>                       Title of the login item
      --username <USERNAME>                 Username for the login
      --email <EMAIL>                       Email for the login
      --password <PASSWORD>                 Password for the login
      --generate-password[=<SETTINGS>]      Generate a random password (optionally with custom settings: "length,uppercase,symbols")
      --generate-passphrase[=<WORD_COUNT>]  Generate a passphrase (optionally with custom word count)
      --url <URL>                           URLs associated with the login (can be specified multiple times)
      --folder-id <FOLDER_ID>               Folder ID to create the item in
  -h, --help                                Print help
)TXT"},
    {"Passphrase", {"password", "generate", "passphrase", "--help"}, R"TXT(Generate a passphrase

Usage: kivo-cli password generate passphrase [OPTIONS]

Options:
      --separator <SEPARATOR>      Which word separator to use [default: hyphens] [possible values: hyphens, spaces, periods, commas, underscores, numbers, numbers-and-symbols]
      --capitalise <CAPITALISE>    Whether to capitalise words [aliases: --capitalize] [default: true] [possible values: true, false]
      --numbers <INCLUDE_NUMBERS>  Whether to include numbers [default: true] [possible values: true, false]
      --count <COUNT>              How many words to use in the passphrase [default: 5]
      --output <OUTPUT>            [default: human] [possible values: human, json]
  -h, --help                       Print help
)TXT"},
    {"Item", {"item", "--help"}, R"TXT(Item operations

Usage: kivo-cli item <COMMAND>

Commands:
  list        List items in a vault
  create      Create a new item
  delete      Delete an item
  share       Share an item
  view        View an item
  move        Move an item to a different vault, or to a folder or the root of its current vault
  attachment  Attachment operations
  alias       Alias operations
  member      Manage item members
  totp        Generate TOTP code(s) for an item
  trash       Move an item to trash
  untrash     Restore an item from trash
  update      Update an item's fields
  help        Print this help or the help of the given subcommand(s)

Options:
  -h, --help  Print help
)TXT"},
    {"VaultShare", {"vault", "share", "--help"}, R"TXT(Share a vault with someone

Usage: kivo-cli vault share [OPTIONS] [EMAIL]

Arguments:
  [EMAIL]                        Email address to share with

Options:
      --share-id <SHARE_ID>      Share ID of the vault to share
      --vault-name <VAULT_NAME>  Name of the vault to share
      --group-id <GROUP_ID>      ID of the group to share with
      --group-name <GROUP_NAME>  Name of the group to share with
      --role <ROLE>              [default: viewer] [possible values: viewer, editor, manager]
  -h, --help                     Print help
)TXT"},
    {"Run", {"run", "--help"}, R"TXT(Pass secrets as environment variables to an application or script

Usage: kivo-cli run [OPTIONS] -- <COMMAND>...

Arguments:
  <COMMAND>...                The command and arguments to execute

Options:
      --env-file <ENV_FILES>  Enable Dotenv integration with specific Dotenv files to parse
      --no-masking            Disable masking of secrets on stdout and stderr
  -h, --help                  Print help
)TXT"},
};

class Golden : public testing::TestWithParam<GoldenCase> {};

TEST_P(Golden, HelpPage) { EXPECT_EQ(help_of(GetParam().args), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(All, Golden, testing::ValuesIn(kGolden),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Help, HiddenNamesAppearNowhere) {
  std::string top = help_of({"--help"});
  EXPECT_EQ(top.find("completions"), std::string::npos);
  EXPECT_EQ(top.find(" pat "), std::string::npos);
  std::string item = help_of({"item", "--help"});
  EXPECT_EQ(item.find("  get "), std::string::npos);
  EXPECT_EQ(item.find("  show "), std::string::npos);
  EXPECT_EQ(help_of({"login", "--help"}).find("--personal-access-token"), std::string::npos);
  EXPECT_EQ(help_of({"pat", "renew", "--help"}).find("--pat-"), std::string::npos);
}

TEST(Help, LongDescriptionOnlyInLongForm) {
  std::string short_form = help_of({"item", "move", "-h"});
  std::string long_form = help_of({"item", "move", "--help"});
  EXPECT_THAT(
      short_form,
      testing::StartsWith("Move an item to a different vault, or to a folder or the root of its current vault\n\n"));
  EXPECT_THAT(short_form,
              testing::HasSubstr("  -h, --help                               Print help (see more with '--help')\n"));
  EXPECT_THAT(
      long_form,
      testing::StartsWith("Move an item to a different vault (--to-share-id or --to-vault-name), to a folder in its "
                          "current vault (--to-folder-id), or to the root of its current vault (--to-share-root)\n\n"));
}

}  // namespace
}  // namespace kivo::cli
