#include "sim/rtc/rtc.h"

#include <cstdio>
#include <ctime>

namespace vornsim {
namespace {

uint8_t to_bcd(int v) {
    return static_cast<uint8_t>(((v / 10) << 4) | (v % 10));
}
int from_bcd(uint8_t v) {
    return (v >> 4) * 10 + (v & 0x0F);
}
uint8_t next(uint8_t r) {
    return static_cast<uint8_t>((r + 1) % Rtc::kRegs);
}

}  // namespace

void Rtc::reset(int64_t epoch_us) {
    for (uint8_t& r : regs_) {
        r = 0;
    }
    pointer_ = 0;
    present_ = true;
    const time_t t = static_cast<time_t>(epoch_us / 1000000);
    struct tm tm {};
    gmtime_r(&t, &tm);
    regs_[0x02] = to_bcd(tm.tm_sec);
    regs_[0x03] = to_bcd(tm.tm_min);
    regs_[0x04] = to_bcd(tm.tm_hour);
    regs_[0x05] = to_bcd(tm.tm_mday);
    regs_[0x06] = to_bcd(tm.tm_wday);
    regs_[0x07] = to_bcd(tm.tm_mon + 1);
    regs_[0x08] = to_bcd(tm.tm_year % 100);
}

std::string Rtc::time_text() const {
    const uint8_t* r = regs_;
    char text[32];
    std::snprintf(text, sizeof(text), "20%02d-%02d-%02d %02d:%02d:%02d", from_bcd(r[0x08]),
                  from_bcd(r[0x07] & 0x1F), from_bcd(r[0x05] & 0x3F), from_bcd(r[0x04] & 0x3F),
                  from_bcd(r[0x03] & 0x7F), from_bcd(r[0x02] & 0x7F));
    return text;
}

void Rtc::read_block(uint8_t reg, uint8_t* out, size_t count) {
    for (size_t k = 0; k < count; ++k, reg = next(reg)) {
        out[k] = regs_[reg % kRegs];
    }
}

void Rtc::write_block(uint8_t reg, const uint8_t* bytes, size_t count) {
    for (size_t k = 0; k < count; ++k, reg = next(reg)) {
        regs_[reg % kRegs] = bytes[k];
    }
}

void Rtc::write_message(const uint8_t* bytes, size_t count) {
    uint8_t r = count > 0 ? bytes[0] : 0;
    for (size_t k = 1; k < count; ++k, r = next(r)) {
        regs_[r % kRegs] = bytes[k];
    }
    pointer_ = r;
}

void Rtc::read_message(uint8_t* out, size_t count) {
    for (size_t k = 0; k < count; ++k, pointer_ = next(pointer_)) {
        out[k] = regs_[pointer_ % kRegs];
    }
}

}  // namespace vornsim
