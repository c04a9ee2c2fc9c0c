// The receive rings.
#include "rings.h"

#include <cstring>

namespace vorn {
namespace {

int clamp(int wanted, int most) {
    return wanted < most ? (wanted > 0 ? wanted : 0) : most;
}

// Copies `n` bytes out from the read position (at most two copies: up to
// the end of the buffer, then from its start) and moves past them.  The
// caller holds the ring's mutex.
void move_out(RINGBUF& ring, uint8_t* dest, int n) {
    const int first = n < RING_SIZE - ring.rpos ? n : RING_SIZE - ring.rpos;
    memcpy(dest, ring.buf + ring.rpos, static_cast<size_t>(first));
    memcpy(dest + first, ring.buf, static_cast<size_t>(n - first));
    ring.rpos = (ring.rpos + n) % RING_SIZE;
    ring.count -= n;
}

// Bytes up to and including the first `stop` among the first `n` held, or
// `n` when none is among them.  The caller holds the ring's mutex.
int span_through(const RINGBUF& ring, int n, uint8_t stop, bool& found) {
    const int first = n < RING_SIZE - ring.rpos ? n : RING_SIZE - ring.rpos;
    const void* hit = memchr(ring.buf + ring.rpos, stop, static_cast<size_t>(first));
    if (hit != nullptr) {
        found = true;
        return static_cast<int>(static_cast<const uint8_t*>(hit) - (ring.buf + ring.rpos)) + 1;
    }
    hit = memchr(ring.buf, stop, static_cast<size_t>(n - first));
    if (hit != nullptr) {
        found = true;
        return first + static_cast<int>(static_cast<const uint8_t*>(hit) - ring.buf) + 1;
    }
    found = false;
    return n;
}

class RingHold {
  public:
    RingHold(Device& dev, RINGBUF& ring) : dev_(dev), ring_(ring) {
        dev_.plat().mutex_lock(&ring_.mutex);
        VORN_ASSERT(ring_consistent(ring_));
    }
    ~RingHold() {
        VORN_ASSERT(ring_consistent(ring_));
        dev_.plat().mutex_unlock(&ring_.mutex);
    }
    RingHold(const RingHold&) = delete;
    RingHold& operator=(const RingHold&) = delete;

  private:
    Device& dev_;
    RINGBUF& ring_;
};

}  // namespace

bool ring_consistent(const RINGBUF& ring) {
    return ring.count >= 0 && ring.count <= RING_SIZE && ring.rpos >= 0 && ring.rpos < RING_SIZE &&
           ring.wpos >= 0 && ring.wpos < RING_SIZE &&
           (ring.rpos + ring.count) % RING_SIZE == ring.wpos;
}

int _ring_put(Device& dev, RINGBUF& ring, const uint8_t* bytes, int length) {
    const RingHold hold(dev, ring);
    const int n = clamp(length, RING_SIZE - ring.count);
    // At most two copies: up to the end of the buffer, then from its start.
    const int first = n < RING_SIZE - ring.wpos ? n : RING_SIZE - ring.wpos;
    memcpy(ring.buf + ring.wpos, bytes, static_cast<size_t>(first));
    memcpy(ring.buf, bytes + first, static_cast<size_t>(n - first));
    ring.wpos = (ring.wpos + n) % RING_SIZE;
    ring.count += n;
    return n;
}

int _ring_room(Device& dev, RINGBUF& ring) {
    const RingHold hold(dev, ring);
    return RING_SIZE - ring.count;
}

int _ring_count(Device& dev, RINGBUF& ring) {
    const RingHold hold(dev, ring);
    return ring.count;
}

int _ring_take(Device& dev, RINGBUF& ring, uint8_t* dest, int wanted) {
    const RingHold hold(dev, ring);
    const int n = clamp(wanted, ring.count);
    move_out(ring, dest, n);
    return n;
}

int _ring_take_through(Device& dev, RINGBUF& ring, uint8_t* dest, int wanted, uint8_t stop,
                       bool& found) {
    const RingHold hold(dev, ring);
    const int n = span_through(ring, clamp(wanted, ring.count), stop, found);
    move_out(ring, dest, n);
    return n;
}

void _ring_empty(Device& dev, RINGBUF& ring) {
    const RingHold hold(dev, ring);
    ring.count = 0;
    ring.wpos = 0;
    ring.rpos = 0;
    ++ring.emptied;
}

RingSpan _ring_reserve(Device& dev, RINGBUF& ring, int wanted) {
    const RingHold hold(dev, ring);
    const int free = RING_SIZE - ring.count;
    const int to_end = RING_SIZE - ring.wpos;
    return {ring.buf + ring.wpos, clamp(wanted, free < to_end ? free : to_end), ring.emptied};
}

int _ring_commit(Device& dev, RINGBUF& ring, const RingSpan& span, int n) {
    const RingHold hold(dev, ring);
    if (ring.emptied != span.emptied || n <= 0) {
        return 0;
    }
    VORN_ASSERT(n <= span.room && span.at == ring.buf + ring.wpos);
    ring.wpos = (ring.wpos + n) % RING_SIZE;
    ring.count += n;
    return n;
}

int _lte_receive(Device& dev, RINGBUF& ring, uint8_t* buffer, int length, int timeout) {
    const uint32_t start = monotonic_ms(dev);
    if (length <= 0) {
        return 0;
    }
    int taken = 0;
    for (;;) {
        // What waits is taken first, so a limit of 0 takes it without waiting.
        const int n = _ring_take(dev, ring, buffer + taken, length - taken);
        taken += n;
        if (taken >= length) {
            break;
        }
        if (timeout >= 0 && static_cast<int32_t>(elapsed_ms(dev, start)) >= timeout) {
            break;
        }
        // Without a limit the wait ends when lte_close stopped the driver:
        // nothing can arrive any more.
        if (timeout < 0 && dev.stopped) {
            break;
        }
        if (n == 0) {
            dev.plat().usleep(10000);
        }
    }
    return taken;
}

}  // namespace vorn
