// nelo-init: prepares the LTE-M board once at boot and exits.
//
// It exports the board's host GPIO lines through sysfs and sets their
// directions, runs the board's power and reset sequence, then sets the
// board's real-time clock from the system's local time and disables the
// clock's alarms.  It takes no arguments and keeps no state.
//
// Every system call goes through the platform table, so the same code runs
// against the real board (the POSIX pass-through) and the simulated one.
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/posix_platform.h"
#include "platform/vorn_platform.h"

int nelo_init_run(const vorn_platform* platform);

namespace {

typedef unsigned char UCHAR;
typedef UCHAR* PUCHAR;

enum BOOL { FALSE = 0, TRUE = 1 };

// Direction of a GPIO line.
enum IO { in = 0, out = 1 };

enum PINNAME : int32_t {
    FW_UPDATE_N = 0,
    MDM_STATUS = 1,
    PXN_PWRON = 2,
    GROVE_EN = 3,
    PCB_MODE = 4,
    UART_INIT = 5,
    PSM_DISABLE = 6,
    GROVE_D1 = 7,
    GROVE_D2 = 8,
    INIT_OFF = 9,
    MAX_IRQ_N = 10,
    PCB_PWRON = 11,
    MAX_RESET_N = 12,
    PXN_RESET_N = 13,
};
static_assert(sizeof(PINNAME) == 4, "PINNAME is four bytes wide");

typedef struct _QBX07PIN {
    PINNAME pin_name;
    int gpio_num;
    IO direction;
} KPIN;

// The board's host lines in the order they are set up.  The last two rows
// are not in PINNAME order: row 12 is PXN_RESET_N and row 13 MAX_RESET_N,
// and the power sequence addresses rows by position.
const KPIN qbx07_pins[14] = {
    {FW_UPDATE_N, 17, in},  {MDM_STATUS, 18, in},   {PXN_PWRON, 27, out},  {GROVE_EN, 24, out},
    {PCB_MODE, 25, in},     {UART_INIT, 5, out},    {PSM_DISABLE, 6, out}, {GROVE_D1, 12, in},
    {GROVE_D2, 13, in},     {INIT_OFF, 19, out},    {MAX_IRQ_N, 16, in},   {PCB_PWRON, 26, out},
    {PXN_RESET_N, 20, out}, {MAX_RESET_N, 21, out},
};
constexpr int kPinRows = static_cast<int>(sizeof(qbx07_pins) / sizeof(qbx07_pins[0]));

const char gpio_path[19] = "/sys/class/gpio/%s";

// The address of the real-time clock on the bus.
constexpr UCHAR kRtcAddr = 0x51;

// The failure report of a clock write carries this fixed number after the
// routine's name, the same in every build, so that logs can be searched for it.
constexpr int kI2cWriteReportLine = 182;

const vorn_platform* plat = nullptr;
int i2c_fd = -1;

// Fills `path` (64 bytes) with the sysfs path of `name` under the GPIO tree.
void sysfs_path(char* path, size_t size, const char* name) {
    // gpio_path is a fixed, trusted format with a single %s.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::snprintf(path, size, gpio_path, name);
#pragma GCC diagnostic pop
}

// TRUE when the line's direction file opens and reads as `inout`.
BOOL check_gpio_bcm(int gpno, IO inout) {
    char name[32];
    char path[64];
    std::snprintf(name, sizeof(name), "gpio%d/direction", gpno);
    sysfs_path(path, sizeof(path), name);
    const int fd = plat->open(path, O_RDONLY);
    if (fd < 0) {
        return FALSE;
    }
    char dir[8];
    std::memset(dir, 0, sizeof(dir));
    (void)plat->read(fd, dir, sizeof(dir));
    plat->close(fd);
    if (inout == in) {
        return std::memcmp(dir, "in", 2) == 0 ? TRUE : FALSE;
    }
    return std::memcmp(dir, "out", 3) == 0 ? TRUE : FALSE;
}

// Exports each line that is not yet set up and writes its direction.  A
// write that fails (exporting a line that is already exported does) is
// ignored; a file that cannot be opened ends the set-up at that row.
BOOL gpio_init_bcm() {
    for (int i = 0; i < kPinRows; ++i) {
        const KPIN& row = qbx07_pins[i];
        if (check_gpio_bcm(row.gpio_num, row.direction) == TRUE) {
            continue;
        }
        char path[64];
        char text[64];

        sysfs_path(path, sizeof(path), "export");
        int fd = plat->open(path, O_WRONLY);
        if (fd < 0) {
            return FALSE;
        }
        int len = std::snprintf(text, sizeof(text), "%d\n", row.gpio_num);
        (void)plat->write(fd, text, static_cast<size_t>(len));
        plat->close(fd);

        char name[32];
        std::snprintf(name, sizeof(name), "gpio%d/direction", row.gpio_num);
        sysfs_path(path, sizeof(path), name);
        fd = plat->open(path, O_WRONLY);
        if (fd < 0) {
            return FALSE;
        }
        len = std::snprintf(text, sizeof(text), "%s\n", row.direction == out ? "out" : "in");
        (void)plat->write(fd, text, static_cast<size_t>(len));
        plat->close(fd);
    }
    return TRUE;
}

// Writes `value` to the line of row position `inx`; the row's pin name is
// not consulted.  Returns the bytes written, or -1 when the value file does
// not open or the write is short.
int gpio_set(int inx, int value) {
    if (inx < 0 || inx >= kPinRows) {
        return -1;
    }
    char name[32];
    char path[64];
    std::snprintf(name, sizeof(name), "gpio%d/value", qbx07_pins[inx].gpio_num);
    sysfs_path(path, sizeof(path), name);
    const int fd = plat->open(path, O_WRONLY);
    if (fd < 0) {
        return -1;
    }
    char text[64];
    const int len = std::snprintf(text, sizeof(text), "%d\n", value);
    const ssize_t n = plat->write(fd, text, static_cast<size_t>(len));
    plat->close(fd);
    return n == len ? static_cast<int>(n) : -1;
}

// One step of the power sequence: a row position, the level and the pause
// that follows.
struct PowerStep {
    int row;
    int value;
    useconds_t wait_us;
};

// Power the bridge and the module: the board's supply on, a short pulse on
// INIT_OFF, the module's reset pulsed low for 10 ms, the bridge taken out of
// reset, the module's power key held low for 100 ms, power saving disabled.
const PowerStep kPowerSequence[] = {
    {11, 1, 0},      // PCB_PWRON
    {9, 1, 1000},    // INIT_OFF
    {9, 0, 0},       // INIT_OFF
    {12, 0, 10000},  // PXN_RESET_N
    {12, 1, 0},      // PXN_RESET_N
    {13, 1, 0},      // MAX_RESET_N
    {2, 0, 100000},  // PXN_PWRON
    {2, 1, 0},       // PXN_PWRON
    {6, 1, 0},       // PSM_DISABLE
};

// FALSE as soon as one line cannot be written; the rest is then skipped.
BOOL power_sequence() {
    for (const PowerStep& step : kPowerSequence) {
        if (gpio_set(step.row, step.value) <= 0) {
            return FALSE;
        }
        if (step.wait_us > 0) {
            plat->usleep(step.wait_us);
        }
    }
    return TRUE;
}

// One write transfer to `addr`: the register number, then `len` data bytes.
// The address travels in the message, so no slave address is selected.
BOOL i2c_write(UCHAR addr, UCHAR offs, PUCHAR buf, int len) {
    UCHAR msg_bytes[129];
    if (len < 1 || len > 128) {
        return FALSE;
    }
    msg_bytes[0] = offs;
    std::memcpy(msg_bytes + 1, buf, static_cast<size_t>(len));

    struct i2c_msg msg;
    msg.addr = addr;
    msg.flags = 0;
    msg.len = static_cast<__u16>(len + 1);
    msg.buf = msg_bytes;
    struct i2c_rdwr_ioctl_data data;
    data.msgs = &msg;
    data.nmsgs = 1;
    if (plat->ioctl(i2c_fd, I2C_RDWR, reinterpret_cast<uintptr_t>(&data)) >= 0) {
        return TRUE;
    }
    // printf may change errno, so keep the transfer's reason for perror.
    const int err = errno;
    std::printf("addr=%02x offs=%02x\n", addr, offs);
    std::printf("%s:%d i2c write error %d\n", "i2c_write", kI2cWriteReportLine, err);
    // Keeps the report's lines in order where stdout and stderr share a log.
    std::fflush(stdout);
    errno = err;
    std::perror("i2c");
    return FALSE;
}

BOOL i2c_write_byte(UCHAR addr, UCHAR offs, UCHAR cc) {
    return i2c_write(addr, offs, &cc, 1);
}

// The clock keeps its time registers in BCD, one decimal digit per nibble
// (45 minutes is 0x45), like the common I2C real-time clocks with this
// register map; a plain binary value would read back as a different time.
// Values outside 0 to 99 keep their last two decimal digits.
UCHAR to_bcd(int value) {
    int v = value % 100;
    if (v < 0) {
        v += 100;
    }
    return static_cast<UCHAR>(((v / 10) << 4) | (v % 10));
}

// Stops the clock, loads the local time and starts it again.  The weekday
// register (0x06) is left alone.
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
    i2c_write_byte(kRtcAddr, 0x00, 0x20);  // control: stop the clock while it is set
    i2c_write_byte(kRtcAddr, 0x02, to_bcd(now.tm_sec));
    i2c_write_byte(kRtcAddr, 0x03, to_bcd(now.tm_min));
    i2c_write_byte(kRtcAddr, 0x04, to_bcd(now.tm_hour));
    i2c_write_byte(kRtcAddr, 0x05, to_bcd(now.tm_mday));
    i2c_write_byte(kRtcAddr, 0x07, to_bcd(now.tm_mon + 1));
    i2c_write_byte(kRtcAddr, 0x08, to_bcd(now.tm_year - 100));
    i2c_write_byte(kRtcAddr, 0x00, 0x00);  // control: run
    i2c_write_byte(kRtcAddr, 0x01, 0x00);  // control 2: alarm and timer flags clear
}

