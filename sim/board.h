// The simulated board: what the driver sees through the platform seam.
//
// One board per process.  It simulates the i2c-dev device /dev/i2c-1 (the
// dual-UART bridge at 0x6C and 0x5C, the real-time clock at 0x51), the sysfs
// GPIO tree, the wall clock, sleeps, threads, the bus lock and semaphores.
// A modem model (modem_port.h) can sit on the bridge's two UARTs.
//
// Time runs in one of two modes:
//  - Virtual: the clock moves only while every thread that runs driver code
//    is blocked in the seam (sleep, mutex wait, semaphore wait, join); it then
//    jumps to the next wake-up or scheduled event.  A 30 s limit costs
//    microseconds and gives the same answer on every run.  Threads join the
//    clock on their first seam call and leave it when they exit; a thread
//    that blocks outside the seam (a plain std::thread::join, a condition
//    variable) holds the clock still, so tests use spawn() and sleep_us().
//    When every thread waits without a time limit while events keep coming,
//    the clock parks after a day of board time or a million events, with a
//    Note in the log and a line on standard error; a thread that ends
//    holding a mutex hands it to the next waiter, with a Note too.
//  - Real: sleeps, locks and semaphores are the POSIX ones and the clock is
//    the wall clock; scheduled events run on a board thread.  For real peers
//    (TCP, Node.js scripts).
//
// Everything the driver does is logged with its time: selections, SMBus and
// I2C_RDWR transfers with their bytes and transfer sizes, sysfs opens, reads,
// writes and closes with their texts and results, pin changes, lock holds.
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../platform/vorn_platform.h"
#include "modem_port.h"

namespace vornsim {

enum class TimeMode { Virtual, Real };

struct BoardOptions {
    TimeMode time = TimeMode::Virtual;
    // Wall-clock reading at reset, microseconds since 1970 (virtual mode).
    int64_t start_epoch_us = 1767225600LL * 1000000;  // 2026-01-01 00:00:00 UTC
    // Both UARTs; a byte takes 10 bit times to cross.
    int uart_baud = 115200;
    // false: opening /dev/i2c-1 fails with ENOENT.
    bool i2c_device = true;
    // false: the sysfs GPIO tree has no export file (kernel without sysfs GPIO).
    bool gpio_export = true;
    // false: bytes that reach a full receive FIFO are lost (overrun);
    // true: the far end holds them back until there is room.
    bool rx_flow_control = true;
    // Newest log entries kept.
    size_t log_capacity = 200000;
};

enum class Ev {
    Open,        // path, result (fd or -1), err
    Read,        // path, text read, result
    Write,       // path, text written, result
    Close,       // path, result
    Select,      // addr (I2C_SLAVE), result
    SmbusRead,   // addr, reg, size (I2C_SMBUS_* transfer size), bytes delivered, result
    SmbusWrite,  // addr, reg, size, bytes written, result
    RdWr,        // addr, bytes of the message (register first), result
    Pin,         // addr = host GPIO number, result = new level (host output lines)
    BridgePin,   // addr = channel address, reg = bit, result = new level (bridge outputs)
    LockTake,    // object = the mutex, once acquired
    LockGive,    // object = the mutex
    Sleep,       // result = microseconds asked
    SemPost,     // object = the semaphore
    SemWait,     // object = the semaphore, once taken
    ThreadStart,
    ThreadJoin,
    Note,        // text
};

struct LogEntry {
    int64_t t_us = 0;  // board clock, microseconds since reset
    int thread = 0;    // small id of the calling thread, in order of first appearance
    Ev kind = Ev::Note;
    int addr = -1;
    int reg = -1;
    int size = -1;
    std::vector<uint8_t> bytes;
    std::string path;
    std::string text;
    const void* object = nullptr;
    long result = 0;
    int err = 0;
};

// Which bus operation a fault rule hits.  Any covers every transfer, not
// the selection (a missing device fails transfers, never I2C_SLAVE).
enum class Op { Any, Select, ReadByte, WriteByte, ReadBlock, WriteBlock, RdWr };

struct BusFault {
    int addr = -1;   // -1: any address
    Op op = Op::Any;
    int reg = -1;    // -1: any register
    int skip = 0;    // let this many matching operations through first
    int count = -1;  // how many to fail after that; -1: all
    int err = EREMOTEIO;
};

struct FileFault {
    std::string path;     // exact path
    bool on_open = true;  // fail the open; false: fail (or shorten) writes
    int skip = 0;
    int count = -1;
    int err = EACCES;
    long short_write = -1;  // >= 0: a write returns this count instead of failing
};

class Board {
public:
    // Makes a fresh board: unpowered, no GPIO exported, empty FIFOs and log,
    // clock at zero, faults cleared; the installed modem is reset too.
    // Call while no driver thread runs.
    void reset(const BoardOptions& options = BoardOptions());
    const BoardOptions& options() const;

