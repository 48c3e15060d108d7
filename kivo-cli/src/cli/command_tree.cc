/*
 * Declares everything a user can type on the command line, as a tree of Command objects with their
 * options, positionals, defaults and help texts; no command is carried out here.
 * build_cli_command() makes the root and passes it through build_command_tree(), which adds plain
 * commands at once and registers a builder function for those that have subcommands. The builders
 * share one pattern: create a Command, fill it in place, then move it into its parent, so a child
 * must be complete by that point. Small helpers produce the arguments that several commands share,
 * which keeps ids and help texts alike.
 */
#include "cli/command_tree.h"

#include "base/process.h"

namespace kivo::cli {
namespace {

// Ids are written in snake case and typed in kebab case, so `share_id` is given as `--share-id`.
// Where the typed name is a different one, long_name() sets it, as for the id `vaults`, typed
// `--vault`. Other arguments refer to an id by its text, as conflicts_with() does, so renaming an
// id means changing those strings too.
Arg opt(std::string id) { return Arg::option(std::move(id)); }
Arg pos(std::string id) { return Arg::positional(std::move(id)); }
Arg flag(std::string id) { return Arg::flag(std::move(id)); }

// The setters hand back the Arg they were called on, here a temporary, so std::move lets the
// return value take over its contents before the temporary ends with the statement. No default is
// set: an omitted `--output` gets no format from this declaration.
Arg output_opt() { return std::move(opt("output").choice<OutputFormat>()); }
// The same option, except that the declaration itself supplies "human" when `--output` is omitted.
// Which of the two helpers a command uses is therefore part of its behaviour, not a matter of
// style.
Arg output_human() { return std::move(output_opt().default_value("human")); }
// Neither required nor given a default here, because callers differ: sharing and granting fall
// back to "viewer", while the member update commands demand a role, since an update without one
// would have nothing to set.
Arg role_opt() { return std::move(opt("role").choice<ShareRoleArg>()); }
Arg expiration_opt(std::string help) {
  // The accepted values come from TokenExpirationArg, but the list shown to the user, such as
  // "(1h, 1d, 1w, 1m, 3m, 6m, 1y)", is typed out by the callers. A change to the enum has to be
  // repeated in those help texts.
  return std::move(opt("expiration").choice<TokenExpirationArg>().required().help(std::move(help)));
}

// This helper and the next three fix the id and leave the option optional; only the help text
// varies. Code that reads the parsed values can thus look for one id whichever command was used.
Arg share_id(std::string help) { return std::move(opt("share_id").help(std::move(help))); }
Arg vault_name(std::string help) { return std::move(opt("vault_name").help(std::move(help))); }
Arg item_id(std::string help) { return std::move(opt("item_id").help(std::move(help))); }
Arg item_title(std::string help) { return std::move(opt("item_title").help(std::move(help))); }

// `--share-id` and `--vault-name`, the vault a command works on: "Share ID
// of the vault" and "Name of the vault", each followed by `what`.
Command& vault_args(Command& c, std::string_view what) {
  // `what` is appended as it stands, so it has to bring its own leading space: " to delete" gives
  // "Share ID of the vault to delete", and "" gives the bare sentence. Both options stay optional,
  // because a user names the vault by one or the other.
  return c.arg(share_id("Share ID of the vault" + std::string(what)))
      .arg(vault_name("Name of the vault" + std::string(what)));
}

// `--item-id` and `--item-title`: "ID of the item" and "Title of the item",
// each followed by `what`.
Command& item_args(Command& c, std::string_view what) {
  return c.arg(item_id("ID of the item" + std::string(what))).arg(item_title("Title of the item" + std::string(what)));
}

// The vault "containing the item", then the item.
Command& item_target_args(Command& c, std::string_view what) {
  // The fixed text goes to the vault and `what` goes to the item. With " to view" the help reads
  // "Share ID of the vault containing the item" and "ID of the item to view". The inner call
  // returns the same Command, which is what allows the nesting.
  return item_args(vault_args(c, " containing the item"), what);
}

// The vault a new item of `kind` ("login", "credit card") goes to.
Command& create_vault_args(Command& c, std::string_view kind) {
  // For `kind` "login" the help becomes "Share ID of the vault to create the login item in". The
  // spaces around the kind are added here, so callers pass the bare word, unlike the `what` of
  // vault_args().
  return vault_args(c, " to create the " + std::string(kind) + " item in");
}
Arg create_folder_id() { return std::move(opt("folder_id").help("Folder ID to create the item in")); }

// Whom a vault or an item is shared with, and the role.
Command& share_with_args(Command& c) {
  // A recipient can be a person, by the positional email, or a group, by ID or name. None of the
  // three is marked required, since each is a way to do without the others.
  return c.arg(pos("email").help("Email address to share with"))
      .arg(opt("group_id").help("ID of the group to share with"))
      .arg(opt("group_name").help("Name of the group to share with"))
      .arg(role_opt().default_value("viewer"));
}

// The access a token or an agent is granted: a vault, optionally one item
// of it, and the role.
Command& grant_args(Command& c) {
  // The item options narrow the grant. They are optional because a grant may cover the whole
  // vault, and the default role "viewer" applies when `--role` is left out.
  return vault_args(c, " to grant access to")
      .arg(item_id("Specific item ID to grant access to"))
      .arg(item_title("Specific item title to grant access to"))
      .arg(role_opt().default_value("viewer"));
}

// Revoking takes a Share ID only, with no vault name as an alternative, so the option can be
// required outright. The same holds for the next two helpers.
Arg revoked_share_id() { return std::move(opt("share_id").required().help("Share ID to revoke access from")); }
Arg item_share_id() { return std::move(opt("share_id").required().help("Share ID of the vault containing the item")); }
Arg member_share_id() { return std::move(opt("member_share_id").required().help("Member share ID")); }

// `--get-template` printing the kind's JSON template and `--from-template`
// reading a filled one: the kinds whose fields are options too.
Command& fillable_template_args(Command& create) {
  // No argument of these kinds may be made required without care: `--get-template` is used on its
  // own, and a required title, for instance, would make that call fail while parsing.
  return create.arg(flag("get_template").help("Output a JSON template structure"))
      .arg(opt("from_template").help("Path to template file, or '-' for stdin"));
}

// Where an imported or generated SSH key item goes, and its title.
Command& ssh_key_destination_args(Command& create) {
  // The title can be required here because the SSH key commands have no template options, so there
  // is no call that leaves it out for good reason.
  return create_vault_args(create, "SSH key")
      .arg(opt("title").required().help("Title of the SSH key item"))
      .arg(create_folder_id());
}

// The kinds made from a template alone: the template options, the vault and
// the folder.
Command template_only_create_args(Command create, std::string_view kind, std::string record_group) {
  // Conflicts are named by id and may point at arguments added later: `from_template` follows in
  // this chain and `share_id` only comes with create_vault_args() below. Printing a template
  // creates no item, so neither a source nor a target vault goes with it.
  create
      .arg(flag("get_template")
               .help("Display a template JSON structure for creating " + std::string(kind) + " items")
               .conflicts_with("from_template")
               .conflicts_with("share_id"))
      .arg(opt("from_template").help("Create from template file (use '-' for stdin)"));
  // create_vault_args() returns the Command it was given, so the folder option and the group name
  // land on `create` itself, and the reference it hands back need not be kept.
  create_vault_args(create, kind).arg(create_folder_id()).record_group(std::move(record_group));
  return create;
}

// Adapts a typed parse function to the signature custom() takes. T is deduced from the function
// pointer, so `converter(&parse_item_sort_order)` needs no template argument and each filter keeps
// its own result type inside Value.
template <class T>
ValueConverter converter(base::Result<T> (*parse)(std::string_view)) {
  // The pointer is captured by value, so the closure stays usable after converter() has returned.
  // The text it gets is only a view and must not be kept beyond the call.
  return [parse](std::string_view text) -> std::expected<Value, std::string> {
    auto v = parse(text);
    // Of the error only the message survives, as the text to report for a bad value. Parse
    // functions used here therefore need messages a user can understand.
    if (!v) return std::unexpected(v.error().message());
    return Value{*v};
  };
}

// A command that only groups subcommands.
Command grouping(std::string name, std::string about, std::optional<std::string> group) {
  // Despite the shared name this does not call Command::grouping(). finish_grouping() does so once
  // the children are in place, and a caller that does not use it must make that call itself, as
  // agent_command() does for `access`.
  Command c(std::move(name));
  if (group) c.record_group(std::move(*group));
  c.about(std::move(about));
  return c;
}

// Takes the command by value and gives it back, so a builder can end with one return statement and
// the finished tree is moved through, not copied.
Command finish_grouping(Command c) {
  c.grouping();
  return c;
}

// The options shared by `ssh-agent start` and `ssh-agent daemon start`.
void add_agent_options(Command& c) {
  // The argument is added to the caller's object in place, so this works with no return value and
  // the caller can go on adding options that belong to just one of the two start commands.
  c.arg(opt("socket_path").help("Path to the SSH agent socket (Unix) or named pipe identifier (Windows)"));
  vault_args(c, " to load keys from")
      .arg(opt("refresh_interval")
               .u64()
               .default_value("30")
               .help("Interval in seconds to check for new SSH keys in Ostrel Kivo"))
      .arg(opt("create_new_identities")
               .value_name("VAULT_NAME_OR_SHARE_ID")
               .help("Automatically create new SSH key items in the specified vault when identities are added via "
                     "ssh-add. Specify either a vault name or share ID."));
}

Arg pid_file() {
  // `daemon start`, `status` and `stop` all use this helper, so the three can be pointed at the
  // same file. The default path appears in the help text only; no default_value() is set, so that
  // text has to match the path used when the option is omitted.
  return std::move(opt("pid_file").path().help("Path to the PID file (default: ~/.ssh/ostrel-kivo-agent.pid)"));
}

// Passed as a function to build_command_tree(), which does not call it itself. The name "agent"
// appears there and in the line below, and the two have to agree.
Command agent_command() {
  Command agent = grouping("agent", "Manage AI agents", "Agent");

  Command create("create");
  // `vaults` collects every `--vault` given, hence the plural id with a singular option name.
  // Expiration is required by its helper, so an agent cannot be created without stating how long
  // its access lasts.
  create.arg(pos("name").required().help("Agent name"))
      .arg(expiration_opt("Expiration (1h, 1d, 1w, 1m, 3m, 6m, 1y)"))
      .arg(opt("vaults").long_name("vault").repeatable().help("Vault name to grant access to (can be repeated)"))
      .record_group("Create");
  create.about("Create a new agent");
  // The child is moved into its parent, so whatever is set on `create` after this line no longer
  // reaches the tree. New arguments and texts have to go above it.
  agent.subcommand(std::move(create));

  Command list("list");
  list.arg(output_opt()).record_group("List");
  list.about("List all agents");
  agent.subcommand(std::move(list));

  Command del("delete");
  del.arg(pos("name").required().help("Agent name")).record_group("Delete");
  del.about("Delete an agent");
  agent.subcommand(std::move(del));

  Command monitor("monitor");
  // Whether the name is needed depends on who is logged in, which is not known while the arguments
  // are declared. It is therefore optional here, with the condition spelled out in the help.
  monitor.arg(pos("name").help("Agent name (required when logged in as a user account)"))
      .arg(opt("limit").u64().default_value("100").help("Maximum number of records to show"))
      .arg(output_opt())
      .record_group("Monitor");
  monitor.about("List monitor audit entries for an agent");
  agent.subcommand(std::move(monitor));

  // The empty description is a placeholder that the about() call two lines down replaces, so the
  // text to edit is the one there.
  Command access = grouping("access", "", "Access");
  // The command is moved in and assigned back. Between the two its contents belong to the callee,
  // so the assignment is essential: without it `access` would be left moved-from and its
  // subcommands lost.
  access = agent_access_command(std::move(access));
  access.about("Manage agent vault/item access").grouping();
  agent.subcommand(std::move(access));

  Command renew("renew");
  renew.arg(pos("name").required().help("Agent name"))
      .arg(expiration_opt("New expiration (1h, 1d, 1w, 1m, 3m, 6m, 1y)"))
      .arg(output_opt())
      .record_group("Renew");
  renew.about("Renew an agent token");
  agent.subcommand(std::move(renew));

  // Commands that take no arguments and have no children are declared without a record_group(),
  // here and elsewhere in the tree. Adding a first argument is the moment to give such a command
  // one.
  Command instructions("instructions");
  instructions.about("Print agent usage instructions (markdown)");
  agent.subcommand(std::move(instructions));

  return finish_grouping(std::move(agent));
}

Command invite_tree() {
  Command invite = grouping("invite", "Invite operations", "Invite");

  Command list("list");
  list.arg(output_human()).record_group("List");
  list.about("List pending invites");
  invite.subcommand(std::move(list));

  Command accept("accept");
  accept.arg(pos("invite_id").required().help("ID of the invite to accept")).record_group("Accept");
  accept.about("Accept an invite");
  invite.subcommand(std::move(accept));

  Command reject("reject");
  reject.arg(pos("invite_id").required().help("ID of the invite to reject")).record_group("Reject");
  reject.about("Reject an invite");
  invite.subcommand(std::move(reject));

  Command group("group");
  group.record_group("Group");
  // The parent `invite` and its child `group` have subcommands with the same names. The ones for
  // groups come from invite_command(), the ones for single invites are built above.
  group = invite_command(std::move(group));
  // The switch is read when this builder runs. The command is added to the tree in either case;
  // only the value passed to hidden() changes.
  group.about("Operations to perform on group invites").grouping().hidden(experimental_commands_hidden());
  invite.subcommand(std::move(group));

  return finish_grouping(std::move(invite));
}

Command password_tree() {
  Command password = grouping("password", "Password operations", "Password");

  Command generate("generate");
  generate.record_group("Generate");

  Command random("random");
  // These settings are options that take a boolean, not flags. They default to "true", and a bare
  // flag could only turn a setting on, so a value is needed to turn one off, as in `--numbers
  // false`. Defaults are written as text, even for numbers such as "16".
  random.arg(opt("length").u32().default_value("16").help("Length of the random password"))
      .arg(opt("numbers").boolean().default_value("true").help("Whether to include numbers"))
      .arg(opt("uppercase_letters")
               .long_name("uppercase")
               .boolean()
               .default_value("true")
               .help("Whether to include uppercase letters"))
      .arg(opt("symbols").boolean().default_value("true").help("Whether to include Symbols"))
      .arg(output_human())
      .record_group("Random");
  random.about("Generate a random password");
  generate.subcommand(std::move(random));

  Command passphrase("passphrase");
  // The ids `include_numbers` and `uppercase_letters` differ from what is typed, `--numbers` and
  // `--uppercase`. The alias lets both spellings, `--capitalise` and `--capitalize`, fill the
  // single id `capitalise`.
  passphrase
      .arg(opt("separator").choice<WordSeparatorArg>().default_value("hyphens").help("Which word separator to use"))
      .arg(opt("capitalise")
               .alias("capitalize", false)
               .boolean()
               .default_value("true")
               .help("Whether to capitalise words"))
      .arg(opt("include_numbers")
               .long_name("numbers")
               .boolean()
               .default_value("true")
               .help("Whether to include numbers"))
      .arg(opt("count").u32().default_value("5").help("How many words to use in the passphrase"))
      .arg(output_human())
      .record_group("Passphrase");
  passphrase.about("Generate a passphrase");
  generate.subcommand(std::move(passphrase));

  generate.about("Generate a password").grouping();
  password.subcommand(std::move(generate));

  Command score("score");
  score.arg(pos("password").required().help("Password to score")).arg(output_human()).record_group("Score");
  score.about("Score a password");
  password.subcommand(std::move(score));

  return finish_grouping(std::move(password));
}

Command share_tree() {
  Command share = grouping("share", "Share operations", "Share");
  Command list("list");
  // Both filters default to "false", so a plain `share list` shows items and vaults alike.
  list.arg(opt("only_items").boolean().default_value("false").help("Only display item shares"))
      .arg(opt("only_vaults").boolean().default_value("false").help("Only display vault shares"))
      .arg(output_human())
      .record_group("List");
  list.about("List available shares");
  share.subcommand(std::move(list));
  return finish_grouping(std::move(share));
}

Command user_tree() {
  Command user = grouping("user", "User operations", "User");
  Command info("info");
  info.arg(output_human()).record_group("Info");
  info.about("Show user info");
  user.subcommand(std::move(info));
  Command report("generate-report");
  report.arg(output_human()).record_group("GenerateReport");
  report.about(
      "[DEPRECATED] Generate a report on users in the organization. Use `organization generate-user-report` instead");
  user.subcommand(std::move(report));
  return finish_grouping(std::move(user));
}

Command session_tree() {
  Command session = grouping("session", "Session operations", "Session");
  Command create_lock("create-lock");
  // The timeout is in seconds, so the default of 300 is five minutes, inside the 30 to 900 stated
  // in the help. Those limits are text here: u32() is given no bounds in this declaration.
  create_lock
      .arg(opt("idle_timeout")
               .u32()
               .default_value("300")
               .help("Seconds of inactivity after which the session locks (min 30, max 900)"))
      .record_group("CreateLock");
  create_lock.about("Create a lock for the current session with a lock code");
  session.subcommand(std::move(create_lock));
  // about() returns a reference to the temporary Command, and std::move turns it back into
  // something subcommand() can take over. The lock code is not an argument of these commands, so
  // it never has to appear on the command line.
  session.subcommand(std::move(Command("lock").about("Lock the current session now (requires an existing lock)")));
  session.subcommand(std::move(Command("unlock").about("Unlock the current session with a lock code")));
  session.subcommand(std::move(Command("remove-lock").about("Remove the session lock entirely")));
  return finish_grouping(std::move(session));
}

Command settings_tree() {
  Command settings = grouping("settings", "Manage persistent settings", "Settings");
  settings.subcommand(std::move(Command("view").about("View all current settings")));

  Command set("set");
  // This one call adds both `default-vault` and `default-format`, although its name mentions only
  // the vault. A new setting needs an entry there and a matching one under `unset` below.
  set = settings_set_default_vault_command(std::move(set));
  set.about("Set a setting value").grouping();
  settings.subcommand(std::move(set));

  Command unset("unset");
  unset.subcommand(std::move(Command("default-vault").about("Unset the default vault")));
  unset.subcommand(std::move(Command("default-format").about("Unset the default output format")));
  unset.about("Unset (clear) a setting").grouping();
  settings.subcommand(std::move(unset));

  return finish_grouping(std::move(settings));
}

Command export_tree() {
  Command exp = grouping("export", "Export your data", "Export");
  Command archive("archive");
  // `output` is a file path here, not the format that output_opt() declares under the same id, so
  // code reading that id has to know which command it serves. `--password-env` takes the name of a
  // variable, not the password, which keeps the password itself off the command line.
  archive
      .arg(opt("vault_names")
               .long_name("vault-name")
               .value_name("NAME")
               .repeatable()
               .help("Vault to export (repeatable; omit to export all vaults plus shared items)"))
      .arg(flag("include_attachments").help("Also download and embed file attachments (increases file size)"))
      .arg(flag("encrypt").help("Encrypt the archive with a password (AES-256-GCM + Argon2id)"))
      .arg(opt("password_env").help("Environment variable holding the encryption password (requires --encrypt)"))
      .arg(opt("output")
               .short_name('o')
               .path()
               .default_value("ostrel-kivo-archive.html")
               .help("Output path for the generated HTML file"))
      .record_group("ArchiveArgs");
  archive.about("Export vaults and items to an offline HTML archive");
  exp.subcommand(std::move(archive));
  return finish_grouping(std::move(exp));
}

}  // namespace

// Experimental commands are hidden unless the user opts in, so an unset variable gives true.
bool experimental_commands_hidden() {
  auto value = base::env_text("OSTREL_KIVO_EXPERIMENTAL_FEATURES");
  // The match is exact and case-sensitive: "on" gives false, while "ON", "1", "true" and an empty
  // value all leave the commands hidden. The test of `value` comes first because the variable may
  // be unset.
  return !(value && *value == "on");
}

Command build_cli_command() {
  // The braces matter. With parentheses, `Command cli(std::string(kCliName));` would be read as
  // the declaration of a function named `cli` with a parameter `kCliName`, and the calls below
  // would not compile.
  Command cli{std::string(kCliName)};
  cli.record_group("Cli");
  cli = build_command_tree(std::move(cli));
  cli.grouping();
  cli.about(std::string(kCliAbout));
  cli.version(std::string(kCliVersion));
  return cli;
}

// Commands without subcommands are built right here. Those with subcommands are registered through
// deferred_subcommand() with a name, a list of aliases and a builder, so their branches are not
// constructed in this function.
Command build_command_tree(Command top) {
  top.deferred_subcommand("agent", {}, agent_command);

  Command login("login");
  // The token is optional because a login without it goes through the web. `--pat` and
  // `--personal-access-token` fill the same id.
  login.arg(opt("pat").alias("personal-access-token").help("Personal access token (format: zrt_<token>::<key>)"))
      .record_group("Login");
  login.about("Log in (defaults to web login)");
  top.subcommand(std::move(login));

  Command logout("logout");
  logout.arg(flag("force").help("Force logout even if remote logout fails")).record_group("Logout");
  logout.about("Log out of the current session");
  top.subcommand(std::move(logout));

  Command info("info");
  info.arg(output_opt().short_name('o').help("Output format")).record_group("Info");
  info.about("Show information about the current session");
  top.subcommand(std::move(info));

  Command inject("inject");
  // The file mode stays text so that 600, 0600 and 0o600 can all be read as octal later. A decimal
  // conversion such as u32() would take 600 for six hundred, a different set of permission bits.
  inject
      .arg(opt("file_mode")
               .default_value("0600")
               .help("Set filemode for the output file as an octal value (e.g. 600, 0600 or 0o600, max 777). Unix "
                     "systems only. It is ignored without the --out-file flag."))
      .arg(flag("force").short_name('f').help("Do not prompt for confirmation"))
      .arg(opt("in_file").short_name('i').help("The filename of a template file to inject"))
      .arg(opt("out_file").short_name('o').help("Write the injected template to a file instead of stdout"))
      .record_group("Inject");
  inject.about("Inject secrets into a file templated with secret references");
  top.subcommand(std::move(inject));

  Command run("run");
  // `command` holds the program together with its own arguments, which is why it is the last thing
  // on the line and required. Masking is on unless `--no-masking` is given, so the flag is phrased
  // as a negative.
  run.arg(opt("env_files")
              .long_name("env-file")
              .repeatable()
              .help("Enable Dotenv integration with specific Dotenv files to parse"))
      .arg(flag("no_masking").help("Disable masking of secrets on stdout and stderr"))
      .arg(pos("command").last().required().help("The command and arguments to execute"))
      .record_group("Run");
  run.about("Pass secrets as environment variables to an application or script");
  top.subcommand(std::move(run));

  // These lambdas capture nothing and create their command from scratch, so they can be run later
  // without relying on `top` or on any local of this function.
  top.deferred_subcommand("vault", {}, [] {
    Command vault("vault");
    vault.record_group("Vault");
    vault = vault_command_args(std::move(vault));
    vault.grouping().about("Vault operations");
    return vault;
  });

  top.deferred_subcommand("item", {}, [] {
    Command item("item");
    item.record_group("Item");
    item.about("Item operations").grouping();
    return add_item_subcommands(std::move(item));
  });

  top.deferred_subcommand("folder", {}, [] {
    Command folder("folder");
    folder.record_group("Folder");
    folder = folder_command_args(std::move(folder));
    folder.grouping().about("Folder operations");
    return folder;
  });

  top.deferred_subcommand("export", {}, export_tree);

  top.deferred_subcommand("organization", {}, [] {
    Command organization("organization");
    organization.record_group("Organization");
    organization = organization_command(std::move(organization));
    organization.grouping().about("Organization operations");
    return organization;
  });

  top.deferred_subcommand("invite", {}, invite_tree);
  top.deferred_subcommand("password", {}, password_tree);

  // The alias is given twice, once for the deferred entry and once inside the builder. Both have
  // to be kept in step, since the entry must be found by `pat` before the builder has run.
  top.deferred_subcommand("personal-access-token", {{"pat", true}}, [] {
    Command pat("personal-access-token");
    pat.alias("pat").record_group("PersonalAccessToken");
    pat = personal_access_token_command(std::move(pat));
    pat.grouping().about("Personal Access Token operations");
    return pat;
  });

  top.deferred_subcommand("totp", {}, [] {
    Command totp("totp");
    totp.record_group("Totp");
    totp = totp_generate_command(std::move(totp));
    totp.grouping().about("TOTP operations");
    return totp;
  });

  top.deferred_subcommand("share", {}, share_tree);
  top.deferred_subcommand("user", {}, user_tree);
  top.deferred_subcommand("session", {}, session_tree);

  top.deferred_subcommand("ssh-agent", {}, [] {
    Command ssh_agent("ssh-agent");
    ssh_agent.record_group("SshAgent");
    ssh_agent = ssh_agent_command_args(std::move(ssh_agent));
    ssh_agent.grouping().about("SSH agent operations");
    return ssh_agent;
  });

  top.deferred_subcommand("settings", {}, settings_tree);

  Command update("update");
  update.arg(flag("yes").short_name('y').help("Skip confirmation prompt"))
      .arg(opt("set_track").help("Change the release track to check updates (default: stable)"))
      .record_group("Update");
  update.about("Check for and install updates");
  top.subcommand(std::move(update));

  top.subcommand(std::move(Command("support").about("Reach to us if you need help")));

  Command completions("completions");
  // The shell is a required choice, so an unknown name is rejected while parsing. The command is
  // hidden but still part of the tree, as it is added like the others.
  completions.arg(pos("shell").choice<CompletionShellArg>().required().help("Shell to generate completions for"))
      .record_group("Completions");
  completions.about("Generate shell completion scripts").hidden();
  top.subcommand(std::move(completions));
  return top;
}

// ---- vault ----

Command vault_command_args(Command vault) {
  Command list("list");
  list.arg(output_opt()).record_group("List");
  list.about("List vaults");
  vault.subcommand(std::move(list));

  Command create("create");
  create.arg(opt("name").required().help("Name of the vault")).record_group("Create");
  create.about("Create a new vault");
  vault.subcommand(std::move(create));

  Command update("update");
  // Two names meet here: `--vault-name` picks the vault by its present name and `--name` sets the
  // new one. Their ids, `vault_name` and `name`, must not be mixed up when the values are read.
  vault_args(update, "").arg(opt("name").required().help("New name of the vault")).record_group("Update");
  update.about("Update a vault");
  vault.subcommand(std::move(update));

  Command member("member");
  // Here grouping() is called before the children are added, in other branches after them. Both
  // orders occur in this tree.
  member.grouping();
  member = vault_member_command_args(std::move(member));
  member.about("Manage vault members");
  vault.subcommand(std::move(member));

  Command del("delete");
  vault_args(del, " to delete").record_group("Delete");
  del.about("Delete a vault");
  vault.subcommand(std::move(del));

  Command share("share");
  // The calls nest because each helper returns the Command it was given. The inner one adds the
  // vault, the outer one the recipient and the role, and the group name is set last on the same
  // object.
  share_with_args(vault_args(share, " to share")).record_group("Share");
  share.about("Share a vault with someone");
  vault.subcommand(std::move(share));

  Command transfer("transfer");
  // The new owner is a positional here, while member_share_id() declares an option under the same
  // id for the member commands: `vault transfer ID` against `vault member remove --member-share-id
  // ID`.
  transfer.arg(share_id("Share ID of the vault to transfer ownership"))
      .arg(vault_name("Name of the vault to to transfer ownership"))
      .arg(pos("member_share_id").required().help("Member Share ID of the new owner of the vault"))
      .record_group("Transfer");
  transfer.about("Transfer the ownership of one of your vaults");
  vault.subcommand(std::move(transfer));
  return vault;
}

Command vault_member_command_args(Command member) {
  Command list("list");
  vault_args(list, "").arg(output_human()).record_group("List");
  list.about("List vault members");
  member.subcommand(std::move(list));

  Command update("update");
  // required() makes the role explicit. A default such as the "viewer" used for sharing would turn
  // a forgotten option into an unwanted change of rights.
  vault_args(update, "")
      .arg(member_share_id())
      .arg(role_opt().required().help("New role for the member"))
      .record_group("Update");
  update.about("Update a vault member's role");
  member.subcommand(std::move(update));

  Command remove("remove");
  vault_args(remove, "").arg(member_share_id()).record_group("Remove");
  remove.about("Remove a vault member");
  member.subcommand(std::move(remove));
  return member;
}

// ---- ssh-agent ----

Command ssh_agent_command_args(Command ssh_agent) {
  Command start("start");
  // Shared with `daemon start`, so an option added in add_agent_options() shows up in both the
  // foreground and the background command.
  add_agent_options(start);
  start.record_group("Start");
  start.about("Start a Ostrel Kivo SSH agent");
  ssh_agent.subcommand(std::move(start));

  Command load("load");
  vault_args(load, " to load keys from").record_group("Load");
  load.about("Load SSH keys from Ostrel Kivo into the system SSH agent");
  ssh_agent.subcommand(std::move(load));

  Command debug("debug");
  // Without an item option all items are checked; either of the two limits the check to one. The
  // `-o` short name is added to the shared output option for this command only.
  vault_args(debug, " to check")
      .arg(item_id("Item ID to check (instead of checking all items)"))
      .arg(item_title("Item title to check (instead of checking all items)"))
      .arg(output_opt().short_name('o').help("Output format"))
      .record_group("Debug");
  debug.about("Debug SSH key items and show why they are or aren't usable");
  ssh_agent.subcommand(std::move(debug));

  Command daemon("daemon");
  daemon.record_group("Daemon");
  Command daemon_start("start");
  add_agent_options(daemon_start);
  // Only the background command needs these two: a PID file so that `status` and `stop` can find
  // the process, and a log file because its output is discarded otherwise.
  daemon_start.arg(pid_file())
      .arg(opt("log_file").path().help("Redirect daemon stdout/stderr to this file instead of discarding them"))
      .record_group("Start");
  daemon_start.about("Start the SSH agent as a background daemon");
  daemon.subcommand(std::move(daemon_start));
  // Status and stop take nothing but the PID file. A daemon started with a path of its own has to
  // be addressed with that same `--pid-file` value here.
  Command status("status");
  status.arg(pid_file()).record_group("Status");
  status.about("Show the status of the SSH agent daemon");
  daemon.subcommand(std::move(status));
  Command stop("stop");
  stop.arg(pid_file()).record_group("Stop");
  stop.about("Stop the SSH agent daemon");
  daemon.subcommand(std::move(stop));
  daemon.grouping().about("Manage the SSH agent as a background daemon");
  ssh_agent.subcommand(std::move(daemon));
  return ssh_agent;
}

// ---- folder ----

Command folder_command_args(Command folder) {
  Command list("list");
  // The empty `what` leaves the help at "Share ID of the vault". The parent folder is a filter, so
  // omitting it does not narrow the listing.
  vault_args(list, "")
      .arg(opt("parent_id").help("Parent folder ID to filter by"))
      .arg(output_human())
      .record_group("List");
  list.about("List folders in a vault");
  folder.subcommand(std::move(list));

  Command create("create");
  vault_args(create, "")
      .arg(opt("name").required().help("Name of the folder"))
      .arg(opt("parent_id").help("Parent folder ID (if creating under another folder)"))
      .record_group("Create");
  create.about("Create a new folder");
  folder.subcommand(std::move(create));

  Command update("update");
  vault_args(update, "")
      .arg(opt("folder_id").required().help("Folder ID to update"))
      .arg(opt("name").required().help("New name for the folder"))
      .record_group("Update");
  update.about("Update a folder");
  folder.subcommand(std::move(update));

  Command del("delete");
  vault_args(del, "").arg(opt("folder_id").required().help("Folder ID to delete")).record_group("Delete");
  del.about("Delete a folder");
  folder.subcommand(std::move(del));

  Command move("move");
  // Omitting the parent has a meaning of its own here: the folder moves to the root. The id is
  // `parent_folder_id`, whereas list and create use `parent_id`.
  vault_args(move, "")
      .arg(opt("folder_id").required().help("Folder ID to move"))
      .arg(opt("parent_folder_id").help("New parent folder ID (omit to move to root)"))
      .record_group("Move");
  move.about("Move a folder");
  folder.subcommand(std::move(move));
  return folder;
}

// ---- item ----

Command add_item_subcommands(Command item) {
  Command list("list");
  // A vault can be named in three ways, and each pair excludes the other: the long option
  // conflicts with `share_id`, the positional with both. Two ids are needed for the name because
  // the option and the positional are separate arguments, although both show VAULT_NAME in the
  // help. The three filters below go through converter(), so their accepted words are decided by
  // the parse functions and merely repeated in the help.
  list.arg(share_id("Share ID of the vault to list items from"))
      .arg(opt("vault_name_long")
               .long_name("vault-name")
               .value_name("VAULT_NAME")
               .help("Name of the vault to list items from")
               .conflicts_with("share_id"))
      .arg(pos("vault_name_pos")
               .value_name("VAULT_NAME")
               .help("Name of the vault to list items from (positional)")
               .conflicts_with("share_id")
               .conflicts_with("vault_name_long"))
      .arg(opt("filter_type")
               .custom(converter(&parse_item_type_filter))
               .help("Filter items by type (note, login, alias, credit-card, identity, ssh-key, wifi, custom)"))
      .arg(opt("filter_state")
               .custom(converter(&parse_item_state_filter))
               .help("Filter items by state (active, trashed)"))
      .arg(opt("sort_by")
               .custom(converter(&parse_item_sort_order))
               .help("Sort items (alphabetic-asc, alphabetic-desc, created-asc, created-desc)"))
      .arg(output_opt())
      .arg(flag("show_secrets")
               .help("Include full item content in JSON output (requires --output json, not allowed with agent "
                     "sessions)"))
      .record_group("List");
  list.about("List items in a vault");
  item.subcommand(std::move(list));

  Command create("create");
  create.record_group("Create");
  create = item_create_command(std::move(create));
  create.grouping().about("Create a new item");
  item.subcommand(std::move(create));

  Command del("delete");
  // Deletion asks for both IDs and offers no title or vault name, unlike view or trash, which
  // accept either form through item_target_args().
  del.arg(item_share_id()).arg(opt("item_id").required().help("ID of the item to delete")).record_group("Delete");
  del.about("Delete an item");
  item.subcommand(std::move(del));

  Command share("share");
  // The item to share is given by IDs only. The recipient and role come from share_with_args(), so
  // they match `vault share`.
  share.arg(opt("share_id").required().help("Share ID that contains the item"))
      .arg(opt("item_id").required().help("ID of the item to share"));
  share_with_args(share).record_group("Share");
  share.about("Share an item");
  item.subcommand(std::move(share));

  Command view("view");
  // `item get` and `item show` lead to the same command, so there is a single place to change.
  view.alias("get").alias("show");
  item_target_args(view, " to view")
      .arg(pos("uri").help("Kivo URI in format kivo://SHARE_ID/ITEM_ID[/FIELD]"))
      .arg(opt("field").help("Specific field to view"))
      .arg(output_opt())
      .record_group("View");
  view.about("View an item");
  item.subcommand(std::move(view));

  Command move("move");
  // Two vaults may be involved, so source and destination get ids of their own and vault_args() is
  // not used, as it would add a plain `share_id` that leaves open which side is meant.
  move.arg(opt("from_share_id").help("Share ID of the source vault"))
      .arg(opt("from_vault_name").help("Name of the source vault"));
  // The first two destination options lead to another vault, the last two stay inside the present
  // one. Leaving a folder needs a flag because there is no folder ID for the root.
  item_args(move, " to move")
      .arg(opt("to_share_id").help("Share ID of the destination vault"))
      .arg(opt("to_vault_name").help("Name of the destination vault"))
      .arg(opt("to_folder_id").help("ID of the destination folder (must be in the item's current vault)"))
      .arg(flag("to_share_root").help("Move the item to the root of its current vault, outside any folder"))
      .record_group("Move");
  move.about("Move an item to a different vault, or to a folder or the root of its current vault");
  // The longer text ties each destination to its option. It has to be updated together with the
  // options above when a destination is added or renamed.
  move.long_about(
      "Move an item to a different vault (--to-share-id or --to-vault-name), to a folder in its current vault "
      "(--to-folder-id), or to the root of its current vault (--to-share-root)");
  item.subcommand(std::move(move));

  Command attachment("attachment");
  attachment.record_group("Attachment");
  attachment = attachment_command_args(std::move(attachment));
  attachment.grouping().about("Attachment operations");
  item.subcommand(std::move(attachment));

  Command alias("alias");
  alias.record_group("Alias");
  Command alias_create("create");
  // The user chooses the prefix only; the suffix in the help is not an option of this command. The
  // later help() call gives the shared output option its text.
  vault_args(alias_create, " where the alias will be created")
      .arg(opt("prefix").required().help("Prefix of the alias. The resulting email will be [prefix].[suffix]"))
      .arg(output_human().help("Output format"))
      .record_group("Create");
  alias_create.about("Create a new alias");
  alias.subcommand(std::move(alias_create));
  alias.grouping().about("Alias operations");
  item.subcommand(std::move(alias));

  Command member("member");
  member.grouping();
  member = item_member_command_args(std::move(member));
  member.about("Manage item members");
  item.subcommand(std::move(member));

  Command totp("totp");
  // Takes the same ways of naming an item as `view`, but computes codes for an existing item. The
  // top-level `totp generate` works from a secret or URI typed by the user instead.
  item_target_args(totp, "")
      .arg(pos("uri").help("Kivo URI in format kivo://SHARE_ID/ITEM_ID[/FIELD]"))
      .arg(opt("field").help("Specific TOTP field to generate code for"))
      .arg(output_opt())
      .record_group("Totp");
  totp.about("Generate TOTP code(s) for an item");
  item.subcommand(std::move(totp));

  // The loop variable is the word for the help text, which is not always the command name:
  // "restore" produces the command `untrash` with the group "Untrash" and the help "ID of the item
  // to restore".
  for (const char* verb : {"trash", "restore"}) {
    // Converting to string_view makes this a comparison of characters. Comparing the `const char*`
    // with the literal directly would compare addresses.
    bool trash = std::string_view(verb) == "trash";
    Command c(trash ? "trash" : "untrash");
    // The joined string is a temporary that lives until the end of the statement. That is long
    // enough, since the helpers copy the view into strings of their own before returning.
    item_target_args(c, std::string(" to ") + verb).record_group(trash ? "Trash" : "Untrash");
    c.about(trash ? "Move an item to trash" : "Restore an item from trash");
    item.subcommand(std::move(c));
  }

  Command update("update");
  // Each `--field` is one name=value pair and may be repeated; all are collected under `fields`.
  // The single field type applies to the fields that the call creates, so an existing field is not
  // converted by it.
  item_target_args(update, " to update")
      .arg(opt("fields").long_name("field").repeatable().help(
          "Field to update in format field_name=field_value (can be specified multiple times)"))
      .arg(opt("field_type")
               .text_choice({"text", "hidden", "totp"})
               .help("Type of the custom fields created by --field when no field with that name exists (default: "
                     "text). Existing fields keep their type"))
      .record_group("Update");
  update.about("Update an item's fields");
  item.subcommand(std::move(update));
  return item;
}

// One subcommand for each kind of item. Kinds with many options have a function of their own, and
// `ssh-key` is the one that branches further, so it alone is marked with grouping().
Command item_create_command(Command create) {
  Command login("login");
  login = login_create_args(std::move(login));
  login.about("Create a new login item");
  create.subcommand(std::move(login));

  Command note("note");
  // The innermost helper runs first, so the template options are added before the vault and the
  // note's own fields. The title is optional because it may come from a template.
  create_vault_args(fillable_template_args(note), "note")
      .arg(opt("title").help("Title of the note item"))
      .arg(opt("note").help("Note content"))
      .arg(create_folder_id())
      .record_group("NoteArgs");
  note.about("Create a new note item");
  create.subcommand(std::move(note));

  Command card("credit-card");
  card = credit_card_create_args(std::move(card));
  card.about("Create a new credit card item");
  create.subcommand(std::move(card));

  Command wifi("wifi");
  // Held in a variable because its conflicts are added in a loop, which does not fit into a call
  // chain. It is moved into the command once they are all set.
  Arg wifi_template = flag("get_template").help("Display a template");
  // These strings are ids, not typed names, and have to match the opt() and share_id() calls
  // below. A field added to the command is not covered until its id is listed here as well.
  for (const char* other : {"from_template", "share_id", "title", "ssid", "password", "security", "note"}) {
    wifi_template.conflicts_with(other);
  }
  wifi.arg(std::move(wifi_template))
      .arg(opt("from_template").help("Create from template file (use '-' for stdin)"))
      .arg(share_id("Share ID"))
      .arg(vault_name("Name of the vault to create the WiFi item in"))
      .arg(opt("title").help("Item title"))
      .arg(opt("ssid").help("Network SSID (name)"))
      .arg(opt("password").help("Network password (leave empty for open networks)"))
      .arg(opt("security").help("Security type (wpa, wpa2, wpa3, wep, open, none)"))
      .arg(opt("note").help("Note"))
      .arg(create_folder_id())
      .record_group("WifiArgs");
  wifi.about("Create a new WiFi item");
  create.subcommand(std::move(wifi));

  // Custom and identity items have no options for single fields, so their content comes from a
  // template file or, with "-", from stdin.
  Command custom = template_only_create_args(Command("custom"), "custom", "CustomArgs");
  custom.about("Create a new custom item");
  create.subcommand(std::move(custom));

  Command identity("identity");
  identity = identity_create_args(std::move(identity));
  identity.about("Create a new identity item");
  create.subcommand(std::move(identity));

  Command ssh_key("ssh-key");
  ssh_key.record_group("SshKeyArgs");
  ssh_key = ssh_key_command_args(std::move(ssh_key));
  ssh_key.grouping().about("Create a new SSH key item");
  create.subcommand(std::move(ssh_key));
  return create;
}

Command login_create_args(Command login) {
  // With optional_value() the two generate options have three states to tell apart: absent, given
  // alone for default settings, and given with a value, such as `--generate-passphrase 6` for six
  // words.
  create_vault_args(fillable_template_args(login), "login")
      .arg(opt("title").help("Title of the login item"))
      .arg(opt("username").help("Username for the login"))
      .arg(opt("email").help("Email for the login"))
      .arg(opt("password").help("Password for the login"))
      .arg(opt("generate_password")
               .value_name("SETTINGS")
               .optional_value()
               .help("Generate a random password (optionally with custom settings: \"length,uppercase,symbols\")"))
      .arg(opt("generate_passphrase")
               .value_name("WORD_COUNT")
               .optional_value()
               .help("Generate a passphrase (optionally with custom word count)"))
      .arg(opt("url").repeatable().help("URLs associated with the login (can be specified multiple times)"))
      .arg(create_folder_id())
      .record_group("LoginArgs");
  return login;
}

Command credit_card_create_args(Command card) {
  // Number, CVV and PIN stay text, with no numeric conversion. A PIN of "0042" would otherwise
  // become 42 and lose its leading zeros.
  create_vault_args(fillable_template_args(card), "credit card")
      .arg(opt("title").help("Title of the credit card item"))
      .arg(opt("cardholder_name").help("Cardholder name"))
      .arg(opt("number").help("Card number"))
      .arg(opt("cvv").help("CVV/CVC security code"))
      .arg(opt("expiration_date").help("Expiration date in format YYYY-MM (e.g., 2027-12)"))
      .arg(opt("pin").help("Card PIN"))
      .arg(opt("note").help("Note content"))
      .arg(create_folder_id())
      .record_group("CreditCardArgs");
  return card;
}

Command identity_create_args(Command identity) {
  // The caller has already named the command; it is moved through the helper, which adds the same
  // template options that `custom` has.
  return template_only_create_args(std::move(identity), "identity", "IdentityArgs");
}

Command ssh_key_command_args(Command ssh_key) {
  // The key file is typed `--from-private-key` but read under the id `private_key_file`.
  // `password` is a flag in both SSH key commands: it takes no value, unlike the `--password`
  // option of login and WiFi items.
  Command import("import");
  import.arg(opt("private_key_file").long_name("from-private-key").path().required().help("Path to the private key file"))
      .arg(flag("password").help("Enable passphrase for the SSH key"));
  ssh_key_destination_args(import).record_group("Import");
  import.about("Import an SSH key from a private key file");
  ssh_key.subcommand(std::move(import));

  Command generate("generate");
  // A key type outside SshKeyType is rejected while parsing, and "ed25519" is used when none is
  // given. Destination and title come from the same helper as for import, so the two commands
  // accept the same ones.
  generate.arg(opt("comment").help("Comment for the SSH key"))
      .arg(opt("key_type").choice<SshKeyType>().default_value("ed25519").help("Type of SSH key to generate"))
      .arg(flag("password").help("Enable passphrase for the SSH key"));
  ssh_key_destination_args(generate).record_group("Generate");
  generate.about("Generate a new SSH key");
  ssh_key.subcommand(std::move(generate));
  return ssh_key;
}

Command attachment_command_args(Command attachment) {
  Command download("download");
  // `output` is again a path, and required, so a download never has to guess where to write. All
  // three IDs are needed to find one attachment.
  download.arg(item_share_id())
      .arg(opt("item_id").required().help("ID of the item containing the attachment"))
      .arg(opt("attachment_id").required().help("ID of the attachment to download"))
      .arg(opt("output").path().required().help("Output path for the downloaded attachment"))
      .record_group("Download");
  download.about("Download an attachment");
  attachment.subcommand(std::move(download));

  Command upload("upload");
  // Uploading accepts names as well as IDs for the vault and the item, while downloading takes IDs
  // only. Attachment name and concurrency have no default_value(); their fallbacks, the file name
  // and 4, are stated in the help and must be kept true by the code that uses them.
  item_target_args(upload, " to attach the file to")
      .arg(opt("file").path().required().help("Path of the file to upload"))
      .arg(opt("name").help("Attachment name (default: the file name)"))
      .arg(opt("concurrency").u32(1).help("Maximum number of chunks uploaded in parallel (default: 4)"))
      .record_group("Upload");
  upload.about("Upload a file as an attachment to an existing item");
  attachment.subcommand(std::move(upload));

  Command list("list");
  item_target_args(list, " whose attachments to list").arg(output_opt()).record_group("List");
  list.about("List the attachments of an item");
  attachment.subcommand(std::move(list));
  return attachment;
}

Command item_member_command_args(Command member) {
  Command list("list");
  // Listing needs the item itself. The update and remove commands below address a member by the
  // member share ID instead, so they have no `item_id`.
  list.arg(item_share_id())
      .arg(opt("item_id").required().help("ID of the item"))
      .arg(output_human())
      .record_group("List");
  list.about("List item members");
  member.subcommand(std::move(list));

  Command update("update");
  update.arg(item_share_id())
      .arg(member_share_id())
      .arg(role_opt().required().help("New role for the member"))
      .record_group("Update");
  update.about("Update an item member's role");
  member.subcommand(std::move(update));

  Command remove("remove");
  remove.arg(item_share_id()).arg(member_share_id()).record_group("Remove");
  remove.about("Remove an item member");
  member.subcommand(std::move(remove));
  return member;
}

// ---- organization, invite group, tokens, totp, settings ----

Command organization_command(Command organization) {
  Command group("group");
  group.record_group("Group");
  Command list("list");
  list.arg(output_human()).record_group("List");
  list.about("List the groups of your organization (organization admins only)");
  group.subcommand(std::move(list));
  group.grouping().about("Manage organization groups");
  organization.subcommand(std::move(group));

  Command report("generate-user-report");
  report.arg(output_human()).record_group("GenerateUserReport");
  report.about("Generate a report on users in the organization");
  organization.subcommand(std::move(report));
  return organization;
}

// Fills the `invite group` branch. Whether that branch is shown is decided by its caller, so
// nothing here looks at the experimental switch.
Command invite_command(Command invite_group) {
  Command list("list");
  list.arg(output_human()).record_group("List");
  list.about("List pending invites");
  invite_group.subcommand(std::move(list));

  Command accept("accept");
  accept.arg(pos("invite_id").required()).record_group("Accept");
  accept.about("Accept group invite");
  invite_group.subcommand(std::move(accept));
  return invite_group;
}

namespace {

Arg token_id(std::string help) {
  // Aliases are written as typed, in kebab case, unlike ids: `--pat-id` and
  // `--personal-access-token-id` fill the same value. The option is returned optional so that a
  // caller can tighten it.
  return std::move(opt("personal_access_token_id").alias("pat-id").help(std::move(help)));
}

// `--personal-access-token-id` and `--personal-access-token-name`: the token a command works on.
Command& token_args(Command& c) {
  // A token can be named by ID or by name, so neither option is required on its own.
  return c.arg(token_id("Personal access token ID"))
      .arg(std::move(opt("personal_access_token_name").alias("pat-name").help("Personal access token name")));
}

}  // namespace

Command personal_access_token_command(Command pat) {
  Command create("create");
  create.arg(opt("name").required().help("Name of the personal access token"))
      .arg(expiration_opt("Expiration for the personal access token (1h, 1d, 1w, 1m, 3m, 6m, 1y)"))
      .arg(output_opt())
      .record_group("Create");
  create.about("Create a new personal access token");
  pat.subcommand(std::move(create));

  Command list("list");
  list.arg(output_opt()).record_group("List");
  list.about("List all personal access tokens");
  pat.subcommand(std::move(list));

  Command del("delete");
  // Deleting works by ID only, which is why the option can be made required here. The other token
  // commands let the name stand in for the ID.
  del.arg(token_id("Personal access token ID to delete").required()).record_group("Delete");
  del.about("Delete a personal access token");
  pat.subcommand(std::move(del));

  Command renew("renew");
  // The options from token_args() say which token to renew, and the required expiration sets its
  // new term. Nothing carries over from the old term by default.
  token_args(renew)
      .arg(expiration_opt("New expiration for the personal access token (1h, 1d, 1w, 1m, 3m, 6m, 1y)"))
      .arg(output_opt())
      .record_group("Renew");
  renew.about("Renew a personal access token");
  pat.subcommand(std::move(renew));

  Command access("access");
  access.record_group("Access");
  access = personal_access_token_access_command(std::move(access));
  access.grouping().about("Manage personal access token access");
  pat.subcommand(std::move(access));
  return pat;
}

Command personal_access_token_access_command(Command access) {
  Command grant("grant");
  // token_args() adds the token that receives access, then grant_args() the vault, item and role.
  // Agents use the same grant_args(), so a change there affects both commands.
  grant_args(token_args(grant)).record_group("Grant");
  grant.about("Grant access to a personal access token");
  access.subcommand(std::move(grant));

  Command revoke("revoke");
  token_args(revoke).arg(revoked_share_id()).record_group("Revoke");
  revoke.about("Revoke access from a personal access token");
  access.subcommand(std::move(revoke));

  Command list_access("list-access");
  token_args(list_access).arg(output_opt()).record_group("ListAccess");
  list_access.about("List access grants for a personal access token");
  access.subcommand(std::move(list_access));
  return access;
}

Command agent_access_command(Command access) {
  Command grant("grant");
  // arg() returns `grant` itself, so the agent's name is in place before grant_args() adds the
  // rest to the same object. An agent is named by a positional, a token by options.
  grant_args(grant.arg(pos("name").required().help("Agent name"))).record_group("Grant");
  grant.about("Grant vault or item access to an agent");
  access.subcommand(std::move(grant));

  Command revoke("revoke");
  revoke.arg(pos("name").required().help("Agent name")).arg(revoked_share_id()).record_group("Revoke");
  revoke.about("Revoke vault access from an agent");
  access.subcommand(std::move(revoke));
  return access;
}

Command totp_generate_command(Command totp) {
  Command generate("generate");
  // Needs no vault or item, as the secret is passed directly, either as base32 text or as an
  // otpauth URI. Being positional and required, it is the only thing the user has to type.
  generate.arg(pos("secret_or_uri").required().help("TOTP secret (base32) or URI (otpauth://...)"))
      .arg(output_human())
      .record_group("Generate");
  generate.about("Generate a TOTP token from a secret or URI");
  totp.subcommand(std::move(generate));
  return totp;
}

// Adds every child of `settings set`, the output format included. The caller settings_tree()
// supplies the description and marks the command as a group.
Command settings_set_default_vault_command(Command set) {
  Command vault("default-vault");
  // Name and Share ID are alternatives for the same setting, so both are optional. `settings unset
  // default-vault` is the counterpart and takes no argument.
  vault.arg(vault_name("Vault name to set as default"))
      .arg(share_id("Share ID to set as default"))
      .record_group("DefaultVault");
  vault.about("Set the default vault");
  set.subcommand(std::move(vault));

  Command format("default-format");
  format.arg(pos("format").required().help("Output format (human or json)")).record_group("DefaultFormat");
  format.about("Set the default output format");
  set.subcommand(std::move(format));
  return set;
}

}  // namespace kivo::cli
