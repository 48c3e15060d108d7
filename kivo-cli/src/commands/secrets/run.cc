#include "commands/secrets/run.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <exception>
#include <thread>
#include <unordered_set>
#include <utility>

#include "base/os_error.h"
#include "base/process.h"
#include "base/runtime.h"
#include "base/sync.h"
#include "client.h"
#include "commands/common/agent_reason.h"
#include "commands/secrets/child_process.h"
#include "commands/secrets/env_file.h"
#include "commands/secrets/masker.h"
#include "commands/secrets/run_events.h"
#include "kivo/telemetry/usage_events.h"

extern char** environ;

namespace kivo::cli {

SecretEnvironment collect_with_overrides(std::vector<EnvironmentEntry> entries, SecretEnvironment overrides) {
  SecretEnvironment out;
  out.reserve(entries.size());
  for (EnvironmentEntry& entry : entries) {
    auto override_it = overrides.find(entry.name);
    base::SecretString value =
        override_it != overrides.end() ? override_it->second.clone() : base::SecretString(entry.value);
    // The plain copy may hold a secret reference's text or a secret itself.
    std::fill(entry.value.begin(), entry.value.end(), '\0');
    out.insert_or_assign(std::move(entry.name), std::move(value));
  }
  return out;
}

base::Error make_error_with_context(std::exception_ptr join_failure) {
  std::string text = "task was cancelled";
  if (join_failure) {
    try {
      std::rethrow_exception(join_failure);
    } catch (const std::exception& e) {
      text = fmt::format("task panicked: {}", e.what());
    } catch (...) {
      text = "task panicked";
    }
  }
  return base::Error(fmt::format("Task join error: {}", text));
}

namespace {

namespace asio = boost::asio;

constexpr std::string_view kInterruptedNotice = "\nReceived Ctrl+C, terminating child process...\n";
constexpr int kInterruptedStatus = 130;

// `value` with every occurrence of `reference` replaced by `secret`.
base::SecretString replace_reference(std::string_view value, std::string_view reference, std::string_view secret) {
  base::SecretString out;
  std::size_t from = 0;
  while (true) {
    const std::size_t at = value.find(reference, from);
    out.append(value.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) break;
    out.append(secret);
    from = at + reference.size();
  }
  return out;
}

// The copiers, joined on a blocking worker. Each thread holds the record,
// so a run that fails before the join leaves them to the process's end.
struct Copiers {
  std::thread out;
  std::thread err;
  bool out_ok = true;
  bool err_ok = true;
};

// Passes each signal of `signals` on to the child, for as long as the set
// lives.
void forward_signals(asio::signal_set& signals, const ChildProcess& child) {
  signals.async_wait([&signals, child](const boost::system::error_code& error, int signal) {
    if (error) return;
    signal_child_process(child, signal);
    forward_signals(signals, child);
  });
}

void submit_blocking(std::shared_ptr<EventChannel> events, std::move_only_function<RunEvent()> job) {
  base::Runtime::current()->blocking().submit([events, job = std::move(job)]() mutable {
    RunEvent event;
    try {
      event = job();
    } catch (...) {
      event.kind = RunEvent::Kind::WaitFailed;
      event.worker_failure = std::current_exception();
    }
    events->try_send(boost::system::error_code{}, std::move(event));
  });
}

// The command's event, stored on the side from the end of the resolution
// on, while the child starts and runs: its database write and the syncs of
// its commit stay off the way to the first request and overlap the child.
// The program waits for it before it ends, on every path, so that it is
// stored as if it had been written first.
class PendingEvent {
 public:
  PendingEvent(const asio::any_io_executor& executor, std::shared_ptr<KivoClient> client) {
    (void)state_->done.try_lock();
    asio::co_spawn(executor, store(std::move(client)), [state = state_](std::exception_ptr failure) {
      state->failure = failure;
      state->done.unlock();
    });
  }

  // Returns once the event is stored; what the storing threw is thrown here.
  asio::awaitable<void> wait() {
    {
      auto stored = co_await state_->done.lock();
      // The lock is taken only to wait for the storing's end, and released
      // at once.
      (void)stored;
    }
    if (std::exception_ptr failure = std::exchange(state_->failure, nullptr)) std::rethrow_exception(failure);
  }

 private:
  struct State {
    base::AsyncMutex done;  // held while the event is being stored
    std::exception_ptr failure;
  };

