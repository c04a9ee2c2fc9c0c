// Driver state and result codes shared by every part of the driver.
#pragma once

#include <atomic>
#include <cstdint>

#include "../lte.h"

namespace vorn {

// Driver states kept in Vorn_State.
enum : int { ST_CLOSED = 0, ST_READY = 1, ST_BUSY = 4, ST_FAILED = 5 };

// Single words shared between the script's thread and the receive thread;
// plain loads and stores, last writer wins.
extern std::atomic<int> Vorn_State;
extern std::atomic<int> StateConnected;
extern std::atomic<int> StateLocating;

// Milliseconds passed since `start`, wrap-safe (unsigned 32-bit difference).
inline uint32_t elapsed_ms(uint32_t start) { return getmsec() - start; }

}  // namespace vorn
