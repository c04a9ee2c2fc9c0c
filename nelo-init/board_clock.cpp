// The board's real-time clock: read, judged, written.
#include "board_clock.h"

#include <errno.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <stdio.h>
#include <string.h>

namespace vorn {
namespace board_clock {
namespace {

// Turns the chip's BCD registers into a judged local time and turns a local time back into
// register writes. A read fetches the registers in one transfer, decodes them, then checks the
// flags and the year to reach a verdict. A write converts the time to local fields, builds a fixed
// sequence that stops the clock, loads it and restarts it, and sends each step as its own
// transfer. Nothing is kept between calls: the platform table and an open bus descriptor come from
// the caller.
constexpr uint8_t STOP_BIT = 0x20;       // control 1
constexpr uint8_t INTEGRITY_BIT = 0x80;  // seconds
constexpr uint8_t CENTURY_BIT = 0x80;    // month

// A BCD register within `lo` to `hi`, or -1.
int bcd_field(uint8_t v, int lo, int hi) {
    // Both digits are checked before the range: 0x1A is refused here, while 0x60 passes as 60 and
    // is refused by the minutes' limit of 59.
    if ((v >> 4) > 9 || (v & 0x0F) > 9) {
        return -1;
    }
    const int n = (v >> 4) * 10 + (v & 0x0F);
    return n >= lo && n <= hi ? n : -1;
}

// `month` must be 1 to 12, as it indexes the table unchecked.
int days_in_month(int year, int month) {
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// The time registers as a local broken-down time; false when they hold no
// date.
bool decode(const uint8_t* r, struct tm* out) {
    // The masks drop bits that are not part of the number, such as the integrity flag here and the
    // century flag in the month: 0x83 & 0x1F gives 3.
    const int sec = bcd_field(r[0x02] & 0x7F, 0, 59);
    const int min = bcd_field(r[0x03] & 0x7F, 0, 59);
    const int hour = bcd_field(r[0x04] & 0x3F, 0, 23);
    const int day = bcd_field(r[0x05] & 0x3F, 1, 31);
    const int month = bcd_field(r[0x07] & 0x1F, 1, 12);
    const int yy = bcd_field(r[0x08], 0, 99);
    // Must come before the day check, since a month of -1 would index outside the table.
    if (sec < 0 || min < 0 || hour < 0 || day < 0 || month < 0 || yy < 0) {
        return false;
    }
    // Register 0x26 gives 2026, or 2126 with the century flag, stored as tm_year 126 or 226.
    const int year = 2000 + yy + ((r[0x07] & CENTURY_BIT) != 0 ? 100 : 0);
    if (day > days_in_month(year, month)) {
        return false;
    }
    memset(out, 0, sizeof(*out));
    out->tm_sec = sec;
    out->tm_min = min;
    out->tm_hour = hour;
    out->tm_mday = day;
    out->tm_mon = month - 1;
    out->tm_year = year - 1900;
    out->tm_isdst = -1;  // the zone's rules say whether summer time applies
    return true;
}

}  // namespace

bool write_registers(const vorn_platform& p, int fd, uint8_t reg, const uint8_t* bytes, int len,
                     int* err) {
    // Room for the register number and the 128 data bytes allowed below.
    uint8_t msg_bytes[129];
    if (len < 1 || len > 128) {
        *err = EINVAL;
        return false;
    }
    msg_bytes[0] = reg;
    memcpy(msg_bytes + 1, bytes, static_cast<size_t>(len));
    struct i2c_msg msg;
    msg.addr = ADDR;
    msg.flags = 0;
    msg.len = static_cast<__u16>(len + 1);
    msg.buf = msg_bytes;
    struct i2c_rdwr_ioctl_data data;
    data.msgs = &msg;
    data.nmsgs = 1;
    if (p.ioctl(fd, I2C_RDWR, reinterpret_cast<uintptr_t>(&data)) >= 0) {
        *err = 0;
        return true;
    }
    *err = errno;
    return false;
}

uint8_t to_bcd(int value) {
    int v = value % 100;
    // The remainder of a negative value is negative in C++: for 1970, tm_year - 100 is -30, which
    // becomes 70.
    if (v < 0) {
        v += 100;
    }
    return static_cast<uint8_t>(((v / 10) << 4) | (v % 10));
}

void set_sequence(const struct tm& t, RegWrite out[SET_WRITES]) {
    const RegWrite writes[SET_WRITES] = {
        {0x00, STOP_BIT},  // stopped while it is set
        {0x02, to_bcd(t.tm_sec)},
        {0x03, to_bcd(t.tm_min)},
        {0x04, to_bcd(t.tm_hour)},
        {0x05, to_bcd(t.tm_mday)},
        {0x07, to_bcd(t.tm_mon + 1)},
        {0x08, to_bcd(t.tm_year - 100)},
        {0x00, 0x00},  // run
        {0x01, 0x00},  // alarm and timer flags clear
    };
    // The size is taken from `writes` because `out` is really a pointer here.
    memcpy(out, writes, sizeof(writes));
}

const char* trust_text(Trust trust) {
    switch (trust) {
        case Trust::Good:
            return "it has kept time since it was set";
        case Trust::Unreadable:
            return "it cannot be read";
        case Trust::LostPower:
            return "its supply dropped since it was last set (integrity flag set); check its "
                   "battery";
        case Trust::Stopped:
            return "it is stopped";
        case Trust::NotADate:
            return "its registers hold no date";
        case Trust::TooEarly:
            return "it reads a date that can only come from a clock never set";
    }
    return "?";
}

Reading read_clock(const vorn_platform& p, int fd) {
    Reading r;
    memset(&r, 0, sizeof(r));
    // Stays -1 on the early returns below.
    r.time = -1;
    uint8_t first = 0x00;
    struct i2c_msg msgs[2];
    msgs[0].addr = ADDR;
    msgs[0].flags = 0;
    msgs[0].len = 1;
    msgs[0].buf = &first;
    msgs[1].addr = ADDR;
    msgs[1].flags = I2C_M_RD;
    // Reading starts at register 0x00, so an index into `regs` is the register's number.
    msgs[1].len = TIME_REGS;
    msgs[1].buf = r.regs;
    struct i2c_rdwr_ioctl_data data;
    data.msgs = msgs;
    data.nmsgs = 2;
    if (p.ioctl(fd, I2C_RDWR, reinterpret_cast<uintptr_t>(&data)) < 0) {
        r.err = errno;
        r.trust = Trust::Unreadable;
        return r;
    }
    if (!decode(r.regs, &r.local)) {
        r.trust = Trust::NotADate;
        return r;
    }
    // mktime may normalise the struct it is given, so it works on a copy and `local` keeps the
    // fields as read.
    struct tm fields = r.local;
    r.time = mktime(&fields);
    // The first match wins: a clock with both flags set is reported as LostPower, not Stopped.
    if ((r.regs[0x02] & INTEGRITY_BIT) != 0) {
        r.trust = Trust::LostPower;
    } else if ((r.regs[0x00] & STOP_BIT) != 0) {
        r.trust = Trust::Stopped;
    } else if (r.local.tm_year + 1900 < EARLIEST_YEAR) {
        r.trust = Trust::TooEarly;
    } else {
        // mktime gives -1 for a date that time_t cannot hold, such as 2126 in 32 bits.
        r.trust = r.time == static_cast<time_t>(-1) ? Trust::NotADate : Trust::Good;
    }
    if (r.trust != Trust::Good && r.trust != Trust::TooEarly) {
        r.time = -1;
    }
    return r;
}

void format_reading(const Reading& reading, char* out, size_t size) {
    if (reading.trust == Trust::Unreadable || reading.trust == Trust::NotADate) {
        const uint8_t* g = reading.regs;
        snprintf(out, size, "registers 02-08: %02x %02x %02x %02x %02x %02x %02x", g[2], g[3], g[4],
                 g[5], g[6], g[7], g[8]);
        return;
    }
    // LostPower, Stopped and TooEarly still have decoded fields, so they print as a date.
    const struct tm& t = reading.local;
    snprintf(out, size, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec);
}

Sync system_clock_sync(const vorn_platform& p) {
    if (p.adjtimex == nullptr) {
        return {SyncState::Synchronised, 0};
    }
    struct timex tx;
    memset(&tx, 0, sizeof(tx));  // modes 0: nothing is changed
    const int state = p.adjtimex(&tx);
    if (state < 0) {
        return {SyncState::Unknown, errno};
    }
    // Other states, such as TIME_INS for a pending leap second, count as synchronised.
    return {state == TIME_ERROR ? SyncState::NotSynchronised : SyncState::Synchronised, 0};
}

int write_from_system(const vorn_platform& p, int fd, int* first_err) {
    time_t now = 0;
    p.time(&now);
    return write_time(p, fd, now, first_err);
}

int write_time(const vorn_platform& p, int fd, time_t t, int* first_err) {
    struct tm local;
    if (localtime_r(&t, &local) == nullptr) {
        // Zeroed fields put 00 in the day register, which a later read judges as NotADate.
        memset(&local, 0, sizeof(local));
    }
    RegWrite writes[SET_WRITES];
    set_sequence(local, writes);
    int failed = 0;
    if (first_err != nullptr) {
        *first_err = 0;
    }
    // A failure does not end the loop, so the write that restarts the clock is still tried after
    // an earlier one fails.
    for (const RegWrite& w : writes) {
        int err = 0;
        if (!write_registers(p, fd, w.reg, &w.value, 1, &err)) {
            // The increment comes first in the condition so that failures are counted even when
            // `first_err` is null.
            if (failed++ == 0 && first_err != nullptr) {
                *first_err = err;
            }
        }
    }
    return failed;
}

}  // namespace board_clock
}  // namespace vorn
