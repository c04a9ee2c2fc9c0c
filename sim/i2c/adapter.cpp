/*
 * Answers the ioctls of an i2c bus device for simulated chips, as an i2c-dev file would. ioctl()
 * sends each request to address selection, SMBus transfers or combined read/write messages; the
 * outcome comes back as a return value with the errno in `err`. A transfer first asks the fault
 * rules, then whether a chip acknowledges, waits on the bus until the data's moment, and asks the
 * chip again before touching its registers. The result goes to the board log and the bits spent to
 * the bus. The selected address belongs to the caller, while chips and fault rules are shared by
 * all callers.
 */
#include "sim/i2c/adapter.h"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <utility>

namespace vornsim {
namespace {

constexpr unsigned kMaxRdwrMessages = 42;  // the kernel's limit per ioctl

}  // namespace

// Keeps the bare pointer without taking ownership, so a device must be detached with nullptr, or
// replaced, before it is destroyed. Attaching at an occupied address replaces the earlier device.
void I2cAdapter::attach(int addr, I2cDevice* device) {
    if (device == nullptr) {
        devices_.erase(addr);
    } else {
        devices_[addr] = device;
    }
}

// Here -1 means "any" for addr and reg, "without limit" for count, and "not changed" for deliver
// and reply_length. A count of 0 is refused because such a rule could never fire.
bool I2cAdapter::valid(const BusFault& f) {
    return f.addr >= -1 && f.addr <= 0x7F && f.reg >= -1 && f.reg <= 0xFF && f.skip >= 0 &&
           (f.count == -1 || f.count >= 1) && f.err > 0 && f.deliver >= -1 &&
           f.reply_length >= -1 && f.reply_length <= 0xFF && f.op >= Op::Any && f.op <= Op::RdWr;
}

void I2cAdapter::add_fault(const BusFault& fault) {
    faults_.push_back({fault, 0, 0});
}

// Walks the rules in the order they were added; the first that fires decides, and later rules do
// not count that transfer. A rule still skipping or used up lets the search go on. With skip 2 and
// count 1, the first two matching transfers pass, the third fails and later ones pass. A return of
// 0 can also mean that `change` was filled: the transfer then succeeds with altered data.
int I2cAdapter::fault(int addr, Op op, int reg, BlockChange* change) {
    for (Rule& r : faults_) {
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
        ++r.seen;
        if (r.seen <= f.skip || (f.count >= 0 && r.failed >= f.count)) {
            continue;
        }
        ++r.failed;
        // Only block reads pass `change`. For other transfers a rule with deliver or reply_length
        // set falls through and fails them with its err.
        if ((f.deliver >= 0 || f.reply_length >= 0) && change != nullptr) {
            change->deliver = f.deliver;
            change->reply_length = f.reply_length;
            return 0;
        }
        return f.err;
    }
    return 0;
}

I2cDevice* I2cAdapter::device(int addr, int* err) const {
    auto it = devices_.find(addr);
    // A chip that is attached but does not acknowledge looks the same to the driver as an empty
    // address.
    if (it == devices_.end() || !it->second->acknowledges()) {
        *err = EREMOTEIO;  // nobody acknowledges the address
        return nullptr;
    }
    return it->second;
}

int I2cAdapter::ioctl(int* selected, unsigned long request, unsigned long arg, int* err,
                      BoardLock* lk) {
    *err = 0;
    switch (request) {
        case I2C_SLAVE:
        case I2C_SLAVE_FORCE:
            return select(selected, arg, err);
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
        // Both settings are accepted and have no effect on later transfers.
        case I2C_TIMEOUT:
            return 0;
        case I2C_SMBUS:
            return smbus(*selected, arg, err, lk);
        case I2C_RDWR:
            return rdwr(arg, err, lk);
        default:
            *err = ENOTTY;
            return -1;
    }
}

int I2cAdapter::select(int* selected, unsigned long addr, int* err) {
    LogEntry e;
    e.kind = Ev::Select;
    e.addr = static_cast<int>(addr);
    *err = addr > 0x7F ? EINVAL : fault(static_cast<int>(addr), Op::Select, -1);
    if (*err == 0) {
        *selected = static_cast<int>(addr);
    }
    e.result = *err ? -1 : 0;
    e.err = *err;
    log_.add(std::move(e));
    return *err ? -1 : 0;
}

// Runs the messages in order and stops at the first failure, returning the message count or -1.
// Writes done before the failure have already reached their chip and are not undone. The addresses
// come from the messages themselves, so the selected address plays no part.
int I2cAdapter::rdwr(unsigned long arg, int* err, BoardLock* lk) {
    auto* rd = reinterpret_cast<i2c_rdwr_ioctl_data*>(arg);
    if (rd == nullptr || (rd->nmsgs > 0 && rd->msgs == nullptr)) {
        *err = EFAULT;
        return -1;
    }
    if (rd->nmsgs > kMaxRdwrMessages) {
        *err = EINVAL;
        return -1;
    }
    // Taken once for the whole call, so the messages share one transaction and one stop, and
    // `bits` runs on from message to message.
    I2cBus::Transaction wire(bus_, lk);
    int64_t bits = 0;
    int64_t data_bytes = 0;
    std::vector<LogEntry> done;
    for (unsigned i = 0; i < rd->nmsgs && *err == 0; ++i) {
        i2c_msg& m = rd->msgs[i];
        const bool read = (m.flags & I2C_M_RD) != 0;
        const int addr = m.addr;
        LogEntry e;
        e.kind = Ev::RdWr;
        e.addr = addr;
        if (m.len > 0 && m.buf == nullptr) {
            *err = EFAULT;
        }
        auto it = devices_.find(addr);
        // The register is worked out for the rules and the log: a write names it in its first
        // byte, a read continues at the chip's current pointer. An empty write leaves -1, which
        // only rules for any register match.
        int reg = -1;
        if (!read && m.len > 0 && m.buf != nullptr) {
            reg = m.buf[0];
        } else if (read) {
            reg = it == devices_.end() ? 0 : it->second->pointer();
        }
        e.reg = reg;
        const bool refused = *err != 0;  // never reached the wire
        if (*err == 0) {
            *err = fault(addr, Op::RdWr, reg);
        }
        I2cDevice* dev = *err == 0 ? device(addr, err) : nullptr;
        if (dev != nullptr) {
            // A read message's data at its first data bit; a write's once
            // its first byte (the register pointer) is acknowledged.
            const int64_t at = read || m.len == 0 ? bus_bits::message(0) : bus_bits::message(1);
            wire.reach(bits + at);
            if (dev->acknowledges()) {
                bits += bus_bits::message(m.len);
                data_bytes += m.len;
            } else {
                // The chip lost its supply while the transfer was on the wire.
                *err = EREMOTEIO;
                bits += at;
                dev = nullptr;
            }
        } else if (!refused) {
            bits += bus_bits::message(0);  // its address, not acknowledged
        }
        if (dev != nullptr && !read) {
            e.bytes.assign(m.buf, m.buf + m.len);
            dev->write_message(m.buf, m.len);
        } else if (dev != nullptr) {
            dev->read_message(m.buf, m.len);
            e.bytes.assign(m.buf, m.buf + m.len);
        }
        done.push_back(std::move(e));
    }
    // Log entries wait in `done` until here because the result is not known earlier: if the second
    // of two messages fails, the first is logged as failed too.
    const int result = *err ? -1 : static_cast<int>(rd->nmsgs);
    // Every message of the call carries the call's result.
    for (LogEntry& e : done) {
        e.result = result;
        e.err = *err;
        log_.add(std::move(e));
    }
    // No bits means no message got onto the wire, as with an empty call or a null buffer in the
    // first message, and then nothing is counted as a transfer.
    if (bits > 0) {
        wire.finish(I2cBus::Kind::RdWr, bits + bus_bits::kStop, data_bytes, *err != 0);
    }
    return result;
}

// Checks the whole request first, then performs it on the bus. Requests refused by the checks are
// logged but take no bus time and do not advance the fault rules.
int I2cAdapter::smbus(int addr, unsigned long arg, int* err, BoardLock* lk) {
    auto* d = reinterpret_cast<i2c_smbus_ioctl_data*>(arg);
    if (d == nullptr) {
        *err = EFAULT;
        return -1;
    }
    const bool read = d->read_write == I2C_SMBUS_READ;
    const uint8_t reg = d->command;
    LogEntry e;
    e.kind = read ? Ev::SmbusRead : Ev::SmbusWrite;
    e.addr = addr;
    e.reg = reg;
    e.size = static_cast<int>(d->size);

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
        // A block write may carry no data, but a block read must ask for 1 to 32 bytes. Without
        // the upper limit the copies below would run past the block buffer.
        if (length > I2C_SMBUS_BLOCK_MAX || (read && length == 0)) {
            *err = EINVAL;
        }
    } else {
        *err = EINVAL;  // forms the adapter does not offer here
    }
    if (*err == 0 && d->data == nullptr) {
        *err = EFAULT;
    }
    if (*err != 0) {
        // Refused before anything reached the wire.
        e.result = -1;
        e.err = *err;
        log_.add(std::move(e));
        return -1;
    }
    I2cBus::Transaction wire(bus_, lk);
    BlockChange change;
    *err = fault(addr, op, reg, op == Op::ReadBlock ? &change : nullptr);
    // A rule can only shorten the read: with 32 bytes asked and deliver 5, five bytes are
    // transferred, timed and logged, and a deliver of 40 changes nothing.
    if (change.deliver >= 0 && static_cast<size_t>(change.deliver) < length) {
        length = static_cast<size_t>(change.deliver);
    }
    I2cDevice* dev = *err == 0 ? device(addr, err) : nullptr;
    const I2cBus::Kind kind = op == Op::ReadByte     ? I2cBus::Kind::ReadByte
                              : op == Op::WriteByte  ? I2cBus::Kind::WriteByte
                              : op == Op::WriteBlock ? I2cBus::Kind::WriteBlock
                                                     : I2cBus::Kind::ReadBlock;
    // The charge for a transfer that gets no further than its address, be it through a fault rule
    // or a silent chip; the branches below replace it once the chip has answered.
    int64_t bits = bus_bits::kNotAcknowledged;
    if (dev != nullptr) {
        const bool reads = op == Op::ReadByte || op == Op::ReadBlock;
        // An empty block write has no data byte to wait for, so the moment chosen is one bit
        // before its end, ahead of the stop.
        const int64_t at = reads                                 ? bus_bits::kReadDataAt
                           : op == Op::WriteBlock && length == 0 ? bus_bits::block_write(0) - 1
                                                                 : bus_bits::kWriteDataAt;
        wire.reach(at);
        // The chip may have lost its supply while the transfer was on the
        // wire: it acknowledges nothing from then on.
        if (!dev->acknowledges()) {
            *err = EREMOTEIO;
            bits = at + bus_bits::kStop;
            dev = nullptr;
        }
    }
    if (dev != nullptr) {
        i2c_smbus_data* data = d->data;
        // block[0] holds the length, so the data starts at block[1].
        uint8_t* block = &data->block[1];
        switch (op) {
            case Op::ReadByte:
                data->byte = dev->read_byte(reg);
                e.bytes.push_back(data->byte);
                bits = bus_bits::byte_data_read();
                break;
            case Op::WriteByte:
                dev->write_byte(reg, data->byte);
                e.bytes.push_back(data->byte);
                bits = bus_bits::byte_data_write();
                break;
            case Op::WriteBlock:
                dev->write_block(reg, block, length);
                e.bytes.assign(block, block + length);
                bits = bus_bits::block_write(static_cast<int64_t>(length));
                break;
            default:
                dev->read_block(reg, block, length);
                // The reported length may differ from what was delivered: a reply_length of 32
                // with deliver 5 tells the driver 32 although five bytes were filled in. The log
                // and the bus count keep the five.
                data->block[0] = static_cast<uint8_t>(
                    change.reply_length >= 0 ? static_cast<size_t>(change.reply_length) : length);
                e.bytes.assign(block, block + length);
                bits = bus_bits::block_read(static_cast<int64_t>(length));
                break;
        }
    }
    e.result = *err ? -1 : 0;
    e.err = *err;
    log_.add(std::move(e));
    // Failed transfers are finished too, with their bits but no data bytes, so they still take up
    // bus time.
    wire.finish(kind, bits, dev != nullptr ? static_cast<int64_t>(length) : 0, *err != 0);
    return *err ? -1 : 0;
}

}  // namespace vornsim
