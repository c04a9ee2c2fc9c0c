// Board pins on the device: host GPIOs through sysfs (host_pins.h) and the
// bridge channels' GPIO bits through the bus.
#pragma once

#include "device.h"
#include "host_pins.h"

namespace vorn {

// Sets `pin` (a PINNAME) to `value`: ok, or fail when it is no pin, its file
// does not open (said on standard error) or the bus fails.
Result gpio_set(Device& dev, int pin, int value);
// Finds the header's GPIO controller, then exports every host pin not yet
// set up and writes its direction; a file that does not open is reported
// ("open 1" for the export file, "open 2" for a direction file) and fails.
Result gpio_init_bcm(Device& dev);

}  // namespace vorn
