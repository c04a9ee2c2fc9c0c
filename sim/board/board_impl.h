// The inside of the simulated board, shared by its source files: the
// devices it owns and how they are wired to one another.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/bridge/bridge.h"
#include "sim/gpio/sysfs.h"
#include "sim/i2c/adapter.h"
#include "sim/log/log.h"
#include "sim/modem/port.h"
#include "sim/rtc/rtc.h"
#include "sim/time/clock.h"

namespace vornsim {

constexpr int kFirstFd = 1000;
constexpr const char* kI2cPath = "/dev/i2c-1";

struct OpenFile {
    std::string path;
    bool i2c = false;
    Sysfs::Node node = Sysfs::Node::None;
    int gpio = -1;
    bool readable = false;
    bool writable = false;
    size_t offset = 0;  // sysfs reads: a second read gives end of file
    int addr = -1;      // i2c: the selected address
};

// An open directory listing; its address is the DIR handle handed out.
struct OpenDir {
    std::string path;
    std::vector<std::string> names;
    size_t next = 0;
    struct dirent entry {};
};

// Faults of the host set by fail_thread_creation and shift_wall_clock.
struct HostFaults {
    int thread_failures = 0;  // -1: every creation fails
    int thread_err = EAGAIN;
    int64_t wall_shift_us = 0;
    int live_threads = 0;  // made through the seam, not yet joined
};

// The kernel's side of the system clock: whether a time source has
// synchronised it, the settings made through the seam and their refusals.
struct SystemClock {
    bool synchronised = true;
    int set_failures = 0;  // -1: every setting fails
    int set_err = EPERM;
    std::vector<int64_t> settings;  // wall-clock times set, microseconds since 1970
};

struct Board::Impl : private BridgePeer, private SysfsListener {
    Impl();

    mutable std::recursive_mutex lock;
    Clock clock;
    Log log;
    BoardOptions options;
    Sysfs sysfs;
    Bridge bridge;
    Rtc rtc;
    I2cAdapter i2c;
    std::unique_ptr<ModemModel> modem;

    // What the modem reaches of the board.
    class Host : public ModemHost {
      public:
        explicit Host(Impl& board) : board_(board) {}
        int64_t now_us() const override;
        void schedule(int64_t at_us, std::function<void()> fn) override;
        void to_host(int channel, const void* bytes, size_t count) override;
        void set_status(int level) override;
        int host_line(int gpio) const override;
        int bridge_output(int channel, int bit) const override;
        size_t pending_to_host(int channel) const override;
        std::recursive_mutex& lock() override;
        void note(const std::string& text) override;

      private:
        Impl& board_;
    };
    Host host;

    std::map<int, OpenFile> files;
    int next_fd = kFirstFd;
    std::map<const void*, std::unique_ptr<OpenDir>> dirs;

    struct FileRule {
        FileFault rule;
        int seen = 0;
        int failed = 0;
    };
    std::vector<FileRule> file_faults;
    HostFaults host_faults;
    SystemClock system_clock;

    int64_t now() const { return clock.now(); }
    // The wall clock: the start epoch plus board time (virtual), or the
    // system's, plus the shift of shift_wall_clock and of the settings of
    // the system clock.  The monotonic clock is the board clock, now().
    int64_t wall_us() const;

    // The rule for `path` that hits this open (or write), if any.
    const FileFault* file_fault(const std::string& path, bool on_open);

    // Everything of a fresh board; with the lock held.
    void reset(const BoardOptions& options);

  private:
    // The bridge is fed by PCB_PWRON and held in reset by MAX_RESET_N.
    void update_power();

    // BridgePeer: the modem hears the bridge's UARTs and its GPIO outputs.
    void byte_sent(int ch, uint8_t byte) override;
    void output_changed(int ch, int bit, int level) override;
    // SysfsListener: the host lines feed the bridge and the modem.
    void lines_changed() override;
    void value_written(int line, int level) override;
};

// The platform table of the board (board/platform.cpp).
const vorn_platform& board_platform();

}  // namespace vornsim
