// Runs one checked invocation of the `vorn` tool over the driver's C
// interface: brings the board up, runs the command, closes the driver.
#pragma once

#include <cstdio>
#include <string>

#include "options.h"
#include "output.h"

struct vorn_platform;

namespace vorn_cli {

struct Io {
    Output* out;     // results (text, or one JSON object per line)
    std::FILE* err;  // one-line messages
    // The platform table of the board the tool runs on, never null: the one
    // the driver was attached to (the simulated board), or the POSIX
    // pass-through for the real board.  The tool's own waits, its limits
    // (on the table's monotonic clock), its watcher thread and the rtc
    // command's bus go through it, so that they keep step with the board's
    // clock.
    const vorn_platform* platform;
};

// Returns the exit status (Exit, or 128 + the signal for a command that a
// stop request ended).  Stop requests (stop.h) that came before the call
// count too.
int run(const Invocation& inv, const Io& io);

// Called by the signal thread on a second stop request, just before the
// process ends at once: prints the final "interrupted" result of the
// running command if none was printed yet (without waiting on a write in
// progress) and a line on `err`.
void report_forced_stop(int signo);

// A failure before run() (bad usage, a simulated board that cannot be
// attached), whose message the caller prints on standard error: with
// --json, its object on `out`.  `error` is "usage" or "board".  Returns
// `exit_status`.
int report_early_failure(const Invocation& inv, Output& out, Cmd cmd, const std::string& error,
                         const std::string& message, int exit_status);

// The exit status once standard output is known to have failed or not: a
// failed write turns any status but a signal's into EXIT_OUTPUT, with a
// line on `err` the first time.
int with_output_status(int status, Output& out, std::FILE* err);

// The name of a driver result code ("ERR_TIMEOUT").
const char* error_name(int code);

}  // namespace vorn_cli
