/*
 * Turns the parsed options of one item-creation command into a new item in a vault. The entry
 * point at the end dispatches on the kind of item to a coroutine for that kind, which settles the
 * vault, gathers the item's data from options, a template or a key, and hands a finished input to
 * one shared closing step that creates, reports and prints. No state is shared between flows: each
 * owns its arguments and moves them onward, so a check on an option has to come before the move
 * that empties it. Errors travel back as results, and the first one ends the flow.
 */
#include "commands/item/create.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/blocking.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/output.h"
#include "base/process.h"
#include "base/shown.h"
#include "base/text.h"
#include "base/try_void.h"
#include "cli/entries.h"
#include "commands/common/agent_reason.h"
#include "commands/common/item_target.h"
#include "commands/common/user_settings.h"
#include "commands/item/command.h"
#include "commands/item/create_ssh.h"
#include "commands/item/templates.h"
#include "kivo/client.h"
#include "kivo/item/create_kinds.h"
#include "kivo/password/policy.h"
#include "ostrel/kivo_common/text.h"
#include "tavik/app_version.h"

namespace kivo::cli {

namespace {

namespace kc = ostrel::kivo_common;

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
constexpr std::string_view kTemplateJsonError =
    "Error parsing template JSON. Use --get-template to see the expected format";

// Parses as 64-bit first and then narrows, so a value just past the limit gets the range message
// instead of wrapping round: 4294967295 is accepted, 4294967296 is refused. Whatever the 64-bit
// parser rejects keeps that parser's own error.
base::Result<std::uint32_t> parse_u32(std::string_view text) {
  auto value = tavik::parse_u64(text);
  if (!value) return std::unexpected(std::move(value.error()));
  if (*value > UINT32_MAX) return base::fail("number too large to fit in target type");
  return static_cast<std::uint32_t>(*value);
}

// Reads until end of input, so standard input that is closed at once gives an empty text and not
// an error. It blocks, which is why read_template_source runs it on the blocking pool.
base::Result<base::SecretString> read_stdin_text() {
  base::SecretString text;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A signal that interrupts the read has taken no data, so the read is simply repeated.
      if (errno == EINTR) continue;
      // errno is saved before the buffer is wiped, because any call made in between may overwrite
      // it and the message would then name the wrong failure.
      const int err = errno;
      base::secure_zero(buf, sizeof buf);
      return base::fail(std::strerror(err));
    }
    text.append(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  // The stack buffer still holds the last chunks read, which may contain secrets. Both ways out of
  // the loop wipe it, and a new exit would have to do the same.
  base::secure_zero(buf, sizeof buf);
  // The check waits for the whole text, since a multi-byte character may be split between two
  // 4096-byte chunks and each half alone would look invalid.
  if (!base::is_valid_utf8(text.view())) return base::fail(std::string(kNotUtf8));
  return text;
}

base::Result<base::SecretString> read_file_text(const std::string& path) {
  auto bytes = base::read_secret_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!base::is_valid_utf8(bytes->view())) return base::fail(std::string(kNotUtf8));
  return base::SecretString(bytes->view());
}

// How a kind reports a template that does not read: login, note and credit
// card name the source, the other kinds point at `--get-template`.
struct TemplateMessages {
  std::string_view stdin_read;
  bool names_source = false;
};
constexpr TemplateMessages kNamedSource{"Error reading from stdin", true};
constexpr TemplateMessages kPointToTemplate{"Error reading template from stdin", false};

// Reads the template named by `source` and parses it as T. A failed read is returned as it came,
// already wrapped by read_template_source. A failed parse is wrapped here, and `messages` picks
// the wording: with `names_source` set, "-" is reported as stdin and anything else by its path;
// otherwise the text points at `--get-template` and leaves the source out.
template <class T>
boost::asio::awaitable<base::Result<T>> load_template(const std::string& source, const TemplateMessages& messages) {
  // `source` and `messages` are references, so what the caller passes must outlive the wait. The
  // callers in this code pass a field of their own argument record and one of the two constants
  // above.
  auto read = read_template_source(source, messages.stdin_read);
  auto text = co_await std::move(read);
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto parsed = read_template<T>(text->view());
  if (parsed) co_return std::move(*parsed);
  if (!messages.names_source) co_return base::fail(std::move(parsed.error()).context(std::string(kTemplateJsonError)));
  if (source == "-") co_return base::fail(std::move(parsed.error()).context("Error parsing JSON from stdin"));
  co_return base::fail(std::move(parsed.error()).context(fmt::format("Error parsing JSON from file: {}", source)));
}

// The end every kind shares: the agent reason, the vault's share ID, the
// kind's creator (its failure under `context`), the agent report and the
// new identifier on standard output.
template <class Input, auto Create>
boost::asio::awaitable<base::Result<void>> create_and_print(const ItemCommandContext& ctx, VaultSelector target,
                                                            Input input, std::optional<std::string> folder_id,
                                                            std::string_view context) {
  // This check comes before the vault lookup and the creation, so a missing or refused reason
  // stops the command before either is tried.
  if (auto reason = check_agent_reason(ctx.kivo()); !reason) co_return std::unexpected(std::move(reason.error()));
  auto resolve = share_id_from_vault_name(ctx, std::move(target));
  auto share_id = co_await std::move(resolve);
  if (!share_id) co_return std::unexpected(std::move(share_id.error()));
  // The share ID is passed as a copy because the report below needs it again, while input and
  // folder are finished with here and are moved. Create is a template argument, so each creator
  // must accept exactly this order: client, share ID, input, folder.
  auto create = Create(ctx.kivo(), *share_id, std::move(input), std::move(folder_id));
  auto created = co_await std::move(create);
  if (!created) co_return base::fail(std::move(created.error()).context(std::string(context)));
  auto report = record_agent_item_action(ctx.kivo(), PatMonitorAction::ItemCreate, *share_id, *created);
  auto reported = co_await std::move(report);
  if (!reported) co_return std::unexpected(std::move(reported.error()));
  // Printing comes last, so a line on standard output means that the creation and the report both
  // succeeded.
  co_return base::write_stdout(base::format_shown("{}\n", *created));
}

// Adapter for create_and_print: create_identity_item wants the folder before the input, the other
// way round from the order in which Create is called.
boost::asio::awaitable<base::Result<std::string>> create_identity(const KivoClient& client, std::string share_id,
                                                                  IdentityItemInput input,
                                                                  std::optional<std::string> folder_id) {
  auto create = create_identity_item(client, std::move(share_id), std::move(folder_id), std::move(input));
  co_return co_await std::move(create);
}

// Converts before anything else, so a template that reads as JSON but does not convert ends the
// command before the vault is resolved. The conversion error is passed on without a prefix. Logins
// built from options take this same path, as create_login fills a LoginTemplate in both cases.
boost::asio::awaitable<base::Result<void>> run_create_login(const ItemCommandContext& ctx, VaultSelector target,
                                                            LoginTemplate login, std::optional<std::string> folder_id) {
  auto input = convert_login_template(std::move(login));
  if (!input) co_return std::unexpected(std::move(input.error()));
  auto run = create_and_print<LoginItemInput, create_login_item>(ctx, std::move(target), std::move(*input),
                                                                 std::move(folder_id), "Error creating login item");
  co_return co_await std::move(run);
}

// Works as run_create_login does: options and template both arrive as a NoteTemplate, and
// conversion must succeed before the shared ending starts.
boost::asio::awaitable<base::Result<void>> run_create_note(const ItemCommandContext& ctx, VaultSelector target,
                                                           NoteTemplate note, std::optional<std::string> folder_id) {
  auto input = convert_note_template(std::move(note));
  if (!input) co_return std::unexpected(std::move(input.error()));
  auto run = create_and_print<NoteItemInput, create_note_item>(ctx, std::move(target), std::move(*input),
                                                               std::move(folder_id), "Error creating note item");
  co_return co_await std::move(run);
}

// Takes a finished input, unlike the login and note versions, because create_credit_card converts
// its template itself and fills the input directly when it works from options.
boost::asio::awaitable<base::Result<void>> run_create_credit_card(const ItemCommandContext& ctx, VaultSelector target,
                                                                  CreditCardItemInput input,
                                                                  std::optional<std::string> folder_id) {
  auto run = create_and_print<CreditCardItemInput, create_credit_card_item>(
      ctx, std::move(target), std::move(input), std::move(folder_id), "Error creating credit card item");
  co_return co_await std::move(run);
}

boost::asio::awaitable<base::Result<void>> run_create_wifi(const ItemCommandContext& ctx, VaultSelector target,
                                                           WifiItemInput input, std::optional<std::string> folder_id) {
  auto run = create_and_print<WifiItemInput, create_wifi_item>(ctx, std::move(target), std::move(input),
                                                               std::move(folder_id), "Error creating WiFi item");
  co_return co_await std::move(run);
}

// `kind` has to be the subcommand's name as typed, since it becomes part of a command the user can
// copy: "login" gives 'kivo-cli item create login --help'.
base::Error no_arguments(std::string_view kind) {
  return base::Error(
      fmt::format("No arguments provided. Use 'kivo-cli item create {} --help' to see available options.", kind));
}

constexpr std::string_view kTitleRequired = "--title is required when not using --from-template";
constexpr std::string_view kTemplateRequired =
    "--from-template is required when not using --get-template. Use --get-template to see the JSON structure.";

boost::asio::awaitable<base::Result<void>> create_login(const ItemCommandContext& ctx, LoginArgs a) {
  // Tests whether an option was given, not whether it has a value: `--generate-password` without
  // settings holds an empty string and still counts as given. A new login option must be added to
  // this list, or using it alone would be answered with "No arguments provided".
  if (!a.get_template && !a.from_template && !a.share_id && !a.vault_name && !a.title && !a.username && !a.email &&
      !a.password && !a.generate_password && !a.generate_passphrase && a.url.empty() && !a.folder_id) {
    co_return std::unexpected(no_arguments("login"));
  }
  // Must run before the vault options are moved into the selector below. It also precedes the
  // `--get-template` branch, so a failure here keeps the template from being printed.
  auto fill = fill_default_vault(ctx.client->features, a.share_id, a.vault_name, std::nullopt);
  if (auto filled = co_await std::move(fill); !filled) co_return std::unexpected(std::move(filled.error()));
  if (a.get_template) {
    co_return base::write_stdout(template_text(default_login_template()));
  }
  auto target = vault_selector_from_options(std::move(a.share_id), std::move(a.vault_name));
  if (!target) co_return std::unexpected(std::move(target.error()));
  LoginTemplate login;
  // With a template, the title, username, email, password, generation and URL options are not
  // read. The vault and folder options still apply, as neither is taken from the template.
  if (a.from_template) {
    auto load = load_template<LoginTemplate>(*a.from_template, kNamedSource);
    auto loaded = co_await std::move(load);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    login = std::move(*loaded);
  } else {
    if (!a.title) co_return base::fail(std::string(kTitleRequired));
    // The title is checked first so that a command lacking it fails before a password is
    // generated. This call borrows `a`, so it also has to finish before the fields are moved out
    // below.
    auto settle = settle_login_password(ctx, a);
    auto password = co_await std::move(settle);
    if (!password) co_return std::unexpected(std::move(password.error()));
    login.title = std::move(*a.title);
    login.username = std::move(a.username);
    login.email = std::move(a.email);
    // May be empty: without a generation option or `--password` the login is made with no
    // password, and that is not an error here.
    login.password = std::move(*password);
    login.urls = std::move(a.url);
  }
  auto run = run_create_login(ctx, std::move(*target), std::move(login), std::move(a.folder_id));
  co_return co_await std::move(run);
}

// Follows the same steps as create_login with fewer fields. The title is the one option required
// without a template; the note text may be absent.
boost::asio::awaitable<base::Result<void>> create_note(const ItemCommandContext& ctx, NoteArgs a) {
  if (!a.get_template && !a.from_template && !a.share_id && !a.vault_name && !a.title && !a.note && !a.folder_id) {
    co_return std::unexpected(no_arguments("note"));
  }
  auto fill = fill_default_vault(ctx.client->features, a.share_id, a.vault_name, std::nullopt);
  if (auto filled = co_await std::move(fill); !filled) co_return std::unexpected(std::move(filled.error()));
  if (a.get_template) {
    co_return base::write_stdout(template_text(default_note_template()));
  }
  auto target = vault_selector_from_options(std::move(a.share_id), std::move(a.vault_name));
  if (!target) co_return std::unexpected(std::move(target.error()));
  NoteTemplate note;
  if (a.from_template) {
    auto load = load_template<NoteTemplate>(*a.from_template, kNamedSource);
    auto loaded = co_await std::move(load);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    note = std::move(*loaded);
  } else {
    if (!a.title) co_return base::fail(std::string(kTitleRequired));
    note.title = std::move(*a.title);
    note.note = std::move(a.note);
  }
  auto run = run_create_note(ctx, std::move(*target), std::move(note), std::move(a.folder_id));
  co_return co_await std::move(run);
}

boost::asio::awaitable<base::Result<void>> create_credit_card(const ItemCommandContext& ctx, CreditCardArgs a) {
  // Every option of this kind has to appear in this test, as in create_login, so that a command
  // with just `--pin`, for example, goes on to the more exact message about the missing title.
  if (!a.get_template && !a.from_template && !a.share_id && !a.vault_name && !a.title && !a.cardholder_name &&
      !a.number && !a.cvv && !a.expiration_date && !a.pin && !a.note && !a.folder_id) {
    co_return std::unexpected(no_arguments("credit-card"));
  }
  auto fill = fill_default_vault(ctx.client->features, a.share_id, a.vault_name, std::nullopt);
  if (auto filled = co_await std::move(fill); !filled) co_return std::unexpected(std::move(filled.error()));
  if (a.get_template) {
    co_return base::write_stdout(template_text(default_credit_card_template()));
  }
  auto target = vault_selector_from_options(std::move(a.share_id), std::move(a.vault_name));
  if (!target) co_return std::unexpected(std::move(target.error()));
  CreditCardItemInput input;
  if (a.from_template) {
    auto load = load_template<CreditCardTemplate>(*a.from_template, kNamedSource);
    auto loaded = co_await std::move(load);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    // Conversion applies to the template alone. The option branch below fills the input field by
    // field, so a rule added to convert_credit_card_template would not reach values given as
    // options.
    auto converted = convert_credit_card_template(std::move(*loaded));
    if (!converted) co_return std::unexpected(std::move(converted.error()));
    input = std::move(*converted);
  } else {
    if (!a.title) co_return base::fail(std::string(kTitleRequired));
    input.title = std::move(*a.title);
    input.cardholder_name = std::move(a.cardholder_name);
    input.number = std::move(a.number);
    input.verification_number = std::move(a.cvv);
    input.expiration_date = std::move(a.expiration_date);
    input.pin = std::move(a.pin);
    input.note = std::move(a.note);
  }
  auto run = run_create_credit_card(ctx, std::move(*target), std::move(input), std::move(a.folder_id));
  co_return co_await std::move(run);
}

// Differs from the login, note and card flows in two ways. The template is printed before the
// default vault is looked up, so printing it does not depend on that lookup. There is also no test
// for an empty command, which therefore goes on to the vault choice and then to the required
// options.
boost::asio::awaitable<base::Result<void>> create_wifi(const ItemCommandContext& ctx, WifiArgs a) {
  if (a.get_template) {
    co_return base::write_stdout(template_text(default_wifi_template()));
  }
  auto fill = fill_default_vault(ctx.client->features, a.share_id, a.vault_name, std::nullopt);
  if (auto filled = co_await std::move(fill); !filled) co_return std::unexpected(std::move(filled.error()));
  auto target = vault_selector_from_options(std::move(a.share_id), std::move(a.vault_name));
  if (!target) co_return std::unexpected(std::move(target.error()));
  WifiItemInput input;
  if (a.from_template) {
    auto load = load_template<WifiTemplate>(*a.from_template, kPointToTemplate);
    auto loaded = co_await std::move(load);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    auto converted = convert_wifi_template(std::move(*loaded));
    // Conversion failures get a prefix of their own, which tells a template that is valid JSON but
    // has unusable values from one that could not be parsed at all.
    if (!converted) co_return base::fail(std::move(converted.error()).context("Error converting template to payload"));
    input = std::move(*converted);
  } else {
    if (!a.title) co_return base::fail(std::string(kTitleRequired));
    if (!a.ssid) co_return base::fail("--ssid is required when not using --from-template");
    // Without `--security` the input keeps the default that WifiItemInput sets. An unknown name
    // ends the command here, before anything is sent.
    if (a.security) {
      auto security = parse_wifi_security(*a.security);
      if (!security) co_return std::unexpected(std::move(security.error()));
      input.security = *security;
    }
    input.title = std::move(*a.title);
    input.ssid = std::move(a.ssid);
    input.password = std::move(a.password);
    input.note = std::move(a.note);
  }
  auto run = run_create_wifi(ctx, std::move(*target), std::move(input), std::move(a.folder_id));
  co_return co_await std::move(run);
}

// Shared opening of the kinds that can be made from a template only. It has three outcomes: an
// error, an empty optional when the template was printed and nothing is left to do, or the chosen
// vault. Callers must test both layers before using the selector. `a` is the caller's own record,
// and its vault options are moved out when a vault is chosen.
template <class Args>
boost::asio::awaitable<base::Result<std::optional<VaultSelector>>> template_only_target(const ItemCommandContext& ctx,
                                                                                        Args& a, std::string printed) {
  auto fill = fill_default_vault(ctx.client->features, a.share_id, a.vault_name, std::nullopt);
  if (auto filled = co_await std::move(fill); !filled) co_return std::unexpected(std::move(filled.error()));
  if (a.get_template) {
    KIVO_CO_TRY_VOID(base::write_stdout(printed));
    co_return std::optional<VaultSelector>{};
  }
  // Tested before the vault options, so a command with neither a template nor a usable vault
  // choice hears about the template first.
  if (!a.from_template) co_return base::fail(std::string(kTemplateRequired));
  auto target = vault_selector_from_options(std::move(a.share_id), std::move(a.vault_name));
  if (!target) co_return std::unexpected(std::move(target.error()));
  co_return std::optional<VaultSelector>(std::move(*target));
}

boost::asio::awaitable<base::Result<void>> create_custom(const ItemCommandContext& ctx, CustomArgs a) {
  auto settle = template_only_target(ctx, a, template_text(default_custom_template()));
  auto target = co_await std::move(settle);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // An empty optional means that `--get-template` was served, so the command ends here as a
  // success without creating anything.
  if (!*target) co_return base::Result<void>{};
  // `from_template` can be dereferenced without a test, because template_only_target returns a
  // selector only after it has found that option set.
  auto load = load_template<CustomTemplate>(*a.from_template, kPointToTemplate);
  auto loaded = co_await std::move(load);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  auto input = convert_custom_template(std::move(*loaded));
  if (!input) co_return base::fail(std::move(input.error()).context("Error converting template to payload"));
  auto run = create_and_print<CustomItemInput, create_custom_item>(
      ctx, std::move(**target), std::move(*input), std::move(a.folder_id), "Error creating custom item");
  co_return co_await std::move(run);
}

// Takes the same steps as create_custom. The difference lies in the conversion, whose error is
// passed on without the "Error converting template to payload" prefix, and in the adapter
// create_identity, which puts the creator's parameters in order.
boost::asio::awaitable<base::Result<void>> create_identity_from_template(const ItemCommandContext& ctx,
                                                                         IdentityArgs a) {
  auto settle = template_only_target(ctx, a, template_text(default_identity_template()));
  auto target = co_await std::move(settle);
  if (!target) co_return std::unexpected(std::move(target.error()));
  if (!*target) co_return base::Result<void>{};
  auto load = load_template<IdentityTemplate>(*a.from_template, kPointToTemplate);
  auto loaded = co_await std::move(load);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  auto input = identity_template_to_input(std::move(*loaded));
  if (!input) co_return std::unexpected(std::move(input.error()));
  auto run = create_and_print<IdentityItemInput, create_identity>(
      ctx, std::move(**target), std::move(*input), std::move(a.folder_id), "Error creating identity item");
  co_return co_await std::move(run);
}

// Adapter for create_and_print that spreads the prepared key over the creator's parameters. The
// private key and passphrase are passed from `input`, which lives in this coroutine's frame until
// the awaited creation has finished; returning the inner task without awaiting it would end that
// lifetime early.
boost::asio::awaitable<base::Result<std::string>> create_ssh_key(const KivoClient& client, std::string share_id,
                                                               SshKeyItemInput input,
                                                               std::optional<std::string> folder_id) {
  auto create = create_ssh_key_item(client, std::move(share_id), std::move(folder_id), std::move(input.title),
                                    input.private_key, std::move(input.public_key), input.passphrase);
  co_return co_await std::move(create);
}

// The key is read or made on the blocking pool: parsing, RSA generation and
// the passphrase prompt all block.
template <class Args, auto Prepare>
boost::asio::awaitable<base::Result<void>> create_ssh_key_from(const ItemCommandContext& ctx, Args a) {
  auto fill = fill_default_vault(ctx.client->features, a.share_id, a.vault_name, std::nullopt);
  if (auto filled = co_await std::move(fill); !filled) co_return std::unexpected(std::move(filled.error()));
  // create_and_print repeats this check, but by then the user may have typed a passphrase or
  // waited for an RSA key. Asking here as well makes the command fail before that work.
  if (auto reason = check_agent_reason(ctx.kivo()); !reason) co_return std::unexpected(std::move(reason.error()));
  // The vault options are copied and not moved, because the whole record is copied into the
  // blocking job below.
  auto target = vault_selector_from_options(a.share_id, a.vault_name);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // The job gets its own copy of `a`, so it does not depend on this frame from another thread, and
  // `a.folder_id` is still there for the final step.
  auto prepare = base::run_blocking([a] { return Prepare(a, SshKeyConsole::terminal()); });
  auto input = co_await std::move(prepare);
  if (!input) co_return std::unexpected(std::move(input.error()));
  auto run = create_and_print<SshKeyItemInput, create_ssh_key>(ctx, std::move(*target), std::move(*input),
                                                               std::move(a.folder_id), "Error creating SSH key item");
  co_return co_await std::move(run);
}

}  // namespace

