// The device: everything the driver keeps about one board, in one object
// that every internal function takes.  The exported C interface
// (vorn/lte.cpp) is a thin edge over one device made when the library
// loads; tests make their own on the simulated board (vorn/testing.h).
//
// Who may touch what.  The words shared between callers' threads and the
// receive thread are atomics (plain loads and stores, last writer wins).
// The bus (i2c_fd, under i2c_lock) is held per pass, never across a sleep;
// each ring has its own mutex, held for one put, take or emptying; no code
// holds two of these locks at once.  Bring-up and shutdown exclude each
// other through `lifecycle`; modem operations through the operation mark.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>

#include "../../platform/vorn_platform.h"
#include "check.h"
#include "codes.h"
#include "hooks.h"
#include "host_pins.h"
#include "result.h"
#include "ringbuf.h"

namespace vorn {

// Driver states kept in Vorn_State.
enum : int { ST_CLOSED = 0, ST_READY = 1, ST_BUSY = 4, ST_FAILED = 5 };

// What a device is made with.  The exported edge passes the words that the
// C interface exports, so that callers find them where they expect them;
// a null one is the device's own.
struct DeviceSetup {
    const vorn_platform* platform = nullptr;   // null: the POSIX pass-through
    const ConnectionHooks* hooks = nullptr;    // the connection layer's part
    sem_t* line_posts = nullptr;               // sem_recv: one post per data line
    std::atomic<int>* apn_progress = nullptr;  // SetupAPNState
};

struct Device {
    // Made at rest: closed, no thread, no bus, empty rings; the semaphores
    // initialised (before any thread can wait on them).
    explicit Device(const DeviceSetup& setup);
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // The platform table every system call of this device goes through.
    const vorn_platform& plat() const {
        const vorn_platform* p = platform.load();
        return p != nullptr ? *p : *posix;
    }

    std::atomic<const vorn_platform*> platform{nullptr};
    const vorn_platform* posix;
    const ConnectionHooks* hooks;

    // How the driver stands: ST_CLOSED, ST_READY, ST_BUSY or ST_FAILED.
    std::atomic<int> Vorn_State{ST_CLOSED};
    // 1 while a transparent data connection is open.
    std::atomic<int> StateConnected{0};
    // 1 while the modem reports locations.
    std::atomic<int> StateLocating{0};
    // How the last data connection ended, as a result code: the cause the
    // modem reported when it dropped the carrier, ERR_NOT_CONNECTED when the
    // host hung up, ERR_STATE when a driver operation ended it.
    std::atomic<int> ConnectionEnd{ERR_NOT_CONNECTED};
    // The operation mark (OperationMark): 0, or the mark that holds it.
    std::atomic<const void*> operation{nullptr};

    // Bring-up and shutdown exclude each other: which of the two runs, if
    // either.  A shutdown that finds a bring-up running asks it to stop and
    // waits for it.  `stopped` holds from lte_close until the next lte_open:
    // nothing can arrive any more, so waits without a limit end.
    std::atomic<int> lifecycle{0};
    std::atomic<bool> stop_requested{false};
    std::atomic<bool> stopped{false};

    // APN provisioning: the step running or where it stopped (the exported
    // SetupAPNState for the edge's device), and whether the last run went
    // through every step with success.
    std::atomic<int>* apn_progress;
    std::atomic<bool> apn_complete{false};

    // Answer ownership on the command channel (channel.h).  The fence is
    // bumped just before a command line is written: command-channel lines
    // that began before it are not that command's.  The owed answers are
    // final result codes of earlier commands that had not come when their
    // exchanges ended: how many, the hash of the last command that left one
    // owed, and until when (monotonic_ms()) the next exchange waits for them.
    std::atomic<uint32_t> command_fence{0};
    std::atomic<int> owed_answers{0};
    std::atomic<uint32_t> owed_hash{0};
    std::atomic<uint32_t> owed_until_ms{0};

    // The bus: the descriptor of /dev/i2c-1 (-1: not open) and its lock,
    // with the thread that holds it where checks are compiled in.
    int i2c_fd = -1;
    pthread_mutex_t i2c_lock = PTHREAD_MUTEX_INITIALIZER;
    std::atomic<const void*> i2c_holder{nullptr};

    // The receive rings.
    RINGBUF ring_uart1 = {{}, 0, 0, 0, PTHREAD_MUTEX_INITIALIZER};      // data channel bytes
    RINGBUF ring_uart2 = {{}, 0, 0, 0, PTHREAD_MUTEX_INITIALIZER};      // command lines
    RINGBUF ring_uart2_loc = {{}, 0, 0, 0, PTHREAD_MUTEX_INITIALIZER};  // lines beginning '$'

    // The receive thread: its run flag, its handle, whether a started thread
    // is still to be joined, and how many run (at most one).
    std::atomic<int> do_rx_thread{0};
    pthread_t th_rx_thread{};
    std::atomic<bool> rx_thread_started{false};
    std::atomic<int> rx_threads_running{0};

    // Received bytes thrown away since the device was made, and whether
    // that was said.
    std::atomic<unsigned long> rx_dropped_bytes{0};
    // Receive FIFO levels read as full since the device was made (the
    // bridge may have lost bytes: the bus did not empty the FIFO in time).
    std::atomic<unsigned long> rx_overrun_readings{0};
    // Whether the drops and the overruns were said.
    std::atomic<bool> drop_reported{false};
    std::atomic<bool> overrun_reported{false};
    // Whether the last pass found too little room and asked for a pause, per
    // transmit FIFO (as tx_fill_bound below).  Under i2c_lock.
    bool tx_waited[2] = {false, false};

