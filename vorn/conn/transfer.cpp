// Moving bytes across an open connection: the paced send into the data
// channel's transmit FIFO and the reads of the receive rings.
#include <cstdint>

#include "../link/bridge.h"
#include "../link/platform.h"
#include "../link/rings.h"
#include "../link/state.h"

namespace vorn {
namespace {

constexpr int BLOCK_MAX = 32;  // the SMBus block form carries at most 32 bytes
constexpr useconds_t FIFO_FULL_PAUSE_US = 10000;

int min_int(int a, int b) {
    return a < b ? a : b;
}

// Writes one chunk to the selected data channel in blocks; the number of
// bytes that went through, which is short of `length` when a block failed.
int write_chunk(const uint8_t* bytes, int length) {
    int written = 0;
    while (written < length) {
        const int block = min_int(BLOCK_MAX, length - written);
        if (smbus_write_i2c_block_data(REG_FIFO, static_cast<uint8_t>(block), bytes + written) <
            0) {
            break;
        }
        written += block;
    }
    return written;
}

}  // namespace
}  // namespace vorn

using namespace vorn;

int lte_send(const void* payload, int length, int timeout_ms) {
    const uint32_t start = getmsec();
    if (StateConnected == 0) {
        Vorn_error = ERR_NOT_CONNECTED;
        return 0;
    }
    if (length <= 0) {
        return 0;
    }

    // Each pass holds the bus for one level read and the blocks written
    // after it; the lock is free between passes, so the receive thread keeps
    // polling and sees the modem report a lost carrier.
    const uint8_t* bytes = static_cast<const uint8_t*>(payload);
    int sent = 0;
    while (sent < length) {
        if (StateConnected == 0) {
            // The connection ended while the bytes were going out.
            Vorn_error = ConnectionEnd.load();
            return sent;
        }
        if (timeout_ms >= 0 && elapsed_ms(start) >= static_cast<uint32_t>(timeout_ms)) {
            break;
        }
        i2c_lock_take();
        const int level = tx_level_locked(UART1);
        if (level < 0) {
            i2c_lock_give();
            Vorn_error = ERR_FAIL;
            return sent;
        }
        const int room = TX_FIFO_DEPTH - level;
        if (room <= 0) {
            i2c_lock_give();
            plat().usleep(FIFO_FULL_PAUSE_US);
            continue;
        }
        const int chunk = min_int(room, length - sent);
        const int written = write_chunk(bytes + sent, chunk);
        i2c_lock_give();
        // Only bytes that reached the FIFO count as sent.
        sent += written;
        if (written < chunk) {
            Vorn_error = ERR_FAIL;
            return sent;
        }
    }
    return sent;
}

int lte_receive_line_ch1(char* line, int size) {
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

int lte_receive_ch1(void* dest, int length, int timeout_ms) {
    return _lte_receive(&ring_uart1, static_cast<uint8_t*>(dest), length, timeout_ms);
}

int lte_receive(void* dest, int length, int timeout_ms) {
    return _lte_receive(&ring_uart2, static_cast<uint8_t*>(dest), length, timeout_ms);
}
