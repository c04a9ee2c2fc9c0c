// The line channel: paced line writes and line reads with a limit.
#include "channel.h"

#include <cctype>
#include <cstring>

#include "rx_thread.h"

namespace vorn {
namespace {

// An empty ring is looked at again after this long at the latest; the
// receive thread's signal that it filed a line ends the wait sooner.
constexpr useconds_t RING_POLL_US = 10000;

// Characters of a line read while claiming owed answers.
constexpr int CLAIM_LINE_SIZE = 256;

// Final result codes, as the start of a line.
constexpr const char* kFinalResults[] = {
    "OK",         "ERROR", "+CME ERROR", "+CMS ERROR",  "CONNECT",
    "NO CARRIER", "BUSY",  "NO ANSWER",  "NO DIALTONE",
};

const char* after_line_ends(const char* text) {
    while (*text == '\r' || *text == '\n') {
        ++text;
    }
    return text;
}

// True when `text` begins with `word`, without regard to letter case.
bool begins_nocase(const char* text, const char* word) {
    for (; *word != '\0'; ++text, ++word) {
        if (tolower(static_cast<unsigned char>(*text)) !=
            tolower(static_cast<unsigned char>(*word))) {
            return false;
        }
    }
    return true;
}

// FNV-1a: tells one command line from another.
uint32_t text_hash(const char* text) {
    uint32_t hash = 2166136261u;
    for (; *text != '\0'; ++text) {
        hash = (hash ^ static_cast<uint8_t>(*text)) * 16777619u;
    }
    return hash;
}

}  // namespace

bool is_command_echo(const char* line) {
    return begins_nocase(after_line_ends(line), "AT");
}

bool is_final_result(const char* line) {
    const char* text = after_line_ends(line);
    for (const char* word : kFinalResults) {
        if (begins_nocase(text, word)) {
            return true;
        }
    }
    return false;
}

namespace {

// Reads lines of ring_uart2 that come within `limit_ms`, counting their
// final result codes off `owed`, until it is 0 or a read finds nothing.
void take_owed(Device& dev, int& owed, int limit_ms) {
    char line[CLAIM_LINE_SIZE + 1];
    const uint32_t start = monotonic_ms(dev);
    while (owed > 0) {
        const int32_t left = limit_ms - static_cast<int32_t>(elapsed_ms(dev, start));
        if (read_line(dev, dev.ring_uart2, line, CLAIM_LINE_SIZE, left < 0 ? 0 : left) == 0) {
            return;
        }
        if (is_final_result(line)) {
            --owed;
        }
    }
}

// The resynchronisation: the probe, then its answer and whatever owed
// answers come before it.  The count of answers still owed afterwards.
int resynchronise(Device& dev, int owed, int limit_ms) {
    static const char kProbe[] = "at\r";
    fence_answers(dev);
    if (txLine(dev, kProbe, RESYNC_PROBE_MS) != Result::ok) {
        return owed;  // nobody answers a probe that never left
    }
    int expected = owed + 1;
    const uint32_t start = monotonic_ms(dev);
    bool answered = false;
    uint32_t last_final = start;
    char line[CLAIM_LINE_SIZE + 1];
    while (expected > 0) {
        int32_t left = answered
                           ? RESYNC_QUIET_MS - static_cast<int32_t>(elapsed_ms(dev, last_final))
                           : RESYNC_PROBE_MS - static_cast<int32_t>(elapsed_ms(dev, start));
        if (limit_ms >= 0) {
            const int32_t caller_left = limit_ms - static_cast<int32_t>(elapsed_ms(dev, start));
            left = caller_left < left ? caller_left : left;
        }
        if (left < 0 || read_line(dev, dev.ring_uart2, line, CLAIM_LINE_SIZE, left) == 0) {
            break;
        }
        if (!is_command_echo(line) && is_final_result(line)) {
            --expected;
            answered = true;
            last_final = monotonic_ms(dev);
        }
    }
    // Once the probe has been answered, nothing said before it can follow;
    // a probe nobody answered is owed with the rest.
    return answered ? 0 : expected;
}

}  // namespace

int claim_answers(Device& dev, const char* command, int limit_ms) {
    int owed = dev.owed_answers;
    if (owed <= 0) {
        return 0;
    }
    const LineWaiter waiting(dev);
    // Answers of the same command serve this exchange as well as its own:
    // only those that wait are taken.
    const bool same = text_hash(command) == dev.owed_hash;
    if (!same && rx_thread_running(dev)) {
        // Without a limit of its own the exchange first waits for the owed
        // answers (a modem busy with a slow command answers it late); with
        // one, its time goes to the probe, which settles late and lost
        // answers alike.
        int wait_ms = 0;
        if (limit_ms < 0) {
            wait_ms = static_cast<int32_t>(dev.owed_until_ms - monotonic_ms(dev));
            wait_ms = wait_ms < 0 ? 0 : wait_ms;
        }
        take_owed(dev, owed, wait_ms);
        if (owed > 0) {
            owed = resynchronise(dev, owed, limit_ms);
        }
    } else {
        take_owed(dev, owed, 0);
    }
    dev.owed_answers = owed;
    return same ? 0 : owed;
}

bool AnswerFilter::passes_over(const char* line) {
    if (is_command_echo(line)) {
        return true;
    }
    if (skip_ > 0 && is_final_result(line)) {
        --skip_;
        if (dev_.owed_answers > 0) {
            --dev_.owed_answers;
        }
        return true;
    }
    return false;
}

void fence_answers(Device& dev) {
    // Bumped first: a line the receive thread files after this began before
    // the write, and it drops it; what it filed before is emptied here.
    dev.command_fence.fetch_add(1);
    _ring_empty(dev, dev.ring_uart2);
}

void end_exchange(Device& dev, const char* command, int writes, int finals) {
    // By the modem's order, the first finals read were the owed ones; what
    // this exchange wrote is owed for the rest.
    const int owed = dev.owed_answers + writes - finals;
    dev.owed_answers = owed > 0 ? owed : 0;
    if (writes - finals > 0) {
        dev.owed_hash = text_hash(command);
        dev.owed_until_ms = monotonic_ms(dev) + OWED_WAIT_MS;
    }
}

Result write_line(Device& dev, int channel, const char* text, int limit_ms) {
    const uint32_t start = monotonic_ms(dev);
    const int length = static_cast<int>(strlen(text));
    const auto* bytes = reinterpret_cast<const uint8_t*>(text);
    TxActive active(dev, channel);
    // An empty text still selects the channel, so a broken bus is reported.
    bool first_pass = true;
    while (active.sent < length || first_pass) {
        if (!first_pass && limit_ms >= 0 &&
            elapsed_ms(dev, start) >= static_cast<uint32_t>(limit_ms)) {
            return Result::timeout;
        }
        if (!first_pass) {
            bus_give_way(dev);
        }
        first_pass = false;
        const TxPass pass = tx_pass(dev, channel, bytes + active.sent, length - active.sent);
        active.sent += pass.written;
        if (pass.result != Result::ok) {
            return Result::fail;
        }
        if (pass.pause_us > 0) {
            // The lock is free while the FIFO drains, so the receive thread
            // can read the modem's answers meanwhile.
            dev.plat().usleep(pass.pause_us);
        }
    }
    return Result::ok;
}

int read_line(Device& dev, RINGBUF& ring, char* line, int size, int limit_ms) {
    const bool limited = limit_ms >= 0;
    const uint32_t deadline = monotonic_ms(dev) + static_cast<uint32_t>(limited ? limit_ms : 0);
    if (size <= 0) {
        line[0] = '\0';
        return 0;
    }
    const LineWaiter waiter(dev);
    int count = 0;
    for (;;) {
        if (limited && static_cast<int32_t>(deadline - monotonic_ms(dev)) < 0) {
            // The limit passed between takes: the count so far.
            line[count] = '\0';
            return count;
        }
        // What waits is taken at once, up to the next line feed.
        bool feed = false;
        const int n = _ring_take_through(dev, ring, reinterpret_cast<uint8_t*>(line) + count,
                                         size - count, '\n', feed);
        if (n > 0) {
            count += n;
            // Only "\r\n" ends a line; a lone line feed is part of it.
            if (feed && count >= 2 && line[count - 2] == '\r') {
                line[count] = '\0';
                return count;
            }
            if (count == size) {
                // The rest of a long line is read by the next call.
                line[size] = '\0';
                return size;
            }
            continue;
        }
        // The limit is checked after a look that found nothing, so 0 takes
        // only what is there; the characters stored so far stay in the
        // buffer but are not counted.  Without a limit the read gives up
        // once no receive thread runs.
        if ((limited && static_cast<int32_t>(deadline - monotonic_ms(dev)) <= 0) ||
            (!limited && !rx_thread_running(dev))) {
            line[count] = '\0';
            return 0;
        }
        waiter.wait(RING_POLL_US);
    }
}

}  // namespace vorn
