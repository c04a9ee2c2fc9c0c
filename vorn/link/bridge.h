// Register access to the I2C dual-UART bridge.  Every transaction (a channel
// selection and the transfers that rely on it) happens under i2c_lock.
#pragma once

#include <pthread.h>

#include <cstdint>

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

extern int i2c_fd;
extern pthread_mutex_t i2c_lock;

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

int txLine(const char* text);
int i2c_read(int address, uint8_t* buffer, int length);
int _i2c_read_byte(int address, uint8_t reg, uint8_t* out);  // caller holds i2c_lock
int _i2c_write_byte(int address, uint8_t reg, uint8_t value);  // own hold; 1 or 0
int _i2c_rx_level(int address);  // own hold; the level, or -1 on failure
void _lte_flush(int channel);

}  // namespace vorn
