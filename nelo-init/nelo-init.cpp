// nelo-init: prepares the LTE-M board once at boot and exits.
//
// It exports the board's host GPIO lines through sysfs and sets their
// directions, runs the board's power and reset sequence, then sets the
// board's real-time clock from the system's local time and disables the
// clock's alarms.  It keeps no state.
//
// The board's clock is written only from a system clock that a time source
// has synchronised (the kernel's adjtimex answer).  A Pi without a battery
// clock of its own starts at the last shutdown's time or earlier, and the
// board's battery-backed clock is then the one good time at boot: it is left
// as it is, and with --rtc-to-system it sets the system clock instead, when
// it vouches for its time (board_clock.h says how it decides).
//
// The header's lines are numbered from its GPIO controller's base, which
// it finds under /sys/class/gpio first.  The pin table, the discovery and
// the set-up of the lines are the driver's own sources, compiled in
// (vorn/link/host_pins.h, host_kernel.h); nelo-init links nothing of the
// driver.  A line that cannot be set up or driven ends the program
// with a message saying which file failed and why, and exit status 1.
//
// Every system call goes through the platform table, so the same code runs
// against the real board (the POSIX pass-through) and the simulated one.
#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "nelo-init/board_clock.h"
#include "platform/posix_platform.h"
#include "platform/vorn_platform.h"
#include "vorn/link/host_kernel.h"
#include "vorn/link/host_pins.h"

#ifndef NELO_INIT_VERSION
#error "NELO_INIT_VERSION must name the program's version"
#endif

int nelo_init_run(const vorn_platform* platform);
int nelo_init_run(const vorn_platform* platform, bool rtc_to_system);
int nelo_init_main(int argc, char** argv, const vorn_platform* platform);

