// Board pins on the device: host GPIOs through the sysfs GPIO tree, bridge
// GPIOs through the channels' GPIO data register.
#include "pins.h"

#include <cerrno>
#include <cstdio>

#include "bridge.h"
#include "diag.h"
#include "host_kernel.h"

namespace vorn {
namespace {

// Read-modify-write of the channel's GPIO data register in one hold of the
// bus lock, so that concurrent changes of other bits are never lost.
Result bridge_pin_set(Device& dev, int address, int bit, int value) {
    i2c_lock_take(dev);
    uint8_t old = 0;
    Result result = i2c_select(dev, address);
    if (result == Result::ok) {
        result = smbus_read_byte_data(dev, REG_GPIO_DATA, old);
    }
    if (result == Result::ok) {
        const int updated = (old & ~(1 << bit)) | ((value & 1) << bit);
        result = smbus_write_byte_data(dev, REG_GPIO_DATA, static_cast<uint8_t>(updated));
    }
    i2c_lock_give(dev);
    return result;
}

}  // namespace

Result gpio_set(Device& dev, int pin, int value) {
    if (find_pin(qbx07_pins, pin) != nullptr) {
        GpioFailure failure;
        const Result result = set_host_pin(dev.plat(), dev.host_lines, pin, value, failure);
        if (failure.step == GpioFailure::OpenValue) {
            explain_gpio_open(failure.path, failure.err, 0, failure.sysfs_number);
        }
        return result;
    }
    if (const KPIN* row = find_pin(max1_pins, pin)) {
        return bridge_pin_set(dev, UART1, row->gpio_num, value);
    }
    if (const KPIN* row = find_pin(max2_pins, pin)) {
        return bridge_pin_set(dev, UART2, row->gpio_num, value);
    }
    return Result::fail;
}

Result gpio_init_bcm(Device& dev) {
    GpioFailure failure;
    if (setup_host_lines(dev.plat(), dev.host_lines, failure) == Result::ok) {
        return Result::ok;
    }
    // The "open 1" or "open 2" report of the failed file, then what to do.
    errno = failure.err;
    diag_errno(failure.step == GpioFailure::OpenExport ? "open 1" : "open 2");
    diag(Sink::Out, "%s\n", failure.path);
    fflush(stdout);
    explain_gpio_open(failure.path, failure.err, failure.export_err, failure.sysfs_number);
    return Result::fail;
}

}  // namespace vorn
