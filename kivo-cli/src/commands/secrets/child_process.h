// The child process of `run` and what moves its data: its environment, its
// start with `posix_spawnp` (PATH lookup, no shell) with an empty signal mask
// and SIGINT, SIGPIPE and SIGXFSZ at their default actions and its three
// standard streams on pipes, the forwarding of the program's standard input
// to it, the copying of its output and error streams line by line through
// the masker, and its signals, end and exit status.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/secret.h"
#include "commands/secrets/env_file.h"
#include "commands/secrets/masker.h"

namespace kivo::cli {

struct ChildProcess {
  pid_t pid = -1;
  // Refers to this very process even after it has been reaped, so that a
  // late signal cannot reach a process that reused the number; -1 where the
  // system gives none.
  int pidfd = -1;
  int stdin_fd = -1;   // write end of the child's standard input
  int stdout_fd = -1;  // read end of its standard output
  int stderr_fd = -1;  // read end of its standard error
};

// The child's environment: the program's own (every variable, as the system
// holds it), with each entry of `overrides` set on top.
std::vector<base::ZeroingString> child_environment(char** inherited, const SecretEnvironment& overrides);

// Starts `command` (program, then its arguments, each passed as it is).
// Fails with "Failed to execute command: {}" (the program) over the
// system's error.
base::Result<ChildProcess> spawn_child(const std::vector<std::string>& command,
                                       const std::vector<base::ZeroingString>& environment);

// Serialises whole writes to one of the program's own streams.
std::mutex& stream_lock(int fd);

// Forwards `from` to the child's input in pieces of at most 1024 bytes until
// the input ends or fails, then closes `child_stdin`. Errors are written to
// standard error as "Error reading from stdin: {}\n" or "Error writing to
// child stdin: {}\n".
void forward_stdin(int from, int child_stdin);

enum class ChildStream { Stdout, Stderr };

// Copies the child's stream `from` to `to` line by line (read through 1
// MiB, straight into the buffer the lines are written from): "\n" or
// "\r\n" ends a line, and every line, UTF-8 or not, is written masked and
// followed by "\n"; a last line without a line break gets one. All complete
// lines of one read go out together, under the stream's lock: in one write,
// or with matches in gathered writes of the text around them and the
// replacements. A read error is reported on standard error ("Error reading
// stdout: {}\n" or "Error reading stderr: {}\n"), the line read so far is
// dropped and copying goes on; after eight failures in a row the copier
// gives up. Returns false when writing to `to` failed: then `from` is
// closed at once, so that the child's next write fails too.
bool copy_child_output(int from, int to, const OutputMasker* masker, ChildStream which);

// The program's exit status for a child's wait status: its exit code, or
// 128 + N when signal N ended it.
int exit_status_of(int wait_status);

// Sends `signal` to the child alone (through its pidfd when it has one);
// a child already gone is no failure.
void signal_child_process(const ChildProcess& child, int signal);

// Stops the child by force (SIGKILL, the child alone); never fails.
void terminate_child_process(const ChildProcess& child);

// Whether the child has ended (reaped already, or waiting to be), without
// reaping it.
bool child_has_ended(const ChildProcess& child);

}  // namespace kivo::cli
