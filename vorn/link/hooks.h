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
    // lte_close ends an open connection.
    void (*close)();
};

void set_connection_hooks(const ConnectionHooks* hooks);

// Called by the receive thread and by lte_close.
void notify_carrier_lost(const uint8_t* line, int length);
void notify_close();

}  // namespace vorn
