// The AT command exchange on the command channel: response lines are read
// from ring_uart2, where the receive thread files them with their line ends.
#include "exchange.h"

#include <cctype>

#include "../link/bridge.h"
#include "../link/platform.h"
#include "../link/rx_thread.h"
#include "../link/state.h"
#include "query.h"

namespace vorn {
namespace {

constexpr int READ_SLICE_MS = 300;
// One command attempt: no state checks, the caller holds the operation mark.
constexpr Query kAttempt = answer_query(0);
constexpr uint32_t READY_WINDOW_MS = 29999;  // wait_for_ready starts attempts up to this
constexpr useconds_t READY_PAUSE_US = 3000;  // after a failed readiness attempt
constexpr uint32_t RESTART_WAIT_MS = 19999;  // _lte_reset reads until more than this passed

// True when `needle` occurs in `text`, compared without regard to letter case.
bool contains_nocase(const char* text, const char* needle) {
    for (; *text; ++text) {
        int i = 0;
        while (needle[i] && text[i] &&
               tolower(static_cast<unsigned char>(text[i])) ==
                   tolower(static_cast<unsigned char>(needle[i]))) {
            ++i;
        }
        if (!needle[i]) {
            return true;
        }
    }
    return !*needle;
}

}  // namespace

bool send_command(const char* command, int limit_ms) {
    const int result = txLine(command, limit_ms);
    if (result == TX_SENT) {
        return true;
    }
    Vorn_error = result == TX_TIMED_OUT ? ERR_TIMEOUT : ERR_FAIL;
    _lte_flush(UART2);
    return false;
}

bool modem_reachable() {
    if (!rx_thread_running()) {
        Vorn_error = ERR_STATE;
        return false;
    }
    return true;
}

Answer classify_answer(const char* line) {
    // "OK" is tested first, so a line that holds both counts as success.
    if (contains_nocase(line, "OK")) {
        return ANSWER_OK;
    }
    if (contains_nocase(line, "ERROR")) {
        return ANSWER_ERROR;
    }
    return ANSWER_NONE;
}

int ex_cmd_once(const char* command) {
    return exchange(kAttempt, command, nullptr);
}

int ex_cmd(const char* command, int attempts) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (ex_cmd_once(command)) {
            return 1;
        }
        if (!modem_reachable()) {  // lte_close ended the attempt
            return 0;
        }
        after_failed_attempt();
    }
    return 0;
}

int wait_for_ready() {
    const uint32_t start = monotonic_ms();
    while (elapsed_ms(start) <= READY_WINDOW_MS) {
        if (ex_cmd_once("at\r")) {
            return 1;
        }
        if (!modem_reachable()) {
            return 0;
        }
        plat().usleep(READY_PAUSE_US);
    }
    return 0;
}

int _lte_reset() {
    const uint32_t start = monotonic_ms();
    if (!send_command("at+cfun=6\r", static_cast<int>(RESTART_WAIT_MS))) {
        return 0;
    }
    Vorn_error = ERR_TIMEOUT;
    char line[LINE_SIZE + 1];
    for (;;) {
        if (!modem_reachable()) {
            return 0;
        }
        _rxLine(&ring_uart2, line, LINE_SIZE, READ_SLICE_MS);
        if (elapsed_ms(start) > RESTART_WAIT_MS) {
            return Vorn_error == ERR_NONE ? 1 : 0;
        }
        // The acknowledgement alone does not end the wait: the modem reports
        // that it is back with a +KEDRXR: line.
        if (contains_nocase(line, "OK")) {
            Vorn_error = ERR_NONE;
        } else if (contains_nocase(line, "+KEDRXR:")) {
            Vorn_error = ERR_NONE;
            return 1;
        } else if (contains_nocase(line, "ERROR")) {
            Vorn_error = ERR_FAIL;
            return 0;
        }
    }
}

}  // namespace vorn
