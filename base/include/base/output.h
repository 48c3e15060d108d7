// The program's writes to its standard output and standard error.
//
// Every line the program prints goes through these two, so that a failed
// write is treated the same everywhere:
// - standard output is what a script reads or saves, so a write that fails
//   (a full disk, a closed descriptor) fails the command: the error is
//   "Failed to write to stdout" around the system's error, reported as every
//   failed command is. What the command did before the write stays done.
// - a pipe on standard output whose reader has gone ends the program at
//   once, without a message, with status 141: what a program ended by SIGPIPE
//   shows to its shell, whatever the disposition of SIGPIPE the program was
//   started with.
// - standard error carries the reports themselves; a write to it that fails
//   is passed over (there is nowhere left to tell of it), and a pipe there
//   whose reader has gone does not end the program.
//
// The streams of a child (`run`) and the flush of `inject` are written by
// their own code, which reports its own failures (`inject` ends on a pipe
// without a reader as every command does).
#pragma once

#include <string_view>

#include "base/result.h"

namespace base {

// The exit status of a program whose standard output lost its reader.
inline constexpr int kClosedPipeStatus = 128 + 13;

inline constexpr std::string_view kStdoutWriteFailedText = "Failed to write to stdout";

// Writes all of `text` to standard output.
[[nodiscard]] Result<void> write_stdout(std::string_view text);

// Ends the program at once, as a write to standard output that finds its
// reader gone does (status 141, no message), when `error` is that failure
// (EPIPE); returns otherwise.
void exit_on_closed_pipe(const Error& error);

// Writes all of `text` to standard error; a failure is passed over.
void write_stderr(std::string_view text);

// A standard descriptor (0, 1, 2) the program was started without is taken
// by /dev/null, before anything else is opened: the first file the program
// opens would otherwise become its standard output, and its lines would be
// written into that file. Standard input is opened for writing only and
// standard output and error for reading only, so that a read of the one and
// a write to the others fail (EBADF) as they would have on the closed
// descriptor. Call first in `main`.
void hold_standard_descriptors();

// Writes all of `text` to `fd` with SIGPIPE held back from this thread:
// a pipe without a reader comes back as the error EPIPE instead of ending the
// process.
[[nodiscard]] Result<void> write_without_sigpipe(int fd, std::string_view text);

}  // namespace base
