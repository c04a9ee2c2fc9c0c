// What the link layer needs of the data connection above it, without calling
// up: the connection layer registers these when the library loads.  Until it
// has, the link does nothing for a connection (there can be none).
#pragma once

#include <cstdint>

namespace vorn {

struct ConnectionHooks {
    // The receive thread saw the modem report the carrier lost, in `line`
    // (`length` bytes, its line end included).
    void (*carrier_lost)(const uint8_t* line, int length);
    // lte_close ends an open connection: ERR_NONE, or ERR_FAIL when the
    // connection pin cannot be set.
    int (*close)();
    // The modem restarts, resets or powers down on the driver's command: an
    // open connection is over, ended with `cause` (a result code).
    void (*modem_restarted)(int cause);
};

void set_connection_hooks(const ConnectionHooks* hooks);

// Called by the receive thread, by lte_close and by the modem operations
// that restart the modem.
void notify_carrier_lost(const uint8_t* line, int length);
int notify_close();
void notify_modem_restarted(int cause);

}  // namespace vorn
