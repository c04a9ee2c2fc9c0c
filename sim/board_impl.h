// The inside of the simulated board, shared by its source files.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "board.h"
#include "bridge.h"
#include "clock.h"
#include "modem_port.h"
#include "sysfs.h"

namespace vornsim {

constexpr int kRtcAddr = 0x51;
constexpr int kGpioPower = 26;        // PCB_PWRON: feeds the bridge and the modem
constexpr int kGpioBridgeReset = 21;  // MAX_RESET_N: low holds the bridge in reset
constexpr int kFirstFd = 1000;

// What the modem model reaches of the board.
class Host : public ModemHost {
  public:
    explicit Host(Board::Impl& board) : board_(board) {}
    int64_t now_us() const override;
    void schedule(int64_t at_us, std::function<void()> fn) override;
    void to_host(int channel, const void* bytes, size_t count) override;
    void set_status(int level) override;
    int host_line(int gpio) const override;
    int bridge_output(int channel, int bit) const override;
    std::recursive_mutex& lock() override;
    void note(const std::string& text) override;

  private:
    Board::Impl& board_;
};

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

struct Board::Impl {
    Impl();

    mutable std::recursive_mutex lock;
    Clock clock;
    BoardOptions options;
    Bridge bridge;
    Sysfs sysfs;
    Host host;
    std::unique_ptr<ModemModel> modem;

    std::map<int, OpenFile> files;
    int next_fd = kFirstFd;
    std::map<const void*, std::unique_ptr<OpenDir>> dirs;

    struct BusRule {
        BusFault rule;
        int seen = 0;
        int failed = 0;
    };
    struct FileRule {
        FileFault rule;
        int seen = 0;
        int failed = 0;
    };
    std::vector<BusRule> bus_faults;
    std::vector<FileRule> file_faults;

    bool rtc_present = true;
    uint8_t rtc[16] = {};
    uint8_t rtc_pointer = 0;
    std::map<int, uint8_t> bridge_pointer;  // register pointer of I2C_RDWR reads

    std::deque<LogEntry> entries;
    bool logging = true;
    uint64_t id_generation = 1;
    int next_thread_id = 0;

    int64_t now() const { return clock.now(); }
    // Stamps the entry with the board time and the caller's small id.
    void log(LogEntry entry);
    int thread_id();

    // An errno value when a bus fault rule fails this operation, else 0.
    // A rule with `deliver` set shortens a block read instead: *deliver is
    // set and 0 returned.
    int bus_fault(int addr, Op op, int reg, int* deliver = nullptr);
    // The rule for `path` that hits this open (or write), if any.
    const FileFault* file_fault(const std::string& path, bool on_open);

    // A host output line was written (sysfs): log, tell the bridge and the modem.
    void host_line_written(int gpio, int level);

    // The i2c-dev ioctl: the result of the real call, its errno in `err`.
    int i2c_ioctl(OpenFile& file, unsigned long request, unsigned long arg, int* err);
    // 0 when a device answers at `addr`, else the adapter's EREMOTEIO.
    int device_error(int addr) const;
    void reset_rtc();
};

}  // namespace vornsim
