// One device on the simulated i2c bus, as the adapter reaches it: the
// transfers of the SMBus forms and of combined (I2C_RDWR) messages, each
// handled by the device in its own way (register auto-increment, FIFOs).
// The adapter checks the request, applies bus faults and logs; a device
// only answers.  Every call is made with the board lock held.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vornsim {

class I2cDevice {
  public:
    virtual ~I2cDevice() = default;

    // Whether the device acknowledges its address now (present, powered).
    virtual bool acknowledges() const = 0;

    // SMBus byte-data read and write of one register.
    virtual uint8_t read_byte(uint8_t reg) = 0;
    virtual void write_byte(uint8_t reg, uint8_t value) = 0;
    // SMBus I2C-block read and write of `count` bytes (1 to 32) from `reg`.
    virtual void read_block(uint8_t reg, uint8_t* out, size_t count) = 0;
    virtual void write_block(uint8_t reg, const uint8_t* bytes, size_t count) = 0;

    // Combined messages.  A write message's first byte sets the register
    // pointer and the rest are data; a read message starts at the pointer.
    virtual uint8_t pointer() const = 0;
    virtual void write_message(const uint8_t* bytes, size_t count) = 0;
    virtual void read_message(uint8_t* out, size_t count) = 0;
};

}  // namespace vornsim
