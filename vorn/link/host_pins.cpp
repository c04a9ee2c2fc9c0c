// The pin table and the host lines through the sysfs GPIO tree.
#include "host_pins.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host_kernel.h"

namespace vorn {

// Brings the host GPIO lines of a board table to their directions through sysfs and then writes
// their values by pin name. Set-up stores the controller's base and the set of lines it exported
// in the caller's HostLines, and later value writes read both, so set-up has to run first. Table
// rows are visited in order, and a failure stops the pass with the earlier rows already
// configured. Errors go back through a GpioFailure whose path is filled in before the open it
// describes.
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

// The labels must stay in the numeric order of PINNAME. Pin 13 gives index 10, "PXN_PWRON"; pins 2
// and 25 give -1 and 22, both outside the 22 entries, so they yield "?".
const char* pin_label(int pin) {
    // Indexed by PINNAME, from U1_GPIO1 (3) on.
    static const char* const kLabels[] = {
        "U1_GPIO1",  "U1_GPIO0",    "U2_GPIO1",    "U1_GPIO2",    "U1_GPIO3",  "U2_GPIO3",
        "U2_GPIO2",  "U2_GPIO0",    "FW_UPDATE_N", "MDM_STATUS",  "PXN_PWRON", "GROVE_EN",
        "PCB_MODE",  "UART_INIT",   "PSM_DISABLE", "GROVE_D1",    "GROVE_D2",  "INIT_OFF",
        "MAX_IRQ_N", "MAX_RESET_N", "PCB_PWRON",   "PXN_RESET_N",
    };
    const int at = pin - U1_GPIO1;
    return at >= 0 && at < static_cast<int>(sizeof kLabels / sizeof kLabels[0]) ? kLabels[at] : "?";
}

namespace {

// Shifting a 64-bit value by 64 or more, or by a negative count, is undefined, so such numbers
// give an empty mask.
uint64_t line_bit(int gpno) {
    return gpno >= 0 && gpno < 64 ? uint64_t{1} << gpno : 0;
}

// The sysfs file `leaf` of host GPIO N, numbered from the header
// controller's base: /sys/class/gpio/gpio<base+N>/<leaf>.
void line_path(char* path, const HostLines& lines, int gpno, const char* leaf) {
    char name[32];
    // With base 512, GPIO 27 and leaf "value" this makes gpio539/value.
    snprintf(name, sizeof name, "gpio%d/%s", lines.base + gpno, leaf);
    snprintf(path, GPIO_PATH_SIZE, "/sys/class/gpio/%s", name);
}

Result fail_with(GpioFailure& failure, GpioFailure::Step step, int err, int export_err,
                 int sysfs_number) {
    failure.step = step;
    failure.err = err;
    failure.export_err = export_err;
    failure.sysfs_number = sysfs_number;
    return Result::fail;
}

}  // namespace

bool check_gpio_bcm(const vorn_platform& p, const HostLines& lines, int gpno, int inout) {
    char path[GPIO_PATH_SIZE];
    line_path(path, lines, gpno, "direction");
    const int fd = p.open(path, O_RDONLY);
    if (fd < 0) {
        return false;
    }
    // Zero-filled, so a failed read matches neither direction. Comparing only the prefix ignores
    // the line end that sysfs adds.
    char text[8] = {};
    p.read(fd, text, sizeof text);
    p.close(fd);
    if (inout == out) {
        return memcmp(text, "out", 3) == 0;
    }
    if (inout == in) {
        return memcmp(text, "in", 2) == 0;
    }
    return false;
}

Result setup_host_lines(const vorn_platform& p, HostLines& lines, GpioFailure& failure) {
    // Once per set-up: the numbering holds until the next one.
    lines.base = find_header_chip(p).base;
    lines.fresh = 0;
    for (const KPIN& row : qbx07_pins) {
        const int gpno = row.gpio_num;
        // A line already in its direction is left alone, since writing "out" again would drive an
        // output low.
        if (check_gpio_bcm(p, lines, gpno, row.direction)) {
            continue;
        }
        const int sysfs_number = lines.base + gpno;
        snprintf(failure.path, sizeof failure.path, "/sys/class/gpio/%s", "export");
        int fd = p.open(failure.path, O_WRONLY);
        if (fd < 0) {
            return fail_with(failure, GpioFailure::OpenExport, errno, 0, sysfs_number);
        }
        char text[16];
        int length = snprintf(text, sizeof text, "%d\n", sysfs_number);
        // Exporting a line that is already exported fails harmlessly (EBUSY);
        // any other refusal shows when its direction file does not open.
        const int export_err = p.write(fd, text, static_cast<size_t>(length)) < 0 ? errno : 0;
        // The export's errno was saved above because this close may change it.
        p.close(fd);

        // Only a line exported just now can still have files that udev has
        // not handed over.
        line_path(failure.path, lines, gpno, "direction");
        // After a refused export, waiting would not help, so the file is opened once.
        fd = export_err == 0 ? open_after_export(p, failure.path, O_WRONLY)
                             : p.open(failure.path, O_WRONLY);
        if (fd < 0) {
            return fail_with(failure, GpioFailure::OpenDirection, errno, export_err, sysfs_number);
        }
        if (export_err == 0) {
            lines.fresh |= line_bit(gpno);
        }
        length = snprintf(text, sizeof text, "%s\n", row.direction == out ? "out" : "in");
        p.write(fd, text, static_cast<size_t>(length));
        p.close(fd);
    }
    return Result::ok;
}

Result set_host_pin(const vorn_platform& p, HostLines& lines, int pin, int value,
                    GpioFailure& failure) {
    const KPIN* row = find_pin(qbx07_pins, pin);
    if (row == nullptr) {
        // Bridge pins such as U1_GPIO0 end here too, as only the host table is searched; no file
        // is involved, so the path is emptied.
        failure.path[0] = '\0';
        return fail_with(failure, GpioFailure::OpenValue, EINVAL, 0, 0);
    }
    const int gpno = row->gpio_num;
    const int sysfs_number = lines.base + gpno;
    line_path(failure.path, lines, gpno, "value");
    const bool fresh = (lines.fresh & line_bit(gpno)) != 0;
    const int fd =
        fresh ? open_after_export(p, failure.path, O_WRONLY) : p.open(failure.path, O_WRONLY);
    if (fd < 0) {
        return fail_with(failure, GpioFailure::OpenValue, errno, 0, sysfs_number);
    }
    // Cleared only after a successful open, so a failed one leaves the next call its retries.
    lines.fresh &= ~line_bit(gpno);
    char text[16];
    const int length = snprintf(text, sizeof text, "%d\n", value);
    const ssize_t written = p.write(fd, text, static_cast<size_t>(length));
    const int err = written < 0 ? errno : 0;
    p.close(fd);
    // Value 1 is written as "1\n", so anything but 2 bytes fails.
    if (written != length) {
        return fail_with(failure, GpioFailure::WriteValue, err, 0, sysfs_number);
    }
    return Result::ok;
}

}  // namespace vorn
