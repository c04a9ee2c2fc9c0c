// Register access to the UART bridge.  Every bus access goes through
// i2c_select and i2c_smbus below, which hand it to the platform; callers hold
// i2c_lock so that a selection and the transfers relying on it stay together.
#include "bridge.h"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "diag.h"
#include "platform.h"
#include "rings.h"
#include "rx_thread.h"
#include "state.h"

namespace vorn {

void i2c_lock_take() {
    plat().mutex_lock(&i2c_lock);
}
void i2c_lock_give() {
    plat().mutex_unlock(&i2c_lock);
}

namespace {

// One SMBus transfer on the selected channel: 0 on success, -1 with errno set.
int i2c_smbus(uint8_t read_write, uint8_t reg, uint32_t size, i2c_smbus_data* data) {
    i2c_smbus_ioctl_data args{};
    args.read_write = read_write;
    args.command = reg;
    args.size = size;
    args.data = data;
    return plat().ioctl(i2c_fd, I2C_SMBUS, reinterpret_cast<unsigned long>(&args)) < 0 ? -1 : 0;
}

}  // namespace

int i2c_select(int address) {
    if (plat().ioctl(i2c_fd, I2C_SLAVE, static_cast<unsigned long>(address)) < 0) {
        diag(Sink::Out, "I2C error.\n");
        return 0;
    }
    return 1;
}

int smbus_read_byte_data(uint8_t reg) {
    i2c_smbus_data data{};
    if (i2c_smbus(I2C_SMBUS_READ, reg, I2C_SMBUS_BYTE_DATA, &data) < 0) {
        return -1;
    }
    return data.byte & 0xFF;
}

int smbus_write_byte_data(uint8_t reg, uint8_t value) {
    i2c_smbus_data data{};
    data.byte = value;
    return i2c_smbus(I2C_SMBUS_WRITE, reg, I2C_SMBUS_BYTE_DATA, &data);
}

int smbus_write_i2c_block_data(uint8_t reg, uint8_t length, const uint8_t* bytes) {
    // A longer block cannot be expressed in one transfer; refuse it rather
    // than send a shortened one.
    if (length > I2C_SMBUS_BLOCK_MAX) {
        errno = EINVAL;
        return -1;
    }
    i2c_smbus_data data{};
    memcpy(data.block + 1, bytes, length);
    data.block[0] = length;
    return i2c_smbus(I2C_SMBUS_WRITE, reg, I2C_SMBUS_I2C_BLOCK_BROKEN, &data);
}

int smbus_read_i2c_block_data(uint8_t reg, uint8_t length, uint8_t* bytes) {
    if (length > I2C_SMBUS_BLOCK_MAX) {
        errno = EINVAL;
        return -1;
    }
    i2c_smbus_data data{};
    data.block[0] = length;
    const uint32_t size =
        length == I2C_SMBUS_BLOCK_MAX ? I2C_SMBUS_I2C_BLOCK_BROKEN : I2C_SMBUS_I2C_BLOCK_DATA;
    if (i2c_smbus(I2C_SMBUS_READ, reg, size, &data) < 0) {
        return -1;
    }
    // More bytes than were asked for would not fit the caller's buffer.
    if (data.block[0] > length) {
        errno = EPROTO;
        return -1;
    }
    memcpy(bytes, data.block + 1, data.block[0]);
    return data.block[0];
}

int tx_level_locked(int address) {
    if (!i2c_select(address)) {
        return -1;
    }
    for (int attempt = 0; attempt < LEVEL_READ_TRIES; ++attempt) {
        const int level = smbus_read_byte_data(REG_TX_LEVEL);
        if (level >= 0) {
            return level;
        }
    }
    return -1;
}

TxPass tx_pass(int channel, const uint8_t* bytes, int length) {
    TxPass pass{0, false, false};
    i2c_lock_take();
    const int level = length == 0 ? (i2c_select(channel) ? 0 : -1) : tx_level_locked(channel);
    if (level < 0) {
        i2c_lock_give();
        pass.failed = true;
        return pass;
    }
    const int room = TX_FIFO_DEPTH - level;
    pass.full = room <= 0 && length > 0;
    int chunk = room < length ? room : length;
    while (chunk > 0) {
        const int block = chunk < 32 ? chunk : 32;
        if (smbus_write_i2c_block_data(REG_FIFO, static_cast<uint8_t>(block),
                                       bytes + pass.written) < 0) {
            pass.failed = true;
            break;
        }
        pass.written += block;
        chunk -= block;
    }
    i2c_lock_give();
    if (pass.written > 0) {
        // The modem or the server is likely to answer what just went out.
        expect_reply();
    }
    return pass;
}

int i2c_read(int address, uint8_t* buffer, int length) {
    i2c_lock_take();
    if (!i2c_select(address)) {
        i2c_lock_give();
        return 0;
    }
    int done = 0;
    while (done < length) {
        const int block = length - done < 32 ? length - done : 32;
        const int n =
            smbus_read_i2c_block_data(REG_FIFO, static_cast<uint8_t>(block), buffer + done);
        if (n < 0) {
            // Printing may change errno before the system error is reported.
            const int saved = errno;
            diag(Sink::Out, "%s:%d ", "i2c_read", 502);
            diag_errno("i2c_smbus_read_i2c_block_data", saved);
            break;
        }
        // An empty block would otherwise be asked for again and again.
        if (n == 0) {
            break;
        }
        done += n;
    }
    i2c_lock_give();
    return done;
}

int _i2c_read_byte(int address, uint8_t reg, uint8_t* out) {
    if (!i2c_select(address)) {
        return 0;
    }
    const int value = smbus_read_byte_data(reg);
    // A failed read looks like a register holding 0xFF.
    *out = value < 0 ? 0xFF : static_cast<uint8_t>(value);
    return 1;
}

int _i2c_write_byte(int address, uint8_t reg, uint8_t value) {
    i2c_lock_take();
    const int ok = i2c_select(address) && smbus_write_byte_data(reg, value) == 0;
    i2c_lock_give();
    return ok ? 1 : 0;
}

int _i2c_rx_level(int address) {
    i2c_lock_take();
    const int level = i2c_select(address) ? smbus_read_byte_data(REG_RX_LEVEL) : -1;
    i2c_lock_give();
    return level;
}

void _lte_flush(int channel) {
    RINGBUF* ring = channel == UART1 ? &ring_uart1 : channel == UART2 ? &ring_uart2 : nullptr;
    if (!ring) {
        return;
    }
    // The ring's mutex is released before the bus lock is taken.
    _ring_empty(ring);
    _i2c_write_byte(channel, REG_FIFO_RESET, 0x02);
    _i2c_write_byte(channel, REG_FIFO_RESET, 0x00);
}

}  // namespace vorn
