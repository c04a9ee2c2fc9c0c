// The receive rings.  Each ring's mutex is held only for one put, one take
// step or one emptying, and never together with any other lock.
#include "rings.h"

#include <cstring>

#include "platform.h"
#include "state.h"

namespace vorn {

int _ring_put(RINGBUF* ring, const uint8_t* bytes, int length) {
    plat().mutex_lock(&ring->mutex);
    const int room = RING_SIZE - ring->count;
    const int n = length < room ? (length > 0 ? length : 0) : room;
    // At most two copies: up to the end of the buffer, then from its start.
    const int first = n < RING_SIZE - ring->wpos ? n : RING_SIZE - ring->wpos;
    memcpy(ring->buf + ring->wpos, bytes, static_cast<size_t>(first));
    memcpy(ring->buf, bytes + first, static_cast<size_t>(n - first));
    ring->wpos = (ring->wpos + n) % RING_SIZE;
    ring->count += n;
    plat().mutex_unlock(&ring->mutex);
    return n;
}

int _ring_room(RINGBUF* ring) {
    plat().mutex_lock(&ring->mutex);
    const int room = RING_SIZE - ring->count;
    plat().mutex_unlock(&ring->mutex);
    return room;
}

int _ring_take(RINGBUF* ring, uint8_t* dest, int wanted) {
    plat().mutex_lock(&ring->mutex);
    const int n = wanted < ring->count ? (wanted > 0 ? wanted : 0) : ring->count;
    const int first = n < RING_SIZE - ring->rpos ? n : RING_SIZE - ring->rpos;
    memcpy(dest, ring->buf + ring->rpos, static_cast<size_t>(first));
    memcpy(dest + first, ring->buf, static_cast<size_t>(n - first));
    ring->rpos = (ring->rpos + n) % RING_SIZE;
    ring->count -= n;
    plat().mutex_unlock(&ring->mutex);
    return n;
}

void _ring_empty(RINGBUF* ring) {
    plat().mutex_lock(&ring->mutex);
    ring->count = 0;
    ring->wpos = 0;
    ring->rpos = 0;
    plat().mutex_unlock(&ring->mutex);
}

int _lte_receive(RINGBUF* ring, uint8_t* buffer, int length, int timeout) {
    const uint32_t start = monotonic_ms();
    if (length <= 0) {
        return 0;
    }
    int taken = 0;
    for (;;) {
        // What waits is taken first, so a limit of 0 takes it without waiting.
        const int n = _ring_take(ring, buffer + taken, length - taken);
        taken += n;
        if (taken >= length) {
            break;
        }
        if (timeout >= 0 && static_cast<int32_t>(elapsed_ms(start)) >= timeout) {
            break;
        }
        // Without a limit the wait ends when lte_close stopped the driver:
        // nothing can arrive any more.
        if (timeout < 0 && driver.stopped) {
            break;
        }
        if (n == 0) {
            plat().usleep(10000);
        }
    }
    return taken;
}

}  // namespace vorn