namespace {

// The address of the real-time clock on the bus.
constexpr uint8_t kRtcAddr = vorn::board_clock::ADDR;

// The failure report of a clock write carries this fixed number after the
// routine's name, the same in every build, so that logs can be searched for
// it: it is part of the report's text, not a line of this file.
constexpr int kI2cWriteReportLine = 182;

const vorn_platform* plat = nullptr;
int i2c_fd = -1;

// The host lines as the set-up leaves them: the header controller's base
// and the lines it exported itself (vorn/link/host_pins.h, the driver's own
// pin table and set-up, compiled in).
vorn::HostLines host_lines;

// The message of a sysfs file that did not open for writing, then what to
// do about it.
void report_open_failure(const vorn::GpioFailure& failure) {
    std::fprintf(stderr, "nelo-init: cannot open %s for writing: %s (errno %d)\n", failure.path,
                 std::strerror(failure.err), failure.err);
    vorn::explain_gpio_open(failure.path, failure.err, failure.export_err, failure.sysfs_number);
}

// Exports each host line that is not yet set up and writes its direction,
// in the pin table's order.  A write that fails (exporting a line that is
// already exported does) is ignored; a file that cannot be opened ends the
// set-up at that row with a message.
bool gpio_init_bcm() {
    vorn::GpioFailure failure;
    if (vorn::setup_host_lines(*plat, host_lines, failure) != vorn::Result::ok) {
        report_open_failure(failure);
        return false;
    }
    return true;
}

// One step of the power sequence: a pin, the level and the pause that
// follows.
struct PowerStep {
    int pin;
    int value;
    unsigned int wait_us;
};

// Power the bridge and the module: the board's supply on, a short pulse on
// INIT_OFF, the module's reset pulsed low for 10 ms, the bridge taken out of
// reset, the module's power key held low for 100 ms, power saving disabled.
const PowerStep kPowerSequence[] = {
    {vorn::PCB_PWRON, 1, 0},       {vorn::INIT_OFF, 1, 1000}, {vorn::INIT_OFF, 0, 0},
    {vorn::PXN_RESET_N, 0, 10000}, {vorn::PXN_RESET_N, 1, 0}, {vorn::MAX_RESET_N, 1, 0},
    {vorn::PXN_PWRON, 0, 100000},  {vorn::PXN_PWRON, 1, 0},   {vorn::PSM_DISABLE, 1, 0},
};

// False as soon as one line cannot be written, after saying which and why;
// the rest is then skipped.
bool power_sequence() {
    for (const PowerStep& step : kPowerSequence) {
        vorn::GpioFailure failure;
        if (vorn::set_host_pin(*plat, host_lines, step.pin, step.value, failure) !=
            vorn::Result::ok) {
            const int err = failure.err;
            std::fprintf(stderr, "nelo-init: cannot set GPIO %d (%s) to %d: %s: %s",
                         failure.sysfs_number, vorn::pin_label(step.pin), step.value, failure.path,
                         err != 0 ? std::strerror(err) : "short write");
            if (err != 0) {
                std::fprintf(stderr, " (errno %d)", err);
            }
            std::fputc('\n', stderr);
            vorn::explain_gpio_open(failure.path, err, 0, failure.sysfs_number);
            return false;
        }
        if (step.wait_us > 0) {
            plat->usleep(step.wait_us);
        }
    }
    return true;
}

// One write transfer to the clock chip: the register number, then `len`
// data bytes (board_clock's transfer, which names the chip's address in the
// message, so no slave address is selected).
bool i2c_write(uint8_t offs, const uint8_t* buf, int len) {
    if (len < 1 || len > 128) {
        return false;
    }
    int err = 0;
    if (vorn::board_clock::write_registers(*plat, i2c_fd, offs, buf, len, &err)) {
        return true;
    }
    // The transfer's reason is kept in `err`, which printf cannot change.
    std::printf("addr=%02x offs=%02x\n", kRtcAddr, offs);
    std::printf("%s:%d i2c write error %d\n", "i2c_write", kI2cWriteReportLine, err);
    // Keeps the report's lines in order where stdout and stderr share a log.
    std::fflush(stdout);
    errno = err;
    std::perror("i2c");
    return false;
}

bool i2c_write_byte(uint8_t offs, uint8_t cc) {
    return i2c_write(offs, &cc, 1);
}

// Stops the clock, loads the local time in BCD (45 minutes is 0x45, as the
// clock keeps it) and starts it again.  The weekday register (0x06) is left
// alone.
void adjust_rtc() {
    time_t cur_time = 0;
    plat->time(&cur_time);
    const struct tm* ptm = std::localtime(&cur_time);
    struct tm now;
    if (ptm != nullptr) {
        now = *ptm;
    } else {
        std::memset(&now, 0, sizeof(now));
    }
    vorn::board_clock::RegWrite writes[vorn::board_clock::SET_WRITES];
    vorn::board_clock::set_sequence(now, writes);
    for (const vorn::board_clock::RegWrite& w : writes) {
        i2c_write_byte(w.reg, w.value);
    }
}

// Clears the alarm flags and sets the disable bit of each alarm register.
void disable_alarm() {
    i2c_write_byte(0x01, 0x00);
    i2c_write_byte(0x09, 0x80);  // minute alarm
    i2c_write_byte(0x0A, 0x80);  // hour alarm
    i2c_write_byte(0x0B, 0x80);  // day alarm
    i2c_write_byte(0x0C, 0x80);  // weekday alarm
    i2c_write_byte(0x01, 0x00);
}

// Local time of `t` as "YYYY-MM-DD hh:mm:ss".
void format_local(time_t t, char* out, size_t size) {
    struct tm local;
    if (localtime_r(&t, &local) == nullptr) {
        std::snprintf(out, size, "%lld s since 1970", static_cast<long long>(t));
        return;
    }
    std::strftime(out, size, "%Y-%m-%d %H:%M:%S", &local);
}

// Sets the system clock from the board's clock when that vouches for its
// time; says on standard error what it did or why not.  Returns the exit
// status of the step: 1 when the clock cannot be read or the system clock
// cannot be set, 0 otherwise (a clock that does not vouch is left unused).
int system_clock_from_rtc() {
    using vorn::board_clock::Trust;
    const vorn::board_clock::Reading r = vorn::board_clock::read_clock(*plat, i2c_fd);
    char read_text[64];
    vorn::board_clock::format_reading(r, read_text, sizeof(read_text));
    if (r.trust == Trust::Unreadable) {
        std::fprintf(stderr,
                     "nelo-init: cannot read the board's real-time clock at 0x%02x: %s (errno %d); "
                     "the system clock is left as it is\n",
                     kRtcAddr, std::strerror(r.err), r.err);
        return 1;
    }
    if (r.trust != Trust::Good) {
        std::fprintf(stderr,
                     "nelo-init: the board's real-time clock does not vouch for its time (%s): %s; "
                     "the system clock is left as it is\n",
                     read_text, vorn::board_clock::trust_text(r.trust));
        return 0;
    }
    struct timeval was {};
    plat->gettimeofday(&was);
    // The clock counts whole seconds: its time lies within the second it reads.
    struct timeval tv {};
    tv.tv_sec = r.time;
    errno = ENOSYS;
    if (plat->settimeofday == nullptr || plat->settimeofday(&tv) != 0) {
        const int err = errno;
        std::fprintf(stderr, "nelo-init: cannot set the system clock to %s: %s (errno %d)%s\n",
                     read_text, std::strerror(err), err,
                     err == EPERM ? "; run nelo-init as root, or give it CAP_SYS_TIME" : "");
        return 1;
    }
    char was_text[64];
    format_local(was.tv_sec, was_text, sizeof(was_text));
    std::fprintf(stderr,
                 "nelo-init: system clock set from the board's real-time clock: %s (it was %s)\n",
                 read_text, was_text);
    return 0;
}

// The clock's part of the run, with the bus open: its time written from a
// synchronised system clock, else left alone (and, when asked, read into the
// system clock); its alarms disabled in every case.  Returns the exit status.
int set_up_clock(bool rtc_to_system) {
    using vorn::board_clock::SyncState;
    const vorn::board_clock::Sync sync = vorn::board_clock::system_clock_sync(*plat);
    int status = 0;
    if (sync.state == SyncState::Synchronised) {
        adjust_rtc();
    } else if (sync.state == SyncState::NotSynchronised) {
        std::fprintf(stderr,
                     "nelo-init: the system clock is not synchronised (adjtimex: TIME_ERROR), so "
                     "the board's real-time clock keeps its own time; only its alarms are "
                     "disabled\n");
        if (rtc_to_system) {
            status = system_clock_from_rtc();
        }
    } else {
        std::fprintf(stderr,
                     "nelo-init: cannot tell whether the system clock is synchronised (adjtimex: "
                     "%s, errno %d), so the board's real-time clock keeps its own time and the "
                     "system clock is not set from it\n",
                     std::strerror(sync.err), sync.err);
        status = 1;
    }
    disable_alarm();
    return status;
}

constexpr const char* kUsage = "usage: nelo-init [--rtc-to-system | --help | --version]\n";

void print_help() {
    std::fputs(kUsage, stdout);
    std::fputs(
        "\n"
        "Prepares the LTE-M board once at boot: exports its host GPIO lines through\n"
        "/sys/class/gpio (numbered from the header's GPIO controller), runs the power\n"
        "and reset sequence, and sets the board's real-time clock from the system\n"
        "clock with its alarms disabled.  The board's clock is written only when the\n"
        "kernel says the system clock is synchronised to a time source; otherwise it\n"
        "keeps its own time.  Run as root, or as a member of the gpio and i2c groups.\n"
        "Exit status 0 when all of it was done, 1 when a step failed (the message on\n"
        "standard error says which and why), 2 for a wrong argument.\n"
        "\n"
        "  --rtc-to-system  when the system clock is not synchronised, set it from the\n"
        "                   board's clock if that has kept time since it was set\n"
        "                   (needs root or CAP_SYS_TIME)\n"
        "  --help           show this text and exit\n"
        "  --version        show the version and exit\n",
        stdout);
}

}  // namespace

