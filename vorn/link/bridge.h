// Register access to the I2C dual-UART bridge.  Every transaction (a channel
// selection and the transfers that rely on it) happens under the device's
// i2c_lock, which is held per pass and never across a sleep.
#pragma once

#include <unistd.h>

#include <cstdint>

#include "device.h"

namespace vorn {

// Channels, by their 7-bit I2C address.
enum : int { UART1 = 0x6C, UART2 = 0x5C };

// Bridge registers used by the driver.
enum : uint8_t {
    REG_FIFO = 0x00,
    REG_CONFIG_01 = 0x01,
    REG_FIFO_RESET = 0x0A,
    REG_CONFIG_0B = 0x0B,
    REG_CONFIG_10 = 0x10,
    REG_TX_LEVEL = 0x11,
    REG_RX_LEVEL = 0x12,
    REG_GPIO_DIR = 0x18,
    REG_GPIO_DATA = 0x19,
};

// Lock spans go through the platform so that a simulated board sees them.
void i2c_lock_take(Device& dev);
void i2c_lock_give(Device& dev);
// True when the calling thread holds the bus lock.  Known only where checks
// are compiled in (check.h); elsewhere always true.
bool bus_held(const Device& dev);

// The one choke point of the bus: selection and the four SMBus forms.
// The caller holds i2c_lock.
Result i2c_select(Device& dev, int address);  // prints "I2C error." on failure
Result smbus_read_byte_data(Device& dev, uint8_t reg, uint8_t& value);
Result smbus_write_byte_data(Device& dev, uint8_t reg, uint8_t value);
Result smbus_write_i2c_block_data(Device& dev, uint8_t reg, uint8_t length, const uint8_t* bytes);
// `got`: the bytes delivered (at most `length`).
Result smbus_read_i2c_block_data(Device& dev, uint8_t reg, uint8_t length, uint8_t* bytes,
                                 int& got);

// Depth of each transmit FIFO, in bytes.
constexpr int TX_FIFO_DEPTH = 128;
// Depth of each receive FIFO: a level this high means the FIFO is full.
constexpr int RX_FIFO_DEPTH = 128;
// The longest block of one SMBus transfer.
constexpr int BLOCK_SIZE = 32;
// One byte's time on the UARTs at the 115200 baud that bring-up sets (10
// bit times), rounded up.
constexpr useconds_t UART_BYTE_US = 87;
// Reads of a transmit level that may fail in a row before a writer gives up.
constexpr int LEVEL_READ_TRIES = 3;
// A pass waits for room for this many bytes (or for all that are left, when
// fewer are): each level read then brings three blocks' worth, and the
// 32 bytes left in the FIFO keep the UART busy while they go out.
constexpr int TX_BATCH = 96;

// Index of a channel in the device's per-channel words: 0 the data channel,
// 1 the command channel.
inline int channel_index(int channel) {
    return channel == UART2 ? 1 : 0;
}

// A thread that has just had the bus lets the threads waiting for it go
// first: it pauses, holding nothing, until they have taken it (a bounded
// wait).  Each pass maker calls it before its next pass.
void bus_give_way(Device& dev);

// One pass of a paced write, the one block writer of both channels: under
// one hold of i2c_lock it selects `channel` and writes as many of the
// `length` bytes as there is room for, in blocks of at most 32.  The room is
// known without a level read while the FIFO's last reading and the blocks
// written since leave enough of it (Device::tx_fill_bound); otherwise the
// pass reads the transmit level.  With too little room for TX_BATCH bytes
// (or for all of them, when fewer are left) it writes nothing and asks for
// the pause that makes the room; after such a pause it writes what fits.  With
// `length` 0 it only selects the channel.
struct TxPass {
    int written;    // bytes that reached the FIFO
    Result result;  // fail: the channel could not be selected, its level read or a block written
    bool full;      // the FIFO had too little room: nothing was written
    // How long the writer is to pause, with the bus free, before its next
    // pass: the time the UART takes to make room for the next batch (0:
    // go on at once).
    useconds_t pause_us;
};
TxPass tx_pass(Device& dev, int channel, const uint8_t* bytes, int length);
// Forgets what the transmit FIFOs were known to hold (a new bus
// descriptor): the next pass of each reads its level.
void forget_tx_levels(Device& dev);

// Reads up to `length` bytes from register 0x00 of the channel into
// `buffer`, all blocks within one hold of i2c_lock.  `got` is the number of
// bytes read, which is less than `length` when a block failed (fail; the
// failure is printed) or the bus delivered an empty block; the bytes read
// are good.
Result i2c_read(Device& dev, int address, uint8_t* buffer, int length, int& got);
// Transmit level of a channel (0..255), the caller holding i2c_lock; fail
// when the channel cannot be selected or the read keeps failing.
Result tx_level_locked(Device& dev, int address, int& level);
// The caller holds i2c_lock.  A failed read of a selected channel gives
// 0xFF, as a register holding it would.
Result _i2c_read_byte(Device& dev, int address, uint8_t reg, uint8_t& out);
Result _i2c_write_byte(Device& dev, int address, uint8_t reg, uint8_t value);  // own hold
Result _i2c_rx_level(Device& dev, int address, int& level);                    // own hold
// Empties the channel's ring, then resets its FIFOs (ring first, bus after:
// never both locks at once).
void _lte_flush(Device& dev, int channel);

}  // namespace vorn
