/*
 * Holds stop requests in two process-wide atomics, so the thread that records a signal and the
 * command that polls for it need no lock.
 */
#include "stop.h"

#include <atomic>
#include <csignal>

namespace vorn_cli {

namespace {
std::atomic<int> first_signal{0};
std::atomic<int> requests{0};
}  // namespace

int request_stop(int signo) {
    int none = 0;
    // Succeeds only while the value is 0, so a later SIGTERM cannot replace an earlier SIGINT.
    first_signal.compare_exchange_strong(none, signo);
    return requests.fetch_add(1) + 1;
}

int stop_signal() {
    return first_signal.load();
}

void reset_stop() {
    first_signal = 0;
    requests = 0;
}

const char* signal_name(int signo) {
    switch (signo) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        default:
            return "a signal";
    }
}

int signal_exit_status(int signo) {
    return 128 + signo;
}

}  // namespace vorn_cli
