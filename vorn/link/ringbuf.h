// The receive ring record: 4096 bytes with their count, positions and mutex.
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
};

}  // namespace vorn
