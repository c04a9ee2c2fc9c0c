// The simulated board: what the driver sees through the platform seam.
//
// One board per process.  It simulates the i2c-dev device /dev/i2c-1 (the
// dual-UART bridge at 0x6C and 0x5C, the real-time clock at 0x51), the sysfs
// GPIO tree, the wall clock and the monotonic clock, the kernel's clock
// synchronisation and the setting of the system clock, sleeps, threads, the
// bus lock and semaphores.
// A modem model (sim/modem/port.h) can sit on the bridge's two UARTs.
//
// The board is the one place that wires its devices together (by the
// numbers of sim/wiring.h): the i2c adapter (sim/i2c) with the bridge
// (sim/bridge) and the real-time clock (sim/rtc) on it, the sysfs GPIO tree
// (sim/gpio), the clock (sim/time), the log (sim/log) and the modem
// (sim/modem).  Its platform table is built in board/platform.cpp.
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
//  - Real: sleeps, locks and semaphores are the POSIX ones, the board clock
//    is the host's monotonic clock and the wall clock the host's (plus any
//    shift); scheduled events run on a board thread.  For real peers (TCP,
//    Node.js scripts).
//
// Everything the driver does is logged with its time: selections, SMBus and
// I2C_RDWR transfers with their bytes and transfer sizes, sysfs opens, reads,
// writes and closes with their texts and results, pin changes, lock holds.
//
// The i2c bus can run at a set clock (BoardOptions::i2c_clock_hz): every
// transfer then takes its bit time, the bus is busy meanwhile and the UARTs
// go on filling and draining the FIFOs; sim/i2c/bus.h says exactly what a
// transfer costs and at which instant a device sees its data.
#pragma once

#include <semaphore.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/vorn_platform.h"
#include "sim/gpio/sysfs.h"
#include "sim/i2c/adapter.h"
#include "sim/log/log.h"
#include "sim/modem/port.h"
#include "sim/time/time_mode.h"

namespace vornsim {

struct BoardOptions {
    TimeMode time = TimeMode::Virtual;
    // Wall-clock reading at reset, microseconds since 1970 (virtual mode;
    // also the real-time clock's time at reset); >= 0.
    int64_t start_epoch_us = 1767225600LL * 1000000;  // 2026-01-01 00:00:00 UTC
    // The monotonic clock's reading at reset (clock_monotonic of the seam,
    // the time since the host booted), microseconds, >= 0; it moves with
    // the board clock and no change of the wall clock moves it.
    int64_t monotonic_start_us = 0;
    // Both UARTs, in bits per second (> 0); a byte takes 10 bit times.
    int uart_baud = 115200;
    // false: opening /dev/i2c-1 fails with ENOENT.
    bool i2c_device = true;
    // false: there is no sysfs GPIO tree, export file included (a kernel
    // without sysfs GPIO).
    bool gpio_export = true;
    // The header's GPIO controller as the kernel numbers it: header line N
    // (its BCM number) is gpio<gpio_base + N> in sysfs, and numbers outside
    // its gpio_ngpio lines cannot be exported.  Kernels before 6.6 start it
    // at 0; from 6.6 on a Pi 3, Zero 2 W or Pi 4 starts it at 512 and a Pi 5
    // at 571 (set_kernel_gpio sets such a layout).  Everything else of the
    // board names host lines by N.
    int gpio_base = 0;    // >= 0
    int gpio_ngpio = 54;  // >= 1
    // Its label; empty: the tree lists no gpiochip entries at all.
    std::string gpio_label;
    // Other controllers listed beside it (the firmware's expander, the SoC's
    // own banks), when gpio_label is set; their lines cannot be exported.
    std::vector<GpioChip> gpio_other_chips;
    // For this long after an export, the new line's direction and value
    // files refuse write opens with EACCES, as they do on a real system
    // until udev has handed them to the gpio group; in milliseconds of
    // board time, >= 0; 0: no such window.
    int gpio_udev_ms = 0;
    // false: bytes that reach a full receive FIFO are lost (overrun);
    // true: the far end holds them back until there is room.
    bool rx_flow_control = true;
    // Newest log entries kept; older ones are dropped (0: none kept).
    size_t log_capacity = 200000;
    // >= 0: the descriptor that opening /dev/i2c-1 gives while it is free
    // (0: a process that closed its standard input); -1: the board's own
    // numbering, from 1000.
    int i2c_fd = -1;
    // The i2c bus clock in Hz (SCL): 100000 is a stock Raspberry Pi's,
    // 400000 what `dtparam=i2c_arm_baudrate=400000` in config.txt gives.
    // Every transfer then takes its bit time and holds the bus meanwhile
    // (sim/i2c/bus.h); 0: transfers take no time (the instant bus).  0 or
    // kMinI2cClockHz to kMaxI2cClockHz; the default is a stock Pi's.
    int i2c_clock_hz = 100000;
};

constexpr int kMinI2cClockHz = 1000;
constexpr int kMaxI2cClockHz = 5000000;

// Sets `options` to the GPIO tree a Raspberry Pi on a current kernel shows:
// the header's controller `label` (pinctrl-bcm2835, pinctrl-bcm2711 or
// pinctrl-rp1) at `base` with its line count, and the controllers the same
// board lists beside it.  Any other label gets 54 lines and no neighbours.
void set_kernel_gpio(BoardOptions& options, int base, const std::string& label);

struct FileFault {
    std::string path;       // exact path
    bool on_open = true;    // fail the open; false: fail (or shorten) writes
    int skip = 0;           // let this many matching calls through first (>= 0)
    int count = -1;         // how many to fail after that (>= 1); -1: all
    int err = EACCES;       // errno value of the failure (> 0)
    long short_write = -1;  // >= 0: a write returns this count instead of failing; -1: off
};

// The controls below that take arguments check them before they change
// anything: a control given an argument outside its documented range
// returns false, prints "vornsim: <control>: <reason>" on standard error
// and leaves the board as it was.

class Board {
  public:
    // Makes a fresh board: unpowered, no GPIO exported, empty FIFOs and log,
    // clock at zero, faults cleared; the installed modem is reset too.
    // Call while no driver thread runs.  False: an option is out of range
    // (see BoardOptions) and nothing was reset.
    bool reset(const BoardOptions& options = BoardOptions());
    const BoardOptions& options() const;

