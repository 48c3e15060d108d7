// `run`: starts a program with the secrets that its environment names.
//
// Every variable whose value begins with "kivo://" (from the program's own
// environment or from an env file) is checked first, all of them before
// anything is fetched; then each is given the value its reference names,
// one at a time, a reference met again served from the resolver's cache.
// The child inherits the program's whole environment, its own secret
// variables included (a child that is itself kivo-cli needs them), with
// the resolved and env-file variables set on top. Its output and error
// streams are copied line by line with the secrets masked (unless
// `--no-masking`), its input is the program's.
//
// Ctrl+C (SIGINT) while the child runs prints "\nReceived Ctrl+C,
// terminating child process...\n", kills the child and exits with 130; after
// the child has ended, while its streams are drained, it exits with 130
// without a word. Otherwise the program exits with the child's exit code, or
// 128 + N when signal N ended it. The session store is saved before the
// child starts: the process ends at once from here, without unwinding.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "cli/records/secrets.h"
#include "commands/common/session_context.h"
#include "commands/secrets/env_file.h"
#include "commands/secrets/secret_resolver.h"
#include "kivo/client_fwd.h"

namespace kivo::cli {

// Makes the resolver of a run; called only when some variable holds a
// reference.
using ResolverFactory = std::function<std::unique_ptr<SecretResolver>()>;

// The final environment: every variable of the list by name (the last of a
// name deciding), each variable that holds a reference with that reference
// replaced by its value. Errors: "Invalid secret reference in {}: {}" and
// "Failed to resolve secret {} in variable {}" over the resolver's error;
// resolution stops at the first failure.
boost::asio::awaitable<base::Result<SecretEnvironment>> resolve_environment_secrets(
    const ResolverFactory& make_resolver, const std::vector<EnvironmentEntry>& variables,
    const std::unordered_map<std::string, std::string>& references);

// The entries by name, a later entry replacing an earlier one, each value
// replaced by the override of its name where there is one (names compared
// byte for byte). Overrides without an entry of their name are left out.
SecretEnvironment collect_with_overrides(std::vector<EnvironmentEntry> entries, SecretEnvironment overrides);

// "Task join error: {}" with the failure's own text; a null pointer stands
// for a cancelled task.
base::Error make_error_with_context(std::exception_ptr join_failure);

// The command, after the session gate. Returns only with an error; on
// success it ends the process.
boost::asio::awaitable<base::Result<void>> run_with_secrets(std::shared_ptr<KivoClient> client,
                                                            std::function<boost::asio::awaitable<void>()> save_session,
                                                            RunCommand command);

// The same as the routing table runs it: the session store is saved before
// the child starts, since the command ends the process from there.
boost::asio::awaitable<base::Result<void>> run_run_command(SessionCommandContext context, RunCommand command);

}  // namespace kivo::cli
