// Moving bytes across an open connection: the paced send into the data
// channel's transmit FIFO and the reads of the receive rings.
#include <cstdint>

#include "../link/bridge.h"
#include "../link/platform.h"
#include "../link/rings.h"
#include "../link/state.h"

namespace vorn {
namespace {

constexpr int TX_FIFO_DEPTH = 128;
constexpr int BLOCK_MAX = 32;  // the SMBus block form carries at most 32 bytes
constexpr useconds_t FIFO_FULL_PAUSE_US = 10000;

int min_int(int a, int b) {
    return a < b ? a : b;
}

// Writes one chunk to the data channel in blocks; a failed selection or
// block ends the chunk early, and the caller counts it as sent all the same.
void write_chunk(const uint8_t* bytes, int length) {
    if (!i2c_select(UART1)) {
        return;
    }
    for (int offset = 0; offset < length; offset += BLOCK_MAX) {
        const int block = min_int(BLOCK_MAX, length - offset);
        if (smbus_write_i2c_block_data(REG_FIFO, static_cast<uint8_t>(block), bytes + offset) < 0) {
            return;
        }
    }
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

    // The bus stays ours for the whole send, its waits for FIFO room
    // included, so no other transaction can fall between level and write.
    i2c_lock_take();
    int sent = 0;
    if (length <= 0) {
        i2c_lock_give();
        return 0;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(payload);
    while (sent < length) {
        if (timeout_ms >= 0 && elapsed_ms(start) >= static_cast<uint32_t>(timeout_ms)) {
            break;
        }
        uint8_t level = 0xFF;
        if (!_i2c_read_byte(UART1, REG_TX_LEVEL, &level)) {
            Vorn_error = ERR_FAIL;
            i2c_lock_give();
            return 0;
        }
        const int room = TX_FIFO_DEPTH - level;
        if (room <= 0) {
            plat().usleep(FIFO_FULL_PAUSE_US);
            continue;
        }
        const int chunk = min_int(room, length - sent);
        write_chunk(bytes + sent, chunk);
        sent += chunk;
    }
    i2c_lock_give();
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