    // The platform table to hand to vorn_platform_attach (or nelo-init).
    const vorn_platform* platform();

    // Clock.
    // Every time is in microseconds.
    int64_t now_us() const;    // board clock, since reset
    int64_t epoch_us() const;  // wall clock, since 1970
    // Blocks the calling thread for `us` on the board clock (negative: 0).
    void sleep_us(int64_t us);
    // Sleeps in steps of `step_us` (below 1: 1) until `done()` holds or
    // `limit_us` passed; returns done().
    bool wait_until(const std::function<bool()>& done, int64_t limit_us, int64_t step_us = 1000);
    // Waits on a semaphore through the board (virtual mode lets time move);
    // true when it was taken within `limit_us` (negative: no limit).
    bool sem_wait_for(sem_t* sem, int64_t limit_us);

    // A thread that takes part in virtual time from its first instruction.
    class Thread {
      public:
        Thread() = default;
        Thread(Thread&&) noexcept;
        Thread& operator=(Thread&&) noexcept;
        ~Thread();    // joins if still joinable
        void join();  // through the board: lets virtual time move meanwhile
        bool joinable() const;

      private:
        friend class Board;
        struct State;
        std::shared_ptr<State> state_;
    };
    Thread spawn(std::function<void()> body);

    // Scheduled events of tests, run with the board lock held once the board
    // clock reaches `at_us` (a time already past: as soon as it moves).
    void schedule(int64_t at_us, std::function<void()> fn);

    // Host GPIO lines (sysfs), by header line number (BCM number); in sysfs
    // line N is gpio<gpio_base + N>.
    bool exported(int gpio) const;
    std::string direction(int gpio) const;  // "in", "out" or "" when not exported
    int host_level(int gpio) const;         // level of an exported line, else -1
    // Exports a line as if done earlier (a board already set up); `gpio`
    // is a header line of the controller, `direction` "in" or "out", `value`
    // 0 or 1 (any non-zero value is 1).
    bool preset_gpio(int gpio, const std::string& direction, int value = 0);
    bool add_file_fault(const FileFault& fault);

