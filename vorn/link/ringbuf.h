// The receive ring record: 4096 bytes with their count, positions and mutex,
// and how often it was emptied (which voids a reservation, rings.h).
#pragma once

#include <pthread.h>

#include <cstdint>

namespace vorn {

constexpr int RING_SIZE = 4096;

struct RINGBUF {
    uint8_t buf[RING_SIZE];
    int count;
    int wpos;
    int rpos;
    pthread_mutex_t mutex;
    uint32_t emptied = 0;
};

}  // namespace vorn
