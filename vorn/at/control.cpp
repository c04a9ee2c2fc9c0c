// Module control: restart, factory reset, power-down, full function and the
// location mode, one command line each.
#include <cstdio>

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

}  // namespace
}  // namespace vorn

using namespace vorn;

VORN_C_API int lte_reset(void) {
    // The limit runs from the call, not from the moment the line is written.
    const uint32_t called = monotonic_ms();
    if (!cfun_command(6, 0)) {
        return 0;
    }
    if (elapsed_ms(called) > RESET_CALL_LIMIT_MS) {
        Vorn_error = ERR_TIMEOUT;
        return 0;
    }
    return 1;
}

VORN_C_API int lte_factory_reset(void) {
    // Sent whatever the driver state.  The access code is never printed.
    return run_query(kAnyState, "at+cmar=" VORN_MASTER_RESET_CODE "\r", nullptr);
}

VORN_C_API int lte_shutdown(void) {
    return cfun_command(9, 0);
}

VORN_C_API int lte_module_init(void) {
    return cfun_command(1, 0);
}

VORN_C_API int lte_set_loc_mode(int mode) {
    char line[32];
    snprintf(line, sizeof line, "at+kslcm=%d\r", mode);
    return run_query(kLocMode, line, nullptr);
}
