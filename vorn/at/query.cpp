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
    AnswerFilter filter(begin_exchange(command));
    // A command that never left is not waited for.
    const int sent_code = send_command(command, query.write_ms);
    if (sent_code != ERR_NONE) {
        return sent_code;
    }
    const uint32_t sent = monotonic_ms();
    const bool limited = query.limit_ms >= 0;
    // Waiting for answer lines from here to the end, between reads too.
    const LineWaiter waiting;
    int code = ERR_TIMEOUT;
    int finals = 0;
    bool decided = false;
    bool seen = false;
    char line[QUERY_LINE_MAX + 1];
    for (;;) {
        // No read waits past the answer's limit: it ends one millisecond
        // after it, when the line read is no longer examined.
        int read_ms = query.read_ms;
        if (limited) {
            const int32_t left = query.limit_ms + 1 - static_cast<int32_t>(elapsed_ms(sent));
            read_ms = left < 0 ? 0 : (left < read_ms ? left : read_ms);
        }
        // A final result whose line end has not come yet counts too: the
        // modem has answered.
        const int count = read_line(&ring_uart2, line, query.line_size, read_ms);
        const bool not_ours = filter.passes_over(line);
        if (!not_ours && is_final_result(line)) {
            ++finals;
        }
        // lte_close on another thread stopped the receive thread: no answer
        // can reach the ring any more, so the wait ends now.
        if (count == 0 && !rx_thread_running()) {
            code = ERR_STATE;
            break;
        }
        if (count == 0 && query.quiet == OnQuiet::End) {
            break;
        }
        if (limited && elapsed_ms(sent) > static_cast<uint32_t>(query.limit_ms)) {
            break;
        }
        if ((count == 0 && query.quiet == OnQuiet::Skip) || not_ours) {
            continue;
        }
        const LineVerdict v = query.parse(line, record, seen);
        if (v.verdict != Verdict::Continue) {
            code = v.verdict == Verdict::Success ? ERR_NONE : v.error;
            decided = true;
            break;
        }
    }
    // A line that decided is the answer, even one that is no final result
    // code ("OK" inside a longer word): what follows it comes at once, and
    // the next exchange's fence keeps it out.  Only an exchange that ended
    // undecided leaves its answer owed.
    end_exchange(command, 1, decided ? 1 : finals);
    return code;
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
        return ERR_STATE;
    }
    if (!modem_reachable()) {
        return ERR_STATE;
    }
    if (command == nullptr || ((query.flags & NEEDS_RECORD) != 0 && record == nullptr)) {
        return ERR_INVALID;
    }
    const BusyState busy((query.flags & MARKS_BUSY) != 0);
    const int code = exchange(query, command, record);
    if (code != ERR_NONE && (query.flags & CLEANS_UP) != 0) {
        after_failed_attempt();
    }
    return code;
}

}  // namespace

int run_query(const Query& query, const char* command, void* record) {
    // Refused before the mark is taken, so that a call refused for the
    // driver's state never holds it (a bring-up starting on another thread
    // would find it held); checked again once it is held.
    if ((query.flags & NEEDS_READY) != 0 && Vorn_State != ST_READY) {
        return ERR_STATE;
    }
    OperationMark mark;
    if (!mark.held()) {
        return ERR_STATE;
    }
    if (query.admit != nullptr) {
        const int admitted = query.admit();
        if (admitted != ERR_NONE) {
            return admitted;
        }
    }
    const int code = checked_exchange(query, command, record);
    if (query.done != nullptr) {
        query.done(code);
    }
    return code;
}

}  // namespace vorn
