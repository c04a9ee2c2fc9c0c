// The receive thread: polls both bridge channels into the receive rings.
#pragma once

#include <pthread.h>

#include <atomic>

namespace vorn {

extern std::atomic<int> do_rx_thread;
extern pthread_t th_rx_thread;
// True between a successful start of the thread and its join.
extern std::atomic<bool> rx_thread_started;

void* rx_thread(void* argument);

// True while a receive thread runs and is to keep running: only then can an
// answer of the modem reach the rings.
inline bool rx_thread_running() {
    return do_rx_thread != 0 && rx_thread_started;
}

}  // namespace vorn
