// The procedures on the command channel, built on the chat: response lines
// are read from ring_uart2, where the receive thread files them with their
// line ends.
#include "procedures.h"

#include "../link/hooks.h"
#include "../link/rx_thread.h"

namespace vorn {
namespace {

constexpr int READ_SLICE_MS = 300;
// One command attempt: no state checks, the caller holds the operation mark.
constexpr Query kAttempt = answer_query(0);
constexpr uint32_t READY_WINDOW_MS = 29999;  // wait_for_ready starts attempts up to this
constexpr useconds_t READY_PAUSE_US = 3000;  // after a failed readiness attempt
constexpr uint32_t RESTART_WAIT_MS = 19999;  // _lte_reset reads until more than this passed

// The checks that follow the mark and the admission, then the exchange.
Result checked_exchange(Device& dev, const Query& query, const char* command, void* record) {
    if ((query.flags & NEEDS_READY) != 0 && dev.Vorn_State != ST_READY) {
        return Result::state;
    }
    if (!modem_reachable(dev)) {
        return Result::state;
    }
    if (command == nullptr || ((query.flags & NEEDS_RECORD) != 0 && record == nullptr)) {
        return Result::invalid;
    }
    const BusyState busy(dev, (query.flags & MARKS_BUSY) != 0);
    const Result result = exchange(dev, query, command, record);
    if (result != Result::ok && (query.flags & CLEANS_UP) != 0) {
        after_failed_attempt(dev);
    }
    return result;
}

}  // namespace

Result ex_cmd_once(Device& dev, const char* command) {
    return exchange(dev, kAttempt, command, nullptr);
}

Result ex_cmd(Device& dev, const char* command, int attempts) {
    // With no attempt at all nothing is sent and nothing is decided.
    Result result = Result::ok;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        result = ex_cmd_once(dev, command);
        if (result == Result::ok) {
            return Result::ok;
        }
        if (!modem_reachable(dev)) {  // lte_close ended the attempt
            return Result::state;
        }
        after_failed_attempt(dev);
    }
    return result;
}

Result wait_for_ready(Device& dev) {
    const uint32_t start = monotonic_ms(dev);
    Result result = Result::timeout;
    while (elapsed_ms(dev, start) <= READY_WINDOW_MS) {
        result = ex_cmd_once(dev, "at\r");
        if (result == Result::ok) {
            return Result::ok;
        }
        if (!modem_reachable(dev)) {  // lte_close ended the attempt
            return Result::state;
        }
        dev.plat().usleep(READY_PAUSE_US);
    }
    return result;
}

Result _lte_reset(Device& dev) {
    static const char kRestart[] = "at+cfun=6\r";
    const uint32_t start = monotonic_ms(dev);
    AnswerFilter filter(dev, begin_exchange(dev, kRestart));
    const Result sent = send_command(dev, kRestart, static_cast<int>(RESTART_WAIT_MS));
    if (sent != Result::ok) {
        return sent;
    }
    const LineWaiter waiting(dev);
    Result result = Result::timeout;
    int finals = 0;
    char line[LINE_SIZE + 1];
    for (;;) {
        if (!modem_reachable(dev)) {  // lte_close ended the wait
            end_exchange(dev, kRestart, 1, finals);
            return Result::state;
        }
        _rxLine(dev, dev.ring_uart2, line, LINE_SIZE, READ_SLICE_MS);
        if (elapsed_ms(dev, start) > RESTART_WAIT_MS) {
            break;
        }
        if (filter.passes_over(line)) {
            continue;
        }
        // The acknowledgement alone does not end the wait: the modem reports
        // that it is back with a +KEDRXR: line.
        if (contains_nocase(line, "OK")) {
            result = Result::ok;
            finals = 1;
        } else if (contains_nocase(line, "+KEDRXR:")) {
            // Back from the restart: nothing said before it is still to come.
            result = Result::ok;
            finals = 1;
            break;
        } else if (contains_nocase(line, "ERROR")) {
            result = Result::fail;
            finals = 1;
            break;
        }
    }
    end_exchange(dev, kRestart, 1, finals);
    // Unless the modem refused, it restarts: an open connection is over.
    if (result != Result::fail) {
        notify_modem_restarted(dev, Result::state);
    }
    return result;
}

Result run_query(Device& dev, const Query& query, const char* command, void* record) {
    // Refused before the mark is taken, so that a call refused for the
    // driver's state never holds it (a bring-up starting on another thread
    // would find it held); checked again once it is held.
    if ((query.flags & NEEDS_READY) != 0 && dev.Vorn_State != ST_READY) {
        return Result::state;
    }
    OperationMark mark(dev);
    if (!mark.held()) {
        return Result::state;
    }
    if (query.admit != nullptr) {
        const Result admitted = query.admit(dev);
        if (admitted != Result::ok) {
            return admitted;
        }
    }
    const Result result = checked_exchange(dev, query, command, record);
    if (query.done != nullptr) {
        query.done(dev, result);
    }
    return result;
}

}  // namespace vorn
