// What the link layer needs of the data connection above it, without
// calling up: the table the connection layer offers, which the exported
// edge hands to the device when it makes it (DeviceSetup::hooks).  A device
// made without one does nothing for a connection (there can be none).
#pragma once

#include <cstdint>

#include "result.h"

namespace vorn {

struct Device;

struct ConnectionHooks {
    // The receive thread saw the modem report the carrier lost, in `line`
    // (`length` bytes, its line end included).
    void (*carrier_lost)(Device& dev, const uint8_t* line, int length);
    // lte_close ends an open connection: ok, or fail when the connection
    // pin cannot be set.
    Result (*close)(Device& dev);
    // The modem restarts, resets or powers down on the driver's command: an
    // open connection is over, ended with `cause`.
    void (*modem_restarted)(Device& dev, Result cause);
};

// Called by the receive thread, by the shutdown and by the modem operations
// that restart the modem; each does nothing without hooks.
void notify_carrier_lost(Device& dev, const uint8_t* line, int length);
Result notify_close(Device& dev);
void notify_modem_restarted(Device& dev, Result cause);

}  // namespace vorn
