// The chat on the command channel: command writes, answer classification
// and the exchange engine shared by every modem operation.
#include "chat.h"

#include <cctype>
#include <cstring>

#include "../link/bridge.h"
#include "../link/rx_thread.h"

namespace vorn {
namespace {

constexpr useconds_t CLEANUP_PAUSE_US = 300000;

}  // namespace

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

Result send_command(Device& dev, const char* command, int limit_ms) {
    const Result result = txLine(dev, command, limit_ms);
    if (result != Result::ok) {
        _lte_flush(dev, UART2);
    }
    return result;
}

bool modem_reachable(const Device& dev) {
    return rx_thread_running(dev);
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

LineVerdict parse_answer(char* line, void* /*record*/, bool& /*seen*/) {
    switch (classify_answer(line)) {
        case ANSWER_OK:
            return {Verdict::Success, Result::ok};
        case ANSWER_ERROR:
            return {Verdict::Fail, Result::fail};
        case ANSWER_NONE:
            break;
    }
    return {Verdict::Continue, Result::ok};
}

LineVerdict record_answer(const char* line, const char* prefix, bool& seen, bool& is_record) {
    is_record = strncmp(line, prefix, strlen(prefix)) == 0;
    if (is_record) {
        seen = true;
    } else if (seen && strncmp(line, "OK", 2) == 0) {
        return {Verdict::Success, Result::ok};
    } else if (strncmp(line, "ERROR", 5) == 0) {
        return {Verdict::Fail, Result::fail};
    }
    return {Verdict::Continue, Result::ok};
}

Result exchange(Device& dev, const Query& query, const char* command, void* record) {
    AnswerFilter filter(dev, begin_exchange(dev, command));
    // A command that never left is not waited for.
    const Result sent_result = send_command(dev, command, query.write_ms);
    if (sent_result != Result::ok) {
        return sent_result;
    }
    const uint32_t sent = monotonic_ms(dev);
    const bool limited = query.limit_ms >= 0;
    // Waiting for answer lines from here to the end, between reads too.
    const LineWaiter waiting(dev);
    Result result = Result::timeout;
    int finals = 0;
    bool decided = false;
    bool seen = false;
    char line[QUERY_LINE_MAX + 1];
    for (;;) {
        // No read waits past the answer's limit: it ends one millisecond
        // after it, when the line read is no longer examined.
        int read_ms = query.read_ms;
        if (limited) {
            const int32_t left = query.limit_ms + 1 - static_cast<int32_t>(elapsed_ms(dev, sent));
            read_ms = left < 0 ? 0 : (left < read_ms ? left : read_ms);
        }
        // A final result whose line end has not come yet counts too: the
        // modem has answered.
        const int count = read_line(dev, dev.ring_uart2, line, query.line_size, read_ms);
        const bool not_ours = filter.passes_over(line);
        if (!not_ours && is_final_result(line)) {
            ++finals;
        }
        // lte_close on another thread stopped the receive thread: no answer
        // can reach the ring any more, so the wait ends now.
        if (count == 0 && !rx_thread_running(dev)) {
            result = Result::state;
            break;
        }
        if (count == 0 && query.quiet == OnQuiet::End) {
            break;
        }
        if (limited && elapsed_ms(dev, sent) > static_cast<uint32_t>(query.limit_ms)) {
            break;
        }
        if ((count == 0 && query.quiet == OnQuiet::Skip) || not_ours) {
            continue;
        }
        const LineVerdict v = query.parse(line, record, seen);
        if (v.verdict != Verdict::Continue) {
            result = v.verdict == Verdict::Success ? Result::ok : v.error;
            decided = true;
            break;
        }
    }
    // A line that decided is the answer, even one that is no final result
    // code ("OK" inside a longer word): what follows it comes at once, and
    // the next exchange's fence keeps it out.  Only an exchange that ended
    // undecided leaves its answer owed.
    end_exchange(dev, command, 1, decided ? 1 : finals);
    return result;
}

void after_failed_attempt(Device& dev) {
    // Throw away whatever the failed attempt left behind.
    dev.plat().usleep(CLEANUP_PAUSE_US);
    _lte_flush(dev, UART2);
}

}  // namespace vorn
