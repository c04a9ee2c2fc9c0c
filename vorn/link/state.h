// Driver state and result codes shared by every part of the driver.
#pragma once

#include <atomic>
#include <cstdint>

#include "codes.h"

namespace vorn {

// Driver states kept in Vorn_State.
enum : int { ST_CLOSED = 0, ST_READY = 1, ST_BUSY = 4, ST_FAILED = 5 };

// Single words shared between the script's thread and the receive thread;
// plain loads and stores, last writer wins.
extern std::atomic<int> Vorn_State;
extern std::atomic<int> StateConnected;
extern std::atomic<int> StateLocating;

// How the last data connection ended, as a result code: the cause the modem
// reported when it dropped the carrier, or ERR_NOT_CONNECTED when the host
// hung up.  A send that finds its connection gone reports this code.
extern std::atomic<int> ConnectionEnd;

// Bytes received from the modem and thrown away since load (a full ring, a
// line longer than the staging buffer).  The first drop prints a diagnostic.
extern std::atomic<unsigned long> rx_dropped_bytes;
void count_dropped(int bytes);

// Initialises sem_recv and sem_send, once per process; bring-up calls it
// before it starts the receive thread, the first thread that posts them.
void init_semaphores();

// One command-channel operation at a time: every operation that exchanges
// lines with the modem holds this mark while it runs.  Taking it is a single
// compare-and-swap, so two callers can never both believe they hold it.
extern std::atomic<int> operation_in_progress;

class OperationMark {
  public:
    OperationMark() {
        int expected = 0;
        held_ = operation_in_progress.compare_exchange_strong(expected, 1);
    }
    ~OperationMark() {
        if (held_) {
            operation_in_progress.store(0);
        }
    }
    OperationMark(const OperationMark&) = delete;
    OperationMark& operator=(const OperationMark&) = delete;
    // False when another operation was in progress; ERR_STATE is then stored.
    bool held() const {
        if (!held_) {
            Vorn_error = ERR_STATE;
        }
        return held_;
    }

  private:
    bool held_ = false;
};

// The driver busy for the life of the guard, ready again on every exit.
class BusyState {
  public:
    explicit BusyState(bool busy = true) : busy_(busy) {
        if (busy_) {
            Vorn_State = ST_BUSY;
        }
    }
    ~BusyState() {
        if (busy_) {
            Vorn_State = ST_READY;
        }
    }
    BusyState(const BusyState&) = delete;
    BusyState& operator=(const BusyState&) = delete;

  private:
    bool busy_;
};

// Milliseconds passed since `start`, wrap-safe (unsigned 32-bit difference).
inline uint32_t elapsed_ms(uint32_t start) {
    return getmsec() - start;
}

}  // namespace vorn
