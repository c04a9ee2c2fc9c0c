// Driver state and result codes shared by every part of the driver.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>

#include "codes.h"
#include "ringbuf.h"

namespace vorn {

// Driver states kept in Vorn_State.
enum : int { ST_CLOSED = 0, ST_READY = 1, ST_BUSY = 4, ST_FAILED = 5 };

// The driver's state, in one object: one process drives one board.  Every
// field is zero, empty or closed when the library loads; reset_driver()
// brings the fields back.  The words shared between the script's thread and
// the receive thread are atomics (plain loads and stores, last writer wins);
// each ring has its own mutex and i2c_lock serialises the bus.
struct Driver {
    // How the driver stands: ST_CLOSED, ST_READY, ST_BUSY or ST_FAILED.
    std::atomic<int> state{ST_CLOSED};
    // 1 while a transparent data connection is open.
    std::atomic<int> connected{0};
    // 1 while the modem reports locations.
    std::atomic<int> locating{0};
    // How the last data connection ended, as a result code: the cause the
    // modem reported when it dropped the carrier, or ERR_NOT_CONNECTED when
    // the host hung up.  A send that finds its connection gone reports it.
    std::atomic<int> connection_end{ERR_NOT_CONNECTED};
    // One command-channel operation at a time (OperationMark).
    std::atomic<int> operation{0};

    // Bring-up and shutdown exclude each other (Lifecycle): which of the two
    // runs, if either.  A shutdown that finds a bring-up running asks it to
    // stop and waits for it.  `stopped` holds from lte_close until the next
    // lte_open: nothing can arrive any more, so waits without a limit end.
    std::atomic<int> lifecycle{0};
    std::atomic<bool> stop_requested{false};
    std::atomic<bool> stopped{false};
    // Whether the last APN provisioning ran through every step with success.
    std::atomic<bool> apn_complete{false};

    // Answer ownership on the command channel (link/channel.h).  The fence
    // is bumped just before a command line is written: command-channel lines
    // that began before it are not that command's.  The owed answers are
    // final result codes of earlier commands that had not come when their
    // exchanges ended: how many, the hash of the last command that left one
    // owed, and until when (monotonic_ms()) the next exchange waits for them.
    std::atomic<uint32_t> command_fence{0};
    std::atomic<int> owed_answers{0};
    std::atomic<uint32_t> owed_hash{0};
    std::atomic<uint32_t> owed_until_ms{0};

    // The bus: the descriptor of /dev/i2c-1 (-1: not open) and its lock.
    int i2c_fd = -1;
    pthread_mutex_t i2c_lock = PTHREAD_MUTEX_INITIALIZER;

    // The receive rings.
    RINGBUF ring_uart1 = {{}, 0, 0, 0, PTHREAD_MUTEX_INITIALIZER};
    RINGBUF ring_uart2 = {{}, 0, 0, 0, PTHREAD_MUTEX_INITIALIZER};
    RINGBUF ring_uart2_loc = {{}, 0, 0, 0, PTHREAD_MUTEX_INITIALIZER};

    // The receive thread: its run flag, its handle, and whether a started
    // thread is still to be joined.
    std::atomic<int> rx_run{0};
    pthread_t rx_handle{};
    std::atomic<bool> rx_started{false};

    // Received bytes thrown away since load, and whether that was said.
    std::atomic<unsigned long> dropped{0};
    std::atomic<bool> drop_reported{false};

    // The receive thread's signals.  line_event is posted when it filed
    // command-channel lines while someone waits for one (line_waiters);
    // rx_wake cuts its pause short when an answer is expected soon (a
    // command written, a send made), while it sleeps (rx_sleeping).
    sem_t line_event{};
    sem_t rx_wake{};
    std::atomic<int> line_waiters{0};
    std::atomic<bool> rx_sleeping{false};
    // Announced answers: a count of the hints and the time of the last one;
    // the thread counts a hint as served once bytes came after it and no
    // one waits for a line any more (reply_served).
    std::atomic<uint32_t> reply_hints{0};
    std::atomic<uint32_t> reply_hint_ms{0};  // monotonic_ms() of the last hint
    std::atomic<uint32_t> reply_served{0};
    // Whether the receive thread asks for a real-time priority (where the
    // process is permitted), and whether its refusal was said.
    std::atomic<int> rx_realtime{1};
    std::atomic<bool> priority_reported{false};