// Everything the program does; returns its exit status.
int nelo_init_run(const vorn_platform* platform, bool rtc_to_system) {
    plat = platform;
    std::printf("EN:%d\n", static_cast<int>(plat->time(nullptr)));
    // The markers and the messages on standard error reach a shared log in
    // the order they were made.
    std::fflush(stdout);

    if (!gpio_init_bcm()) {
        return 1;
    }
    if (!power_sequence()) {
        return 1;
    }

    std::printf("RR:%d\n", static_cast<int>(plat->time(nullptr)));
    std::fflush(stdout);

    // A descriptor 0 is valid: a service may start with standard input closed.
    i2c_fd = plat->open("/dev/i2c-1", O_RDWR);
    if (i2c_fd < 0) {
        vorn::explain_i2c_open(errno);
        return 1;
    }
    const int status = set_up_clock(rtc_to_system);
    plat->close(i2c_fd);
    i2c_fd = -1;
    return status;
}

int nelo_init_run(const vorn_platform* platform) {
    return nelo_init_run(platform, false);
}

// The command line, then the run; --help and --version touch nothing.
int nelo_init_main(int argc, char** argv, const vorn_platform* platform) {
    if (argc > 1) {
        const char* arg = argv[1];
        const bool help = std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0;
        const bool version = std::strcmp(arg, "--version") == 0;
        const bool rtc_to_system = std::strcmp(arg, "--rtc-to-system") == 0;
        if (argc == 2 && help) {
            print_help();
            return 0;
        }
        if (argc == 2 && version) {
            std::printf("nelo-init %s\n", NELO_INIT_VERSION);
            return 0;
        }
        if (argc == 2 && rtc_to_system) {
            return nelo_init_run(platform, true);
        }
        const char* unexpected = help || version || rtc_to_system ? argv[2] : arg;
        std::fprintf(stderr, "nelo-init: unexpected argument '%s'\n%s", unexpected, kUsage);
        return 2;
    }
    return nelo_init_run(platform);
}

#ifndef NELO_INIT_NO_MAIN
int main(int argc, char** argv) {
    return nelo_init_main(argc, argv, &vorn_posix_platform);
}
#endif
