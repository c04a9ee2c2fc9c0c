// Moving bytes across an open connection: the paced send into the data
// channel's transmit FIFO and the take of one line from the data ring.
#include <cstdint>

#include "../link/bridge.h"
#include "../link/rings.h"
#include "../link/rx_thread.h"
#include "connect.h"

namespace vorn {

Result send(Device& dev, const void* payload, int length, int timeout_ms, int& sent) {
    const uint32_t start = monotonic_ms(dev);
    sent = 0;
    // Without a connection the result says how the last one ended (or
    // not_connected when there was none).
    if (dev.StateConnected == 0) {
        return result_of(dev.ConnectionEnd.load());
    }
    if (length <= 0) {
        return length == 0 ? Result::ok : Result::invalid;
    }

    // Each pass holds the bus for one level read and the blocks written
    // after it; the lock is free between passes, so the receive thread keeps
    // polling and sees the modem report a lost carrier.
    const uint8_t* bytes = static_cast<const uint8_t*>(payload);
    Result result = Result::ok;
    TxActive active(dev, UART1);
    bool first_pass = true;
    while (sent < length) {
        if (dev.StateConnected == 0) {
            // The connection ended while the bytes were going out.
            result = result_of(dev.ConnectionEnd.load());
            break;
        }
        // The limit ran out before every byte was handed over.
        if (timeout_ms >= 0 && elapsed_ms(dev, start) >= static_cast<uint32_t>(timeout_ms)) {
            result = Result::timeout;
            break;
        }
        if (!first_pass) {
            bus_give_way(dev);
        }
        first_pass = false;
        const TxPass pass = tx_pass(dev, UART1, bytes + sent, length - sent);
        // Only bytes that reached the FIFO count as sent.
        sent += pass.written;
        active.sent = sent;
        if (pass.result != Result::ok) {
            result = Result::fail;
            break;
        }
        if (pass.pause_us > 0) {
            dev.plat().usleep(pass.pause_us);
        }
    }
    return result;
}

int receive_line(Device& dev, char* line, int size) {
    // One take, through the first line feed; the NUL follows what it took.
    bool feed = false;
    const int stored = _ring_take_through(dev, dev.ring_uart1, reinterpret_cast<uint8_t*>(line),
                                          size - 1, '\n', feed);
    line[stored] = '\0';
    return stored + 1;
}

}  // namespace vorn
