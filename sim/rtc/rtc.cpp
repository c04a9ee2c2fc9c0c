/*
 * Keeps the clock's registers without a tick of its own: regs_ holds the time as of second_us_,
 * and the whole seconds since then are added when a call needs them. advanced() works that out
 * into a caller's buffer through count_seconds(), which turns the BCD date into a day count and
 * back. reg() and time_text() look at such a copy and change nothing, while transfers and
 * set_reg() first commit it with catch_up() and then touch regs_.
 */
#include "sim/rtc/rtc.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "sim/time/clock.h"

namespace vornsim {
namespace {

constexpr uint8_t kStop = 0x20;       // control 1
constexpr uint8_t kIntegrity = 0x80;  // seconds
constexpr uint8_t kCentury = 0x80;    // month
constexpr int64_t kSecondUs = 1000000;

uint8_t to_bcd(int v) {
    return static_cast<uint8_t>(((v / 10) << 4) | (v % 10));
}
int from_bcd(uint8_t v) {
    return (v >> 4) * 10 + (v & 0x0F);
}
// A BCD value within `lo` to `hi`, or -1.
int bcd_field(uint8_t v, int lo, int hi) {
    // Both nibbles are checked before decoding, since 0x1A would otherwise pass as 1 * 10 + 10 =
    // 20.
    if ((v >> 4) > 9 || (v & 0x0F) > 9) {
        return -1;
    }
    const int n = from_bcd(v);
    return n >= lo && n <= hi ? n : -1;
}
uint8_t next(uint8_t r) {
    return static_cast<uint8_t>((r + 1) % Rtc::kRegs);
}

bool leap(int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}
int days_in_month(int64_t y, int m) {
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a civil date, and back.
int64_t days_from_civil(int64_t y, int m, int d) {
    // Years are counted from March, so a leap day falls at the end of its year. 1970-01-01 becomes
    // year 1969, day 306, and 4 * 146097 + 135080 - 719468 gives 0.
    y -= m <= 2 ? 1 : 0;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}
void civil_from_days(int64_t z, int64_t* y, int* m, int* d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *y = yoe + era * 400 + (*m <= 2 ? 1 : 0);
}

// Counts `seconds` on in the time registers; false (nothing changed) when
// they hold no date.
bool count_seconds(uint8_t* r, int64_t seconds) {
    const int sec = bcd_field(r[0x02] & 0x7F, 0, 59);
    const int min = bcd_field(r[0x03] & 0x7F, 0, 59);
    const int hour = bcd_field(r[0x04] & 0x3F, 0, 23);
    const int day = bcd_field(r[0x05] & 0x3F, 1, 31);
    const int wday = r[0x06] & 0x07;
    const int month = bcd_field(r[0x07] & 0x1F, 1, 12);
    const int yy = bcd_field(r[0x08], 0, 99);
    // This must come before days_in_month(), which indexes its table with month - 1. The weekday
    // is no BCD field, just three bits, so 7 is the one value refused.
    if (sec < 0 || min < 0 || hour < 0 || day < 0 || wday > 6 || month < 0 || yy < 0) {
        return false;
    }
    const int64_t year = 2000 + yy + ((r[0x07] & kCentury) != 0 ? 100 : 0);
    if (day > days_in_month(year, month)) {
        return false;
    }
    const int64_t days = days_from_civil(year, month, day);
    const int64_t total = days * 86400 + hour * 3600 + min * 60 + sec + seconds;
    // The year is at least 2000, so total is positive and plain division rounds down. 2019-12-31
    // 23:59:58 plus 3 seconds gives the next day and in_day 1.
    const int64_t new_days = total / 86400;
    const int64_t in_day = total % 86400;
    int64_t y = 0;
    int m = 0;
    int d = 0;
    civil_from_days(new_days, &y, &m, &d);
    r[0x02] = static_cast<uint8_t>((r[0x02] & kIntegrity) | to_bcd(static_cast<int>(in_day % 60)));
    r[0x03] = to_bcd(static_cast<int>(in_day / 60 % 60));
    r[0x04] = to_bcd(static_cast<int>(in_day / 3600));
    r[0x05] = to_bcd(d);
    // Moved on by the days passed, not worked out from the date, so a weekday that disagrees with
    // the date keeps doing so.
    r[0x06] = static_cast<uint8_t>((wday + (new_days - days)) % 7);
    // 2099 to 2100 sets the flag with the year register at 0; 2199 to 2200 clears it again.
    const bool century = (y - 2000) / 100 % 2 != 0;
    r[0x07] = static_cast<uint8_t>((century ? kCentury : 0) | to_bcd(m));
    r[0x08] = to_bcd(static_cast<int>((y - 2000) % 100));
    return true;
}

}  // namespace

void Rtc::reset(int64_t epoch_us) {
    std::memset(regs_, 0, sizeof(regs_));
    pointer_ = 0;
    present_ = true;
    const time_t t = static_cast<time_t>(epoch_us / kSecondUs);
    struct tm tm {};
    gmtime_r(&t, &tm);
    regs_[0x02] = to_bcd(tm.tm_sec);
    regs_[0x03] = to_bcd(tm.tm_min);
    regs_[0x04] = to_bcd(tm.tm_hour);
    regs_[0x05] = to_bcd(tm.tm_mday);
    regs_[0x06] = to_bcd(tm.tm_wday);
    regs_[0x07] = to_bcd(tm.tm_mon + 1);
    regs_[0x08] = to_bcd(tm.tm_year % 100);
    // The chip's seconds count when the start time's do.
    second_us_ = clock_.now() - epoch_us % kSecondUs;
}

void Rtc::advanced(int64_t now_us, uint8_t* regs, int64_t* second_us) const {
    std::memcpy(regs, regs_, sizeof(regs_));
    *second_us = second_us_;
    if ((regs_[0x00] & kStop) != 0) {
        *second_us = now_us;  // stopped: the divider waits at its start
        return;
    }
    // The part of a second left over is kept: with second_us_ at 2000000 and now at 5700000, three
    // seconds count and the new value is 5000000, not now.
    const int64_t seconds = (now_us - second_us_) / kSecondUs;
    if (seconds > 0 && count_seconds(regs, seconds)) {
        *second_us = second_us_ + seconds * kSecondUs;
    } else if (seconds > 0) {
        *second_us = now_us;  // no date to count on
    }
}

void Rtc::catch_up() {
    uint8_t now_regs[kRegs];
    // The registers go through a buffer because advanced() fills its output with memcpy, which
    // allows no overlap with regs_.
    advanced(clock_.now(), now_regs, &second_us_);
    std::memcpy(regs_, now_regs, sizeof(regs_));
}

void Rtc::store(uint8_t reg, uint8_t value) {
    regs_[reg % kRegs] = value;
}

uint8_t Rtc::reg(uint8_t r) const {
    uint8_t now_regs[kRegs];
    int64_t second_us = 0;
    advanced(clock_.now(), now_regs, &second_us);
    return now_regs[r % kRegs];
}

void Rtc::set_reg(uint8_t r, uint8_t value) {
    // Catching up first keeps time already passed from being added to the new value: seconds set
    // to 0 after ten uncounted seconds would otherwise read 10.
    catch_up();
    store(r, value);
}

std::string Rtc::time_text() const {
    uint8_t r[kRegs];
    int64_t second_us = 0;
    advanced(clock_.now(), r, &second_us);
    char text[32];
    std::snprintf(text, sizeof(text), "20%02d-%02d-%02d %02d:%02d:%02d", from_bcd(r[0x08]),
                  from_bcd(r[0x07] & 0x1F), from_bcd(r[0x05] & 0x3F), from_bcd(r[0x04] & 0x3F),
                  from_bcd(r[0x03] & 0x7F), from_bcd(r[0x02] & 0x7F));
    return text;
}

uint8_t Rtc::read_byte(uint8_t reg) {
    catch_up();
    return regs_[reg % kRegs];
}

void Rtc::write_byte(uint8_t reg, uint8_t value) {
    catch_up();
    store(reg, value);
}

void Rtc::read_block(uint8_t reg, uint8_t* out, size_t count) {
    catch_up();
    for (size_t k = 0; k < count; ++k, reg = next(reg)) {
        out[k] = regs_[reg % kRegs];
    }
}

void Rtc::write_block(uint8_t reg, const uint8_t* bytes, size_t count) {
    catch_up();
    for (size_t k = 0; k < count; ++k, reg = next(reg)) {
        store(reg, bytes[k]);
    }
}

void Rtc::write_message(const uint8_t* bytes, size_t count) {
    catch_up();
    // A lone register byte just moves the pointer, and an empty message puts it at 0. Bytes 02 58
    // 59 fill registers 2 and 3 and leave it at 4.
    uint8_t r = count > 0 ? bytes[0] : 0;
    for (size_t k = 1; k < count; ++k, r = next(r)) {
        store(r, bytes[k]);
    }
    pointer_ = r;
}

void Rtc::read_message(uint8_t* out, size_t count) {
    catch_up();
    for (size_t k = 0; k < count; ++k, pointer_ = next(pointer_)) {
        out[k] = regs_[pointer_ % kRegs];
    }
}

}  // namespace vornsim
