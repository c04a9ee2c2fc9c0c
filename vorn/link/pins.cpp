// Board pins: host GPIOs through the sysfs GPIO tree, bridge GPIOs through
// the channels' GPIO data register.
#include "pins.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bridge.h"
#include "diag.h"
#include "host_kernel.h"
#include "platform.h"

namespace vorn {

const KPIN qbx07_pins[14] = {
    {FW_UPDATE_N, 17, in},  {MDM_STATUS, 18, in},   {PXN_PWRON, 27, out},  {GROVE_EN, 24, out},
    {PCB_MODE, 25, in},     {UART_INIT, 5, out},    {PSM_DISABLE, 6, out}, {GROVE_D1, 12, in},
    {GROVE_D2, 13, in},     {INIT_OFF, 19, out},    {MAX_IRQ_N, 16, in},   {PCB_PWRON, 26, out},
    {PXN_RESET_N, 20, out}, {MAX_RESET_N, 21, out},
};
const KPIN max1_pins[4] = {
    {U1_GPIO3, 3, in}, {U1_GPIO2, 2, in}, {U1_GPIO1, 1, in}, {U1_GPIO0, 0, out}};
const KPIN max2_pins[4] = {
    {U2_GPIO3, 3, in}, {U2_GPIO2, 2, in}, {U2_GPIO1, 1, in}, {U2_GPIO0, 0, in}};

namespace {

constexpr int PATH_SIZE = 64;

uint64_t line_bit(int gpno) {
    return gpno >= 0 && gpno < 64 ? uint64_t{1} << gpno : 0;
}

template <int N>
const KPIN* find_row(const KPIN (&table)[N], int pin) {
    for (const KPIN& row : table) {
        if (row.pin_name == pin) {
            return &row;
        }
    }
    return nullptr;
}

// The sysfs files of host GPIO N, numbered from the header controller's
// base: /sys/class/gpio/gpio<base+N>/value and .../direction.
void value_path(char* path, int gpno) {
    char name[32];
    snprintf(name, sizeof name, "gpio%d/value", gpio_base + gpno);
    snprintf(path, PATH_SIZE, "/sys/class/gpio/%s", name);
}

void direction_path(char* path, int gpno) {
    char name[32];
    snprintf(name, sizeof name, "gpio%d/direction", gpio_base + gpno);
    snprintf(path, PATH_SIZE, "/sys/class/gpio/%s", name);
}

int host_pin_set(int gpno, int value) {
    char path[PATH_SIZE];
    value_path(path, gpno);
    const bool fresh = (fresh_lines & line_bit(gpno)) != 0;
    const int fd = fresh ? open_after_export(plat(), path, O_WRONLY) : plat().open(path, O_WRONLY);
    if (fd < 0) {
        explain_gpio_open(path, errno, 0, gpio_base + gpno);
        return -1;
    }
    fresh_lines &= ~line_bit(gpno);
    char text[16];
    const int length = snprintf(text, sizeof text, "%d\n", value);
    const ssize_t written = plat().write(fd, text, static_cast<size_t>(length));
    plat().close(fd);
    return written == length ? static_cast<int>(written) : -1;
}

// Read-modify-write of the channel's GPIO data register in one hold of the
// bus lock, so that concurrent changes of other bits are never lost.
int bridge_pin_set(int address, int bit, int value) {
    i2c_lock_take();
    if (!i2c_select(address)) {
        i2c_lock_give();
        return -1;
    }
    const int old = smbus_read_byte_data(REG_GPIO_DATA);
    if (old < 0) {
        i2c_lock_give();
        return -1;
    }
    const int updated = (old & ~(1 << bit)) | ((value & 1) << bit);
    const int written = smbus_write_byte_data(REG_GPIO_DATA, static_cast<uint8_t>(updated));
    i2c_lock_give();
    return written < 0 ? -1 : 1;
}

}  // namespace

int gpio_set(int pin, int value) {
    if (const KPIN* row = find_row(qbx07_pins, pin)) {
        return host_pin_set(row->gpio_num, value);
    }
    if (const KPIN* row = find_row(max1_pins, pin)) {
        return bridge_pin_set(UART1, row->gpio_num, value);
    }
    if (const KPIN* row = find_row(max2_pins, pin)) {
        return bridge_pin_set(UART2, row->gpio_num, value);
    }
    return -1;
}

bool check_gpio_bcm(int gpno, int inout) {
    char path[PATH_SIZE];
    direction_path(path, gpno);
    const int fd = plat().open(path, O_RDONLY);
    if (fd < 0) {
        return false;
    }
    char text[8] = {};
    plat().read(fd, text, sizeof text);
    plat().close(fd);
    if (inout == out) {
        return memcmp(text, "out", 3) == 0;
    }
    if (inout == in) {
        return memcmp(text, "in", 2) == 0;
    }
    return false;
}

namespace {

// The "open 1" or "open 2" report of a failed set-up, then what to do.
void report_open_failure(const char* what, const char* path, int err, int export_err,
                         int sysfs_number) {
    errno = err;
    diag_errno(what);
    diag(Sink::Out, "%s\n", path);
    fflush(stdout);
    explain_gpio_open(path, err, export_err, sysfs_number);
}

}  // namespace

bool gpio_init_bcm() {
    // Once per set-up: the numbering holds until the next bring-up.
    gpio_base = find_header_chip(plat()).base;
    fresh_lines = 0;
    for (const KPIN& row : qbx07_pins) {
        const int gpno = row.gpio_num;
        if (check_gpio_bcm(gpno, row.direction)) {
            continue;
        }
        const int sysfs_number = gpio_base + gpno;
        char path[PATH_SIZE];
        snprintf(path, sizeof path, "/sys/class/gpio/%s", "export");
        int fd = plat().open(path, O_WRONLY);
        if (fd < 0) {
            report_open_failure("open 1", path, errno, 0, sysfs_number);
            return false;
        }
        char text[16];
        int length = snprintf(text, sizeof text, "%d\n", sysfs_number);
        // Exporting a line that is already exported fails harmlessly (EBUSY);
        // any other refusal shows when its direction file does not open.
        const int export_err = plat().write(fd, text, static_cast<size_t>(length)) < 0 ? errno : 0;
        plat().close(fd);

        // Only a line exported just now can still have files that udev has
        // not handed over.
        direction_path(path, gpno);
        fd = export_err == 0 ? open_after_export(plat(), path, O_WRONLY)
                             : plat().open(path, O_WRONLY);
        if (fd < 0) {
            report_open_failure("open 2", path, errno, export_err, sysfs_number);
            return false;
        }
        if (export_err == 0) {
            fresh_lines |= line_bit(gpno);
        }
        length = snprintf(text, sizeof text, "%s\n", row.direction == out ? "out" : "in");
        plat().write(fd, text, static_cast<size_t>(length));
        plat().close(fd);
    }
    return true;
}

}  // namespace vorn