    // Threads waiting to take i2c_lock.  A thread that has just had the bus
    // gives way to them before its next pass (bus_give_way), so that the
    // bus goes to each user in turn, pass by pass.
    std::atomic<int> bus_waiting{0};
    // Per transmit FIFO (index 0 the data channel, 1 the command channel):
    // the most bytes it can hold now, as its last level reading and the
    // blocks written since say (TX_FIFO_DEPTH: not known), and when that
    // level was read (monotonic_us).  Only the writes of the driver fill the
    // FIFO, so the bound holds until the next reading.  Under i2c_lock.
    int tx_fill_bound[2] = {128, 128};
    int64_t tx_level_us[2] = {0, 0};

    // The receive thread's signals.  sem_recv (line_posts) is posted once
    // per line feed put into ring_uart1 and once when the carrier is lost.
    // line_event is posted when it filed command-channel lines while someone
    // waits for one (line_waiters); data_event when it put data-channel
    // bytes, or the connection ended, or the driver stopped, while someone
    // waits for data (data_waiters); rx_wake cuts its pause short when an
    // answer is expected soon (a command written, a send made), while it
    // sleeps (rx_sleeping).
    sem_t* line_posts;
    sem_t line_event{};
    sem_t data_event{};
    sem_t rx_wake{};
    std::atomic<int> line_waiters{0};
    std::atomic<int> data_waiters{0};
    std::atomic<bool> rx_sleeping{false};
    // Writes in progress (write_line, send): their next pass is coming, and
    // an answer to them is announced when they end.
    std::atomic<int> tx_active{0};
    // Announced answers, per channel (index 0 the data channel, 1 the
    // command channel): a count of the hints and the time of the last one;
    // the thread counts a hint as served once bytes came after it on that
    // channel and (on the command channel) no one waits for a line any more
    // (reply_served).
    std::atomic<uint32_t> reply_hints[2] = {{0}, {0}};
    std::atomic<uint32_t> reply_hint_ms[2] = {{0}, {0}};  // monotonic_ms() of the last hint
    std::atomic<uint32_t> reply_served[2] = {{0}, {0}};
    // Whether the receive thread asks for a real-time priority (where the
    // process is permitted), and whether its refusal was said.
    std::atomic<int> rx_realtime{1};
    std::atomic<bool> priority_reported{false};

    // The host GPIO lines as the last pin set-up left them (host_pins.h).
    HostLines host_lines;

    // Without a monotonic clock in the table: the wall clock's forward moves
    // added up (monotonic_ms).
    std::atomic<int64_t> fallback_last_wall_ms{0};
    std::atomic<int64_t> fallback_ms{0};

  private:
    sem_t own_line_posts_{};
    std::atomic<int> own_apn_progress_{0};
};

// The device's millisecond counter, on the monotonic clock (reduced modulo
// 2^32): every time limit, pause and deadline of the driver is measured with
// it, so that a step of the wall clock neither holds a wait nor ends it
// early.  getmsec() stays the wall clock, for callers that want that.
uint32_t monotonic_ms(Device& dev);

// The monotonic clock in microseconds (the receive thread's schedule).
int64_t monotonic_us(Device& dev);

// Milliseconds passed since `start` (a monotonic_ms() reading), wrap-safe
// (unsigned 32-bit difference).
inline uint32_t elapsed_ms(Device& dev, uint32_t start) {
    return monotonic_ms(dev) - start;
}

// The wall clock in milliseconds, modulo 2^32 (getmsec).
uint32_t wall_ms(Device& dev);

// Bytes received from the modem and thrown away; the first drop prints a
// diagnostic.
void count_dropped(Device& dev, int bytes);

// A receive FIFO level read as full: counted; the first one prints what to
// do on standard error.
void count_overrun(Device& dev);

// Wakes every thread waiting for data (lte_wait_data): bytes arrived, the
// connection ended or the driver stopped.
void wake_data_waiters(Device& dev);

// One command-channel operation at a time: every operation that exchanges
// lines with the modem holds this mark while it runs.  Taking it is a single
// compare-and-swap, so two callers can never both believe they hold it, and
// only the mark that holds it clears it.
class OperationMark {
  public:
    explicit OperationMark(Device& dev) : dev_(dev) {
        const void* expected = nullptr;
        held_ = dev_.operation.compare_exchange_strong(expected, this);
    }
    ~OperationMark() {
        if (held_) {
            const void* mine = this;
            const bool cleared = dev_.operation.compare_exchange_strong(mine, nullptr);
            VORN_ASSERT(cleared);
            static_cast<void>(cleared);
        }
    }
    OperationMark(const OperationMark&) = delete;
    OperationMark& operator=(const OperationMark&) = delete;
    // False when another operation was in progress (the caller then ends
    // with ERR_STATE).
    bool held() const { return held_; }

  private:
    Device& dev_;
    bool held_ = false;
};

// The driver busy for the life of the guard, ready again on every exit.
class BusyState {
  public:
    explicit BusyState(Device& dev, bool busy = true) : dev_(dev), busy_(busy) {
        if (busy_) {
            dev_.Vorn_State = ST_BUSY;
        }
    }
    ~BusyState() {
        if (busy_) {
            dev_.Vorn_State = ST_READY;
        }
    }
    BusyState(const BusyState&) = delete;
    BusyState& operator=(const BusyState&) = delete;

  private:
    Device& dev_;
    bool busy_;
};

}  // namespace vorn
