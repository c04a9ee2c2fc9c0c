// Stop requests of the `vorn` tool: SIGINT and SIGTERM.  The signals are
// taken by a thread of their own (main.cpp), which calls request_stop();
// the running command looks at stop_signal() at its safe points, and a
// command blocked in a long driver call is ended by closing the board from
// its watcher thread (run.cpp).
#pragma once

namespace vorn_cli {

// Records a stop request for `signo`; returns how many requests came so far
// (1 for the first).  The first request's signal is the one reported.
int request_stop(int signo);
// The signal of the first request, or 0 while none came.
int stop_signal();
// Forgets every request (for tests that run several commands).
void reset_stop();

// "SIGINT", "SIGTERM", or "a signal" for any other.
const char* signal_name(int signo);
// The exit status for a command stopped by `signo`: 128 + signo (130 for
// SIGINT, 143 for SIGTERM).
int signal_exit_status(int signo);

}  // namespace vorn_cli
