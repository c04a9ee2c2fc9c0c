// The simulated real-time clock chip: sixteen registers behind an i2c
// address, the time kept in BCD, running from the board clock.
//
//   0x00  control 1: bit 5 stops the clock (the divider restarts when it
//         is cleared, so the first second counts a whole second later)
//   0x01  control 2: alarm and timer flags
//   0x02  seconds 0-59; bit 7 is the integrity flag: set, the chip no
//         longer vouches for its time (its supply dropped too low since the
//         time was last written; a write of the seconds register with the
//         bit clear clears it)
//   0x03  minutes 0-59       0x04  hours 0-23       0x05  day 1-31
//   0x06  weekday 0-6        0x07  month 1-12, bit 7 the century flag
//   0x08  year of the century 0-99
//   0x09-0x0C  alarms (bit 7 disables each); 0x0D-0x0F  clock out, timer
//
// While it runs the chip counts whole seconds of board time from the moment
// its seconds last counted, carrying into minutes, hours, days (with the
// weekday), months and years (the century flag toggles when the year passes
// 99).  A time that is no date (a field out of range, a BCD digit above 9,
// 31 April) does not count on: what the chip does with one is its own.
//
// Transfers auto-increment the register number and wrap after register 15;
// a combined write sets the register pointer that the next combined read
// starts at.  A read sees the time as of its start, so a block read is one
// instant.  Every call is made with the board lock held.
#pragma once

#include <cstdint>
#include <string>

#include "sim/i2c/device.h"

namespace vornsim {

class Clock;

class Rtc : public I2cDevice {
  public:
    static constexpr int kRegs = 16;

    explicit Rtc(const Clock& clock) : clock_(clock) {}

    // Present, pointer at 0, running, control and alarm registers clear,
    // the integrity flag clear, the time registers holding `epoch_us`
    // (microseconds since 1970, UTC), its seconds counting with it.
    void reset(int64_t epoch_us);
    void set_present(bool present) { present_ = present; }
    bool present() const { return present_; }
    // A register as a read would give it now.
    uint8_t reg(uint8_t r) const;
    // Sets a register as the chip itself would (a battery that ran flat
    // leaves the integrity flag set; a chip never set holds any value),
    // without a transfer.
    void set_reg(uint8_t r, uint8_t value);
    // The time registers decoded from BCD as they read now: "20YY-MM-DD
    // hh:mm:ss".
    std::string time_text() const;

    // I2cDevice.
    bool acknowledges() const override { return present_; }
    uint8_t read_byte(uint8_t reg) override;
    void write_byte(uint8_t reg, uint8_t value) override;
    void read_block(uint8_t reg, uint8_t* out, size_t count) override;
    void write_block(uint8_t reg, const uint8_t* bytes, size_t count) override;
    uint8_t pointer() const override { return pointer_; }
    void write_message(const uint8_t* bytes, size_t count) override;
    void read_message(uint8_t* out, size_t count) override;

  private:
    // The registers as they read at `now_us`, and the board time at which
    // their seconds last counted.
    void advanced(int64_t now_us, uint8_t* regs, int64_t* second_us) const;
    // Brings the stored registers to the board clock's now.
    void catch_up();
    void store(uint8_t reg, uint8_t value);

    const Clock& clock_;
    uint8_t regs_[kRegs] = {};
    int64_t second_us_ = 0;  // board time at which regs_'s seconds last counted
    uint8_t pointer_ = 0;
    bool present_ = true;
};

}  // namespace vornsim
