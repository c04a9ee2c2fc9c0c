// The board's real-time clock: reading its time, deciding whether it vouches
// for that time, and writing it from the system clock.
//
// The clock sits at I2C address 0x51 on /dev/i2c-1 and keeps the local time
// in BCD:
//
//   0x00  control 1, bit 5: stopped        0x01  control 2: alarm flags
//   0x02  seconds, bit 7: integrity flag   0x03  minutes    0x04  hours
//   0x05  day of the month   0x06  weekday   0x07  month, bit 7: century
//   0x08  year of the century               0x09-0x0C  alarms
//
// The chip sets the integrity flag when its supply (the battery, while the
// board is off) drops too low to keep time, and only a write of the seconds
// register clears it.  So the clock vouches for its time when the flag is
// clear (it has kept time since it was last set), it is not stopped, its
// registers hold a real date, and that date is no earlier than this software
// (a clock that reads earlier was never set right).
//
// This source is compiled into nelo-init and the vorn tool; it links nothing
// of the driver.  Its only dependency is the platform table (i2c-dev through
// ioctl, the clocks, adjtimex); it allocates nothing and prints nothing.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "../platform/vorn_platform.h"

namespace vorn {
namespace board_clock {

constexpr uint8_t ADDR = 0x51;

// The earliest year a clock that was ever set right can read.
constexpr int EARLIEST_YEAR = 2025;

// One write transfer to the clock: an I2C_RDWR request with one message to
// ADDR holding `reg` and then `len` bytes (1 to 128); no slave address is
// selected.  False when the transfer failed, with its errno in `*err`.
bool write_registers(const vorn_platform& p, int fd, uint8_t reg, const uint8_t* bytes, int len,
                     int* err);

// One register write of a sequence.
struct RegWrite {
    uint8_t reg;
    uint8_t value;
};
constexpr int SET_WRITES = 9;

// The writes that set the clock to the broken-down local time `t`, in order:
// stop the clock, the seconds (integrity flag clear), minutes, hours, day,
// month (century flag clear) and year of the century in BCD, run, clear the
// alarm and timer flags.  The weekday register is not written.  Each value
// outside 0 to 99 keeps its last two decimal digits.
void set_sequence(const struct tm& t, RegWrite out[SET_WRITES]);
uint8_t to_bcd(int value);

// Why the clock does or does not vouch for its time.
enum class Trust {
    Good,        // it does
    Unreadable,  // the read failed: no clock answering, or a bus error
    LostPower,   // integrity flag set: its supply dropped since it was set
    Stopped,     // stop bit set: it is not counting
    NotADate,    // a field out of range or not BCD
    TooEarly,    // a date before EARLIEST_YEAR
};
// A phrase saying why, for a message: "its supply dropped since it was last
// set (integrity flag set)".
const char* trust_text(Trust trust);

constexpr int TIME_REGS = 9;  // registers 0x00 to 0x08

struct Reading {
    Trust trust;
    int err;                  // errno of a failed read; 0 otherwise
    uint8_t regs[TIME_REGS];  // registers 0x00 to 0x08 as read
    struct tm local;          // the fields, a local time (unless Unreadable or NotADate)
    time_t time;              // those fields as seconds since 1970; -1 unless Good or TooEarly
};

// Reads registers 0x00 to 0x08 in one combined transfer (the register
// number written, then nine bytes read), so that the fields are one instant,
// and judges them.
Reading read_clock(const vorn_platform& p, int fd);

// The fields of a reading as "YYYY-MM-DD hh:mm:ss" (the raw registers in
// hex when they are no date).
void format_reading(const Reading& reading, char* out, size_t size);

// What the kernel says of the system clock, through adjtimex with nothing
// to change: TIME_ERROR means not synchronised to a time source (no time
// daemon has set it since boot).  A table without adjtimex: synchronised.
enum class SyncState { Synchronised, NotSynchronised, Unknown };
struct Sync {
    SyncState state;
    int err;  // errno of a failed adjtimex (Unknown); 0 otherwise
};
Sync system_clock_sync(const vorn_platform& p);

// Writes the local time of `t` (seconds since 1970) into the clock: the
// writes of set_sequence, every one tried.  Returns how many failed (0: all
// went through), the errno of the first failure in `*first_err` (may be
// null).
int write_time(const vorn_platform& p, int fd, time_t t, int* first_err);

// write_time with the system clock's time now.  Whether the system clock is
// worth writing is the caller's decision (system_clock_sync).
int write_from_system(const vorn_platform& p, int fd, int* first_err);

}  // namespace board_clock
}  // namespace vorn
