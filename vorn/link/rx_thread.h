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

}  // namespace vorn
