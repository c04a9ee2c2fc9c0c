// The AT command exchange on the command channel: response lines are read
// from ring_uart2, where the receive thread files them with their line ends.
#include "exchange.h"

#include <cctype>

#include "../link/bridge.h"
#include "../link/hooks.h"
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

int send_command(const char* command, int limit_ms) {
    const int result = txLine(command, limit_ms);
    if (result == TX_SENT) {
        return ERR_NONE;
    }
    _lte_flush(UART2);
    return result == TX_TIMED_OUT ? ERR_TIMEOUT : ERR_FAIL;
}

bool modem_reachable() {
    return rx_thread_running();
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
    // With no attempt at all nothing is sent and nothing is decided.
    int code = ERR_NONE;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        code = ex_cmd_once(command);
        if (code == ERR_NONE) {
            return ERR_NONE;
        }
        if (!modem_reachable()) {  // lte_close ended the attempt
            return ERR_STATE;
        }
        after_failed_attempt();
    }
    return code;
}

int wait_for_ready() {
    const uint32_t start = monotonic_ms();
    int code = ERR_TIMEOUT;
    while (elapsed_ms(start) <= READY_WINDOW_MS) {
        code = ex_cmd_once("at\r");
        if (code == ERR_NONE) {
            return ERR_NONE;
        }
        if (!modem_reachable()) {  // lte_close ended the attempt
            return ERR_STATE;
        }
        plat().usleep(READY_PAUSE_US);
    }
    return code;
}

int _lte_reset() {
    static const char kRestart[] = "at+cfun=6\r";
    const uint32_t start = monotonic_ms();
    AnswerFilter filter(begin_exchange(kRestart));
    const int sent = send_command(kRestart, static_cast<int>(RESTART_WAIT_MS));
    if (sent != ERR_NONE) {
        return sent;
    }
    const LineWaiter waiting;
    int code = ERR_TIMEOUT;
    int finals = 0;
    char line[LINE_SIZE + 1];
    for (;;) {
        if (!modem_reachable()) {  // lte_close ended the wait
            end_exchange(kRestart, 1, finals);
            return ERR_STATE;
        }
        _rxLine(&ring_uart2, line, LINE_SIZE, READ_SLICE_MS);
        if (elapsed_ms(start) > RESTART_WAIT_MS) {
            break;
        }
        if (filter.passes_over(line)) {
            continue;
        }
        // The acknowledgement alone does not end the wait: the modem reports
        // that it is back with a +KEDRXR: line.
        if (contains_nocase(line, "OK")) {
            code = ERR_NONE;
            finals = 1;
        } else if (contains_nocase(line, "+KEDRXR:")) {
            // Back from the restart: nothing said before it is still to come.
            code = ERR_NONE;
            finals = 1;
            break;
        } else if (contains_nocase(line, "ERROR")) {
            code = ERR_FAIL;
            finals = 1;
            break;
        }
    }
    end_exchange(kRestart, 1, finals);
    // Unless the modem refused, it restarts: an open connection is over.
    if (code != ERR_FAIL) {
        notify_modem_restarted(ERR_STATE);
    }
    return code;
}

}  // namespace vorn
