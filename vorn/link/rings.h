// The three receive rings between the receive thread and their consumers.
#pragma once

#include <cstdint>

#include "ringbuf.h"
#include "state.h"

namespace vorn {

// The three rings are fields of the driver's state (state.h):
// ring_uart1 (data channel bytes), ring_uart2 (command channel lines not
// beginning with '$') and ring_uart2_loc (those beginning with '$').

// Appends as many of the bytes as fit; returns the number stored.
int _ring_put(RINGBUF* ring, const uint8_t* bytes, int length);
// Free space of the ring, read under its mutex.
int _ring_room(RINGBUF* ring);
// One take step: moves up to `wanted` bytes out under the ring's mutex.
int _ring_take(RINGBUF* ring, uint8_t* dest, int wanted);
// Empties the ring under its mutex.
void _ring_empty(RINGBUF* ring);
// Reads `length` bytes, with a limit in ms (negative: no limit): what the
// ring holds is taken at once, then what arrives until the limit passes (a
// limit of 0 takes only what waits).  Without a limit it returns once every
// byte came, or with what came when lte_close stops the driver.
int _lte_receive(RINGBUF* ring, uint8_t* buffer, int length, int timeout);

}  // namespace vorn