    // The platform table to hand to vorn_platform_attach (or nelo-init).
    const vorn_platform* platform();

    // Clock.
    int64_t now_us() const;    // since reset
    int64_t epoch_us() const;  // wall clock
    // Blocks the calling thread for `us` on the board clock.
    void sleep_us(int64_t us);
    // Sleeps in steps of `step_us` until `done()` holds or `limit_us` passed;
    // returns done().
    bool wait_until(const std::function<bool()>& done, int64_t limit_us,
                    int64_t step_us = 1000);
    // Waits on a semaphore through the board (virtual mode lets time move);
    // true when it was taken within `limit_us` (negative: no limit).
    bool sem_wait_for(sem_t* sem, int64_t limit_us);

    // A thread that takes part in virtual time from its first instruction.
    class Thread {
    public:
        Thread() = default;
        Thread(Thread&&) noexcept;
        Thread& operator=(Thread&&) noexcept;
        ~Thread();  // joins if still joinable
        void join();  // through the board: lets virtual time move meanwhile
        bool joinable() const;
    private:
        friend class Board;
        struct State;
        std::shared_ptr<State> state_;
    };
    Thread spawn(std::function<void()> body);

    // Scheduled events of tests, run with the board lock held.
    void schedule(int64_t at_us, std::function<void()> fn);

    // Host GPIO lines (sysfs).
    bool exported(int gpio) const;
    std::string direction(int gpio) const;  // "in", "out" or "" when not exported
    int host_level(int gpio) const;          // level of an exported line, else -1
    // Exports a line as if done earlier (a board already set up).
    void preset_gpio(int gpio, const std::string& direction, int value = 0);
    void add_file_fault(const FileFault& fault);

    // The bridge chip.
    bool bridge_powered() const;  // PCB_PWRON high and MAX_RESET_N not low
    // Power-up and leaving reset clear every register, so set them after;
    // set_reg of 0x19 also gives the input pins its levels, so that the
    // register reads back as set whatever the directions.
    uint8_t reg(int addr, uint8_t reg) const;       // stored register value
    void set_reg(int addr, uint8_t reg, uint8_t v);  // store a register value
    void set_input(int addr, int bit, int level);    // level on a GPIO input
    int tx_level(int addr) const;
    int rx_level(int addr) const;
    // Bytes toward the host on a channel, as if the far end sent them
    // (they enter the receive FIFO at the UART rate).
    void inject(int addr, const std::string& bytes);
    // Every byte that has left a channel's transmit FIFO since reset
    // (or since the last call) toward the far end.
    std::string take_sent(int addr);
    // When false, bytes written to a transmit FIFO stay there (a stalled UART).
    void set_tx_draining(int addr, bool draining);
    void add_bus_fault(const BusFault& fault);
    void clear_faults();  // bus and file faults

    // Faults of the host beyond the bus and the files; reset() clears them.
    // The next `count` thread creations through the seam fail with `err`
    // (-1: every one), as pthread_create does when the process is out of
    // threads or memory.
    void fail_thread_creation(int count, int err = EAGAIN);
    // Moves the wall clock that gettimeofday and time report by `delta_us`
    // (negative: backwards), as a change of the system time does; the board
    // clock behind sleeps and events goes on undisturbed.
    void shift_wall_clock(int64_t delta_us);
    // Threads made through the seam (the driver's) and not yet joined.
    int seam_threads() const;

    // The real-time clock at 0x51.
    bool rtc_present() const;
    void set_rtc_present(bool present);
    uint8_t rtc_reg(uint8_t reg) const;
    // The clock's time registers decoded from BCD: "20YY-MM-DD hh:mm:ss".
    std::string rtc_time() const;

    // The modem on the bridge's UARTs (none until one is installed).
    void set_modem(std::unique_ptr<ModemModel> modem);
    ModemModel* modem_model() const;

    // The log.
    std::vector<LogEntry> log() const;
    void clear_log();
    void set_logging(bool on);
    void note(const std::string& text);

    struct Impl;
    Impl& impl();

private:
    friend Board& board();
    Board();
    ~Board();
    std::unique_ptr<Impl> impl_;
};

// The board of this process.
Board& board();

}  // namespace vornsim
