// The simulated i2c-dev adapter behind /dev/i2c-1: address selection, the
// SMBus transfer forms (byte data, I2C block) and combined I2C_RDWR
// transfers, dispatched by address to the devices attached to it.  An
// address with no device, or one whose device does not acknowledge, fails
// its transfers with EREMOTEIO (never its selection), as the kernel does.
// Fault rules make chosen operations fail or deliver short.  Every
// selection and transfer is logged with its bytes and result.
//
// Every transfer takes its bit time on the bus (sim/i2c/bus.h): it waits
// for the bus, and a device sees its data at the instant bus.h names.  A
// transfer's log entry is stamped at that instant (a combined transfer's
// entries at its last message's).
//
// Used with the board lock held.
#pragma once

#include <cerrno>
#include <map>
#include <vector>

#include "sim/i2c/bus.h"
#include "sim/i2c/device.h"
#include "sim/log/log.h"

namespace vornsim {

// Which bus operation a fault rule hits.  Any covers every transfer, not
// the selection (a missing device fails transfers, never I2C_SLAVE).
enum class Op { Any, Select, ReadByte, WriteByte, ReadBlock, WriteBlock, RdWr };

struct BusFault {
    int addr = -1;  // -1: any address; else 0 to 0x7F
    Op op = Op::Any;
    int reg = -1;         // -1: any register; else 0 to 255
    int skip = 0;         // let this many matching operations through first (>= 0)
    int count = -1;       // how many to fail after that (>= 1); -1: all
    int err = EREMOTEIO;  // errno value of the failure (> 0)
    // >= 0: a hit block read does not fail but delivers only this many of
    // the bytes asked for (the rest stay in the FIFO); -1: off.
    int deliver = -1;
    // 0 to 255: a hit block read does not fail, takes its bytes from the
    // device as usual, but its reply's length byte says this many, as a
    // faulty adapter driver's might (more than was asked for, even more
    // than a block holds); -1: off.
    int reply_length = -1;
};

class I2cAdapter {
  public:
    I2cAdapter(Log& log, Clock& clock) : log_(log), bus_(clock) {}

    // `device` answers at `addr` from now on; null detaches.
    void attach(int addr, I2cDevice* device);
    // False (nothing changed) when a field is outside its documented range.
    static bool valid(const BusFault& fault);
    void add_fault(const BusFault& fault);
    void clear_faults() { faults_.clear(); }

    // The wire: its clock and what it carried.
    I2cBus& bus() { return bus_; }
    const I2cBus& bus() const { return bus_; }

    // The ioctl on an open adapter whose selected address is `*selected`
    // (-1: none yet): the result of the real call, its errno in `*err`.
    // `lk` holds the board lock exactly once, so that a transfer can hold
    // the caller for its bit time; null: no transfer takes time.
    int ioctl(int* selected, unsigned long request, unsigned long arg, int* err,
              BoardLock* lk = nullptr);

  private:
    struct Rule {
        BusFault rule;
        int seen = 0;
        int failed = 0;
    };

    // How a rule that does not fail it changes a block read.
    struct BlockChange {
        int deliver = -1;
        int reply_length = -1;
    };
    // An errno value when a fault rule fails this operation, else 0.  A
    // rule with `deliver` or `reply_length` set changes a block read
    // instead: *change is set and 0 returned.
    int fault(int addr, Op op, int reg, BlockChange* change = nullptr);
    // The device answering at `addr`, or null (the errno in `*err`).
    I2cDevice* device(int addr, int* err) const;
    int select(int* selected, unsigned long addr, int* err);
    int rdwr(unsigned long arg, int* err, BoardLock* lk);
    int smbus(int addr, unsigned long arg, int* err, BoardLock* lk);

    Log& log_;
    I2cBus bus_;
    std::map<int, I2cDevice*> devices_;
    std::vector<Rule> faults_;
};

}  // namespace vornsim
