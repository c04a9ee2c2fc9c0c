// Bus calls through the board's platform table, in the forms the driver uses.
#pragma once

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sim/board.h"

namespace board_test {

inline const vorn_platform& plat() {
    return *vornsim::board().platform();
}

struct Result {
    int rc = 0;
    int err = 0;
    std::vector<uint8_t> bytes;
};

inline unsigned long as_arg(void* p) {
    return reinterpret_cast<unsigned long>(p);
}

inline int open_bus() {
    return plat().open("/dev/i2c-1", O_RDWR);
}

inline Result select(int fd, int addr) {
    Result r;
    r.rc = plat().ioctl(fd, I2C_SLAVE, static_cast<unsigned long>(addr));
    r.err = r.rc < 0 ? errno : 0;
    return r;
}

inline Result smbus(int fd, uint8_t rw, uint8_t reg, uint32_t size, i2c_smbus_data* data) {
    i2c_smbus_ioctl_data args{rw, reg, size, data};
    Result r;
    r.rc = plat().ioctl(fd, I2C_SMBUS, as_arg(&args));
    r.err = r.rc < 0 ? errno : 0;
    return r;
}

inline Result write_byte(int fd, uint8_t reg, uint8_t value) {
    i2c_smbus_data data{};
    data.byte = value;
    return smbus(fd, I2C_SMBUS_WRITE, reg, I2C_SMBUS_BYTE_DATA, &data);
}

inline Result read_byte(int fd, uint8_t reg) {
    i2c_smbus_data data{};
    Result r = smbus(fd, I2C_SMBUS_READ, reg, I2C_SMBUS_BYTE_DATA, &data);
    if (r.rc == 0) {
        r.bytes.push_back(data.byte);
    }
    return r;
}

// A block write as the standard SMBus helper sends it: the broken-form size
// with the length in block[0].
inline Result write_block(int fd, uint8_t reg, const std::string& bytes) {
    i2c_smbus_data data{};
    data.block[0] = static_cast<uint8_t>(bytes.size());
    std::memcpy(&data.block[1], bytes.data(), bytes.size());
    return smbus(fd, I2C_SMBUS_WRITE, reg, I2C_SMBUS_I2C_BLOCK_BROKEN, &data);
}

// A block read as the standard helper makes it: broken form for 32 bytes,
// the block-data form below that.
inline Result read_block(int fd, uint8_t reg, uint8_t length) {
    i2c_smbus_data data{};
    data.block[0] = length;
    Result r = smbus(fd, I2C_SMBUS_READ, reg,
                     length == 32 ? I2C_SMBUS_I2C_BLOCK_BROKEN : I2C_SMBUS_I2C_BLOCK_DATA, &data);
    if (r.rc == 0) {
        r.bytes.assign(&data.block[1], &data.block[1] + data.block[0]);
    }
    return r;
}

inline std::string text(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// A board whose bridge is powered and out of reset.
inline void power_bridge() {
    vornsim::board().preset_gpio(26, "out", 1);
    vornsim::board().preset_gpio(21, "out", 1);
}

}  // namespace board_test
