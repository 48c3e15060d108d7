#include "dispatch.h"

#include <unistd.h>

#include <variant>

#include "base/error_text.h"
#include "base/log.h"
#include "base/process.h"
#include "features/local_data.h"
#include "commands/password.h"
#include "commands/support.h"
#include "commands/totp.h"

namespace kivo::cli {

namespace {

constexpr const char* kLog = "kivo_cli";
constexpr const char* kTelemetryLog = "kivo_cli::telemetry";

namespace common = ostrel::kivo_common;

common::WordSeparator word_separator(WordSeparatorArg arg) {
  switch (arg) {
    case WordSeparatorArg::Hyphens:
      return common::WordSeparator::Hyphens;
    case WordSeparatorArg::Spaces:
      return common::WordSeparator::Spaces;
    case WordSeparatorArg::Periods:
      return common::WordSeparator::Periods;
    case WordSeparatorArg::Commas:
      return common::WordSeparator::Commas;
    case WordSeparatorArg::Underscores:
      return common::WordSeparator::Underscores;
    case WordSeparatorArg::Numbers:
      return common::WordSeparator::Numbers;
    case WordSeparatorArg::NumbersAndSymbols:
      return common::WordSeparator::NumbersAndSymbols;
  }
  return common::WordSeparator::Hyphens;
}

// A failed gate: the session directory goes, and the command fails with the
// removal's error or the gate's message.
[[gnu::noinline]] boost::asio::awaitable<base::Result<void>> refuse_and_remove() {
  auto removed = co_await remove_base_dir();
  if (!removed) co_return removed;
  co_return base::fail(std::string(kNeedsSessionMessage));
}

// Kept out of line: inlined into the dispatcher's frame, g++ 12 reports a
// false mismatch between the frames' allocation and release functions.
[[gnu::noinline]] boost::asio::awaitable<base::Result<void>> run_session_command(ApiClient& client, Cli cli,
                                                               const std::shared_ptr<CliClientFeatures>& features) {
  const bool is_logout = std::holds_alternative<CliCommand::Logout>(cli.command.value);

  auto stored = co_await client.stored_session();
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (!*stored) {
    if (is_logout) {
      base::write_all(STDERR_FILENO, kNotLoggedInNotice);
      co_return base::Result<void>{};
    }
    LOG_ERROR(kLog, "Command is not logout there is no session");
    co_return base::fail(std::string(kNeedsSessionMessage));
  }
  StoredSession session = std::move(**stored);
  if (!session.authenticated) {
    LOG_ERROR(kLog, "Session is some but is not logged in");
    co_return co_await refuse_and_remove();
  }
  if (!session.has_kivo_scope) {
    LOG_ERROR(kLog, "Session is some but needs extra password");
    co_return co_await refuse_and_remove();
  }

  co_await init_user_storages(*features, session.user_id);
  LOG_INFO(kLog, "Creating client with AccountType: {}", auth::account_type_name(session.account_type));
  auto core = co_await client.new_kivo_client(session.account_type);
  if (!core) co_return std::unexpected(std::move(core.error()));
  co_await (*core)->sync_core_events();
  if (session.user_id) {
    auto sent = co_await (*core)->send_telemetry_events(*session.user_id);
    if (!sent) LOG_WARN(kTelemetryLog, "Error sending telemetry data: {}", base::format_with_causes(sent.error()));
  }
  co_return co_await (*core)->run_command(std::move(cli.command));
}

}  // namespace

bool runs_without_session(const CliCommand& command) {
  return std::holds_alternative<CliCommand::Login>(command.value) ||
         std::holds_alternative<CliCommand::Password>(command.value) ||
         std::holds_alternative<CliCommand::Totp>(command.value) ||
         std::holds_alternative<CliCommand::Update>(command.value) ||
         std::holds_alternative<CliCommand::Support>(command.value);
}

boost::asio::awaitable<base::Result<void>> run_password_command(PasswordCommand command) {
  if (auto* score = std::get_if<PasswordCommand::Score>(&command.value)) {
    co_return print_password_score(score->password, score->output == OutputFormat::Json);
  }
  const auto& generate = std::get<PasswordCommand::Generate>(command.value);
  if (const auto* random = std::get_if<PasswordGenerateCommand::Random>(&generate.value)) {
    common::RandomPasswordOptions options;
    options.length = random->length;
    options.numbers = random->numbers.value_or(true);
    options.uppercase_letters = random->uppercase_letters.value_or(true);
    options.symbols = random->symbols.value_or(true);
    co_return run_password_generate(options, random->output == OutputFormat::Json);
  }
  const auto& passphrase = std::get<PasswordGenerateCommand::Passphrase>(generate.value);
  common::PassphraseOptions options;
  options.count = passphrase.count;
  options.separator = word_separator(passphrase.separator);
  options.capitalise = passphrase.capitalise.value_or(true);
  options.include_numbers = passphrase.include_numbers.value_or(true);
  co_return run_password_generate(options, passphrase.output == OutputFormat::Json);
}

boost::asio::awaitable<base::Result<void>> run_totp_command(TotpCommand command) {
  const auto& generate = std::get<TotpCommand::Generate>(command.value);
  co_return run_totp_generate(generate.secret_or_uri, generate.output == OutputFormat::Json);
}

boost::asio::awaitable<base::Result<void>> dispatch_command(std::shared_ptr<ApiClient> client, Cli cli,
                                                            std::string session_dir,
                                                            std::shared_ptr<CliClientFeatures> features) {
  auto& value = cli.command.value;
  if (auto* login = std::get_if<CliCommand::Login>(&value)) co_return co_await client->run_login(std::move(*login));
  if (auto* password = std::get_if<CliCommand::Password>(&value)) {
    co_return co_await run_password_command(std::move(*password));
  }
  if (auto* totp = std::get_if<CliCommand::Totp>(&value)) co_return co_await run_totp_command(std::move(*totp));
  if (auto* update = std::get_if<CliCommand::Update>(&value)) {
    co_return co_await client->run_update(std::move(session_dir), std::move(*update));
  }
  if (std::holds_alternative<CliCommand::Support>(value)) co_return co_await run_support_command();
  co_return co_await run_session_command(*client, std::move(cli), features);
}

}  // namespace kivo::cli