// The lambdas move the chosen alternative out of `args`, so `args` is spent after the visit. The
// two subcommands differ in the prepare function passed as a template argument; vault, reason and
// creation are shared.
boost::asio::awaitable<base::Result<void>> run_item_create_ssh_key(const ItemCommandContext& ctx, SshKeyArgs args) {
  using C = SshKeyCommand;
  auto flow = std::visit(
      Entries{
          [&](C::Import& a) { return create_ssh_key_from<C::Import, prepare_ssh_key_import>(ctx, std::move(a)); },
          [&](C::Generate& a) {
            return create_ssh_key_from<C::Generate, prepare_ssh_key_generate>(ctx, std::move(a));
          },
      },
      args.command.value);
  co_return co_await std::move(flow);
}

base::Result<kc::RandomPasswordOptions> password_settings(std::string_view settings) {
  kc::RandomPasswordOptions options;
  if (settings.empty()) return options;
  std::vector<std::string_view> parts;
  // Splits at each comma and keeps empty pieces. For "20,symbols" the first pass finds the comma
  // at 2 and stores "20", the second starts at 3, finds none, stores "symbols" and stops. At least
  // one piece is always stored, so parts[0] exists.
  for (std::size_t start = 0;;) {
    const std::size_t comma = settings.find(',', start);
    parts.push_back(settings.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  auto length = parse_u32(parts[0]);
  if (!length) return base::fail(std::move(length.error()).context(fmt::format("Invalid length: {}", parts[0])));
  options.length = *length;
  // Giving a length switches off the extras that are on by default, and they must be asked for by
  // name: "20" has neither uppercase letters nor symbols, while "20,symbols" has symbols but still
  // no uppercase letters.
  options.uppercase_letters = false;
  options.symbols = false;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    // Words match whatever their case and surrounding space, so "20, Symbols" works, and repeating
    // a word changes nothing. An empty piece matches no word, so the trailing comma in "20," is an
    // error. The length piece is not trimmed here.
    const std::string word = kc::to_lower_full(base::trim_white_space(parts[i]));
    if (word == "uppercase") {
      options.uppercase_letters = true;
    } else if (word == "symbols") {
      options.symbols = true;
    } else {
      return base::fail(fmt::format("Unknown password option: {}", parts[i]));
    }
  }
  return options;
}

// Changes the word count alone and leaves the other passphrase defaults in place, so "7" means
// seven words in the default style. The check made here is that the number fits in 32 bits; no
// other range is applied.
base::Result<kc::PassphraseOptions> passphrase_settings(std::string_view words) {
  kc::PassphraseOptions options;
  if (words.empty()) return options;
  auto count = parse_u32(words);
  if (!count) return base::fail(std::move(count.error()).context(fmt::format("Invalid word count: {}", words)));
  options.count = *count;
  return options;
}

boost::asio::awaitable<base::Result<std::optional<std::string>>> settle_login_password(const ItemCommandContext& ctx,
                                                                                       const LoginArgs& args) {
  kc::PasswordOptions options;
  std::string_view context;
  // This order decides when several options are present: a generated password wins over a
  // generated passphrase, and both win over `--password`. The settings are parsed before the
  // policy source is used, so a mistyped setting fails without it.
  if (args.generate_password) {
    auto settings = password_settings(*args.generate_password);
    if (!settings) co_return std::unexpected(std::move(settings.error()));
    options = *settings;
    context =
        args.generate_password->empty() ? "Failed to generate default password" : "Failed to generate custom password";
  } else if (args.generate_passphrase) {
    auto settings = passphrase_settings(*args.generate_passphrase);
    if (!settings) co_return std::unexpected(std::move(settings.error()));
    options = *settings;
    context = args.generate_passphrase->empty() ? "Failed to generate default passphrase"
                                                : "Failed to generate custom passphrase";
  } else {
    // A password given directly is returned unchanged, without going through
    // generate_policy_password. An absent one stays absent.
    co_return args.password;
  }
  // Kept as a local because the generator may use it until the wait below is over.
  ClientPolicySource source(ctx.kivo());
  auto generate = generate_policy_password(source, options);
  auto generated = co_await std::move(generate);
  if (!generated) co_return base::fail(std::move(generated.error()).context(std::string(context)));
  co_return std::optional<std::string>(std::string(generated->view()));
}

boost::asio::awaitable<base::Result<base::SecretString>> read_template_source(const std::string& source,
                                                                              std::string_view stdin_context) {
  // A lone "-" always means standard input, so a file of that name has to be given with a path, as
  // in "./-".
  if (source == "-") {
    auto task = base::run_blocking([] { return read_stdin_text(); });
    auto text = co_await std::move(task);
    if (!text) co_return base::fail(std::move(text.error()).context(std::string(stdin_context)));
    co_return std::move(*text);
  }
  // The path is captured by value since the job runs on another thread; the reference parameter is
  // still valid afterwards for the error message.
  auto task = base::run_blocking([source] { return read_file_text(source); });
  auto text = co_await std::move(task);
  if (!text)
    co_return base::fail(std::move(text.error()).context(fmt::format("Error reading template file: {}", source)));
  co_return std::move(*text);
}

boost::asio::awaitable<base::Result<void>> run_item_create(const ItemCommandContext& ctx, ItemCommand::Create args) {
  // The flow is made in a statement of its own: g++ 12 destroys the
  // argument objects of a call inside a co_await expression twice.
  auto flow = std::visit(
      Entries{
          [&](LoginArgs& a) { return create_login(ctx, std::move(a)); },
          [&](NoteArgs& a) { return create_note(ctx, std::move(a)); },
          [&](CreditCardArgs& a) { return create_credit_card(ctx, std::move(a)); },
          [&](WifiArgs& a) { return create_wifi(ctx, std::move(a)); },
          [&](CustomArgs& a) { return create_custom(ctx, std::move(a)); },
          [&](IdentityArgs& a) { return create_identity_from_template(ctx, std::move(a)); },
          [&](SshKeyArgs& a) { return run_item_create_ssh_key(ctx, std::move(a)); },
      },
      args.value);
  // The lambdas above are plain functions that return a coroutine already holding its own
  // arguments, so nothing refers to them once the visit is over. Written as coroutines themselves,
  // they would read `ctx` through a closure that no longer exists. `ctx` itself must stay alive
  // until this wait ends.
  co_return co_await std::move(flow);
}

}  // namespace kivo::cli
