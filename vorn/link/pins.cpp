// Board pins: host GPIOs through the sysfs GPIO tree, bridge GPIOs through
// the channels' GPIO data register.
#include "pins.h"

#include <fcntl.h>

#include <cstdio>
#include <cstring>

#include "bridge.h"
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

template <int N>
const KPIN* find_row(const KPIN (&table)[N], int pin) {
    for (const KPIN& row : table) {
        if (row.pin_name == pin) {
            return &row;
        }
    }
    return nullptr;
}

// The sysfs files of host GPIO N: /sys/class/gpio/gpioN/value and .../direction.
void value_path(char* path, int gpno) {
    char name[32];
    snprintf(name, sizeof name, "gpio%d/value", gpno);
    snprintf(path, PATH_SIZE, "/sys/class/gpio/%s", name);
}

void direction_path(char* path, int gpno) {
    char name[32];
    snprintf(name, sizeof name, "gpio%d/direction", gpno);
    snprintf(path, PATH_SIZE, "/sys/class/gpio/%s", name);
}

int host_pin_set(int gpno, int value) {
    char path[PATH_SIZE];
    value_path(path, gpno);
    const int fd = plat().open(path, O_WRONLY);
    if (fd < 0) {
        return -1;
    }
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

bool gpio_init_bcm() {
    for (const KPIN& row : qbx07_pins) {
        const int gpno = row.gpio_num;
        if (check_gpio_bcm(gpno, row.direction)) {
            continue;
        }
        char path[PATH_SIZE];
        snprintf(path, sizeof path, "/sys/class/gpio/%s", "export");
        int fd = plat().open(path, O_WRONLY);
        if (fd < 0) {
            perror("open 1");
            puts(path);
            return false;
        }
        char text[16];
        int length = snprintf(text, sizeof text, "%d\n", gpno);
        // Exporting a line that is already exported fails harmlessly.
        plat().write(fd, text, static_cast<size_t>(length));
        plat().close(fd);

        direction_path(path, gpno);
        fd = plat().open(path, O_WRONLY);
        if (fd < 0) {
            perror("open 2");
            puts(path);
            return false;
        }
        length = snprintf(text, sizeof text, "%s\n", row.direction == out ? "out" : "in");
        plat().write(fd, text, static_cast<size_t>(length));
        plat().close(fd);
    }
    return true;
}

}  // namespace vorn
