// Register access to the UART bridge.  Every bus access goes through
// i2c_select and i2c_smbus below, which hand it to the platform; callers hold
// i2c_lock so that a selection and the transfers relying on it stay together.
#include "bridge.h"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cerrno>
#include <cstring>

#include "diag.h"
#include "rings.h"
#include "rx_thread.h"

namespace vorn {
#if VORN_CHECKS
namespace {

// Stands for the calling thread as the holder of the bus lock.
thread_local const char thread_token = 0;

}  // namespace
#endif

void i2c_lock_take(Device& dev) {
    ++dev.bus_waiting;
    dev.plat().mutex_lock(&dev.i2c_lock);
    --dev.bus_waiting;
#if VORN_CHECKS
    VORN_ASSERT(dev.i2c_holder.load() == nullptr);
    dev.i2c_holder.store(&thread_token);
#endif
}

void i2c_lock_give(Device& dev) {
#if VORN_CHECKS
    VORN_ASSERT(bus_held(dev));
    dev.i2c_holder.store(nullptr);
#endif
    dev.plat().mutex_unlock(&dev.i2c_lock);
}

namespace {

// How long a thread gives way at most, in steps: a waiter takes the bus as
// soon as it is free, so the steps end at the first look but for a
// waiter that the scheduler has not run yet.
constexpr useconds_t GIVE_WAY_STEP_US = 100;
constexpr int GIVE_WAY_STEPS = 20;

}  // namespace

void bus_give_way(Device& dev) {
    for (int step = 0; step < GIVE_WAY_STEPS && dev.bus_waiting.load() > 0; ++step) {
        dev.plat().usleep(GIVE_WAY_STEP_US);
    }
}

bool bus_held(const Device& dev) {
#if VORN_CHECKS
    return dev.i2c_holder.load() == &thread_token;
#else
    static_cast<void>(dev);
    return true;
#endif
}

namespace {

// One SMBus transfer on the selected channel: errno set on failure.
Result i2c_smbus(Device& dev, uint8_t read_write, uint8_t reg, uint32_t size,
                 i2c_smbus_data* data) {
    VORN_ASSERT(bus_held(dev));
    i2c_smbus_ioctl_data args{};
    args.read_write = read_write;
    args.command = reg;
    args.size = size;
    args.data = data;
    return dev.plat().ioctl(dev.i2c_fd, I2C_SMBUS, reinterpret_cast<unsigned long>(&args)) < 0
               ? Result::fail
               : Result::ok;
}

}  // namespace

Result i2c_select(Device& dev, int address) {
    VORN_ASSERT(bus_held(dev));
    if (dev.plat().ioctl(dev.i2c_fd, I2C_SLAVE, static_cast<unsigned long>(address)) < 0) {
        diag(Sink::Out, "I2C error.\n");
        return Result::fail;
    }
    return Result::ok;
}

Result smbus_read_byte_data(Device& dev, uint8_t reg, uint8_t& value) {
    i2c_smbus_data data{};
    if (i2c_smbus(dev, I2C_SMBUS_READ, reg, I2C_SMBUS_BYTE_DATA, &data) != Result::ok) {
        return Result::fail;
    }
    value = static_cast<uint8_t>(data.byte & 0xFF);
    return Result::ok;
}

Result smbus_write_byte_data(Device& dev, uint8_t reg, uint8_t value) {
    i2c_smbus_data data{};
    data.byte = value;
    return i2c_smbus(dev, I2C_SMBUS_WRITE, reg, I2C_SMBUS_BYTE_DATA, &data);
}

Result smbus_write_i2c_block_data(Device& dev, uint8_t reg, uint8_t length, const uint8_t* bytes) {
    // A longer block cannot be expressed in one transfer; refuse it rather
    // than send a shortened one.
    if (length > I2C_SMBUS_BLOCK_MAX) {
        errno = EINVAL;
        return Result::fail;
    }
    i2c_smbus_data data{};
    memcpy(data.block + 1, bytes, length);
    data.block[0] = length;
    return i2c_smbus(dev, I2C_SMBUS_WRITE, reg, I2C_SMBUS_I2C_BLOCK_BROKEN, &data);
}

Result smbus_read_i2c_block_data(Device& dev, uint8_t reg, uint8_t length, uint8_t* bytes,
                                 int& got) {
    got = 0;
    if (length > I2C_SMBUS_BLOCK_MAX) {
        errno = EINVAL;
        return Result::fail;
    }
    i2c_smbus_data data{};
    data.block[0] = length;
    const uint32_t size =
        length == I2C_SMBUS_BLOCK_MAX ? I2C_SMBUS_I2C_BLOCK_BROKEN : I2C_SMBUS_I2C_BLOCK_DATA;
    if (i2c_smbus(dev, I2C_SMBUS_READ, reg, size, &data) != Result::ok) {
        return Result::fail;
    }
    // More bytes than were asked for would not fit the caller's buffer.
    if (data.block[0] > length) {
        errno = EPROTO;
        return Result::fail;
    }
    memcpy(bytes, data.block + 1, data.block[0]);
    got = data.block[0];
    return Result::ok;
}

Result tx_level_locked(Device& dev, int address, int& level) {
    if (i2c_select(dev, address) != Result::ok) {
        return Result::fail;
    }
    for (int attempt = 0; attempt < LEVEL_READ_TRIES; ++attempt) {
        uint8_t value = 0;
        if (smbus_read_byte_data(dev, REG_TX_LEVEL, value) == Result::ok) {
            level = value;
            return Result::ok;
        }
    }
    return Result::fail;
}

TxPass tx_pass(Device& dev, int channel, const uint8_t* bytes, int length) {
    TxPass pass{0, Result::ok, false, 0};
    i2c_lock_take(dev);
    if (length <= 0) {
        pass.result = i2c_select(dev, channel);
        i2c_lock_give(dev);
        return pass;
    }
    const int index = channel_index(channel);
    int& bound = dev.tx_fill_bound[index];
    const int need = length < TX_BATCH ? length : TX_BATCH;
    Result ready = Result::ok;
    if (TX_FIFO_DEPTH - bound >= need) {
        // What the FIFO held at its last reading and what went in since
        // leave room enough: no level read.
        ready = i2c_select(dev, channel);
    } else {
        int level = 0;
        ready = tx_level_locked(dev, channel, level);
        bound = ready == Result::ok ? level : TX_FIFO_DEPTH;
        dev.tx_level_us[index] = monotonic_us(dev);
    }
    if (ready != Result::ok) {
        i2c_lock_give(dev);
        pass.result = Result::fail;
        return pass;
    }
    const int room = TX_FIFO_DEPTH - bound;
    // A few bytes of room would cost a level read and a block each: the
    // UART makes room for the batch first.  A FIFO that made none during
    // that pause (the far end holds the UART back) takes what fits.
    if (room < need && (room <= 0 || !dev.tx_waited[index])) {
        pass.full = true;
        pass.pause_us = static_cast<useconds_t>(need - (room > 0 ? room : 0)) * UART_BYTE_US;
        dev.tx_waited[index] = true;
        i2c_lock_give(dev);
        return pass;
    }
    dev.tx_waited[index] = false;
    int chunk = room < length ? room : length;
    while (chunk > 0) {
        const int block = chunk < BLOCK_SIZE ? chunk : BLOCK_SIZE;
        if (smbus_write_i2c_block_data(dev, REG_FIFO, static_cast<uint8_t>(block),
                                       bytes + pass.written) != Result::ok) {
            pass.result = Result::fail;
            break;
        }
        pass.written += block;
        bound += block;
        chunk -= block;
    }
    if (pass.result != Result::ok) {
        bound = TX_FIFO_DEPTH;  // whether the failed block went in is not known
    } else if (pass.written < length) {
        // The FIFO drains at the UART rate (at most): the next pass comes
        // when it may have room for the next batch, so that its level read
        // finds that room instead of a little.
        const int rest = length - pass.written;
        const int next = rest < TX_BATCH ? rest : TX_BATCH;
        const int64_t drained =
            (monotonic_us(dev) - dev.tx_level_us[index]) / static_cast<int64_t>(UART_BYTE_US);
        const int64_t excess = bound - drained - (TX_FIFO_DEPTH - next);
        if (excess > 0) {
            pass.pause_us = static_cast<useconds_t>(excess) * UART_BYTE_US;
        }
    }
    i2c_lock_give(dev);
    return pass;
}

void forget_tx_levels(Device& dev) {
    i2c_lock_take(dev);
    dev.tx_fill_bound[0] = TX_FIFO_DEPTH;
    dev.tx_fill_bound[1] = TX_FIFO_DEPTH;
    i2c_lock_give(dev);
}

Result i2c_read(Device& dev, int address, uint8_t* buffer, int length, int& got) {
    got = 0;
    i2c_lock_take(dev);
    if (i2c_select(dev, address) != Result::ok) {
        i2c_lock_give(dev);
        return Result::fail;
    }
    Result result = Result::ok;
    while (got < length) {
        const int block = length - got < 32 ? length - got : 32;
        int n = 0;
        if (smbus_read_i2c_block_data(dev, REG_FIFO, static_cast<uint8_t>(block), buffer + got,
                                      n) != Result::ok) {
            // Printing may change errno before the system error is reported.
            // The routine's name and number are the report's fixed text.
            const int saved = errno;
            diag(Sink::Out, "%s:%d ", "i2c_read", 502);
            diag_errno("i2c_smbus_read_i2c_block_data", saved);
            result = Result::fail;
            break;
        }
        // An empty block would otherwise be asked for again and again.
        if (n == 0) {
            break;
        }
        got += n;
    }
    i2c_lock_give(dev);
    return result;
}

Result _i2c_read_byte(Device& dev, int address, uint8_t reg, uint8_t& out) {
    if (i2c_select(dev, address) != Result::ok) {
        return Result::fail;
    }
    // A failed read looks like a register holding 0xFF.
    if (smbus_read_byte_data(dev, reg, out) != Result::ok) {
        out = 0xFF;
    }
    return Result::ok;
}

Result _i2c_write_byte(Device& dev, int address, uint8_t reg, uint8_t value) {
    i2c_lock_take(dev);
    Result result = i2c_select(dev, address);
    if (result == Result::ok) {
        result = smbus_write_byte_data(dev, reg, value);
    }
    i2c_lock_give(dev);
    return result;
}

Result _i2c_rx_level(Device& dev, int address, int& level) {
    i2c_lock_take(dev);
    uint8_t value = 0;
    Result result = i2c_select(dev, address);
    if (result == Result::ok) {
        result = smbus_read_byte_data(dev, REG_RX_LEVEL, value);
    }
    i2c_lock_give(dev);
    level = result == Result::ok ? value : -1;
    return result;
}

void _lte_flush(Device& dev, int channel) {
    RINGBUF* ring = channel == UART1   ? &dev.ring_uart1
                    : channel == UART2 ? &dev.ring_uart2
                                       : nullptr;
    if (ring == nullptr) {
        return;
    }
    // The ring's mutex is released before the bus lock is taken.
    _ring_empty(dev, *ring);
    _i2c_write_byte(dev, channel, REG_FIFO_RESET, 0x02);
    _i2c_write_byte(dev, channel, REG_FIFO_RESET, 0x00);
}

}  // namespace vorn
