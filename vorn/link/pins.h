// Board pins: host GPIOs through sysfs and the bridge channels' GPIO bits.
#pragma once

#include <atomic>
#include <cstdint>

#include "state.h"

namespace vorn {

enum IO : int { in = 0, out = 1 };

enum PinId : int {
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
    int pin_name;
    int gpio_num;
    int direction;
};

extern const KPIN qbx07_pins[14];
extern const KPIN max1_pins[4];
extern const KPIN max2_pins[4];

// gpio_base, the sysfs number of the header's line 0, is a field of the
// driver's state (state.h).

int gpio_set(int pin, int value);  // >0 on success, -1 on failure
// Finds the header's GPIO controller, then exports every host pin not yet
// set up and writes its direction.
bool gpio_init_bcm();
// Whether host GPIO `gpno` (a BCM number) is exported with direction `inout`.
bool check_gpio_bcm(int gpno, int inout);

}  // namespace vorn
