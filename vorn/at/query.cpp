// The query engine shared by the status, settings, location and module
// commands.
#include "query.h"

#include <cstring>

#include "../link/bridge.h"
#include "../link/channel.h"
#include "../link/platform.h"
#include "../link/rings.h"
#include "../link/rx_thread.h"
#include "../link/state.h"
#include "exchange.h"

namespace vorn {
namespace {

constexpr useconds_t CLEANUP_PAUSE_US = 300000;

}  // namespace

LineVerdict parse_answer(char* line, void* /*record*/, bool& /*seen*/) {
    switch (classify_answer(line)) {
        case ANSWER_OK:
            return {Verdict::Success, ERR_NONE};
        case ANSWER_ERROR:
            return {Verdict::Fail, ERR_FAIL};
        case ANSWER_NONE:
            break;
    }
    return {Verdict::Continue, ERR_NONE};
}

LineVerdict record_answer(const char* line, const char* prefix, bool& seen, bool& is_record) {
    is_record = strncmp(line, prefix, strlen(prefix)) == 0;
    if (is_record) {
        seen = true;
    } else if (seen && strncmp(line, "OK", 2) == 0) {
        return {Verdict::Success, ERR_NONE};
    } else if (strncmp(line, "ERROR", 5) == 0) {
        return {Verdict::Fail, ERR_FAIL};
    }
    return {Verdict::Continue, ERR_NONE};
}

int exchange(const Query& query, const char* command, void* record) {
    // A command that never left is not waited for.
    if (!send_command(command, query.write_ms)) {
        return 0;
    }
    const uint32_t sent = monotonic_ms();
    // Waiting for answer lines from here to the end, between reads too.
    const LineWaiter waiting;
    Vorn_error = ERR_TIMEOUT;
    bool seen = false;
    char line[QUERY_LINE_MAX + 1];
    for (;;) {
        const int count = read_line(&ring_uart2, line, query.line_size, query.read_ms);
        // lte_close on another thread stopped the receive thread: no answer
        // can reach the ring any more, so the wait ends now.
        if (count == 0 && !rx_thread_running()) {
            Vorn_error = ERR_STATE;
            return 0;
        }
        if (count == 0 && query.quiet == OnQuiet::End) {
            return 0;
        }
        if (query.limit_ms >= 0 && elapsed_ms(sent) > static_cast<uint32_t>(query.limit_ms)) {
            Vorn_error = ERR_TIMEOUT;
            return 0;
        }
        if (count == 0 && query.quiet == OnQuiet::Skip) {
            continue;
        }
        const LineVerdict v = query.parse(line, record, seen);
        if (v.verdict == Verdict::Success) {
            Vorn_error = ERR_NONE;
            return 1;
        }
        if (v.verdict == Verdict::Fail) {
            Vorn_error = v.error;
            return 0;
        }
    }
}

void after_failed_attempt() {
    // Throw away whatever the failed attempt left behind.
    plat().usleep(CLEANUP_PAUSE_US);
    _lte_flush(UART2);
}

namespace {

// The checks that follow the mark and the admission, then the exchange.
int checked_exchange(const Query& query, const char* command, void* record) {
    if ((query.flags & NEEDS_READY) != 0 && Vorn_State != ST_READY) {
        Vorn_error = ERR_STATE;
        return 0;
    }
    if (!modem_reachable()) {
        return 0;
    }
    if (command == nullptr || ((query.flags & NEEDS_RECORD) != 0 && record == nullptr)) {
        Vorn_error = ERR_INVALID;
        return 0;
    }
    const BusyState busy((query.flags & MARKS_BUSY) != 0);
    const int result = exchange(query, command, record);
    if (result == 0 && (query.flags & CLEANS_UP) != 0) {
        after_failed_attempt();
    }
    return result;
}

}  // namespace

int run_query(const Query& query, const char* command, void* record) {
    OperationMark mark;
    if (!mark.held()) {
        return 0;
    }
    if (query.admit != nullptr && !query.admit()) {
        return 0;
    }
    const int result = checked_exchange(query, command, record);
    if (query.done != nullptr) {
        query.done(result);
    }
    return result;
}

}  // namespace vorn