    // The sysfs number of the header's line 0, found by the pin set-up: host
    // GPIO N of the tables is gpio(gpio_base + N) in sysfs.
    std::atomic<int> gpio_base{0};
    // Host GPIOs (by BCM number) that the last set-up exported itself: udev
    // may not have handed their value files to the gpio group yet, so the
    // first write open of each waits out a refusal.
    std::atomic<uint64_t> fresh_lines{0};
};

extern Driver driver;

// The fields under the names the rest of the driver uses.
inline std::atomic<int>& Vorn_State = driver.state;
inline std::atomic<int>& StateConnected = driver.connected;
inline std::atomic<int>& StateLocating = driver.locating;
inline std::atomic<int>& ConnectionEnd = driver.connection_end;
inline std::atomic<int>& operation_in_progress = driver.operation;
inline int& i2c_fd = driver.i2c_fd;
inline pthread_mutex_t& i2c_lock = driver.i2c_lock;
inline RINGBUF& ring_uart1 = driver.ring_uart1;          // data channel bytes
inline RINGBUF& ring_uart2 = driver.ring_uart2;          // command lines not beginning with '$'
inline RINGBUF& ring_uart2_loc = driver.ring_uart2_loc;  // command lines beginning with '$'
inline std::atomic<int>& do_rx_thread = driver.rx_run;
inline pthread_t& th_rx_thread = driver.rx_handle;
inline std::atomic<bool>& rx_thread_started = driver.rx_started;
inline std::atomic<unsigned long>& rx_dropped_bytes = driver.dropped;
inline std::atomic<int>& gpio_base = driver.gpio_base;
inline std::atomic<uint64_t>& fresh_lines = driver.fresh_lines;

// What a reset brings back to its load-time value.
enum class Reset {
    // What lte_close and a new bring-up end: the receive thread is told to
    // stop and, if one was started, joined (no lock is held meanwhile).
    ReceiveThread,
    // Everything: the receive thread as above, then every field, the
    // exported words Vorn_error and SetupAPNState, and sem_recv and sem_send
    // set up afresh.  The bus descriptor is forgotten, not closed.  For a
    // fresh start in one process, such as a test's.
    Load,
};
void reset_driver(Reset what);

// Bytes received from the modem and thrown away; the first drop prints a
// diagnostic.
void count_dropped(int bytes);

// The outcome of an exported call, stored once, at the call's end: in
// Vorn_error, which every thread shares, and in the calling thread's own
// code that lte_last_error() reads.  Internal steps return their result
// codes and never store one.  Returns `code`.
int store_outcome(int code);
// store_outcome(code), then 1 for ERR_NONE and 0 for any other code: the
// return value of an exported call that succeeds or fails.
inline int report(int code) {
    return store_outcome(code) == ERR_NONE ? 1 : 0;
}

// Initialises sem_recv, sem_send and the receive thread's signals, once per
// process; bring-up calls it before it starts the receive thread, the first
// thread that posts them, and every waiter on them calls it first.
void init_semaphores();

// One command-channel operation at a time: every operation that exchanges
// lines with the modem holds this mark while it runs.  Taking it is a single
// compare-and-swap, so two callers can never both believe they hold it.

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
    // False when another operation was in progress (the caller then ends
    // with ERR_STATE).
    bool held() const { return held_; }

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

// The driver's millisecond counter, on the monotonic clock (reduced modulo
// 2^32): every time limit, pause and deadline of the driver is measured with
// it, so that a step of the wall clock neither holds a wait nor ends it
// early.  getmsec() stays the wall clock, for callers that want that.
uint32_t monotonic_ms();

// Milliseconds passed since `start` (a monotonic_ms() reading), wrap-safe
// (unsigned 32-bit difference).
inline uint32_t elapsed_ms(uint32_t start) {
    return monotonic_ms() - start;
}

}  // namespace vorn