    // The bridge chip.  `addr` names a channel by its bus address (0x6C,
    // 0x5C); for any other address reads give 0 (or nothing) and changes are
    // ignored.  `bit` is a GPIO bit 0 to 3, a level 0 or 1 (non-zero: 1).
    bool bridge_powered() const;  // PCB_PWRON high and MAX_RESET_N not low
    // Power-up and leaving reset clear every register, so set them after;
    // set_reg of 0x19 also gives the input pins its levels, so that the
    // register reads back as set whatever the directions.
    uint8_t reg(int addr, uint8_t reg) const;        // stored register value
    void set_reg(int addr, uint8_t reg, uint8_t v);  // store a register value
    void set_input(int addr, int bit, int level);    // level on a GPIO input
    int tx_level(int addr) const;
    int rx_level(int addr) const;
    // Bytes toward the host on a channel, as if the far end sent them
    // (they enter the receive FIFO at the UART rate).
    void inject(int addr, const std::string& bytes);
    // Every byte that has left a channel's transmit FIFO since reset
    // (or since the last call) toward the far end; of a longer stretch
    // without a call, at least the newest 16 MiB.
    std::string take_sent(int addr);
    // When false, bytes written to a transmit FIFO stay there (a stalled UART).
    void set_tx_draining(int addr, bool draining);
    bool add_bus_fault(const BusFault& fault);
    void clear_faults();  // bus and file faults

    // Far-end receive rate and overruns, for measuring how fast the host
    // must empty a receive FIFO.
    // Bytes per second at which the far end of a channel sends what
    // inject() and the modem queue toward the host, as a far end whose
    // clock runs fast or slow would; 0 (the default after reset) is the
    // UART rate.  Bytes already in the FIFO stay; the next byte on its way
    // starts a new burst at the new rate.  `bytes_per_s` >= 0 and `addr` a
    // bridge channel.
    bool set_rx_rate(int addr, int64_t bytes_per_s);
    // Bytes that reached a full receive FIFO of a powered bridge since
    // reset and were lost (only without rx_flow_control; with it the far
    // end waits instead).
    int64_t rx_overruns(int addr) const;
    // Bytes the far end has queued on a channel that have not arrived yet.
    size_t rx_pending(int addr) const;

    // The i2c bus clock from the next transfer on (see
    // BoardOptions::i2c_clock_hz; reset() sets the option's), and what the
    // bus carried since reset: transfers, bit times, busy time and data
    // bytes, in all and by kind, and the time callers waited for the bus.
    bool set_i2c_clock(int hz);
    BusStats bus_stats() const;

    // Faults of the host beyond the bus and the files; reset() clears them.
    // The next `count` thread creations through the seam fail with `err`
    // (> 0), as pthread_create does when the process is out of threads or
    // memory; `count` -1: every one, 0: none (ends an earlier call).
    bool fail_thread_creation(int count, int err = EAGAIN);
    // Moves the wall clock that gettimeofday and time report by `delta_us`
    // (negative: backwards), as a change of the system time does; the board
    // clock behind sleeps and events goes on undisturbed.  The monotonic
    // clock of the seam (clock_monotonic) is the board clock, so it does not
    // move either.
    void shift_wall_clock(int64_t delta_us);
    // The kernel's word on the system clock, as adjtimex reports it: true
    // (the default after reset) TIME_OK, synchronised to a time source;
    // false TIME_ERROR with STA_UNSYNC, as on a Pi whose clock no time
    // source has set since boot.  Setting the system clock through the seam
    // (settimeofday) makes it false, as the kernel does.
    void set_clock_synchronised(bool synchronised);
    bool clock_synchronised() const;
    // The next `count` settings of the system clock through the seam fail
    // with `err` (> 0; EPERM is what a process without CAP_SYS_TIME gets);
    // -1: every one, 0: none (ends an earlier call).
    bool fail_clock_setting(int count, int err = EPERM);
    // Every setting of the system clock made through the seam since reset,
    // oldest first: the wall-clock time set, microseconds since 1970.  Each
    // moves the wall clock there, as shift_wall_clock would.
    std::vector<int64_t> clock_settings() const;
    // Threads made through the seam (the driver's) and not yet joined.
    int seam_threads() const;

    // The real-time clock at 0x51.  It runs from the board clock: what was
    // written reads back later as that time plus the board time since (the
    // register map is in sim/rtc/rtc.h).
    bool rtc_present() const;
    void set_rtc_present(bool present);
    // A register as the driver would read it now.
    uint8_t rtc_reg(uint8_t reg) const;
    // Sets a register as the chip itself would: bit 7 of register 0x02 set
    // is a chip whose supply dropped (it no longer vouches for its time),
    // and a chip never set holds any values.
    void set_rtc_reg(uint8_t reg, uint8_t value);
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
