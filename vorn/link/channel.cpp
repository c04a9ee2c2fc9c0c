// The line channel: paced line writes and line reads with a limit.
#include "channel.h"

#include <cstring>

#include "platform.h"
#include "rx_thread.h"
#include "state.h"

namespace vorn {
namespace {

// An empty ring is looked at again after this long at the latest; the
// receive thread's signal that it filed a line ends the wait sooner.
constexpr useconds_t RING_POLL_US = 10000;

// Takes one character from `ring` within `limit_ms` (negative: no limit;
// the limit is checked before each look at the ring, so 0 takes nothing).
// Without a limit it gives up when the ring is empty and no receive thread
// runs.  False when no character came.
bool take_char(RINGBUF* ring, uint8_t& c, int32_t limit_ms) {
    const uint32_t start = monotonic_ms();
    LineWaiter waiter;
    for (;;) {
        if (limit_ms >= 0 && static_cast<int32_t>(elapsed_ms(start)) >= limit_ms) {
            return false;
        }
        if (_ring_take(ring, &c, 1) == 1) {
            return true;
        }
        if (limit_ms < 0 && !rx_thread_running()) {
            return false;
        }
        waiter.wait(RING_POLL_US);
    }
}

}  // namespace

int write_line(int channel, const char* text, int limit_ms) {
    const uint32_t start = monotonic_ms();
    const int length = static_cast<int>(strlen(text));
    const auto* bytes = reinterpret_cast<const uint8_t*>(text);
    int sent = 0;
    // An empty text still selects the channel, so a broken bus is reported.
    bool first_pass = true;
    while (sent < length || first_pass) {
        if (!first_pass && limit_ms >= 0 && elapsed_ms(start) >= static_cast<uint32_t>(limit_ms)) {
            return TX_TIMED_OUT;
        }
        first_pass = false;
        const TxPass pass = tx_pass(channel, bytes + sent, length - sent);
        sent += pass.written;
        if (pass.failed) {
            return TX_BUS_FAILED;
        }
        if (pass.full) {
            // The lock is free while the FIFO drains, so the receive thread
            // can read the modem's answers meanwhile.
            plat().usleep(TX_ROOM_PAUSE_US);
        }
    }
    return TX_SENT;
}

int read_line(RINGBUF* ring, char* line, int size, int limit_ms) {
    const bool limited = limit_ms >= 0;
    const uint32_t deadline = monotonic_ms() + static_cast<uint32_t>(limited ? limit_ms : 0);
    if (size <= 0) {
        line[0] = '\0';
        return 0;
    }
    int count = 0;
    bool after_cr = false;
    for (;;) {
        uint8_t c = 0;
        if (limited) {
            const int32_t left = static_cast<int32_t>(deadline - monotonic_ms());
            if (left < 0) {
                Vorn_error = ERR_TIMEOUT;
                line[count] = '\0';
                return count;
            }
            // The characters stored so far stay in the buffer but are not counted.
            if (!take_char(ring, c, left)) {
                line[count] = '\0';
                return 0;
            }
        } else if (!take_char(ring, c, -1)) {
            line[count] = '\0';
            return 0;
        }
        line[count++] = static_cast<char>(c);
        if (c == '\n' && after_cr) {
            line[count] = '\0';
            return count;
        }
        after_cr = c == '\r';
        if (count == size) {
            // The rest of a long line is read by the next call.
            line[size] = '\0';
            return size;
        }
    }
}

}  // namespace vorn
