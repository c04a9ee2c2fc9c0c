// The board's pins and the host's half of them: the pin table, the sysfs
// set-up of the host GPIO lines and the writes of their values.
//
// This source is compiled into both the driver and nelo-init (which links
// nothing of the driver): its only dependency is the platform table, it
// prints nothing and allocates nothing.  A step that fails says why in a
// GpioFailure, so that each program reports it in its own words.
#pragma once

#include <atomic>
#include <cstdint>

#include "../../platform/vorn_platform.h"
#include "result.h"

namespace vorn {

enum IO : int { in = 0, out = 1 };

// The board's lines, by name: host GPIOs (qbx07_pins) and the GPIO bits of
// the bridge's two channels (max1_pins, max2_pins).
enum PINNAME : int {
    U1_GPIO1 = 3,
    U1_GPIO0 = 4,
    U2_GPIO1 = 5,
    U1_GPIO2 = 6,
    U1_GPIO3 = 7,
    U2_GPIO3 = 8,
    U2_GPIO2 = 9,
    U2_GPIO0 = 10,
    FW_UPDATE_N = 11,
    MDM_STATUS = 12,
    PXN_PWRON = 13,
    GROVE_EN = 14,
    PCB_MODE = 15,
    UART_INIT = 16,
    PSM_DISABLE = 17,
    GROVE_D1 = 18,
    GROVE_D2 = 19,
    INIT_OFF = 20,
    MAX_IRQ_N = 21,
    MAX_RESET_N = 22,
    PCB_PWRON = 23,
    PXN_RESET_N = 24,
};

struct KPIN {
    int pin_name;   // a PINNAME
    int gpio_num;   // host: the BCM number; bridge: the bit of the channel's GPIO register
    int direction;  // an IO
};

// The host lines in the order they are set up, and the bridge channels'.
extern const KPIN qbx07_pins[14];
extern const KPIN max1_pins[4];
extern const KPIN max2_pins[4];

// The row of `pin` in `table`, or null.
template <int N>
const KPIN* find_pin(const KPIN (&table)[N], int pin) {
    for (const KPIN& row : table) {
        if (row.pin_name == pin) {
            return &row;
        }
    }
    return nullptr;
}

// The name of a pin as the code spells it ("PXN_PWRON"), "?" for none.
const char* pin_label(int pin);

// How the host lines stand: the sysfs number of the header's line 0 (host
// GPIO N of the table is gpio<base + N> in sysfs), and the lines (by BCM
// number) that the last set-up exported itself: udev may not have handed
// their value files to the gpio group yet, so the first write open of each
// waits out a refusal.
struct HostLines {
    std::atomic<int> base{0};
    std::atomic<uint64_t> fresh{0};
};

constexpr int GPIO_PATH_SIZE = 64;

// What failed, for the caller's report.
struct GpioFailure {
    enum Step { None, OpenExport, OpenDirection, OpenValue, WriteValue } step = None;
    char path[GPIO_PATH_SIZE] = {};
    int err = 0;           // errno of the open or write; 0 for a short write
    int export_err = 0;    // errno of the export just written (0: accepted, or none)
    int sysfs_number = 0;  // the line's number in sysfs
};

// Whether host GPIO `gpno` (a BCM number) is exported with direction `inout`.
bool check_gpio_bcm(const vorn_platform& p, const HostLines& lines, int gpno, int inout);

// Finds the header's GPIO controller (host_kernel.h), then exports every
// host line of qbx07_pins not yet set up and writes its direction, in row
// order.  fail at the first file that does not open (the rows after it are
// not visited), with `failure` filled; a refused export shows there.
Result setup_host_lines(const vorn_platform& p, HostLines& lines, GpioFailure& failure);

// Writes `value` to the value file of host pin `pin`; fail when it is no
// host pin, its file does not open or the write is short (`failure` says).
Result set_host_pin(const vorn_platform& p, HostLines& lines, int pin, int value,
                    GpioFailure& failure);

}  // namespace vorn
