// The command line from words to records: what parses (and into which
// fields), what is a usage error, and the conversion errors of the records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/command_tree.h"
#include "cli/from_matches.h"
#include "cli/parse_cli.h"

namespace kivo::cli {
namespace {

using testing::HasSubstr;
using testing::StartsWith;
using Args = std::vector<std::string>;

// Runs parse_args on the words as a shell would hand them over, with a program path in front
// because parse_args takes the whole argv. The usage texts show the file name of that path alone,
// so the rows of kStops expect "Usage: kivo-cli ..." and not the directory.
std::variant<Cli, ParseStop> parse(const Args& words) {
  Args argv{"/usr/local/bin/kivo-cli"};
  argv.insert(argv.end(), words.begin(), words.end());
  return parse_args(argv);
}

// Steps down one level of a record: v must have a member named value that is a std::variant with T
// among its alternatives. Nested commands are reached by nesting the calls, innermost record
// outermost, as in as<VaultCommand::Share>(as<VaultCommand>(c)). The result refers into v and is
// valid as long as v is.
template <class T, class V>
const T& as(const V& v) {
  const T* p = std::get_if<T>(&v.value);
  // A gtest ASSERT returns void and so cannot be used in a function with a result. The exception
  // ends the test case instead, is reported by gtest as its failure, and keeps the null pointer
  // from being dereferenced when the words parsed into another command.
  if (!p) throw std::runtime_error("unexpected variant");
  return *p;
}

using OptText = std::optional<std::string>;
// Stands for an optional text argument that was not given. It differs from one given as empty
// text: "vault create --name" followed by an empty word yields an empty string, not kNone.
// Optional fields of other types are compared with std::nullopt directly.
const OptText kNone = std::nullopt;

// ---- what parses ----

struct ParsesCase {
  // Becomes the last part of the test's name, so it must be unique within the table and hold only
  // ASCII letters, digits and underscores, or gtest refuses to register the case.
  const char* name;
  Args args;
  // Runs inside the test body once the words have parsed, so a failing EXPECT in it is counted
  // against the row it belongs to. It gets the top-level command and unwraps the levels below
  // itself.
  std::function<void(const CliCommand&)> check;
};
// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of the type.
// Without it a failure would print the raw bytes of the row instead of its name.
void PrintTo(const ParsesCase& c, std::ostream* os) { *os << c.name; }

// Carries the table row and nothing else; no state is shared between the rows.
class Parses : public testing::TestWithParam<ParsesCase> {};

// Parses the words of one row and hands the command to the row's own check. A row belongs here
// when its words must be accepted; words that end in help, a version or an error belong in kStops.
TEST_P(Parses, IntoRecord) {
  const ParsesCase& c = GetParam();
  auto outcome = parse(c.args);
  // FAIL returns from the test body, so the std::get below is reached only with a Cli in the
  // outcome. The streamed text shows which word was refused.
  if (auto* stop = std::get_if<ParseStop>(&outcome)) FAIL() << stop->text;
  // The references that as() hands out inside the check point into outcome, which lives until the
  // end of this body.
  c.check(std::get<Cli>(outcome).command);
}

// Each row holds the words after the program name and a check of the resulting record. Rows often
// come in pairs with kStops: one shows the last value or combination that is accepted, the other
// the first that is refused. A check covers just the fields it names, so a new field needs its own
// expectation.
const ParsesCase kParses[] = {
    // vault
    {"VaultShareBare", {"vault", "share"},
     [](const CliCommand& c) {
       // Naming neither a vault nor a person is no parse error: the fields stay empty and the
       // record is built. The role is the exception, since its default fills in Viewer and the
       // field needs no optional.
       auto& s = as<VaultCommand::Share>(as<VaultCommand>(c));
       EXPECT_EQ(s.share_id, kNone);
       EXPECT_EQ(s.vault_name, kNone);
       EXPECT_EQ(s.email, kNone);
       EXPECT_EQ(s.group_id, kNone);
       EXPECT_EQ(s.group_name, kNone);
       EXPECT_EQ(s.role, ShareRoleArg::Viewer);
     }},
    {"VaultShareEmailManager", {"vault", "share", "a@b.c", "--role", "manager"},
     [](const CliCommand& c) {
       // The word without an option name is the positional argument and lands in email. The role
       // words are matched as typed, so "manager" works here while "Viewer" is refused in the
       // MemberRoleCapital row of kStops.
       auto& s = as<VaultCommand::Share>(as<VaultCommand>(c));
       EXPECT_EQ(s.email, "a@b.c");
       EXPECT_EQ(s.role, ShareRoleArg::Manager);
     }},
    {"VaultTransfer", {"vault", "transfer", "--share-id", "S", "M"},
     [](const CliCommand& c) {
       // "S" is used up as the value of --share-id, which leaves "M" as the positional
       // member_share_id. Without it the command is refused, as the VaultTransferNoMember row
       // shows.
       auto& t = as<VaultCommand::Transfer>(as<VaultCommand>(c));
       EXPECT_EQ(t.share_id, "S");
       EXPECT_EQ(t.member_share_id, "M");
     }},
    {"VaultCreateEmptyName", {"vault", "create", "--name", ""},
     [](const CliCommand& c) { EXPECT_EQ(as<VaultCommand::Create>(as<VaultCommand>(c)).name, ""); }},
    {"VaultUpdateBothSelectors", {"vault", "update", "--share-id", "S", "--vault-name", "V", "--name", "N"},
     [](const CliCommand& c) {
       // Both ways of choosing a vault are accepted together and both reach the record, so whoever
       // uses it must decide between them. "item list" is stricter and refuses the same pair as a
       // conflict.
       auto& u = as<VaultCommand::Update>(as<VaultCommand>(c));
       EXPECT_EQ(u.share_id, "S");
       EXPECT_EQ(u.vault_name, "V");
       EXPECT_EQ(u.name, "N");
     }},
    {"VaultListNoFormat", {"vault", "list"},
     [](const CliCommand& c) { EXPECT_EQ(as<VaultCommand::List>(as<VaultCommand>(c)).output, std::nullopt); }},
    {"VaultListJsonAttached", {"vault", "list", "--output=json"},
     [](const CliCommand& c) { EXPECT_EQ(as<VaultCommand::List>(as<VaultCommand>(c)).output, OutputFormat::Json); }},
    {"VaultMemberListHuman", {"vault", "member", "list", "--share-id", "S"},
     [](const CliCommand& c) {
       // Three variant levels are unwrapped here. With no --output given, this command fills in
       // Human, whereas "vault list" leaves the field empty, so in that record a missing choice
       // can still be told from an explicit "human".
       auto& l = as<VaultMemberCommand::List>(as<VaultMemberCommand>(as<VaultCommand>(c)));
       EXPECT_EQ(l.share_id, "S");
       EXPECT_EQ(l.output, OutputFormat::Human);
     }},
    {"VaultMemberUpdate", {"vault", "member", "update", "--member-share-id", "M", "--role", "editor"},
     [](const CliCommand& c) {
       // The member and the role are enough here: no --share-id is given, and the command still
       // parses.
       auto& u = as<VaultMemberCommand::Update>(as<VaultMemberCommand>(as<VaultCommand>(c)));
       EXPECT_EQ(u.member_share_id, "M");
       EXPECT_EQ(u.role, ShareRoleArg::Editor);
     }},
    // ssh-agent
    {"SshAgentStartDefaults", {"ssh-agent", "start"},
     [](const CliCommand& c) {
       // Of these fields only the interval has a default, 30; the others stay empty when not
       // typed. A changed default in the command tree shows up here.
       auto& s = as<SshAgentCommand::Start>(as<SshAgentCommand>(c));
       EXPECT_EQ(s.refresh_interval, 30u);
       EXPECT_EQ(s.socket_path, kNone);
       EXPECT_EQ(s.share_id, kNone);
       EXPECT_EQ(s.vault_name, kNone);
       EXPECT_EQ(s.create_new_identities, kNone);
     }},
    {"SshAgentRefreshZero", {"ssh-agent", "start", "--refresh-interval", "0", "--create-new-identities", "Work"},
     [](const CliCommand& c) {
       auto& s = as<SshAgentCommand::Start>(as<SshAgentCommand>(c));
       // Zero is inside the accepted range, which starts at 0, and reaches the record unchanged.
       // It is not mistaken for a missing value, which would have given 30.
       EXPECT_EQ(s.refresh_interval, 0u);
       EXPECT_EQ(s.create_new_identities, "Work");
     }},
    {"SshAgentRefreshMax", {"ssh-agent", "start", "--refresh-interval", "18446744073709551615"},
     [](const CliCommand& c) {
       // This is 2^64 - 1, the largest value a 64-bit unsigned field can hold. One more,
       // 18446744073709551616, is refused by the RefreshOverflow row instead of wrapping to 0. The
       // literal needs its ull suffix because it does not fit a signed 64-bit type.
       EXPECT_EQ(as<SshAgentCommand::Start>(as<SshAgentCommand>(c)).refresh_interval, 18446744073709551615ull);
     }},
    {"SshAgentDebugShortOutput", {"ssh-agent", "debug", "-o", "json", "--item-id", "I", "--item-title", "T"},
     [](const CliCommand& c) {
       // The short -o is declared command by command. It works here and on "info", but "ssh-agent
       // load" and "agent list" refuse it, as kStops shows.
       auto& d = as<SshAgentCommand::Debug>(as<SshAgentCommand>(c));
       EXPECT_EQ(d.output, OutputFormat::Json);
       EXPECT_EQ(d.item_id, "I");
       EXPECT_EQ(d.item_title, "T");
     }},
    {"SshAgentDaemonStatusNoPid", {"ssh-agent", "daemon", "status"},
     [](const CliCommand& c) {
       // The daemon commands sit one level deeper than "ssh-agent start", hence the additional
       // as(). The pid file may be left out and then stays empty; no default path is filled in by
       // parsing.
       auto& s = as<SshAgentDaemonCommand::Status>(as<SshAgentDaemonCommand>(as<SshAgentCommand>(c)));
       EXPECT_EQ(s.pid_file, std::nullopt);
     }},
    {"SshAgentDaemonStart", {"ssh-agent", "daemon", "start", "--pid-file", "/tmp/a.pid", "--refresh-interval", "7"},
     [](const CliCommand& c) {
       // The daemon's start takes --pid-file next to the interval. The plain "ssh-agent start" has
       // no such option and refuses it, so the two argument lists must not be taken for the same
       // one.
       auto& s = as<SshAgentDaemonCommand::Start>(as<SshAgentDaemonCommand>(as<SshAgentCommand>(c)));
       EXPECT_EQ(s.pid_file, std::filesystem::path("/tmp/a.pid"));
       EXPECT_EQ(s.log_file, std::nullopt);
       EXPECT_EQ(s.refresh_interval, 7u);
     }},
    // item create
    {"CreditCardEmpty", {"item", "create", "credit-card"},
     [](const CliCommand& c) {
       // Nothing is required while parsing, not even a title. A flag such as get_template is a
       // plain bool that reads false when not typed, while options that take text stay empty.
       auto& a = as<CreditCardArgs>(as<ItemCreateCommand>(as<ItemCommand>(c)));
       EXPECT_FALSE(a.get_template);
       EXPECT_EQ(a.number, kNone);
       EXPECT_EQ(a.title, kNone);
       EXPECT_EQ(a.folder_id, kNone);
     }},
    {"CreditCardValuesUnchecked", {"item", "create", "credit-card", "--number", "4111 1111 1111 1111",
                                   "--expiration-date", "12/2027", "--cvv", "123"},
     [](const CliCommand& c) {
       // The card values are kept letter for letter: the blanks in the number stay and the date
       // keeps its form. Parsing does not validate or normalise them, so code that uses the record
       // gets what was typed.
       auto& a = as<CreditCardArgs>(as<ItemCreateCommand>(as<ItemCommand>(c)));
       EXPECT_EQ(a.number, "4111 1111 1111 1111");
       EXPECT_EQ(a.expiration_date, "12/2027");
       EXPECT_EQ(a.cvv, "123");
     }},
    {"LoginEmpty", {"item", "create", "login"},
     [](const CliCommand& c) {
       // The repeatable --url is a list that is empty when unused, rather than an optional. For
       // the two generators kNone means that the option was not typed at all, which is different
       // from the empty text of the bare option.
       auto& a = as<LoginArgs>(as<ItemCreateCommand>(as<ItemCommand>(c)));
       EXPECT_FALSE(a.get_template);
       EXPECT_TRUE(a.url.empty());
       EXPECT_EQ(a.generate_password, kNone);
       EXPECT_EQ(a.generate_passphrase, kNone);
     }},
    {"LoginUrlsInOrder", {"item", "create", "login", "--url", "a", "--url", "b", "--url", "c"},
     [](const CliCommand& c) {
       // A repeatable option collects one entry for each use and keeps the typed order.
       EXPECT_EQ(as<LoginArgs>(as<ItemCreateCommand>(as<ItemCommand>(c))).url, (Args{"a", "b", "c"}));
     }},
    {"LoginGeneratorsOptionalValues", {"item", "create", "login", "--generate-password", "--generate-passphrase=7"},
     [](const CliCommand& c) {
       // These options take a value only when it is attached with "=". That gives three states:
       // kNone when absent, empty text when typed bare, and the text after "=" otherwise, here
       // "7". A detached word is not taken as the value, so "--generate-password 20" fails on
       // '20'.
       auto& a = as<LoginArgs>(as<ItemCreateCommand>(as<ItemCommand>(c)));
       EXPECT_EQ(a.generate_password, "");
       EXPECT_EQ(a.generate_passphrase, "7");
     }},
    {"LoginGeneratorSettingsAttached", {"item", "create", "login", "--generate-password=20,uppercase"},
     [](const CliCommand& c) {
       // The comma does not split the value: the settings arrive as the single text "20,uppercase"
       // and are still to be interpreted by whoever reads the field.
       EXPECT_EQ(as<LoginArgs>(as<ItemCreateCommand>(as<ItemCommand>(c))).generate_password, "20,uppercase");
     }},
    {"LoginTemplateStdinAndDashTitle", {"item", "create", "login", "--from-template", "-", "--title=-x"},
     [](const CliCommand& c) {
       // A lone "-" counts as a value, but a longer word starting with a hyphen does not. "-x"
       // therefore has to be attached as --title=-x; the detached form is refused in the
       // HyphenWordIsNoValue row.
       auto& a = as<LoginArgs>(as<ItemCreateCommand>(as<ItemCommand>(c)));
       EXPECT_EQ(a.from_template, "-");
       EXPECT_EQ(a.title, "-x");
     }},
    {"LoginNoConflicts", {"item", "create", "login", "--get-template", "--title", "T", "--share-id", "S",
                          "--vault-name", "V"},
     [](const CliCommand& c) {
       // For a login the template flag can stand beside any of these options, and both vault
       // selectors may be given at once. Wifi and identity items do declare conflicts with the
       // flag, so this leniency cannot be assumed for the other item kinds.
       auto& a = as<LoginArgs>(as<ItemCreateCommand>(as<ItemCommand>(c)));
       EXPECT_TRUE(a.get_template);
       EXPECT_EQ(a.title, "T");
       EXPECT_EQ(a.share_id, "S");
       EXPECT_EQ(a.vault_name, "V");
     }},
    {"NoteTemplateBoth", {"item", "create", "note", "--get-template", "--from-template", "x"},
     [](const CliCommand& c) {
       // A note accepts both template options together and the record keeps both. A custom item
       // refuses the same pair, as the CustomTemplateAndFromTemplate row shows.
       auto& a = as<NoteArgs>(as<ItemCreateCommand>(as<ItemCommand>(c)));
       EXPECT_TRUE(a.get_template);
       EXPECT_EQ(a.from_template, "x");
     }},
    {"WifiTemplateWithVaultAndFolder", {"item", "create", "wifi", "--get-template", "--vault-name", "V",
                                        "--folder-id", "F"},
     [](const CliCommand& c) {
       // The flag goes together with --vault-name and --folder-id here, yet conflicts with --title
       // in kStops. The conflicts are declared for particular options, not for all of them.
       auto& a = as<WifiArgs>(as<ItemCreateCommand>(as<ItemCommand>(c)));
       EXPECT_TRUE(a.get_template);
       EXPECT_EQ(a.vault_name, "V");
       EXPECT_EQ(a.folder_id, "F");
     }},
    {"WifiSecurityAnyText", {"item", "create", "wifi", "--security", "whatever"},
     [](const CliCommand& c) {
       // The security kind is free text with no list of possible values, so a misspelt one passes
       // parsing.
       EXPECT_EQ(as<WifiArgs>(as<ItemCreateCommand>(as<ItemCommand>(c))).security, "whatever");
     }},
    {"IdentityTemplateWithVault", {"item", "create", "identity", "--get-template", "--vault-name", "V"},
     [](const CliCommand& c) {
       // For an identity, --vault-name may accompany the flag while --share-id may not, although
       // both select a vault. The IdentityTemplateAndShare row gives all three and expects the
       // conflict to name --share-id.
       auto& a = as<IdentityArgs>(as<ItemCreateCommand>(as<ItemCommand>(c)));
       EXPECT_TRUE(a.get_template);
       EXPECT_EQ(a.vault_name, "V");
     }},
    {"CustomFromTemplate", {"item", "create", "custom", "--from-template", "t.json", "--share-id", "S"},
     [](const CliCommand& c) {
       // A custom item has no --title option, so the template is where its content has to come
       // from on this command line.
       auto& a = as<CustomArgs>(as<ItemCreateCommand>(as<ItemCommand>(c)));
       EXPECT_FALSE(a.get_template);
       EXPECT_EQ(a.from_template, "t.json");
     }},
    {"SshKeyGenerateDefaults", {"item", "create", "ssh-key", "generate", "--title", "T"},
     [](const CliCommand& c) {
       // SshKeyArgs is a plain record that holds its subcommand in the field command, so the outer
       // as() works on that field rather than on SshKeyArgs itself. The key type falls back to
       // Ed25519, and password is a flag, not a text.
       auto& g = as<SshKeyCommand::Generate>(as<SshKeyArgs>(as<ItemCreateCommand>(as<ItemCommand>(c))).command);
       EXPECT_EQ(g.key_type, SshKeyType::Ed25519);
       EXPECT_EQ(g.comment, kNone);
       EXPECT_FALSE(g.password);
       EXPECT_EQ(g.title, "T");
     }},
    {"SshKeyImport", {"item", "create", "ssh-key", "import", "--from-private-key", "\xff.key", "--title", "T",
                      "--password"},
     [](const CliCommand& c) {
       // The byte 0xff cannot occur in UTF-8. A path option keeps it because file names on POSIX
       // systems are bytes, while the same byte in a text option such as --name ends in "invalid
       // UTF-8 was detected".
       auto& i = as<SshKeyCommand::Import>(as<SshKeyArgs>(as<ItemCreateCommand>(as<ItemCommand>(c))).command);
       EXPECT_EQ(i.private_key_file.string(), "\xff.key");  // paths take any bytes
       EXPECT_TRUE(i.password);
     }},
    // item
    {"ItemListPositional", {"item", "list", "Personal"},
     [](const CliCommand& c) {
       // The vault name can be typed bare or with --vault-name, and each form has its own field.
       // The two conflict, so after a successful parse at most one of them is set and a reader has
       // to look at both.
       auto& l = as<ItemCommand::List>(as<ItemCommand>(c));
       EXPECT_EQ(l.vault_name_pos, "Personal");
       EXPECT_EQ(l.vault_name_long, kNone);
       EXPECT_EQ(l.share_id, kNone);
     }},
    {"ItemListBare", {"item", "list"},
     [](const CliCommand& c) {
       // Filters, order and format stay empty when not typed, so this record can tell "no filter"
       // from a chosen one. No vault selector is required either.
       auto& l = as<ItemCommand::List>(as<ItemCommand>(c));
       EXPECT_EQ(l.filter_type, std::nullopt);
       EXPECT_EQ(l.filter_state, std::nullopt);
       EXPECT_EQ(l.sort_by, std::nullopt);
       EXPECT_EQ(l.output, std::nullopt);
       EXPECT_FALSE(l.show_secrets);
     }},
    {"ItemListEverything", {"item", "list", "--share-id", "S", "--filter-type", "LOGIN", "--filter-state", "trashed",
                            "--sort-by", "CREATED-DESC", "--output", "json", "--show-secrets"},
     [](const CliCommand& c) {
       // The filter and sort words are matched without regard to case, so "LOGIN" and
       // "CREATED-DESC" are accepted. --output is compared exactly, and "JSON" would be refused,
       // which is why it is in lower case here.
       auto& l = as<ItemCommand::List>(as<ItemCommand>(c));
       EXPECT_EQ(l.share_id, "S");
       EXPECT_EQ(l.filter_type, ItemTypeFilter::Login);
       EXPECT_EQ(l.filter_state, ItemStateFilter::Trashed);
       EXPECT_EQ(l.sort_by, ItemSortOrder::CreatedDesc);
       EXPECT_EQ(l.output, OutputFormat::Json);
       EXPECT_TRUE(l.show_secrets);
     }},
    {"ItemListCreditCardFilter", {"item", "list", "--vault-name", "V", "--filter-type", "Credit-Card"},
     [](const CliCommand& c) {
       // The name given by option lands in vault_name_long, and the positional field is left
       // alone. The mixed-case "Credit-Card" is lower-cased before it is looked up.
       auto& l = as<ItemCommand::List>(as<ItemCommand>(c));
       EXPECT_EQ(l.vault_name_long, "V");
       EXPECT_EQ(l.filter_type, ItemTypeFilter::CreditCard);
     }},
    {"ItemGetIsView", {"item", "get", "--item-id", "X"},
     [](const CliCommand& c) { EXPECT_EQ(as<ItemCommand::View>(as<ItemCommand>(c)).item_id, "X"); }},
    {"ItemShowIsView", {"item", "show", "--item-id", "X"},
     [](const CliCommand& c) { EXPECT_EQ(as<ItemCommand::View>(as<ItemCommand>(c)).item_id, "X"); }},
    {"ItemViewUriAndField", {"item", "view", "kivo://SHARE/ITEM/password", "--field", "password"},
     [](const CliCommand& c) {
       // The URI is stored as one text. Its parts are not split out by parsing, and --field may be
       // given as well even though the path already ends in a field name.
       auto& v = as<ItemCommand::View>(as<ItemCommand>(c));
       EXPECT_EQ(v.uri, "kivo://SHARE/ITEM/password");
       EXPECT_EQ(v.field, "password");
       EXPECT_EQ(v.output, std::nullopt);
     }},
    {"ItemTotpBare", {"item", "totp"},
     [](const CliCommand& c) {
       // With no item named at all the command still parses, so a missing item has to be noticed
       // by the code that runs it.
       auto& t = as<ItemCommand::Totp>(as<ItemCommand>(c));
       EXPECT_EQ(t.share_id, kNone);
       EXPECT_EQ(t.uri, kNone);
       EXPECT_EQ(t.field, kNone);
       EXPECT_EQ(t.output, std::nullopt);
     }},
    {"ItemUpdateFieldsInOrder", {"item", "update", "--field", "a=1", "--field", "b=2", "--field-type", "hidden"},
     [](const CliCommand& c) {
       // Each "a=1" stays one text; parsing does not split at the "=". The order is kept, and the
       // single --field-type applies to the record as a whole rather than to one entry.
       auto& u = as<ItemCommand::Update>(as<ItemCommand>(c));
       EXPECT_EQ(u.fields, (Args{"a=1", "b=2"}));
       EXPECT_EQ(u.field_type, "hidden");
     }},
    {"ItemUpdateNoFields", {"item", "update", "--item-id", "I"},
     [](const CliCommand& c) {
       // An update that names an item but no change is accepted, with an empty list and no field
       // type.
       auto& u = as<ItemCommand::Update>(as<ItemCommand>(c));
       EXPECT_TRUE(u.fields.empty());
       EXPECT_EQ(u.field_type, kNone);
     }},
    {"ItemShareEmail", {"item", "share", "--share-id", "S", "--item-id", "I", "a@b.c"},
     [](const CliCommand& c) {
       // The positional email comes after the options here. A second positional word would be
       // refused, as the SecondPositionalOfShare row shows.
       auto& s = as<ItemCommand::Share>(as<ItemCommand>(c));
       EXPECT_EQ(s.email, "a@b.c");
       EXPECT_EQ(s.role, ShareRoleArg::Viewer);
     }},
    {"ItemShareGroupEditor", {"item", "share", "--share-id", "S", "--item-id", "I", "--group-name", "Team", "--role",
                              "editor"},
     [](const CliCommand& c) {
       // A group can be named in place of the email, which then stays empty. --share-id and
       // --item-id are given in each accepted row of this command.
       auto& s = as<ItemCommand::Share>(as<ItemCommand>(c));
       EXPECT_EQ(s.email, kNone);
       EXPECT_EQ(s.group_name, "Team");
       EXPECT_EQ(s.role, ShareRoleArg::Editor);
     }},
    {"ItemAliasCreateHuman", {"item", "alias", "create", "--prefix", "news"},
     [](const CliCommand& c) {
       // The prefix is the one argument this command insists on; leaving it out gives the
       // AliasNoPrefix error. Neither vault selector is required while parsing.
       auto& a = as<AliasCommand::Create>(as<AliasCommand>(as<ItemCommand>(c)));
       EXPECT_EQ(a.prefix, "news");
       EXPECT_EQ(a.output, OutputFormat::Human);
       EXPECT_EQ(a.share_id, kNone);
       EXPECT_EQ(a.vault_name, kNone);
     }},
    {"ItemMoveRootAndFolder", {"item", "move", "--to-share-root", "--to-folder-id", "F"},
     [](const CliCommand& c) {
       // Two destinations that exclude each other in meaning are both accepted and both stored.
       // Parsing declares no conflict between them, so the record alone does not say which one
       // applies.
       auto& m = as<ItemCommand::Move>(as<ItemCommand>(c));
       EXPECT_TRUE(m.to_share_root);
       EXPECT_EQ(m.to_folder_id, "F");
     }},
    {"ItemMemberListHuman", {"item", "member", "list", "--share-id", "S", "--item-id", "I"},
     [](const CliCommand& c) {
       // Listing members fills in Human, while listing attachments leaves the format empty. The
       // difference lies in the commands' own defaults, so each list command has to be looked up
       // on its own.
       EXPECT_EQ(as<ItemMemberCommand::List>(as<ItemMemberCommand>(as<ItemCommand>(c))).output, OutputFormat::Human);
     }},
    {"AttachmentListNoFormat", {"item", "attachment", "list"},
     [](const CliCommand& c) {
       EXPECT_EQ(as<AttachmentCommand::List>(as<AttachmentCommand>(as<ItemCommand>(c))).output, std::nullopt);
     }},
    {"AttachmentUploadConcurrencyOne", {"item", "attachment", "upload", "--file", "a.bin", "--concurrency", "1",
                                        "--share-id", ""},
     [](const CliCommand& c) {
       // One is the lower bound of the range: 0 is refused by the ConcurrencyZero row with "0 is
       // not in 1..=4294967295". The empty --share-id is kept as empty text and not turned into
       // kNone.
       auto& u = as<AttachmentCommand::Upload>(as<AttachmentCommand>(as<ItemCommand>(c)));
       EXPECT_EQ(u.file, std::filesystem::path("a.bin"));
       EXPECT_EQ(u.concurrency, 1u);
       EXPECT_EQ(u.share_id, "");
       EXPECT_EQ(u.name, kNone);
     }},
    {"AttachmentDownload", {"item", "attachment", "download", "--share-id", "S", "--item-id", "I",
                            "--attachment-id", "A", "--output", "out.bin"},
     [](const CliCommand& c) {
       // On this command --output is a file path and not an OutputFormat, so "out.bin" is valid
       // and no list of values applies.
       auto& d = as<AttachmentCommand::Download>(as<AttachmentCommand>(as<ItemCommand>(c)));
       EXPECT_EQ(d.attachment_id, "A");
       EXPECT_EQ(d.output, std::filesystem::path("out.bin"));
     }},
    // folder
    {"FolderListHuman", {"folder", "list"},
     [](const CliCommand& c) {
       // A folder list needs no vault and no parent, and its format falls back to Human.
       auto& l = as<FolderCommand::List>(as<FolderCommand>(c));
       EXPECT_EQ(l.output, OutputFormat::Human);
       EXPECT_EQ(l.parent_id, kNone);
     }},
    {"FolderMoveToRoot", {"folder", "move", "--folder-id", "F"},
     [](const CliCommand& c) {
       // The parent is called --parent-folder-id on this command, and leaving it out is accepted.
       // "folder create" does not know that spelling and refuses it.
       auto& m = as<FolderCommand::Move>(as<FolderCommand>(c));
       EXPECT_EQ(m.folder_id, "F");
       EXPECT_EQ(m.parent_folder_id, kNone);
     }},
    // top-level leaves
    {"RunOneWord", {"run", "--", "env"},
     [](const CliCommand& c) {
       // The words after "--" form the command, and the separator itself is dropped. It is needed:
       // "run env" is refused with the tip to write '-- env', and "run --" misses <COMMAND>.
       auto& r = as<CliCommand::Run>(c);
       EXPECT_EQ(r.command, (Args{"env"}));
       EXPECT_TRUE(r.env_files.empty());
       EXPECT_FALSE(r.no_masking);
     }},
    {"RunHyphenWords", {"run", "--", "ls", "-la", "--color"},
     [](const CliCommand& c) { EXPECT_EQ(as<CliCommand::Run>(c).command, (Args{"ls", "-la", "--color"})); }},
    {"RunEnvFiles", {"run", "--env-file", "a.env", "--env-file", "b.env", "--no-masking", "--", "node", "app.js"},
     [](const CliCommand& c) {
       // Words before "--" belong to run itself and words after it to the child command. "node"
       // and "app.js" therefore never reach the option matching, and --env-file keeps the order in
       // which the files were given.
       auto& r = as<CliCommand::Run>(c);
       EXPECT_EQ(r.env_files, (Args{"a.env", "b.env"}));
       EXPECT_TRUE(r.no_masking);
       EXPECT_EQ(r.command, (Args{"node", "app.js"}));
     }},
    {"InjectDefaults", {"inject"},
     [](const CliCommand& c) {
       // The file mode is text, not a number, and its default is the text "0600". Both file
       // options may be missing.
       auto& i = as<CliCommand::Inject>(c);
       EXPECT_EQ(i.file_mode, "0600");
       EXPECT_FALSE(i.force);
       EXPECT_EQ(i.in_file, kNone);
       EXPECT_EQ(i.out_file, kNone);
     }},
    {"InjectModeAsText", {"inject", "--file-mode", "0o600", "-o", "out.env", "-fi", "t.tpl"},
     [](const CliCommand& c) {
       // "-fi" is two short options in one word: -f is a flag, and -i takes the next word,
       // "t.tpl", as its value. The mode stays exactly as typed, so whoever converts the text has
       // to deal with a prefix like "0o".
       auto& i = as<CliCommand::Inject>(c);
       EXPECT_EQ(i.file_mode, "0o600");
       EXPECT_EQ(i.out_file, "out.env");
       EXPECT_TRUE(i.force);
       EXPECT_EQ(i.in_file, "t.tpl");
     }},
    {"ExportArchiveDefaults", {"export", "archive"},
     [](const CliCommand& c) {
       // An empty list of names is what "no --vault-name given" looks like. The output always has
       // a path, because the default file name fills it in.
       auto& a = as<ArchiveArgs>(as<ExportCommand>(c));
       EXPECT_TRUE(a.vault_names.empty());
       EXPECT_FALSE(a.include_attachments);
       EXPECT_FALSE(a.encrypt);
       EXPECT_EQ(a.password_env, kNone);
       EXPECT_EQ(a.output, std::filesystem::path("ostrel-kivo-archive.html"));
     }},
    {"ExportArchiveNames", {"export", "archive", "--vault-name", "Work", "--vault-name", "Personal", "-o", "x.html",
                            "--password-env", "PW"},
     [](const CliCommand& c) {
       // Naming a password variable does not switch encryption on: password_env and encrypt are
       // independent fields, and code that uses them has to handle one being set without the
       // other.
       auto& a = as<ArchiveArgs>(as<ExportCommand>(c));
       EXPECT_EQ(a.vault_names, (Args{"Work", "Personal"}));
       EXPECT_EQ(a.output, std::filesystem::path("x.html"));
       EXPECT_EQ(a.password_env, "PW");
       EXPECT_FALSE(a.encrypt);
     }},
    {"ShareListDefaults", {"share", "list"},
     [](const CliCommand& c) {
       // Both switches have a default of false but are not flags. They take the word true or
       // false, and typing --only-items alone is refused for want of a value.
       auto& l = as<ShareCommand::List>(as<ShareCommand>(c));
       EXPECT_EQ(l.only_items, false);
       EXPECT_EQ(l.only_vaults, false);
       EXPECT_EQ(l.output, OutputFormat::Human);
     }},
    {"ShareListOnlyItems", {"share", "list", "--only-items", "true", "--only-vaults", "true"},
     [](const CliCommand& c) {
       // The two restrictions may be on at the same time; parsing sees no conflict in that.
       auto& l = as<ShareCommand::List>(as<ShareCommand>(c));
       EXPECT_EQ(l.only_items, true);
       EXPECT_EQ(l.only_vaults, true);
     }},
    {"InfoNoFormat", {"info"}, [](const CliCommand& c) { EXPECT_EQ(as<CliCommand::Info>(c).output, std::nullopt); }},
    {"InfoShortOutput", {"info", "-o", "json"},
     [](const CliCommand& c) { EXPECT_EQ(as<CliCommand::Info>(c).output, OutputFormat::Json); }},
    {"InfoShortAttached", {"info", "-ojson"},
     [](const CliCommand& c) { EXPECT_EQ(as<CliCommand::Info>(c).output, OutputFormat::Json); }},
    {"LoginPat", {"login", "--pat", "X"}, [](const CliCommand& c) { EXPECT_EQ(as<CliCommand::Login>(c).pat, "X"); }},
    {"LoginPatHiddenAlias", {"login", "--personal-access-token", "X"},
     [](const CliCommand& c) { EXPECT_EQ(as<CliCommand::Login>(c).pat, "X"); }},
    {"LogoutForce", {"logout", "--force"}, [](const CliCommand& c) { EXPECT_TRUE(as<CliCommand::Logout>(c).force); }},
    {"LogoutPlain", {"logout"}, [](const CliCommand& c) { EXPECT_FALSE(as<CliCommand::Logout>(c).force); }},
    {"UpdateYesTrack", {"update", "-y", "--set-track", "beta"},
     [](const CliCommand& c) {
       // -y is the short form of the yes flag. The track is stored as text.
       auto& u = as<CliCommand::Update>(c);
       EXPECT_TRUE(u.yes);
       EXPECT_EQ(u.set_track, "beta");
     }},
    {"Support", {"support"}, [](const CliCommand& c) { EXPECT_TRUE(std::holds_alternative<CliCommand::Support>(c.value)); }},
    {"CompletionsHiddenButAccepted", {"completions", "zsh"},
     [](const CliCommand& c) { EXPECT_EQ(as<CliCommand::Completions>(c).shell, CompletionShellArg::Zsh); }},
    // password, session, user, settings, organization, totp
    {"PasswordRandomDefaults", {"password", "generate", "random"},
     [](const CliCommand& c) {
       // All three character classes are on by default and the length is 16. Since the switches
       // default to true, they need an explicit "false" to be turned off, which is why they take a
       // value.
       auto& r = as<PasswordGenerateCommand::Random>(as<PasswordGenerateCommand>(as<PasswordCommand>(c)));
       EXPECT_EQ(r.length, 16u);
       EXPECT_EQ(r.numbers, true);
       EXPECT_EQ(r.uppercase_letters, true);
       EXPECT_EQ(r.symbols, true);
       EXPECT_EQ(r.output, OutputFormat::Human);
     }},
    {"PasswordRandomNoNumbers", {"password", "generate", "random", "--numbers", "false", "--length", "0"},
     [](const CliCommand& c) {
       // Turning one class off leaves the defaults of the others untouched. A length of 0 is
       // inside the accepted range, so the code that makes the password has to cope with it.
       auto& r = as<PasswordGenerateCommand::Random>(as<PasswordGenerateCommand>(as<PasswordCommand>(c)));
       EXPECT_EQ(r.numbers, false);
       EXPECT_EQ(r.uppercase_letters, true);
       EXPECT_EQ(r.symbols, true);
       EXPECT_EQ(r.length, 0u);
     }},
    {"PasswordRandomPlusLength", {"password", "generate", "random", "--length", "+20", "--uppercase", "false"},
     [](const CliCommand& c) {
       // A leading plus sign is allowed, so "+20" gives 20, while "-3" looks like an option and is
       // refused for lack of a value. The option is typed --uppercase but its field is
       // uppercase_letters.
       auto& r = as<PasswordGenerateCommand::Random>(as<PasswordGenerateCommand>(as<PasswordCommand>(c)));
       EXPECT_EQ(r.length, 20u);
       EXPECT_EQ(r.uppercase_letters, false);
     }},
    {"PassphraseDefaults", {"password", "generate", "passphrase"},
     [](const CliCommand& c) {
       // These are the values filled in when nothing is typed: five words joined by hyphens,
       // capitalised and with numbers.
       auto& p = as<PasswordGenerateCommand::Passphrase>(as<PasswordGenerateCommand>(as<PasswordCommand>(c)));
       EXPECT_EQ(p.separator, WordSeparatorArg::Hyphens);
       EXPECT_EQ(p.capitalise, true);
       EXPECT_EQ(p.include_numbers, true);
       EXPECT_EQ(p.count, 5u);
       EXPECT_EQ(p.output, OutputFormat::Human);
     }},
    {"PassphraseVisibleAlias", {"password", "generate", "passphrase", "--capitalize", "false", "--numbers", "false"},
     [](const CliCommand& c) {
       // The typed names differ from the fields: --capitalize fills capitalise, and --numbers
       // fills include_numbers.
       auto& p = as<PasswordGenerateCommand::Passphrase>(as<PasswordGenerateCommand>(as<PasswordCommand>(c)));
       EXPECT_EQ(p.capitalise, false);
       EXPECT_EQ(p.include_numbers, false);
     }},
    {"PassphraseLongSeparator", {"password", "generate", "passphrase", "--separator", "numbers-and-symbols"},
     [](const CliCommand& c) {
       // "numbers" is the beginning of "numbers-and-symbols", so this row and the next belong
       // together. They show that the whole word decides and that neither value is taken for the
       // other.
       EXPECT_EQ(as<PasswordGenerateCommand::Passphrase>(as<PasswordGenerateCommand>(as<PasswordCommand>(c))).separator,
                 WordSeparatorArg::NumbersAndSymbols);
     }},
    {"PassphraseShortSeparator", {"password", "generate", "passphrase", "--separator", "numbers"},
     [](const CliCommand& c) {
       EXPECT_EQ(as<PasswordGenerateCommand::Passphrase>(as<PasswordGenerateCommand>(as<PasswordCommand>(c))).separator,
                 WordSeparatorArg::Numbers);
     }},
    {"PasswordScore", {"password", "score", "hunter2"},
     [](const CliCommand& c) {
       // The password is a required positional word; leaving it out gives a missing-argument
       // error.
       auto& s = as<PasswordCommand::Score>(as<PasswordCommand>(c));
       EXPECT_EQ(s.password, "hunter2");
       EXPECT_EQ(s.output, OutputFormat::Human);
     }},
    {"SessionCreateLockDefault", {"session", "create-lock"},
     [](const CliCommand& c) { EXPECT_EQ(as<SessionCommand::CreateLock>(as<SessionCommand>(c)).idle_timeout, 300u); }},
    {"SessionCreateLockOutsideHelpRange", {"session", "create-lock", "--idle-timeout", "5"},
     [](const CliCommand& c) { EXPECT_EQ(as<SessionCommand::CreateLock>(as<SessionCommand>(c)).idle_timeout, 5u); }},
    {"UserGenerateReportJson", {"user", "generate-report", "--output", "json"},
     [](const CliCommand& c) {
       EXPECT_EQ(as<UserCommand::GenerateReport>(as<UserCommand>(c)).output, OutputFormat::Json);
     }},
    {"InviteListHuman", {"invite", "list"},
     [](const CliCommand& c) { EXPECT_EQ(as<InviteCommand::List>(as<InviteCommand>(c)).output, OutputFormat::Human); }},
    {"InviteGroupHiddenStillParses", {"invite", "group", "accept", "ID1"},
     [](const CliCommand& c) {
       // The group commands stay usable when typed in full, even though "invite --help" leaves
       // them out unless the experimental switch is on.
       EXPECT_EQ(as<InviteGroupCommand::Accept>(as<InviteGroupCommand>(as<InviteCommand>(c))).invite_id, "ID1");
     }},
    {"SettingsSetFormatFreeText", {"settings", "set", "default-format", "yaml"},
     [](const CliCommand& c) {
       // The format setting is free text, so "yaml" passes here although --output accepts just
       // human and json. Checking it is left to the code behind the command.
       EXPECT_EQ(as<SettingsSetCommand::DefaultFormat>(as<SettingsSetCommand>(as<SettingsCommand>(c))).format, "yaml");
     }},
    {"SettingsSetVault", {"settings", "set", "default-vault", "--vault-name", "V"},
     [](const CliCommand& c) {
       // Giving one selector is enough, and the other stays empty.
       auto& v = as<SettingsSetCommand::DefaultVault>(as<SettingsSetCommand>(as<SettingsCommand>(c)));
       EXPECT_EQ(v.vault_name, "V");
       EXPECT_EQ(v.share_id, kNone);
     }},
    {"SettingsUnsetVault", {"settings", "unset", "default-vault"},
     [](const CliCommand& c) {
       // Which alternative is held is all this row looks at, so no reference to the record is
       // taken.
       EXPECT_TRUE(std::holds_alternative<SettingsUnsetCommand::DefaultVault>(
           as<SettingsUnsetCommand>(as<SettingsCommand>(c)).value));
     }},
    {"OrganizationGroupList", {"organization", "group", "list", "--output", "json"},
     [](const CliCommand& c) {
       // "organization group list" has two grouping commands above the leaf, and each adds one
       // as().
       EXPECT_EQ(as<OrganizationGroupCommand::List>(as<OrganizationGroupCommand>(as<OrganizationCommand>(c))).output,
                 OutputFormat::Json);
     }},
    {"TotpGenerate", {"totp", "generate", "JBFHX9CSUMMI2IFV"},
     [](const CliCommand& c) {
       // One positional word serves for either a bare secret or a URI. It is stored as typed, and
       // parsing does not find out which of the two it is.
       auto& g = as<TotpCommand::Generate>(as<TotpCommand>(c));
       EXPECT_EQ(g.secret_or_uri, "JBFHX9CSUMMI2IFV");
       EXPECT_EQ(g.output, OutputFormat::Human);
     }},
    // agent, tokens
    {"AgentCreateVaultsInOrder", {"agent", "create", "bot", "--expiration", "1w", "--vault", "A", "--vault", "B"},
     [](const CliCommand& c) {
       // The expiration is chosen from a fixed list of words, so "1w" becomes OneWeek while "2w"
       // and "2d" are refused. The repeatable --vault keeps its typed order.
       auto& a = as<AgentCommand::Create>(as<AgentCommand>(c));
       EXPECT_EQ(a.name, "bot");
       EXPECT_EQ(a.expiration, TokenExpirationArg::OneWeek);
       EXPECT_EQ(a.vaults, (Args{"A", "B"}));
     }},
    {"AgentCreateNoVaults", {"agent", "create", "bot", "--expiration", "1y"},
     [](const CliCommand& c) { EXPECT_TRUE(as<AgentCommand::Create>(as<AgentCommand>(c)).vaults.empty()); }},
    {"AgentMonitorDefaults", {"agent", "monitor"},
     [](const CliCommand& c) {
       // The limit has a default of 100. The agent's name and the format have none and stay empty.
       auto& m = as<AgentCommand::Monitor>(as<AgentCommand>(c));
       EXPECT_EQ(m.name, kNone);
       EXPECT_EQ(m.limit, 100u);
       EXPECT_EQ(m.output, std::nullopt);
     }},
    {"AgentMonitorPlusLimit", {"agent", "monitor", "bot", "--limit", "+5"},
     [](const CliCommand& c) { EXPECT_EQ(as<AgentCommand::Monitor>(as<AgentCommand>(c)).limit, 5u); }},
    {"AgentAccessGrantDefaults", {"agent", "access", "grant", "bot"},
     [](const CliCommand& c) {
       // Granting needs just the agent's name: no share and no item is required, and the role
       // falls back to Viewer. Revoking is stricter and insists on --share-id.
       auto& g = as<AgentAccessCommand::Grant>(as<AgentAccessCommand>(as<AgentCommand>(c)));
       EXPECT_EQ(g.name, "bot");
       EXPECT_EQ(g.role, ShareRoleArg::Viewer);
       EXPECT_EQ(g.share_id, kNone);
       EXPECT_EQ(g.item_title, kNone);
     }},
    {"AgentAccessRevoke", {"agent", "access", "revoke", "bot", "--share-id", "S"},
     [](const CliCommand& c) {
       EXPECT_EQ(as<AgentAccessCommand::Revoke>(as<AgentAccessCommand>(as<AgentCommand>(c))).share_id, "S");
     }},
    {"PatAliasList", {"pat", "list"},
     [](const CliCommand& c) {
       // "pat" is another name for personal-access-token and leads to the same record type.
       EXPECT_EQ(as<PersonalAccessTokenCommand::List>(as<PersonalAccessTokenCommand>(c)).output, std::nullopt);
     }},
    {"PatDeleteHiddenAlias", {"personal-access-token", "delete", "--pat-id", "X"},
     [](const CliCommand& c) {
       // The short option --pat-id fills the field with the long name, personal_access_token_id.
       EXPECT_EQ(as<PersonalAccessTokenCommand::Delete>(as<PersonalAccessTokenCommand>(c)).personal_access_token_id,
                 "X");
     }},
    {"PatRenewByName", {"pat", "renew", "--pat-name", "ci", "--expiration", "3m"},
     [](const CliCommand& c) {
       // A token can be chosen by name instead of id, and the unused field stays empty. In these
       // words "m" means months, so "3m" is ThreeMonths.
       auto& r = as<PersonalAccessTokenCommand::Renew>(as<PersonalAccessTokenCommand>(c));
       EXPECT_EQ(r.personal_access_token_name, "ci");
       EXPECT_EQ(r.personal_access_token_id, kNone);
       EXPECT_EQ(r.expiration, TokenExpirationArg::ThreeMonths);
     }},
    {"PatAccessGrantNoToken", {"personal-access-token", "access", "grant"},
     [](const CliCommand& c) {
       // Neither the id nor the name of the token is required while parsing, so a record with both
       // empty is possible and its reader has to expect it.
       auto& g = as<PersonalAccessTokenAccessCommand::Grant>(
           as<PersonalAccessTokenAccessCommand>(as<PersonalAccessTokenCommand>(c)));
       EXPECT_EQ(g.personal_access_token_id, kNone);
       EXPECT_EQ(g.personal_access_token_name, kNone);
       EXPECT_EQ(g.role, ShareRoleArg::Viewer);
     }},
    {"PatListAccess", {"pat", "access", "list-access", "--pat-id", "X", "--output", "json"},
     [](const CliCommand& c) {
       auto& l = as<PersonalAccessTokenAccessCommand::ListAccess>(
           as<PersonalAccessTokenAccessCommand>(as<PersonalAccessTokenCommand>(c)));
       EXPECT_EQ(l.personal_access_token_id, "X");
       EXPECT_EQ(l.output, OutputFormat::Json);
     }},
};

// The last argument names each test after its row. Without it gtest would number them, and adding
// a row in the middle would change the names of those after it.
INSTANTIATE_TEST_SUITE_P(All, Parses, testing::ValuesIn(kParses),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- what ends the process inside parsing ----

struct StopCase {
  // Used as the end of the test's name, under the same rules as in ParsesCase: unique in the
  // table, with letters, digits and underscores.
  const char* name;
  Args args;
  // The exit status the process should end with. In this table it is 0 for help and version that
  // were asked for and 2 for everything else.
  int status;
  // Requested help and version text goes to standard output, so it can be piped. Errors go to
  // standard error, and so does the help shown for a grouping command that was given nothing.
  bool to_stderr;
  std::string first_line;  // the exact first line of the output
  // A further piece that must appear anywhere in the text, such as a tip or a list of values. Rows
  // that leave it out get the empty default, and the check is skipped for them.
  std::string contains = "";
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class Stops : public testing::TestWithParam<StopCase> {};

// Expects parsing to end the run and compares how it does so. Status, stream and first line are
// checked separately with EXPECT, so one run reports every mismatch of a row.
TEST_P(Stops, WithStatusAndText) {
  const StopCase& c = GetParam();
  auto outcome = parse(c.args);
  // Has to be fatal: when the words parse after all, the std::get on the next line would throw
  // instead of giving a readable failure.
  ASSERT_TRUE(std::holds_alternative<ParseStop>(outcome));
  const ParseStop& stop = std::get<ParseStop>(outcome);
  EXPECT_EQ(stop.status, c.status);
  EXPECT_EQ(stop.to_stderr, c.to_stderr);
  // If the text has no line break, find gives npos and substr returns the whole text, so one-line
  // output is compared in full. On a mismatch the complete text is printed.
  EXPECT_EQ(stop.text.substr(0, stop.text.find('\n')), c.first_line) << stop.text;
  if (!c.contains.empty()) {
    EXPECT_THAT(stop.text, HasSubstr(c.contains));
  }
  // The status alone does not mark an error, because "vault" without a subcommand also ends with 2
  // but prints help. The leading "error:" tells them apart, and each real error must end a line
  // with this hint.
  if (c.status == 2 && stop.text.starts_with("error:")) {
    EXPECT_THAT(stop.text, HasSubstr("\nFor more information, try '--help'.\n"));
  }
}

// The first line must match exactly, including quotes and placeholders. In the conflict rows the
// argument typed first is named first in the message. Number rows sit just past a limit:
// 4294967296 is one above the largest 32-bit value 4294967295. In WordNotUtf8 the bad byte is
// shown as the three bytes ef bf bd, the UTF-8 form of the replacement character U+FFFD.
const StopCase kStops[] = {
    // help, version, grouping commands given nothing
    {"NoArguments", {}, 2, true, "A CLI tool for Ostrel Kivo", "Usage: kivo-cli <COMMAND>"},
    {"VaultAlone", {"vault"}, 2, true, "Vault operations", "Usage: kivo-cli vault <COMMAND>"},
    {"VaultMemberAlone", {"vault", "member"}, 2, true, "Manage vault members"},
    {"SshAgentAlone", {"ssh-agent"}, 2, true, "SSH agent operations"},
    {"SshAgentDaemonAlone", {"ssh-agent", "daemon"}, 2, true, "Manage the SSH agent as a background daemon"},
    {"AgentAlone", {"agent"}, 2, true, "Manage AI agents"},
    {"SessionAlone", {"session"}, 2, true, "Session operations"},
    {"ExportAlone", {"export"}, 2, true, "Export your data"},
    {"FolderAlone", {"folder"}, 2, true, "Folder operations", "  move    Move a folder\n"},
    {"ItemCreateAlone", {"item", "create"}, 2, true, "Create a new item"},
    {"SshKeyAlone", {"item", "create", "ssh-key"}, 2, true, "Create a new SSH key item"},
    {"AliasAlone", {"item", "alias"}, 2, true, "Alias operations"},
    {"AttachmentAlone", {"item", "attachment"}, 2, true, "Attachment operations"},
    {"ItemMemberAlone", {"item", "member"}, 2, true, "Manage item members"},
    {"AgentAccessAlone", {"agent", "access"}, 2, true, "Manage agent vault/item access"},
    {"PatAccessAlone", {"pat", "access"}, 2, true, "Manage personal access token access"},
    {"HelpFlag", {"--help"}, 0, false, "A CLI tool for Ostrel Kivo"},
    {"HelpShort", {"-h"}, 0, false, "A CLI tool for Ostrel Kivo"},
    {"HelpOfVault", {"help", "vault"}, 0, false, "Vault operations"},
    {"HelpOfNested", {"help", "vault", "member"}, 0, false, "Manage vault members"},
    {"HelpSubcommandBelow", {"vault", "help", "share"}, 0, false, "Share a vault with someone"},
    {"HelpOfUnknown", {"help", "nope"}, 2, true, "error: unrecognized subcommand 'nope'"},
    {"Version", {"--version"}, 0, false, "Ostrel Kivo CLI 2.8.1 (9dde098)"},
    {"VersionShort", {"-V"}, 0, false, "Ostrel Kivo CLI 2.8.1 (9dde098)"},
    {"VersionOnlyAtTop", {"vault", "--version"}, 2, true, "error: unexpected argument '--version' found"},
    {"HelpAfterMissingRequired", {"vault", "create", "-h"}, 0, false, "Create a new vault"},
    // unknown words and suggestions
    {"MistypedCommand",
     {"valt"},
     2,
     true,
     "error: unrecognized subcommand 'valt'",
     "  tip: a similar subcommand exists: 'vault'\n"},
    {"MistypedOption",
     {"logout", "--forse"},
     2,
     true,
     "error: unexpected argument '--forse' found",
     "  tip: a similar argument exists: '--force'\n"},
    {"OptionBeforeCommand", {"--output", "json", "info"}, 2, true, "error: unexpected argument '--output' found"},
    {"ShortOutputOnlyOnInfo", {"agent", "list", "-o", "json"}, 2, true, "error: unexpected argument '-o' found"},
    {"ShortOutputNotOnLoad", {"ssh-agent", "load", "-o", "json"}, 2, true, "error: unexpected argument '-o' found"},
    {"PidFileNotOnStart",
     {"ssh-agent", "start", "--pid-file", "x"},
     2,
     true,
     "error: unexpected argument '--pid-file' found"},
    {"ParentOptionOnlyOnMove",
     {"folder", "create", "--name", "N", "--parent-folder-id", "P"},
     2,
     true,
     "error: unexpected argument '--parent-folder-id' found"},
    {"CustomHasNoTitle",
     {"item", "create", "custom", "--title", "T"},
     2,
     true,
     "error: unexpected argument '--title' found"},
    {"SessionLockTakesNothing", {"session", "lock", "1234"}, 2, true, "error: unexpected argument '1234' found"},
    {"UnsetTakesNothing",
     {"settings", "unset", "default-vault", "extra"},
     2,
     true,
     "error: unexpected argument 'extra' found"},
    {"SecondInviteId", {"invite", "accept", "ID1", "ID2"}, 2, true, "error: unexpected argument 'ID2' found"},
    {"RunNeedsSeparator",
     {"run", "env"},
     2,
     true,
     "error: unexpected argument 'env' found",
     "  tip: to pass 'env' as a value, use '-- env'\n"},
    {"SecondPositionalOfShare",
     {"item", "share", "--share-id", "S", "--item-id", "I", "a@b", "c@d"},
     2,
     true,
     "error: unexpected argument 'c@d' found"},
    {"GeneratePasswordSeparateValue",
     {"item", "create", "login", "--generate-password", "20"},
     2,
     true,
     "error: unexpected argument '20' found"},
    {"FlagWithValue",
     {"item", "create", "login", "--get-template=yes"},
     2,
     true,
     "error: unexpected value 'yes' for '--get-template' found; no more were expected"},
    // missing things
    {"CompletionsNoShell",
     {"completions"},
     2,
     true,
     "error: the following required arguments were not provided:",
     "\n  <SHELL>\n"},
    {"RunNothingAfterSeparator",
     {"run", "--"},
     2,
     true,
     "error: the following required arguments were not provided:",
     "\n  <COMMAND>...\n"},
    {"VaultCreateNoName",
     {"vault", "create"},
     2,
     true,
     "error: the following required arguments were not provided:",
     "\n  --name <NAME>\n"},
    {"VaultTransferNoMember",
     {"vault", "transfer", "--share-id", "S"},
     2,
     true,
     "error: the following required arguments were not provided:",
     "\n  <MEMBER_SHARE_ID>\n"},
    {"ImportNeedsKeyAndTitle",
     {"item", "create", "ssh-key", "import"},
     2,
     true,
     "error: the following required arguments were not provided:",
     "\n  --from-private-key <PRIVATE_KEY_FILE>\n  --title <TITLE>\n"},
    {"GenerateNeedsTitle",
     {"item", "create", "ssh-key", "generate"},
     2,
     true,
     "error: the following required arguments were not provided:",
     "\n  --title <TITLE>\n"},
    {"AgentCreateNoExpiration",
     {"agent", "create", "bot"},
     2,
     true,
     "error: the following required arguments were not provided:",
     "\n  --expiration <EXPIRATION>\n"},
    {"AgentCreateNoName",
     {"agent", "create", "--expiration", "1w"},
     2,
     true,
     "error: the following required arguments were not provided:",
     "\n  <NAME>\n"},
    {"AgentRevokeNoShare",
     {"agent", "access", "revoke", "bot"},
     2,
     true,
     "error: the following required arguments were not provided:",
     "\n  --share-id <SHARE_ID>\n"},
    {"InviteAcceptNoId", {"invite", "accept"}, 2, true, "error: the following required arguments were not provided:"},
    {"ScoreNoPassword", {"password", "score"}, 2, true, "error: the following required arguments were not provided:"},
    {"ItemDeleteNoShare",
     {"item", "delete", "--item-id", "I"},
     2,
     true,
     "error: the following required arguments were not provided:",
     "\n  --share-id <SHARE_ID>\n"},
    {"ItemDeleteNoVaultName",
     {"item", "delete", "--vault-name", "V"},
     2,
     true,
     "error: unexpected argument '--vault-name' found"},
    {"AliasNoPrefix",
     {"item", "alias", "create"},
     2,
     true,
     "error: the following required arguments were not provided:",
     "\n  --prefix <PREFIX>\n"},
    {"FolderUpdateNoName",
     {"folder", "update", "--folder-id", "F"},
     2,
     true,
     "error: the following required arguments were not provided:",
     "\n  --name <NAME>\n"},
    {"FolderDeleteNoId", {"folder", "delete"}, 2, true, "error: the following required arguments were not provided:"},
    {"UploadNeedsFile",
     {"item", "attachment", "upload"},
     2,
     true,
     "error: the following required arguments were not provided:",
     "\n  --file <FILE>\n"},
    {"MissingValueAtEnd",
     {"vault", "create", "--name"},
     2,
     true,
     "error: a value is required for '--name <NAME>' but none was supplied"},
    {"HyphenWordIsNoValue",
     {"item", "create", "login", "--title", "-x"},
     2,
     true,
     "error: a value is required for '--title <TITLE>' but none was supplied"},
    {"BooleanNeedsValue",
     {"share", "list", "--only-items"},
     2,
     true,
     "error: a value is required for '--only-items <ONLY_ITEMS>' but none was supplied"},
    {"NumbersIsNotAFlag",
     {"password", "generate", "random", "--numbers"},
     2,
     true,
     "error: a value is required for '--numbers <NUMBERS>' but none was supplied"},
    {"NegativeLength",
     {"password", "generate", "random", "--length", "-3"},
     2,
     true,
     "error: a value is required for '--length <LENGTH>' but none was supplied"},
    {"NegativeLimit",
     {"agent", "monitor", "bot", "--limit", "-1"},
     2,
     true,
     "error: a value is required for '--limit <LIMIT>' but none was supplied"},
    // values refused
    {"OutputCapitals",
     {"info", "--output", "JSON"},
     2,
     true,
     "error: invalid value 'JSON' for '--output <OUTPUT>'",
     "  [possible values: human, json]\n\n  tip: a similar value exists: 'json'\n"},
    {"OutputMixedCase",
     {"item", "list", "--output", "Json"},
     2,
     true,
     "error: invalid value 'Json' for '--output <OUTPUT>'"},
    {"OutputYaml",
     {"item", "alias", "create", "--prefix", "p", "--output", "yaml"},
     2,
     true,
     "error: invalid value 'yaml' for '--output <OUTPUT>'",
     "  [possible values: human, json]\n"},
    {"RoleOwner",
     {"vault", "share", "--role", "owner"},
     2,
     true,
     "error: invalid value 'owner' for '--role <ROLE>'",
     "  [possible values: viewer, editor, manager]\n"},
    {"ItemShareRoleOwner",
     {"item", "share", "--share-id", "S", "--item-id", "I", "--role", "owner"},
     2,
     true,
     "error: invalid value 'owner' for '--role <ROLE>'",
     "  [possible values: viewer, editor, manager]\n"},
    {"MemberRoleCapital",
     {"item", "member", "update", "--share-id", "S", "--member-share-id", "M", "--role", "Viewer"},
     2,
     true,
     "error: invalid value 'Viewer' for '--role <ROLE>'"},
    {"GrantRoleCapital",
     {"agent", "access", "grant", "bot", "--role", "Editor"},
     2,
     true,
     "error: invalid value 'Editor' for '--role <ROLE>'"},
    {"ExpirationTwoWeeks",
     {"pat", "create", "--name", "n", "--expiration", "2w"},
     2,
     true,
     "error: invalid value '2w' for '--expiration <EXPIRATION>'",
     "  [possible values: 1h, 1d, 1w, 1m, 3m, 6m, 1y]\n"},
    {"ExpirationTwoDays",
     {"agent", "create", "bot", "--expiration", "2d"},
     2,
     true,
     "error: invalid value '2d' for '--expiration <EXPIRATION>'"},
    {"KeyTypeCapitals",
     {"item", "create", "ssh-key", "generate", "--title", "T", "--key-type", "RSA4096"},
     2,
     true,
     "error: invalid value 'RSA4096' for '--key-type <KEY_TYPE>'",
     "  [possible values: ed25519, rsa2048, rsa4096]\n"},
    {"ShellCmd",
     {"completions", "cmd"},
     2,
     true,
     "error: invalid value 'cmd' for '<SHELL>'",
     "  [possible values: bash, elvish, fish, powershell, zsh]\n"},
    {"SeparatorTabs",
     {"password", "generate", "passphrase", "--separator", "tabs"},
     2,
     true,
     "error: invalid value 'tabs' for '--separator <SEPARATOR>'",
     "  [possible values: hyphens, spaces, periods, commas, underscores, numbers, numbers-and-symbols]\n"},
    {"BooleanYes",
     {"share", "list", "--only-items", "yes"},
     2,
     true,
     "error: invalid value 'yes' for '--only-items <ONLY_ITEMS>'",
     "  [possible values: true, false]\n"},
    {"BooleanNo",
     {"password", "generate", "random", "--numbers", "no"},
     2,
     true,
     "error: invalid value 'no' for '--numbers <NUMBERS>'"},
    {"FieldTypeCapital",
     {"item", "update", "--field-type", "Hidden"},
     2,
     true,
     "error: invalid value 'Hidden' for '--field-type <FIELD_TYPE>'",
     "  [possible values: text, hidden, totp]\n"},
    {"FieldTypeTimestamp",
     {"item", "update", "--field-type", "timestamp"},
     2,
     true,
     "error: invalid value 'timestamp' for '--field-type <FIELD_TYPE>'"},
    {"FilterTypeLogins",
     {"item", "list", "--filter-type", "logins"},
     2,
     true,
     "error: invalid value 'logins' for '--filter-type <FILTER_TYPE>': Invalid filter type 'logins'. Valid types are: "
     "note, login, alias, credit-card, identity, ssh-key, wifi, custom"},
    {"FilterTypeQuotedAsTyped",
     {"item", "list", "--filter-type", "SSH_KEY"},
     2,
     true,
     "error: invalid value 'SSH_KEY' for '--filter-type <FILTER_TYPE>': Invalid filter type 'SSH_KEY'. Valid types "
     "are: note, login, alias, credit-card, identity, ssh-key, wifi, custom"},
    {"FilterTypeNoTrim",
     {"item", "list", "--filter-type", " login"},
     2,
     true,
     "error: invalid value ' login' for '--filter-type <FILTER_TYPE>': Invalid filter type ' login'. Valid types are: "
     "note, login, alias, credit-card, identity, ssh-key, wifi, custom"},
    {"FilterState",
     {"item", "list", "--filter-state", "deleted"},
     2,
     true,
     "error: invalid value 'deleted' for '--filter-state <FILTER_STATE>': Invalid filter state 'deleted'. Valid "
     "states are: active, trashed"},
    {"SortBy",
     {"item", "list", "--sort-by", "newest"},
     2,
     true,
     "error: invalid value 'newest' for '--sort-by <SORT_BY>': Invalid sort type 'newest'. Valid types are: "
     "alphabetic-asc, alphabetic-desc, created-asc, created-desc"},
    {"RefreshFraction",
     {"ssh-agent", "start", "--refresh-interval", "1.5"},
     2,
     true,
     "error: invalid value '1.5' for '--refresh-interval <REFRESH_INTERVAL>': not an unsigned decimal number"},
    {"RefreshLetters",
     {"ssh-agent", "start", "--refresh-interval", "abc"},
     2,
     true,
     "error: invalid value 'abc' for '--refresh-interval <REFRESH_INTERVAL>': not an unsigned decimal number"},
    {"RefreshOverflow",
     {"ssh-agent", "start", "--refresh-interval", "18446744073709551616"},
     2,
     true,
     "error: invalid value '18446744073709551616' for '--refresh-interval <REFRESH_INTERVAL>': 18446744073709551616 "
     "is not in 0..=18446744073709551615"},
    {"LimitHex",
     {"agent", "monitor", "--limit", "0x10"},
     2,
     true,
     "error: invalid value '0x10' for '--limit <LIMIT>': not an unsigned decimal number"},
    {"LengthAboveU32",
     {"password", "generate", "random", "--length", "4294967296"},
     2,
     true,
     "error: invalid value '4294967296' for '--length <LENGTH>': 4294967296 is not in 0..=4294967295"},
    {"IdleTimeoutAboveU32",
     {"session", "create-lock", "--idle-timeout", "5000000000"},
     2,
     true,
     "error: invalid value '5000000000' for '--idle-timeout <IDLE_TIMEOUT>': 5000000000 is not in 0..=4294967295"},
    {"ConcurrencyZero",
     {"item", "attachment", "upload", "--file", "a.bin", "--concurrency", "0"},
     2,
     true,
     "error: invalid value '0' for '--concurrency <CONCURRENCY>': 0 is not in 1..=4294967295"},
    {"TextNotUtf8", {"vault", "create", "--name", "\xff"}, 2, true, "error: invalid UTF-8 was detected"},
    {"WordNotUtf8",
     {"vault", "list", "--output", "j\xffson"},
     2,
     true,
     "error: invalid value 'j\xef\xbf\xbdson' for '--output <OUTPUT>'",
     "  [possible values: human, json]\n"},
    // repeats and conflicts
    {"ForceTwice",
     {"logout", "--force", "--force"},
     2,
     true,
     "error: the argument '--force' cannot be used multiple times"},
    {"InFileTwice",
     {"inject", "-i", "a.tpl", "-i", "b.tpl"},
     2,
     true,
     "error: the argument '--in-file <IN_FILE>' cannot be used multiple times"},
    {"TitleTwice",
     {"item", "create", "login", "--title", "a", "--title", "b"},
     2,
     true,
     "error: the argument '--title <TITLE>' cannot be used multiple times"},
    {"VaultNameAndPositional",
     {"item", "list", "--vault-name", "A", "B"},
     2,
     true,
     "error: the argument '--vault-name <VAULT_NAME>' cannot be used with '[VAULT_NAME]'"},
    {"ShareIdAndPositional",
     {"item", "list", "--share-id", "S", "B"},
     2,
     true,
     "error: the argument '--share-id <SHARE_ID>' cannot be used with '[VAULT_NAME]'"},
    {"ShareIdAndVaultName",
     {"item", "list", "--vault-name", "V", "--share-id", "S"},
     2,
     true,
     "error: the argument '--vault-name <VAULT_NAME>' cannot be used with '--share-id <SHARE_ID>'"},
    {"WifiTemplateAndTitle",
     {"item", "create", "wifi", "--get-template", "--title", "T"},
     2,
     true,
     "error: the argument '--get-template' cannot be used with '--title <TITLE>'"},
    {"IdentityTemplateAndShare",
     {"item", "create", "identity", "--get-template", "--vault-name", "V", "--share-id", "S"},
     2,
     true,
     "error: the argument '--get-template' cannot be used with '--share-id <SHARE_ID>'"},
    {"CustomTemplateAndFromTemplate",
     {"item", "create", "custom", "--from-template", "t", "--get-template"},
     2,
     true,
     "error: the argument '--from-template <FROM_TEMPLATE>' cannot be used with '--get-template'"},
};

// Registers one test for each row of kStops, named after the row.
INSTANTIATE_TEST_SUITE_P(All, Stops, testing::ValuesIn(kStops),
                         [](const auto& i) { return std::string(i.param.name); });

// The name in usage lines comes from the last part of argv[0], so "/opt/tools/kv" is shown as "kv"
// and a renamed program prints usage that fits. It calls parse_args directly because the parse
// helper would put its own path in front.
TEST(Stops, UsageLinesUseTheProgramFileName) {
  auto outcome = parse_args({"/opt/tools/kv", "vault", "create"});
  ASSERT_TRUE(std::holds_alternative<ParseStop>(outcome));
  EXPECT_THAT(std::get<ParseStop>(outcome).text, HasSubstr("\nUsage: kv vault create --name <NAME>\n"));
  // With an empty argv there is no path to take the name from, and the fixed name is used instead.
  EXPECT_EQ(program_name({}), "kivo-cli");
}

// ---- the experimental switch ----

struct ExperimentalCase {
  const char* name;
  // std::nullopt means that the variable is not set at all, which is a separate case from one set
  // to empty text.
  std::optional<std::string> value;
  // Whether the group commands should appear in the help of "invite" with this value.
  bool listed;
};
void PrintTo(const ExperimentalCase& c, std::ostream* os) { *os << c.name; }

// The environment belongs to the whole process, so these cases change state that other tests in
// the same run could see.
class Experimental : public testing::TestWithParam<ExperimentalCase> {
 protected:
  // gtest calls this even after a failed assertion, so an "on" from one case cannot reach the help
  // texts checked by a later test.
  void TearDown() override { ::unsetenv("OSTREL_KIVO_EXPERIMENTAL_FEATURES"); }
};

// Sets the variable first and parses afterwards, since the value has to be in place when the help
// is produced. It checks the switch itself and then its effect on the help of "invite".
TEST_P(Experimental, ListsGroupOnlyWhenExactlyOn) {
  const auto& c = GetParam();
  // The unset case removes the variable explicitly, so that a value inherited from the shell
  // cannot decide the result.
  if (c.value) {
    ::setenv("OSTREL_KIVO_EXPERIMENTAL_FEATURES", c.value->c_str(), 1);
  } else {
    ::unsetenv("OSTREL_KIVO_EXPERIMENTAL_FEATURES");
  }
  // The function answers the opposite question, whether the commands are hidden, hence the
  // negation.
  EXPECT_EQ(experimental_commands_hidden(), !c.listed);
  auto help = parse({"invite", "--help"});
  ASSERT_TRUE(std::holds_alternative<ParseStop>(help));
  // The line break, the two blanks and the blank after the name match an entry in the command
  // list, so the word "group" within a description does not count.
  bool listed = std::get<ParseStop>(help).text.find("\n  group ") != std::string::npos;
  EXPECT_EQ(listed, c.listed);
  // Typed in full it parses whatever the switch says.
  auto typed = parse({"invite", "group", "list"});
  // Hiding affects the listing alone, so this expectation is the same for each value of the
  // variable.
  ASSERT_TRUE(std::holds_alternative<Cli>(typed));
}

// Just the exact text "on" turns the switch on. Capitals, "1", a trailing blank, an empty value
// and bytes that are not UTF-8 all leave the group hidden.
INSTANTIATE_TEST_SUITE_P(All, Experimental,
                         testing::Values(ExperimentalCase{"Unset", std::nullopt, false},
                                         ExperimentalCase{"Capitals", "ON", false}, ExperimentalCase{"One", "1", false},
                                         ExperimentalCase{"TrailingBlank", "on ", false},
                                         ExperimentalCase{"Empty", "", false},
                                         ExperimentalCase{"NotUtf8", "\xff", false},
                                         ExperimentalCase{"On", "on", true}),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- conversion of hand-made matches ----

ArgMatches with_sub(std::string name, ArgMatches sub) {
  // Builds the matches of one command level that chose the given subcommand. Levels are nested
  // from the inside out: with_sub("vault", with_sub("create", m)) stands for "vault create" with
  // the arguments in m.
  ArgMatches m;
  m.set_subcommand(std::move(name), std::move(sub));
  return m;
}

// A state the parser does not let through, such as a required argument that is missing, has to be
// built by hand to reach the conversion's own errors.
struct ConversionCase {
  const char* name;
  // A function instead of a ready value, because conversion takes values out of the matches; each
  // test starts from a newly built set.
  std::function<ArgMatches()> matches;
  // Compared in full. Missing arguments are named by their id, such as folder_id, and not by the
  // option as it is typed.
  std::string message;
};
void PrintTo(const ConversionCase& c, std::ostream* os) { *os << c.name; }

class Conversion : public testing::TestWithParam<ConversionCase> {};

// Expects the conversion to return an error rather than throw, with the given message and with
// CliError as its kind.
TEST_P(Conversion, FailsWith) {
  ArgMatches m = GetParam().matches();
  auto cli = cli_from_arg_matches(m);
  // Has to be fatal, because asking for the error of a successful result below would not be valid.
  ASSERT_FALSE(cli.has_value());
  EXPECT_EQ(cli.error().message(), GetParam().message);
  // Callers can tell these errors apart by type, so a plain text error with the same message would
  // not be enough.
  EXPECT_TRUE(cli.error().is<CliError>());
}

// The rows cover a level without a subcommand, names the records do not know, and missing
// arguments. Names are compared exactly, so "Create" is unknown although "create" exists. Where
// several arguments are missing, the message names the first one read, so reordering the reads of
// a record changes the message expected here.
const ConversionCase kConversions[] = {
    {"NoCommand", [] { return ArgMatches(); }, "a subcommand is required but one was not provided"},
    {"ExportWithoutArchive", [] { return with_sub("export", ArgMatches()); },
     "a subcommand is required but one was not provided"},
    {"UnknownTopLevel", [] { return with_sub("bogus", ArgMatches()); }, "the subcommand 'bogus' wasn't recognized"},
    {"UnknownNested", [] { return with_sub("vault", with_sub("Create", ArgMatches())); },
     "the subcommand 'Create' wasn't recognized"},
    {"SettingsUnsetWithoutSub", [] { return with_sub("settings", with_sub("unset", ArgMatches())); },
     "a subcommand is required but one was not provided"},
    {"FolderUpdateFirstMissing", [] { return with_sub("folder", with_sub("update", ArgMatches())); },
     "the following required argument was not provided: folder_id"},
    {"ItemListFlagMissing", [] { return with_sub("item", with_sub("list", ArgMatches())); },
     "the following required argument was not provided: show_secrets"},
    {"RandomLengthFirst",
     [] {
       // Only the output is present, so several arguments are missing at once. The error must name
       // length, which shows that it is read before the others that are absent.
       ArgMatches r;
       r.add("output", Value{OutputFormat::Human});
       return with_sub("password", with_sub("generate", with_sub("random", std::move(r))));
     },
     "the following required argument was not provided: length"},
    {"PassphraseCountAfterSeparator",
     [] {
       // With the separator supplied the conversion gets past it, and the next argument found
       // missing must be count.
       ArgMatches p;
       p.add("separator", Value{WordSeparatorArg::Spaces});
       return with_sub("password", with_sub("generate", with_sub("passphrase", std::move(p))));
     },
     "the following required argument was not provided: count"},
    {"CompletionsShell", [] { return with_sub("completions", ArgMatches()); },
     "the following required argument was not provided: shell"},
    {"IdentityTemplate", [] { return with_sub("item", with_sub("create", with_sub("identity", ArgMatches()))); },
     "the following required argument was not provided: get_template"},
    {"TokenDelete", [] { return with_sub("personal-access-token", with_sub("delete", ArgMatches())); },
     "the following required argument was not provided: personal_access_token_id"},
    {"GroupInviteOutput", [] { return with_sub("invite", with_sub("group", with_sub("list", ArgMatches()))); },
     "the following required argument was not provided: output"},
    {"AgentMonitorLimit", [] { return with_sub("agent", with_sub("monitor", ArgMatches())); },
     "the following required argument was not provided: limit"},
    {"SshAgentRefresh", [] { return with_sub("ssh-agent", with_sub("start", ArgMatches())); },
     "the following required argument was not provided: refresh_interval"},
};

INSTANTIATE_TEST_SUITE_P(All, Conversion, testing::ValuesIn(kConversions),
                         [](const auto& i) { return std::string(i.param.name); });

// A value of the wrong type means that the command tree and the records disagree, which no typed
// word can cause or cure. It is therefore thrown as ArgMismatch and not returned among the errors
// a user might see.
TEST(Conversion, TypeMismatchIsAProgramFault) {
  ArgMatches create;
  // The name of a vault is read as text, so storing a 32-bit number under the same id forces the
  // mismatch.
  create.add("name", Value{std::uint32_t{5}});
  ArgMatches m = with_sub("vault", with_sub("create", std::move(create)));
  try {
    (void)cli_from_arg_matches(m);
    // Reached only if nothing was thrown, so a conversion that accepts the number fails the test.
    FAIL() << "no mismatch reported";
  } catch (const ArgMismatch& e) {
    // The message names the type that was asked for first and the type actually stored second.
    EXPECT_EQ(std::string(e.what()),
              "Mismatch between definition and access of `name`. Could not downcast to std::string, need to downcast "
              "to std::uint32_t");
  }
}

// Reading an argument removes it: the first call returns Json, after which the id is gone and a
// second call returns nothing instead of failing. A record must therefore read each argument once
// and keep the result.
TEST(Conversion, ValuesAreTakenOut) {
  ArgMatches m;
  m.add("output", Value{OutputFormat::Json});
  EXPECT_EQ(m.remove_one<OutputFormat>("output"), OutputFormat::Json);
  EXPECT_FALSE(m.contains("output"));
  EXPECT_EQ(m.remove_one<OutputFormat>("output"), std::nullopt);
}

// Every default of the tree converts to its kind (a default is parsed
// exactly like a typed value), and every command with subcommands requires
// one and shows its help when given nothing.
void check_tree(const Command& c, const std::string& path) {
  // Leaves have nothing to check at this point. Without both settings a grouping command given no
  // word would be accepted without a subcommand, and the conversion would have to report it
  // instead of the parser showing help.
  if (c.has_subcommands()) {
    EXPECT_TRUE(c.is_subcommand_required()) << path;
    EXPECT_TRUE(c.is_help_when_empty()) << path;
  }
  // The path is carried along for the failure message, for example "kivo-cli vault member". Asking
  // for the subcommands also builds the deferred ones, so the walk covers the whole tree.
  for (const Command& sub : c.subcommands()) check_tree(sub, path + " " + sub.name());
}

TEST(Tree, GroupingCommandsRequireASubcommand) { check_tree(build_cli_command(), "kivo-cli"); }

// Every command of the tree reaches a record under its own name: given no
// argument, a leaf converts or misses a required argument, and a command
// with subcommands misses its subcommand; no name is unknown to the records.
void check_reaches_record(const Command& c, std::vector<std::string> path) {
  // The empty path is the root, which has no name of its own to look up among the records, so the
  // walk starts checking at its children.
  if (!path.empty()) {
    ArgMatches m;
    // Wraps from the last name to the first, because the innermost level must exist before its
    // parent can hold it. For vault, member, list it makes "list" first and "vault" last; going
    // forwards would leave "list" outermost.
    for (auto it = path.rbegin(); it != path.rend(); ++it) m = with_sub(*it, std::move(m));
    auto cli = cli_from_arg_matches(m);
    std::string where = testing::PrintToString(path);
    if (!cli) {
      // Gives a null pointer when the error is of another type, which the next line turns into a
      // failure before kind is used.
      const CliError* kind = cli.error().find<CliError>();
      // Leaves just this call when it fails: the subtree below is skipped, and the caller goes on
      // with the next command.
      ASSERT_NE(kind, nullptr) << where;
      // This kind means that the tree has a command the records do not know. It is what appears
      // when a command is added to the tree but not to the conversion.
      EXPECT_NE(kind->kind, CliErrorKind::InvalidSubcommand) << where << ": " << cli.error().message();
      // Compares both directions at once: a grouping command must report a missing subcommand, and
      // a leaf must report something else, such as a missing argument.
      EXPECT_EQ(kind->kind == CliErrorKind::MissingSubcommand, c.has_subcommands()) << where;
    } else {
      // Converting without any argument is fine for a leaf whose arguments are all optional, but a
      // grouping command must not get this far.
      EXPECT_FALSE(c.has_subcommands()) << where;
    }
  }
  for (const Command& sub : c.subcommands()) {
    // The callee gets its own copy of the path, so removing the name afterwards restores the path
    // for the next sibling.
    path.push_back(sub.name());
    check_reaches_record(sub, path);
    path.pop_back();
  }
}

TEST(Tree, EveryCommandReachesItsRecord) { check_reaches_record(build_cli_command(), {}); }

// Pins the names and their order, so adding, renaming or moving a top-level command means changing
// this list. Aliases such as "pat" are not commands of their own and do not appear.
TEST(Tree, TopLevelOrder) {
  Command cli = build_cli_command();
  std::vector<std::string> names;
  for (const Command& c : cli.subcommands()) names.push_back(c.name());
  EXPECT_EQ(names,
            (Args{"agent",   "login",      "logout", "info",         "inject",    "run",      "vault",
                  "item",    "folder",     "export", "organization", "invite",    "password", "personal-access-token",
                  "totp",    "share",      "user",   "session",      "ssh-agent", "settings", "update",
                  "support", "completions"}));
  // The root's name is the one printed in the version line. Usage lines show the program's file
  // name instead.
  EXPECT_EQ(cli.name(), "Ostrel Kivo CLI");
}

// A deferred subcommand is built once, when it is looked up by its name or
// an alias or when the subcommands are listed, and stands in its place.
TEST(Model, DeferredSubcommandsAreBuiltWhenReached) {
  // Counts how often each builder runs. The builders capture the counters by reference, so these
  // are declared before root and outlive it.
  int alpha_built = 0;
  int beta_built = 0;
  Command root("tool");
  root.subcommand(std::move(Command("eager").about("E")));
  // The name and the aliases are declared next to the builder, so that a lookup can be answered
  // without running it. They repeat what the builder sets, and the two must agree.
  root.deferred_subcommand("alpha", {{"al", false}}, [&] {
    ++alpha_built;
    Command alpha("alpha");
    alpha.alias("al", false).about("A").arg(Arg::flag("quiet"));
    return alpha;
  });
  root.deferred_subcommand("beta", {}, [&] {
    ++beta_built;
    return std::move(Command("beta").about("B"));
  });
  root.subcommand(std::move(Command("late").about("L")));
  EXPECT_TRUE(root.has_subcommands());

  // Found by its alias before anything has been built, which runs the builder of alpha and no
  // other.
  const Command* alpha = root.find_subcommand("al");
  ASSERT_NE(alpha, nullptr);
  EXPECT_EQ(alpha->about(), "A");
  EXPECT_NE(alpha->find_arg("quiet"), nullptr);
  // The same address shows that the second lookup returns the command already built, and that the
  // first pointer is still good after it.
  EXPECT_EQ(root.find_subcommand("alpha"), alpha);
  EXPECT_EQ(root.find_subcommand("late")->about(), "L");
  // An unknown name is ruled out by the declared names alone; the count of zero for beta below
  // shows that no builder is tried for it.
  EXPECT_EQ(root.find_subcommand("gamma"), nullptr);
  EXPECT_EQ(alpha_built, 1);
  // By now alpha, late and gamma have been looked up, and none of these may have caused beta to be
  // built.
  EXPECT_EQ(beta_built, 0);

  std::vector<std::string> listed;
  // Listing needs every command, so this is what builds beta. alpha is reused from the lookup
  // above.
  for (const Command& c : root.subcommands()) listed.push_back(c.name() + ":" + c.about());
  // The order is that of declaration, with deferred and ready-made commands mixed, and not the
  // order in which they were built.
  EXPECT_EQ(listed, (Args{"eager:E", "alpha:A", "beta:B", "late:L"}));
  (void)root.subcommands();
  // Still one each after a second listing, so a builder runs at most once however often the list
  // is asked for.
  EXPECT_EQ(alpha_built, 1);
  EXPECT_EQ(beta_built, 1);
}

// The names a deferred subcommand is declared under are those it builds
// itself with; otherwise the lookup before it is built would answer for
// another command.
TEST(Model, DeferredSubcommandUnderOtherNamesIsAProgramFault) {
  struct Case {
    const char* name;
    // What the parent is told in advance, which may differ from what build produces; that
    // difference is the point of each case.
    std::vector<NameAlias> declared;
    std::function<Command()> build;
  };
  // Four ways to disagree with the declaration: another name, an alias that was not declared, a
  // declared alias that is not built, and the same alias with a different visibility. The last
  // shows that the flag is compared as well as the text.
  const std::vector<Case> cases = {
      {"other name", {}, [] { return Command("gamma"); }},
      {"alias left out", {}, [] { return std::move(Command("alpha").alias("al")); }},
      {"alias not built", {{"al", true}}, [] { return Command("alpha"); }},
      {"alias shown, not hidden", {{"al", true}}, [] { return std::move(Command("alpha").alias("al", false)); }},
  };
  for (const Case& c : cases) {
    // Each case uses two separate parents, because the names are compared when the command is
    // built and both ways of reaching it, lookup and listing, have to notice.
    Command root("tool");
    root.deferred_subcommand("alpha", c.declared, c.build);
    EXPECT_THROW((void)root.find_subcommand("alpha"), std::logic_error) << c.name;
    Command listed("tool");
    listed.deferred_subcommand("alpha", c.declared, c.build);
    EXPECT_THROW((void)listed.subcommands(), std::logic_error) << c.name;
  }
}

// Rules of the model that the kivo-cli tree does not use today.
TEST(Model, RequiredAndExclusiveGroups) {
  // A small tree of its own with two options in a group and a flag outside it, so the group can be
  // tested apart from the real commands.
  Command root("tool");
  root.arg(Arg::option("a")).arg(Arg::option("b")).arg(Arg::flag("c"));
  // With these settings the group asks for exactly one of a and b: none is an error, and so are
  // both.
  root.group(ArgGroup{"Pick", {"a", "b"}, true, false});
  MatchSettings settings{"tool", {}, {}};
  // "--c" is given but is not a member of the group, so it does not satisfy it. The error lists
  // the members as alternatives in one entry. match_args takes the words without the program name.
  auto none = match_args(root, {"--c"}, settings);
  ASSERT_FALSE(none.has_value());
  EXPECT_THAT(none.error().text,
              StartsWith("error: the following required arguments were not provided:\n  <--a <A>|--b <B>>\n"));
  // Members of the group exclude each other with the same message as a conflict declared between
  // two arguments.
  auto both = match_args(root, {"--a", "1", "--b", "2"}, settings);
  ASSERT_FALSE(both.has_value());
  EXPECT_THAT(both.error().text, StartsWith("error: the argument '--a <A>' cannot be used with '--b <B>'\n"));
  auto one = match_args(root, {"--b=2"}, settings);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->remove_one<std::string>("b"), "2");
  // The flag was not typed, yet it has the value false and not nothing, so a record can read it as
  // a required bool.
  EXPECT_EQ(one->remove_one<bool>("c"), false);
  // The option a was neither typed nor given a default, so there is no source to report.
  EXPECT_EQ(one->source("a"), std::nullopt);
}

// ASCII lower-casing would leave the Kelvin sign as it is and the word would not match "ssh-key".
// The literal is split after \xaa because the following E is a hexadecimal digit and would
// otherwise be read as part of the escape.
TEST(ValueLists, LowerCasingIsFullUnicode) {
  // U+212A KELVIN SIGN lower-cases to "k".
  EXPECT_EQ(parse_item_type_filter("SSH-\xe2\x84\xaa"
                                   "EY")
                .value(),
            ItemTypeFilter::SshKey);
  EXPECT_EQ(parse_item_sort_order("Alphabetic-Asc").value(), ItemSortOrder::AlphabeticAsc);
  EXPECT_EQ(parse_item_state_filter("ACTIVE").value(), ItemStateFilter::Active);
  // A part of a valid word is not enough: "card" is not taken for credit-card, and the message
  // quotes the word as it was typed.
  EXPECT_EQ(parse_item_type_filter("card").error().message(),
            "Invalid filter type 'card'. Valid types are: note, login, alias, credit-card, identity, ssh-key, wifi, "
            "custom");
}

// Close words must score above 0.7 and unrelated ones below it. The first pair is the one behind
// the tip "a similar subcommand exists: 'vault'" in the MistypedCommand row, so a change to the
// measure can alter which tips appear.
TEST(Similarity, SuggestsCloseWordsOnly) {
  EXPECT_GT(word_similarity("valt", "vault"), 0.7);
  EXPECT_LT(word_similarity("zzz", "vault"), 0.7);
  // Identical words give the upper end of the scale. The comparison allows for the last bits of
  // floating-point rounding.
  EXPECT_DOUBLE_EQ(word_similarity("same", "same"), 1.0);
}

}  // namespace
}  // namespace kivo::cli
