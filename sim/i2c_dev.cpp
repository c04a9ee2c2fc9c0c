// The simulated i2c-dev adapter /dev/i2c-1: address selection, the SMBus
// transfer forms, combined I2C_RDWR transfers, and the real-time clock.
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "board_impl.h"

namespace vornsim {
namespace {

constexpr unsigned kMaxRdwrMessages = 42;  // the kernel's limit per ioctl
constexpr int kRtcRegs = 16;

// Packs a two-digit number into one byte, tens in the high nibble and units in the low one: 59
// gives 5 << 4 | 9 = 0x59. The value must lie in 0 to 99, or the tens no longer fit their nibble.
uint8_t to_bcd(int v) {
    return static_cast<uint8_t>(((v / 10) << 4) | (v % 10));
}
// The inverse of to_bcd: 0x59 gives 5 * 10 + 9 = 59. Flag bits must be masked off first, since
// they would count as tens.
int from_bcd(uint8_t v) {
    return (v >> 4) * 10 + (v & 0x0F);
}

}  // namespace

// Gives 0 when a transfer to `addr` can go ahead, else the errno. Both transfer paths ask it
// before touching a register, so past this check an address that is not the RTC's has a valid
// bridge channel.
int Board::Impl::device_error(int addr) const {
    if (Bridge::channel_of(addr) >= 0) {
        return bridge.operational() ? 0 : EREMOTEIO;
    }
    if (addr == kRtcAddr) {
        return rtc_present ? 0 : EREMOTEIO;
    }
    return EREMOTEIO;  // nobody acknowledges the address
}

// Walks the rules in order and stops at the first that fires, so later rules do not count that
// operation. Returns the errno to fail with, or 0.
int Board::Impl::bus_fault(int addr, Op op, int reg, int* deliver) {
    for (BusRule& r : bus_faults) {
        const BusFault& f = r.rule;
        if (f.addr != -1 && f.addr != addr) {
            continue;
        }
        // Any covers every transfer; a selection fails only by a rule of its own.
        if (f.op == Op::Any ? op == Op::Select : f.op != op) {
            continue;
        }
        if (f.reg != -1 && f.reg != reg) {
            continue;
        }
        // Counts matching operations, including those let through. With skip 2 and count 1,
        // operations one and two pass (seen 1 and 2), the third fires (seen 3, failed 1), and the
        // fourth passes because failed has reached count.
        ++r.seen;
        if (r.seen <= f.skip || (f.count >= 0 && r.failed >= f.count)) {
            continue;
        }
        ++r.failed;
        // A shortened read uses up the rule's count like a failure. Where the caller passes no
        // `deliver`, the same rule fails the operation with its errno.
        if (f.deliver >= 0 && deliver != nullptr) {
            *deliver = f.deliver;
            return 0;
        }
        return f.err;
    }
    return 0;
}

// Clears all registers and the pointer, then loads the start time in UTC as BCD. tm_mon counts
// from 0, hence the + 1; tm_year counts from 1900, so 2024 is 124 and is stored as 24.
void Board::Impl::reset_rtc() {
    for (uint8_t& r : rtc) {
        r = 0;
    }
    rtc_pointer = 0;
    const time_t t = static_cast<time_t>(options.start_epoch_us / 1000000);
    struct tm tm {};
    gmtime_r(&t, &tm);
    rtc[0x02] = to_bcd(tm.tm_sec);
    rtc[0x03] = to_bcd(tm.tm_min);
    rtc[0x04] = to_bcd(tm.tm_hour);
    rtc[0x05] = to_bcd(tm.tm_mday);
    rtc[0x06] = to_bcd(tm.tm_wday);
    rtc[0x07] = to_bcd(tm.tm_mon + 1);
    rtc[0x08] = to_bcd(tm.tm_year % 100);
}

// Formats what the registers hold now, including anything a transfer wrote there. The masks drop
// bits above the BCD digits, and the century is fixed at 20.
std::string Board::rtc_time() const {
    BoardLock lk(impl_->lock);
    const uint8_t* r = impl_->rtc;
    char text[32];
    std::snprintf(text, sizeof(text), "20%02d-%02d-%02d %02d:%02d:%02d", from_bcd(r[0x08]),
                  from_bcd(r[0x07] & 0x1F), from_bcd(r[0x05] & 0x3F), from_bcd(r[0x04] & 0x3F),
                  from_bcd(r[0x03] & 0x7F), from_bcd(r[0x02] & 0x7F));
    return text;
}

// Returns the call's result, with -1 and the errno in `*err` on failure. Every request but
// I2C_SMBUS is finished inside the switch; that one breaks out and is handled below it.
int Board::Impl::i2c_ioctl(OpenFile& file, unsigned long request, unsigned long arg, int* err) {
    *err = 0;
    switch (request) {
        case I2C_SLAVE:
        case I2C_SLAVE_FORCE: {
            LogEntry e;
            e.kind = Ev::Select;
            e.addr = static_cast<int>(arg);
            if (arg > 0x7F) {
                *err = EINVAL;
            } else {
                *err = bus_fault(static_cast<int>(arg), Op::Select, -1);
            }
            // A refused selection leaves the previously selected address in force.
            if (*err == 0) {
                file.addr = static_cast<int>(arg);
            }
            e.result = *err ? -1 : 0;
            e.err = *err;
            log(std::move(e));
            return *err ? -1 : 0;
        }
        case I2C_FUNCS: {
            auto* funcs = reinterpret_cast<unsigned long*>(arg);
            if (funcs == nullptr) {
                *err = EFAULT;
                return -1;
            }
            *funcs = I2C_FUNC_I2C | I2C_FUNC_SMBUS_BYTE_DATA | I2C_FUNC_SMBUS_I2C_BLOCK;
            return 0;
        }
        case I2C_RETRIES:
        case I2C_TIMEOUT:
            return 0;
        case I2C_SMBUS:
            break;
        case I2C_RDWR: {
            auto* rd = reinterpret_cast<i2c_rdwr_ioctl_data*>(arg);
            // A null message array is accepted when there are no messages: the loop is skipped and
            // the call returns 0.
            if (rd == nullptr || (rd->nmsgs > 0 && rd->msgs == nullptr)) {
                *err = EFAULT;
                return -1;
            }
            if (rd->nmsgs > kMaxRdwrMessages) {
                *err = EINVAL;
                return -1;
            }
            // Entries are held back until the loop ends, because the result they carry is known
            // only then. If the second of three messages fails, two entries are logged, both with
            // -1, and the first message's effects remain.
            std::vector<LogEntry> done;
            for (unsigned i = 0; i < rd->nmsgs && *err == 0; ++i) {
                i2c_msg& m = rd->msgs[i];
                const bool read = (m.flags & I2C_M_RD) != 0;
                const int addr = m.addr;
                const int ch = Bridge::channel_of(addr);
                LogEntry e;
                e.kind = Ev::RdWr;
                e.addr = addr;
                if (m.len > 0 && m.buf == nullptr) {
                    *err = EFAULT;
                }
                // An empty write names no register; -1 then matches only fault rules that accept
                // any register.
                int reg = -1;
                if (!read && m.len > 0 && m.buf != nullptr) {
                    reg = m.buf[0];
                } else if (read) {
                    reg = addr == kRtcAddr ? rtc_pointer : bridge_pointer[addr];
                }
                e.reg = reg;
                if (*err == 0) {
                    *err = bus_fault(addr, Op::RdWr, reg);
                }
                if (*err == 0) {
                    *err = device_error(addr);
                }
                if (*err == 0 && !read) {
                    e.bytes.assign(m.buf, m.buf + m.len);
                    // Byte 0 sets the register pointer; the data follow it,
                    // except on a bridge FIFO, which takes them all.
                    uint8_t r = static_cast<uint8_t>(reg < 0 ? 0 : reg);
                    for (size_t k = 1; k < m.len; ++k) {
                        // RTC registers wrap after the last: the bytes 0x0F, a, b put a in
                        // register 15 and b in register 0, leaving the pointer at 1.
                        if (addr == kRtcAddr) {
                            rtc[r % kRtcRegs] = m.buf[k];
                            r = static_cast<uint8_t>((r + 1) % kRtcRegs);
                        } else {
                            bridge.write_reg(ch, r, m.buf[k]);
                            r = static_cast<uint8_t>(r == 0 ? 0 : r + 1);
                        }
                    }
                    // Storing the pointer is what lets a later read message, in this call or
                    // another, start at the register this write named.
                    if (addr == kRtcAddr) {
                        rtc_pointer = r;
                    } else {
                        bridge_pointer[addr] = r;
                    }
                } else if (*err == 0) {
                    uint8_t r = static_cast<uint8_t>(reg);
                    for (size_t k = 0; k < m.len; ++k) {
                        if (addr == kRtcAddr) {
                            m.buf[k] = rtc[r % kRtcRegs];
                            r = static_cast<uint8_t>((r + 1) % kRtcRegs);
                        } else {
                            m.buf[k] = bridge.read_reg(ch, r);
                            r = static_cast<uint8_t>(r == 0 ? 0 : r + 1);
                        }
                    }
                    // Only the RTC's pointer moves on after a read; a bridge address keeps the one
                    // its last write message set.
                    if (addr == kRtcAddr) {
                        rtc_pointer = r;
                    }
                    e.bytes.assign(m.buf, m.buf + m.len);
                }
                done.push_back(std::move(e));
            }
            const int result = *err ? -1 : static_cast<int>(rd->nmsgs);
            // Every message of the call carries the call's result.
            for (LogEntry& e : done) {
                e.result = result;
                e.err = *err;
                log(std::move(e));
            }
            return result;
        }
        default:
            *err = ENOTTY;
            return -1;
    }

    // I2C_SMBUS.
    auto* d = reinterpret_cast<i2c_smbus_ioctl_data*>(arg);
    if (d == nullptr) {
        *err = EFAULT;
        return -1;
    }
    const bool read = d->read_write == I2C_SMBUS_READ;
    const uint8_t reg = d->command;
    const int addr = file.addr;
    const int ch = Bridge::channel_of(addr);
    LogEntry e;
    e.kind = read ? Ev::SmbusRead : Ev::SmbusWrite;
    e.addr = addr;
    e.reg = reg;
    e.size = static_cast<int>(d->size);

    // Any is only a placeholder: each accepted form below replaces it, and the others set an errno
    // that keeps it from bus_fault.
    Op op = Op::Any;
    size_t length = 0;
    if (d->read_write != I2C_SMBUS_READ && d->read_write != I2C_SMBUS_WRITE) {
        *err = EINVAL;  // the adapter checks the direction before anything else
    } else if (d->size == I2C_SMBUS_BYTE_DATA) {
        op = read ? Op::ReadByte : Op::WriteByte;
        length = 1;
    } else if (d->size == I2C_SMBUS_I2C_BLOCK_BROKEN || d->size == I2C_SMBUS_I2C_BLOCK_DATA) {
        op = read ? Op::ReadBlock : Op::WriteBlock;
        if (d->data != nullptr) {
            // A broken-form read always asks for the full 32 bytes.
            length = (read && d->size == I2C_SMBUS_I2C_BLOCK_BROKEN) ? I2C_SMBUS_BLOCK_MAX
                                                                     : d->data->block[0];
        }
        // An empty block write is allowed, an empty block read is not. The upper bound keeps the
        // loops below inside the caller's block.
        if (length > I2C_SMBUS_BLOCK_MAX || (read && length == 0)) {
            *err = EINVAL;
        }
    } else {
        *err = EINVAL;  // forms the adapter does not offer here
    }
    if (*err == 0 && d->data == nullptr) {
        *err = EFAULT;
    }
    int deliver = -1;
    if (*err == 0) {
        *err = bus_fault(addr, op, reg, op == Op::ReadBlock ? &deliver : nullptr);
    }
    // A rule can only shorten: 4 cuts a 32-byte read to 4, while 40 leaves it at 32. The device is
    // then asked for just that many, so the rest stay unread.
    if (deliver >= 0 && static_cast<size_t>(deliver) < length) {
        length = static_cast<size_t>(deliver);
    }
    // Asked after the fault rules, so a rule's errno wins over an absent device's, and the
    // operation counts for the rule either way.
    if (*err == 0) {
        *err = device_error(addr);
    }
    if (*err == 0) {
        i2c_smbus_data* data = d->data;
        if (op == Op::ReadByte) {
            data->byte = addr == kRtcAddr ? rtc[reg % kRtcRegs] : bridge.read_reg(ch, reg);
            e.bytes.push_back(data->byte);
        } else if (op == Op::WriteByte) {
            if (addr == kRtcAddr) {
                rtc[reg % kRtcRegs] = data->byte;
            } else {
                bridge.write_reg(ch, reg, data->byte);
            }
            e.bytes.push_back(data->byte);
        } else if (op == Op::WriteBlock) {
            for (size_t k = 0; k < length; ++k) {
                // block[0] holds the length, so data byte k sits at k + 1.
                const uint8_t value = data->block[k + 1];
                // Register 0 is the bridge FIFO and takes every byte; from any other register the
                // bytes go to consecutive ones, so three bytes from 3 land in 3, 4 and 5.
                const uint8_t r = static_cast<uint8_t>(reg == 0 ? 0 : reg + k);
                if (addr == kRtcAddr) {
                    rtc[r % kRtcRegs] = value;
                } else {
                    bridge.write_reg(ch, r, value);
                }
                e.bytes.push_back(value);
            }
        } else {
            if (addr == kRtcAddr) {
                for (size_t k = 0; k < length; ++k) {
                    data->block[k + 1] = rtc[(reg + k) % kRtcRegs];
                }
            } else if (reg == 0) {
                bridge.read_fifo(ch, &data->block[1], length);
            } else {
                for (size_t k = 0; k < length; ++k) {
                    data->block[k + 1] = bridge.read_reg(ch, static_cast<uint8_t>(reg + k));
                }
            }
            // Tells the caller how many bytes arrived, which is the reduced count after a
            // shortened read.
            data->block[0] = static_cast<uint8_t>(length);
            e.bytes.assign(&data->block[1], &data->block[1] + length);
        }
    }
    // Requests refused for their form, length or null data are logged here too, with no bytes.
    e.result = *err ? -1 : 0;
    e.err = *err;
    log(std::move(e));
    return *err ? -1 : 0;
}

}  // namespace vornsim
