// Module control: restart, factory reset, power-down, full function and the
// location mode, one command line each.
#include <cstdio>

#include "../link/hooks.h"
#include "../link/state.h"
#include "query.h"

namespace vorn {
namespace {

constexpr uint32_t RESET_CALL_LIMIT_MS = 9999;  // lte_reset's limit, counted from the call

// None of these marks the driver busy; all but the factory reset need it ready.
constexpr Query kModuleCommand = answer_query(NEEDS_READY);
constexpr Query kAnyState = answer_query(0);
// The location mode: one attempt that cleans up the channel after a failure.
constexpr Query kLocMode = answer_query(NEEDS_READY | CLEANS_UP);

int cfun_command(int fun, int rst) {
    char line[32];
    snprintf(line, sizeof line, "AT+CFUN=%d,%d\r", fun, rst);
    return run_query(kModuleCommand, line, nullptr);
}

// After a command that restarts, resets or powers the modem down: unless
// the modem refused it or it never left (ERR_FAIL), or it was not sent at
// all, the modem goes down and an open connection with it.
int ended_connection(int code) {
    if (code == ERR_NONE || code == ERR_TIMEOUT) {
        notify_modem_restarted(ERR_STATE);
    }
    return code;
}

}  // namespace
}  // namespace vorn

using namespace vorn;

VORN_C_API int lte_reset(void) {
    // The limit runs from the call, not from the moment the line is written.
    const uint32_t called = monotonic_ms();
    int code = ended_connection(cfun_command(6, 0));
    if (code == ERR_NONE && elapsed_ms(called) > RESET_CALL_LIMIT_MS) {
        code = ERR_TIMEOUT;
    }
    return report(code);
}

VORN_C_API int lte_factory_reset(void) {
    // Sent whatever the driver state.  The access code is never printed.
    return report(
        ended_connection(run_query(kAnyState, "at+cmar=" VORN_MASTER_RESET_CODE "\r", nullptr)));
}

VORN_C_API int lte_shutdown(void) {
    return report(ended_connection(cfun_command(9, 0)));
}

VORN_C_API int lte_module_init(void) {
    return report(cfun_command(1, 0));
}

VORN_C_API int lte_set_loc_mode(int mode) {
    char line[32];
    snprintf(line, sizeof line, "at+kslcm=%d\r", mode);
    return report(run_query(kLocMode, line, nullptr));
}