// Clears the alarm flags and sets the disable bit of each alarm register.
void disable_alarm() {
    i2c_write_byte(kRtcAddr, 0x01, 0x00);
    i2c_write_byte(kRtcAddr, 0x09, 0x80);  // minute alarm
    i2c_write_byte(kRtcAddr, 0x0A, 0x80);  // hour alarm
    i2c_write_byte(kRtcAddr, 0x0B, 0x80);  // day alarm
    i2c_write_byte(kRtcAddr, 0x0C, 0x80);  // weekday alarm
    i2c_write_byte(kRtcAddr, 0x01, 0x00);
}

}  // namespace

// Everything the program does; returns its exit status.
int nelo_init_run(const vorn_platform* platform) {
    plat = platform;
    std::printf("EN:%d\n", static_cast<int>(plat->time(nullptr)));

    (void)gpio_init_bcm();  // lines it could not set up fail in the power sequence

    // A board that cannot be powered is not an error of this program: it
    // ends quietly and leaves the clock alone.
    if (power_sequence() == FALSE) {
        return 0;
    }

    std::printf("RR:%d\n", static_cast<int>(plat->time(nullptr)));

    i2c_fd = plat->open("/dev/i2c-1", O_RDWR);
    if (i2c_fd <= 0) {
        return 1;
    }
    adjust_rtc();
    disable_alarm();
    plat->close(i2c_fd);
    i2c_fd = -1;
    return 0;
}

#ifndef NELO_INIT_NO_MAIN
int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    return nelo_init_run(&vorn_posix_platform);
}
#endif
