// The three receive rings between the receive thread and their consumers:
// ring_uart1 (data channel bytes), ring_uart2 (command channel lines not
// beginning with '$') and ring_uart2_loc (those beginning with '$'), fields
// of the device.  Each ring's mutex is held for one put, one take or one
// emptying, and never together with any other lock; a take moves what it
// can in one hold (at most two copies, across the ring's end).
#pragma once

#include <cstdint>

#include "device.h"
#include "ringbuf.h"

namespace vorn {

// Appends as many of the bytes as fit; returns the number stored.
int _ring_put(Device& dev, RINGBUF& ring, const uint8_t* bytes, int length);
// Free space of the ring, read under its mutex.
int _ring_room(Device& dev, RINGBUF& ring);
// Bytes the ring holds, read under its mutex.
int _ring_count(Device& dev, RINGBUF& ring);
// One take: moves up to `wanted` bytes out under one hold of the mutex.
int _ring_take(Device& dev, RINGBUF& ring, uint8_t* dest, int wanted);
// One take that stops after the first byte `stop` among the bytes it moves
// (`found` says whether it met one): up to `wanted` bytes under one hold.
int _ring_take_through(Device& dev, RINGBUF& ring, uint8_t* dest, int wanted, uint8_t stop,
                       bool& found);
// Empties the ring under its mutex.
void _ring_empty(Device& dev, RINGBUF& ring);

// The receive thread's write into a ring without a buffer of its own: it
// reserves the free span at the write position (contiguous, so at most up
// to the buffer's end), fills it with the ring's mutex free, then commits
// what it wrote.  That is safe because it is the ring's one writer and no
// reader looks past the bytes counted.  An emptying in between (a flush)
// voids the reservation: its bytes go with what the flush threw away.
struct RingSpan {
    uint8_t* at;
    int room;
    uint32_t emptied;  // the ring's emptying count when the span was reserved
};
RingSpan _ring_reserve(Device& dev, RINGBUF& ring, int wanted);
// The bytes of the span kept: `n`, or 0 when the reservation was voided.
int _ring_commit(Device& dev, RINGBUF& ring, const RingSpan& span, int n);
// Reads `length` bytes, with a limit in ms (negative: no limit): what the
// ring holds is taken at once, then what arrives until the limit passes (a
// limit of 0 takes only what waits).  Without a limit it returns once every
// byte came, or with what came when lte_close stops the driver.
int _lte_receive(Device& dev, RINGBUF& ring, uint8_t* buffer, int length, int timeout);

// True when the ring's count and positions agree with each other and its
// size.  The caller holds the ring's mutex (or no other thread can reach
// the ring).
bool ring_consistent(const RINGBUF& ring);

}  // namespace vorn
