// Moving bytes across an open connection: the paced send into the data
// channel's transmit FIFO and the reads of the receive rings.
#include <cstdint>

#include "../link/bridge.h"
#include "../link/platform.h"
#include "../link/rings.h"
#include "../link/state.h"

using namespace vorn;

VORN_C_API int lte_send(const void* payload, int length, int timeout_ms) {
    const uint32_t start = monotonic_ms();
    // Without a connection the code says how the last one ended (or
    // ERR_NOT_CONNECTED when there was none).
    if (StateConnected == 0) {
        store_outcome(ConnectionEnd.load());
        return 0;
    }
    if (length <= 0) {
        store_outcome(length == 0 ? ERR_NONE : ERR_INVALID);
        return 0;
    }

    // Each pass holds the bus for one level read and the blocks written
    // after it; the lock is free between passes, so the receive thread keeps
    // polling and sees the modem report a lost carrier.
    const uint8_t* bytes = static_cast<const uint8_t*>(payload);
    int sent = 0;
    int code = ERR_NONE;
    while (sent < length) {
        if (StateConnected == 0) {
            // The connection ended while the bytes were going out.
            code = ConnectionEnd.load();
            break;
        }
        // The limit ran out before every byte was handed over.
        if (timeout_ms >= 0 && elapsed_ms(start) >= static_cast<uint32_t>(timeout_ms)) {
            code = ERR_TIMEOUT;
            break;
        }
        const TxPass pass = tx_pass(UART1, bytes + sent, length - sent);
        // Only bytes that reached the FIFO count as sent.
        sent += pass.written;
        if (pass.failed) {
            code = ERR_FAIL;
            break;
        }
        if (pass.full) {
            plat().usleep(TX_ROOM_PAUSE_US);
        }
    }
    store_outcome(code);
    return sent;
}

VORN_C_API int lte_receive_line_ch1(char* line, int size) {
    if (line == nullptr || size < 1) {
        return 0;
    }
    int stored = 0;
    while (stored < size - 1) {
        uint8_t byte = 0;
        if (_ring_take(&ring_uart1, &byte, 1) == 0) {
            break;
        }
        line[stored++] = static_cast<char>(byte);
        if (byte == '\n') {
            break;
        }
    }
    line[stored] = '\0';
    return stored + 1;
}

VORN_C_API int lte_receive_ch1(void* dest, int length, int timeout_ms) {
    return _lte_receive(&ring_uart1, static_cast<uint8_t*>(dest), length, timeout_ms);
}

VORN_C_API int lte_receive(void* dest, int length, int timeout_ms) {
    return _lte_receive(&ring_uart2, static_cast<uint8_t*>(dest), length, timeout_ms);
}