  static asio::awaitable<void> store(std::shared_ptr<KivoClient> client) {
    const CommandExecutedEvent event("run");
    co_await emit_telemetry_event(*client, event);
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

base::Error execution_error(base::Error inner) {
  return std::move(inner).context("Failed to execute command with secrets");
}

// `referring`: the names of the variables that held a reference.
boost::asio::awaitable<base::Result<void>> execute_with_secrets(const std::unordered_set<std::string_view>& referring,
                                                                const SecretEnvironment& final_environment,
                                                                const std::vector<std::string>& command,
                                                                bool no_masking, PendingEvent& event) {
  if (command.empty()) co_return base::fail(execution_error(base::Error("No command provided")));

  std::optional<OutputMasker> masker;
  if (!no_masking) {
    auto built = build_output_masker(final_environment, referring);
    if (!built) co_return base::fail(execution_error(std::move(built.error())));
    masker = std::move(*built);
  }

  // A service manager, `timeout` or a CI runner stops the program with
  // SIGTERM or SIGHUP: the child gets the signal and the program waits for
  // it, rather than ending and leaving it running with the secrets in its
  // environment. Ctrl+C has a watch of its own (it stops the child, or ends
  // the wait for its streams). Both are watched before the child starts, so
  // none is missed.
  auto executor = co_await asio::this_coro::executor;
  asio::signal_set forwarded(executor, SIGTERM, SIGHUP);
  auto interrupts = InterruptWatch::start(executor);
  if (!interrupts) co_return base::fail(execution_error(std::move(interrupts.error())));

  auto spawned = spawn_child(command, child_environment(environ, final_environment));
  if (!spawned) co_return base::fail(execution_error(std::move(spawned.error())));
  const ChildProcess child = *spawned;
  if (child.stdin_fd < 0) co_return base::fail(execution_error(base::Error("Failed to capture child stdin")));
  if (child.stdout_fd < 0) co_return base::fail(execution_error(base::Error("Failed to capture child stdout")));
  if (child.stderr_fd < 0) co_return base::fail(execution_error(base::Error("Failed to capture child stderr")));

  // The forwarder is never waited for: a child that does not read its input
  // must not keep the program from ending.
  std::thread(forward_stdin, STDIN_FILENO, child.stdin_fd).detach();
  auto copiers = std::make_shared<Copiers>();
  auto shared_masker = std::make_shared<const std::optional<OutputMasker>>(std::move(masker));
  copiers->out = std::thread([copiers, shared_masker, fd = child.stdout_fd] {
    copiers->out_ok = copy_child_output(fd, STDOUT_FILENO, shared_masker->has_value() ? &**shared_masker : nullptr,
                                        ChildStream::Stdout);
  });
  copiers->err = std::thread([copiers, shared_masker, fd = child.stderr_fd] {
    copiers->err_ok = copy_child_output(fd, STDERR_FILENO, shared_masker->has_value() ? &**shared_masker : nullptr,
                                        ChildStream::Stderr);
  });

  forward_signals(forwarded, child);
  auto events = std::make_shared<EventChannel>(executor, 4);
  (*interrupts)->notify([events] {
    events->try_send(boost::system::error_code{}, RunEvent{RunEvent::Kind::Interrupted});
  });

  submit_blocking(events, [pid = child.pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return RunEvent{RunEvent::Kind::WaitFailed, errno};
    }
    return RunEvent{RunEvent::Kind::ChildEnded, status};
  });

  const RunEvent ended = co_await next_run_event(*events, **interrupts);
  if (ended.kind == RunEvent::Kind::Interrupted) {
    // A child that has ended by now (the interrupt may have come as it
    // ended, or just after) has no one left to stop: 130 without a word, as
    // for an interrupt while its streams are drained.
    if (!child_has_ended(child)) {
      (void)base::write_all(STDERR_FILENO, kInterruptedNotice);
      terminate_child_process(child);
    }
    co_await event.wait();
    base::exit_now(kInterruptedStatus);
  }
  if (ended.worker_failure) co_return base::fail(execution_error(make_error_with_context(ended.worker_failure)));
  if (ended.kind == RunEvent::Kind::WaitFailed) {
    co_return base::fail(execution_error(base::os_error(ended.value).context("Failed to wait for child process")));
  }
  const int status = exit_status_of(ended.value);

  // The streams may stay open after the child's end (a process it started
  // holds them): Ctrl+C still ends the wait for them, quietly, as there is no
  // child left to stop. An interrupt that came before the streams ended
  // counts even when their end is received first.
  submit_blocking(events, [copiers] {
    copiers->out.join();
    copiers->err.join();
    return RunEvent{RunEvent::Kind::StreamsDrained, 0, copiers->out_ok, copiers->err_ok};
  });
  const RunEvent drained = co_await next_run_event(*events, **interrupts);
  if (drained.kind == RunEvent::Kind::Interrupted) {
    co_await event.wait();
    base::exit_now(kInterruptedStatus);
  }
  if (drained.worker_failure) co_return base::fail(execution_error(make_error_with_context(drained.worker_failure)));
  if (!drained.stdout_ok) co_return base::fail(execution_error(base::Error("Failed to join stdout thread")));
  if (!drained.stderr_ok) co_return base::fail(execution_error(base::Error("Failed to join stderr thread")));
  co_await event.wait();
  base::exit_now(status);
}

}  // namespace

boost::asio::awaitable<base::Result<SecretEnvironment>> resolve_environment_secrets(
    const ResolverFactory& make_resolver, const std::vector<EnvironmentEntry>& variables,
    const std::unordered_map<std::string, std::string>& references) {
  SecretEnvironment resolved;
  if (!references.empty()) {
    std::unique_ptr<SecretResolver> resolver = make_resolver();
    for (const EnvironmentEntry& variable : variables) {
      auto reference_text = references.find(variable.name);
      if (reference_text == references.end()) continue;
      const std::string& text = reference_text->second;
      auto reference = parse_secret_reference(text);
      if (!reference) {
        co_return base::fail(std::move(reference.error())
                                 .context(fmt::format("Invalid secret reference in {}: {}", variable.name, text)));
      }
      auto value = co_await resolver->resolve(*reference);
      if (!value) {
        co_return base::fail(
            std::move(value.error())
                .context(fmt::format("Failed to resolve secret {} in variable {}", text, variable.name)));
      }
      resolved.insert_or_assign(variable.name, replace_reference(variable.value, text, value->view()));
    }
  }
  co_return collect_with_overrides(variables, std::move(resolved));
}

boost::asio::awaitable<base::Result<void>> run_with_secrets(std::shared_ptr<KivoClient> client,
                                                            std::function<boost::asio::awaitable<void>()> save_session,
                                                            RunCommand command) {
  // A closed standard output or error is a failed write of the copier that
  // writes to it, not the end of the program.
  ::signal(SIGPIPE, SIG_IGN);

  if (auto agent = check_agent_reason(*client); !agent) co_return std::unexpected(std::move(agent.error()));

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::vector<EnvironmentEntry> variables;
  std::unordered_map<std::string, std::string> references;
  auto resolving =
      [](std::shared_ptr<KivoClient> c, const RunCommand& cmd, std::vector<EnvironmentEntry>& vars,
         std::unordered_map<std::string, std::string>& refs) -> asio::awaitable<base::Result<SecretEnvironment>> {
    auto parsed =
        parse_env_file(cmd.env_files, [](std::string_view warning) { (void)base::write_all(STDERR_FILENO, warning); });
    if (!parsed) co_return base::fail(std::move(parsed.error()).context("Failed to load environment variables"));
    vars = std::move(*parsed);
    auto references = report_invalid_env_references(vars);
    if (!references) co_return base::fail(std::move(references.error()).context("Failed to find secret references"));
    refs = std::move(*references);
    ResolverFactory make_resolver = [c] {
      return std::make_unique<SecretResolver>(std::shared_ptr<const KivoClient>(c));
    };
    auto resolving = resolve_environment_secrets(make_resolver, vars, refs);
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return base::fail(std::move(resolved.error()).context("Failed to resolve secrets"));
    co_return std::move(*resolved);
  }(client, command, variables, references);
  base::Result<SecretEnvironment> final_environment = co_await std::move(resolving);
  // The event is stored once the secrets are fetched (or failed to be), so
  // that no database write is on the way to the first request.
  PendingEvent event(executor, client);
  if (!final_environment) {
    co_await event.wait();
    co_return std::unexpected(std::move(final_environment.error()));
  }

  co_await save_session();

  // Every variable that held a reference holds one that parsed with a
  // field: the names of the references are those the masker looks for.
  std::unordered_set<std::string_view> referring;
  for (const auto& [name, text] : references) referring.insert(name);
  auto executing = execute_with_secrets(referring, *final_environment, command.command, command.no_masking, event);
  auto executed = co_await std::move(executing);
  co_await event.wait();
  co_return executed;
}

boost::asio::awaitable<base::Result<void>> run_run_command(SessionCommandContext context, RunCommand command) {
  auto save = [store = context.store]() -> boost::asio::awaitable<void> { co_await save_session_at_exit(store); };
  // The awaitable is made in a statement of its own: g++ 12 destroys the
  // temporaries of a call inside a co_await expression twice.
  auto running = run_with_secrets(std::move(context.client), std::move(save), std::move(command));
  co_return co_await std::move(running);
}

}  // namespace kivo::cli
