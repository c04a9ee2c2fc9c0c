// Module control: restart, factory reset, power-down, full function and the
// location mode, one command line each.
#include <cstdio>

#include "../link/state.h"
#include "exchange.h"

namespace vorn {
namespace {

constexpr uint32_t RESET_CALL_LIMIT_MS = 9999;  // lte_reset's limit, counted from the call

// One CFUN command, refused unless the driver is ready.  The caller holds
// the operation mark.
int cfun_command(int fun, int rst) {
    if (Vorn_State != ST_READY) {
        Vorn_error = ERR_STATE;
        return 0;
    }
    if (!modem_reachable()) {
        return 0;
    }
    char line[32];
    snprintf(line, sizeof line, "AT+CFUN=%d,%d\r", fun, rst);
    return ex_cmd_once(line);
}

}  // namespace
}  // namespace vorn

using namespace vorn;

VORN_C_API int lte_reset(void) {
    // The limit runs from the call, not from the moment the line is written.
    const uint32_t called = getmsec();
    OperationMark mark;
    if (!mark.held()) {
        return 0;
    }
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
    OperationMark mark;
    if (!mark.held()) {
        return 0;
    }
    if (!modem_reachable()) {
        return 0;
    }
    return ex_cmd_once("at+cmar=" VORN_MASTER_RESET_CODE "\r");
}

VORN_C_API int lte_shutdown(void) {
    OperationMark mark;
    if (!mark.held()) {
        return 0;
    }
    return cfun_command(9, 0);
}

VORN_C_API int lte_module_init(void) {
    OperationMark mark;
    if (!mark.held()) {
        return 0;
    }
    return cfun_command(1, 0);
}

VORN_C_API int lte_set_loc_mode(int mode) {
    OperationMark mark;
    if (!mark.held()) {
        return 0;
    }
    if (Vorn_State != ST_READY) {
        Vorn_error = ERR_STATE;
        return 0;
    }
    if (!modem_reachable()) {
        return 0;
    }
    char line[32];
    snprintf(line, sizeof line, "at+kslcm=%d\r", mode);
    const int result = ex_cmd(line, 1);
    Vorn_State = ST_READY;
    return result;
}
