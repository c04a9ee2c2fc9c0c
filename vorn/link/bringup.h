// Bring-up and shutdown of the device: from an unpowered board to a modem
// that answers "OK", and back to a stopped receive thread.
#pragma once

#include "device.h"

namespace vorn {

// lte_open: powers the board up, configures the bridge, starts the receive
// thread and waits for the modem's "OK".  state when another operation, a
// shutdown, or lte_close on another thread stood in its way.
Result open_device(Device& dev);
// lte_close: ends an open connection, stops the receive thread; a bring-up
// in progress is stopped and waited for, a second shutdown waits for the
// first.  ok, or fail when the connection pin cannot be set.
Result close_device(Device& dev);

}  // namespace vorn
