// Module control: restart, factory reset, power-down, full function and the
// location mode, one command line each.
#include <cstdio>

#include "../link/hooks.h"
#include "operations.h"
#include "procedures.h"

namespace vorn {
namespace {

constexpr uint32_t RESET_CALL_LIMIT_MS = 9999;  // lte_reset's limit, counted from the call

// None of these marks the driver busy; all but the factory reset need it ready.
constexpr Query kModuleCommand = answer_query(NEEDS_READY);
constexpr Query kAnyState = answer_query(0);
// The location mode: one attempt that cleans up the channel after a failure.
constexpr Query kLocMode = answer_query(NEEDS_READY | CLEANS_UP);

Result cfun_command(Device& dev, int fun, int rst) {
    char line[32];
    snprintf(line, sizeof line, "AT+CFUN=%d,%d\r", fun, rst);
    return run_query(dev, kModuleCommand, line, nullptr);
}

// After a command that restarts, resets or powers the modem down: unless
// the modem refused it or it never left (fail), or it was not sent at all,
// the modem goes down and an open connection with it.
Result ended_connection(Device& dev, Result result) {
    if (result == Result::ok || result == Result::timeout) {
        notify_modem_restarted(dev, Result::state);
    }
    return result;
}

}  // namespace

Result reset_modem(Device& dev) {
    // The limit runs from the call, not from the moment the line is written.
    const uint32_t called = monotonic_ms(dev);
    Result result = ended_connection(dev, cfun_command(dev, 6, 0));
    if (result == Result::ok && elapsed_ms(dev, called) > RESET_CALL_LIMIT_MS) {
        result = Result::timeout;
    }
    return result;
}

Result factory_reset(Device& dev) {
    // Sent whatever the driver state.  The access code is never printed.
    return ended_connection(
        dev, run_query(dev, kAnyState, "at+cmar=" VORN_MASTER_RESET_CODE "\r", nullptr));
}

Result shutdown_modem(Device& dev) {
    return ended_connection(dev, cfun_command(dev, 9, 0));
}

Result module_init(Device& dev) {
    return cfun_command(dev, 1, 0);
}

Result set_loc_mode(Device& dev, int mode) {
    char line[32];
    snprintf(line, sizeof line, "at+kslcm=%d\r", mode);
    return run_query(dev, kLocMode, line, nullptr);
}

}  // namespace vorn
