// The simulated real-time clock chip: sixteen registers (control, the time
// in BCD from register 2, alarms from register 9) behind an i2c address.
// Transfers auto-increment the register number and wrap after register 15;
// a combined write sets the register pointer that the next combined read
// starts at.  The clock does not tick: the registers hold what was last
// written, so a test reads back exactly what the boot program set.
#pragma once

#include <cstdint>
#include <string>

#include "sim/i2c/device.h"

namespace vornsim {

class Rtc : public I2cDevice {
  public:
    static constexpr int kRegs = 16;

    // Present, pointer at 0, control and alarm registers clear, the time
    // registers holding `epoch_us` (microseconds since 1970, UTC).
    void reset(int64_t epoch_us);
    void set_present(bool present) { present_ = present; }
    bool present() const { return present_; }
    uint8_t reg(uint8_t r) const { return regs_[r % kRegs]; }
    // The time registers decoded from BCD: "20YY-MM-DD hh:mm:ss".
    std::string time_text() const;

    // I2cDevice.
    bool acknowledges() const override { return present_; }
    uint8_t read_byte(uint8_t reg) override { return regs_[reg % kRegs]; }
    void write_byte(uint8_t reg, uint8_t value) override { regs_[reg % kRegs] = value; }
    void read_block(uint8_t reg, uint8_t* out, size_t count) override;
    void write_block(uint8_t reg, const uint8_t* bytes, size_t count) override;
    uint8_t pointer() const override { return pointer_; }
    void write_message(const uint8_t* bytes, size_t count) override;
    void read_message(uint8_t* out, size_t count) override;

  private:
    uint8_t regs_[kRegs] = {};
    uint8_t pointer_ = 0;
    bool present_ = true;
};

}  // namespace vornsim
