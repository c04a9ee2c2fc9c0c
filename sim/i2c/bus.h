// The time a transaction takes on the simulated i2c bus, and the bus as one
// shared wire that a transaction holds from its start to its stop.
//
// At a bus clock of f Hz a bit time is 1/f s, and a transaction costs:
//  - a start or a repeated start: 1 bit time;
//  - a stop: 1 bit time;
//  - every byte with its acknowledge bit: 9 bit times (the address byte, the
//    register byte and each data byte; a read's last byte carries the
//    master's not-acknowledge in the same place).
// So, for the forms the adapter offers:
//  - SMBus byte-data write: start, address, register, data, stop: 29;
//  - SMBus byte-data read: start, address, register, repeated start,
//    address, data, stop: 39;
//  - I2C block write of n bytes: start, address, register, n data, stop:
//    20 + 9n.  No length byte goes on the wire: in the I2C-block forms the
//    length lives only in the kernel's data block;
//  - I2C block read of n bytes: start, address, register, repeated start,
//    address, n data, stop: 30 + 9n, so 318 for 32 bytes (3180 us at
//    100 kHz, 795 us at 400 kHz);
//  - I2C_RDWR: each message a start (the first) or a repeated start, its
//    address and its bytes, 10 + 9n, and one stop at the end;
//  - a transfer that no device acknowledges, or that a fault rule fails:
//    start, address (not acknowledged), stop: 11; in a combined transfer the
//    messages before the failing one count whole;
//  - a block read that a fault rule shortens: only the bytes delivered;
//  - a transfer whose device stops acknowledging while it is on the wire
//    (its supply dropped): the bit times up to its data instant (below) and
//    a stop;
//  - the selection (I2C_SLAVE) and a request refused before it reaches the
//    wire (a bad size, length or pointer): nothing.
// Nothing else is counted: no bus-free time between a stop and the next
// start, no clock stretching, no time the host's kernel and controller take
// between transfers.  A transaction holds the calling thread for its bit
// times rounded up to the whole microsecond of the board clock.
//
// When a device sees the data (the instant the FIFOs are sampled or filled;
// before and after it the UARTs go on filling and draining them):
//  - a read takes its data at its first data bit, bit 29 of a byte-data or
//    block read; a block read takes all of its bytes at that instant, so
//    bytes that reach a FIFO during its data phase wait for the next read;
//  - a write hands its data over when its first data byte has been
//    acknowledged, bit 28 (bit 19, the register's acknowledge, for a block
//    write without data); all bytes of a block write enter the FIFO then;
//  - a combined message likewise: a read message at its first data bit
//    (10 bits into the message), a write message once its first byte (the
//    register pointer) has been acknowledged (19 bits into it).
// Whether a device acknowledges its address is decided at the start.
//
// The bus is held from the start to the stop: a transaction of a second
// thread waits for the first one's stop, and the bus is handed to waiters
// in the order they came.  On virtual time the holds and the waits cost no
// real time; on real time they take it for real.  At a bus clock of 0 no
// transaction takes any time and none waits; their bit times are still
// counted.
//
// Used with the board lock held.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>

#include "sim/time/clock.h"

namespace vornsim {

// Bit times of the forms, as counted above.
namespace bus_bits {
constexpr int64_t kStart = 1;
constexpr int64_t kStop = 1;
constexpr int64_t kByte = 9;  // a byte with its acknowledge bit
// A transfer that ends after its address: start, address, stop.
constexpr int64_t kNotAcknowledged = kStart + kByte + kStop;
// The instant a read's data is taken (its first data bit) and a write's is
// handed over (its first data byte acknowledged), counted from the start.
constexpr int64_t kReadDataAt = kStart + 2 * kByte + kStart + kByte;  // 29
constexpr int64_t kWriteDataAt = kStart + 3 * kByte;                  // 28

constexpr int64_t byte_data_write() {
    return kStart + 3 * kByte + kStop;
}
constexpr int64_t byte_data_read() {
    return kStart + 2 * kByte + kStart + 2 * kByte + kStop;
}
constexpr int64_t block_write(int64_t n) {
    return kStart + 2 * kByte + n * kByte + kStop;
}
constexpr int64_t block_read(int64_t n) {
    return kStart + 2 * kByte + kStart + kByte + n * kByte + kStop;
}
// One message of a combined transfer, without the final stop.
constexpr int64_t message(int64_t n) {
    return kStart + kByte + n * kByte;
}
}  // namespace bus_bits

// What the bus carried since the board's reset, in all or of one kind of
// transaction.
struct BusCount {
    int64_t transactions = 0;  // failed ones included
    int64_t bits = 0;          // bit times on the wire
    int64_t busy_ns = 0;       // bits at the bus clock each ran at (0 at clock 0)
    int64_t data_bytes = 0;    // data bytes on the wire (no address or register bytes)
};

struct BusStats {
    int clock_hz = 0;  // the bus clock now
    BusCount total;
    BusCount read_byte;    // SMBus byte-data reads
    BusCount write_byte;   // SMBus byte-data writes
    BusCount read_block;   // I2C block reads
    BusCount write_block;  // I2C block writes
    BusCount rdwr;         // combined I2C_RDWR transfers
    int64_t failed = 0;    // transactions that failed on the wire
    int64_t wait_ns = 0;   // time callers spent waiting for another's stop
};

class I2cBus {
  public:
    explicit I2cBus(Clock& clock) : clock_(clock) {}

    // The clock for transactions that start from now on, in Hz (0: no bus
    // time).  reset() also clears the counters.
    void reset(int clock_hz);
    void set_clock_hz(int clock_hz) { clock_hz_ = clock_hz; }
    int clock_hz() const { return clock_hz_; }
    BusStats stats() const;

    enum class Kind { ReadByte, WriteByte, ReadBlock, WriteBlock, RdWr };

    // One transaction: the constructor waits for the bus and starts it, the
    // adapter calls reach() before each instant at which a device sees data
    // and finish() with what went on the wire, which holds the caller until
    // the stop and frees the bus.  `lk` holds the board lock exactly once;
    // null: nothing takes time (the transaction is only counted).
    class Transaction {
      public:
        Transaction(I2cBus& bus, BoardLock* lk);
        ~Transaction();
        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;

        // Holds the caller until `bits` bit times after the start.
        void reach(int64_t bits);
        // Counts the transaction and holds the caller until its stop.
        void finish(Kind kind, int64_t bits, int64_t data_bytes, bool failed);

      private:
        I2cBus& bus_;
        BoardLock* lk_;
        ThreadRec* me_ = nullptr;
        int hz_ = 0;
        bool owner_ = false;
        int64_t start_us_ = 0;
        bool finished_ = false;
    };

  private:
    BusCount& count(Kind kind);
    void hold_until(ThreadRec* me, int64_t at_us, BoardLock& lk);
    // Waits until the bus is free and takes it; false when it cannot be
    // waited for here (the transaction then runs without holding it).
    bool take(ThreadRec* me, BoardLock& lk);
    void give();

    Clock& clock_;
    int clock_hz_ = 0;
    BusStats stats_;
    bool busy_ = false;
    ThreadRec* owner_ = nullptr;        // virtual time: the holder
    std::deque<ThreadRec*> waiters_;    // virtual time: in the order they came
    std::condition_variable_any free_;  // real time
    uint64_t next_ticket_ = 0;          // real time: the order of waiters
    uint64_t serving_ = 0;
};

}  // namespace vornsim
