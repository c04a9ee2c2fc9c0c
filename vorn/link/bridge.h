// Register access to the I2C dual-UART bridge.  Every transaction (a channel
// selection and the transfers that rely on it) happens under i2c_lock.
#pragma once

#include <pthread.h>
#include <unistd.h>

#include <cstdint>

#include "state.h"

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

// i2c_fd and i2c_lock are fields of the driver's state (state.h).

// Lock spans go through the platform so that a simulated board sees them.
void i2c_lock_take();
void i2c_lock_give();

// The one choke point of the bus: selection and the four SMBus forms.
// The caller holds i2c_lock.  The transfers return -1 on failure.
int i2c_select(int address);  // 1 on success; prints "I2C error." on failure
int smbus_read_byte_data(uint8_t reg);
int smbus_write_byte_data(uint8_t reg, uint8_t value);
int smbus_write_i2c_block_data(uint8_t reg, uint8_t length, const uint8_t* bytes);
int smbus_read_i2c_block_data(uint8_t reg, uint8_t length, uint8_t* bytes);  // bytes delivered

// Depth of each transmit FIFO, in bytes.
constexpr int TX_FIFO_DEPTH = 128;
// Reads of a transmit level that may fail in a row before a writer gives up.
constexpr int LEVEL_READ_TRIES = 3;
// One pass of a paced write, the one block writer of both channels: under
// one hold of i2c_lock it selects `channel`, reads its transmit level and
// writes as many of the `length` bytes as there is room for, in blocks of at
// most 32.  With `length` 0 it only selects the channel.
struct TxPass {
    int written;  // bytes that reached the FIFO
    bool failed;  // the channel could not be selected, its level read or a block written
    bool full;    // the FIFO had no room: nothing was written
};
TxPass tx_pass(int channel, const uint8_t* bytes, int length);
// Pause between passes while a transmit FIFO has no room, with the bus free.
constexpr useconds_t TX_ROOM_PAUSE_US = 10000;

// Reads up to `length` bytes from register 0x00 of the channel into
// `buffer`, all blocks within one hold of i2c_lock.  Returns the number of
// bytes read, which is less than `length` when a block failed (the failure
// is printed) or the bus delivered an empty block; the bytes read are good.
int i2c_read(int address, uint8_t* buffer, int length);
// Transmit level of a channel, the caller holding i2c_lock: 0..255, or -1
// when the channel cannot be selected or the read keeps failing.
int tx_level_locked(int address);
int _i2c_read_byte(int address, uint8_t reg, uint8_t* out);    // caller holds i2c_lock
int _i2c_write_byte(int address, uint8_t reg, uint8_t value);  // own hold; 1 or 0
int _i2c_rx_level(int address);  // own hold; the level, or -1 on failure
void _lte_flush(int channel);

}  // namespace vorn
