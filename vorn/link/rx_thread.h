// The receive thread: polls both bridge channels into the receive rings.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "device.h"
#include "rings.h"

namespace vorn {

// The thread's body; `argument` is the device it serves.
void* rx_thread(void* argument);

// Starts the device's receive thread (at most one runs: a started one is
// stopped first); fail when the platform could not start it.
Result start_rx_thread(Device& dev);
// Tells the receive thread to stop and, if one was started, joins it (no
// lock is held meanwhile).  Whoever clears rx_thread_started joins, so a
// thread is joined once.
void stop_rx_thread(Device& dev);

// True while a receive thread runs and is to keep running: only then can an
// answer of the modem reach the rings.
inline bool rx_thread_running(const Device& dev) {
    return dev.do_rx_thread != 0 && dev.rx_thread_started;
}

// Tells the receive thread that an answer is expected soon on `channel` (a
// command was written, a send made): a pause it is in ends at once, it
// polls that channel, and then polls it at the short period for a while.
void expect_reply(Device& dev, int channel);

// A write in progress on `channel` (write_line, send), for its life: the
// receive thread makes no reply polls while one runs (its next pass is
// coming, and the bus is better spent on it), and when it ends having
// written bytes (`sent`), the answer is announced (expect_reply).
class TxActive {
  public:
    TxActive(Device& dev, int channel) : dev_(dev), channel_(channel) { ++dev_.tx_active; }
    ~TxActive() {
        --dev_.tx_active;
        if (sent > 0) {
            expect_reply(dev_, channel_);
        }
    }
    TxActive(const TxActive&) = delete;
    TxActive& operator=(const TxActive&) = delete;
    int sent = 0;

  private:
    Device& dev_;
    int channel_;
};

// Waiting for a command-channel line: while a LineWaiter lives, the receive
// thread posts a signal when it files lines, and wait() returns on it or
// when `usec` has passed, whichever comes first.
class LineWaiter {
  public:
    explicit LineWaiter(Device& dev);
    ~LineWaiter();
    LineWaiter(const LineWaiter&) = delete;
    LineWaiter& operator=(const LineWaiter&) = delete;
    void wait(unsigned usec) const;

  private:
    Device& dev_;
};

// Waits until data-channel bytes wait in ring_uart1, no connection is open,
// or lte_close stopped the driver, within `limit_ms` (negative: no limit).
// A wake-up is never missed: the waiter is counted before it looks, and
// whoever changes what it looks at afterwards posts data_event.
enum class DataWait { Waiting, Ended, Stopped, TimedOut };
DataWait wait_for_data(Device& dev, int limit_ms);

// Asks for the receive thread's real-time priority where the process is
// permitted (Device::rx_realtime); says once when it is not.
void apply_rx_priority(Device& dev);

constexpr int STAGE_SIZE = 256;

// Command-channel bytes not yet filed as lines, and the ring that took the
// previous line.  Owned by the thread alone; fresh for each new thread.
struct LineStage {
    uint8_t buf[STAGE_SIZE];
    int start = 0;                 // first byte not yet filed
    int end = 0;                   // one past the last byte received
    RINGBUF* last_ring = nullptr;  // null: ring_uart2
    // The command fence (Device::command_fence) when the first unfiled byte
    // was read, and that of the line filed last: a line that began before
    // the newest command was written is not filed in ring_uart2.
    uint32_t fence = 0;
    uint32_t last_fence = 0;
    // A line too long for the stage is thrown away whole: after its start
    // was, its rest up to and including its line end is too (skip_rest),
    // and a line feed that follows the carriage return ending it (skip_lf).
    bool skip_rest = false;
    bool skip_lf = false;
};

// Makes room for `n` (at most 128) more bytes at `stage.end`, moving the
// unfiled bytes to the front when needed.  When they still do not fit, they
// are thrown away with an "rx buffer overflow" message; returns how many
// bytes were thrown away (0 when nothing was).
int stage_room(Device& dev, LineStage& stage, int n);
// Applies the over-long-line rule to `n` bytes just placed at `stage.end`,
// before they are counted: while the rest of a line too long for the stage
// is thrown away (stage.skip_rest, set by the receive thread when
// stage_room threw bytes away), the bytes up to and including its line end
// (a carriage return and the line feed right after it, or else a line feed,
// as the line cutting ends lines) are thrown away and counted as dropped.
// Moves what is left to `stage.end` and returns its length.
int stage_skip_rest(Device& dev, LineStage& stage, int n);
// Counts `n` bytes just placed at `stage.end`, then cuts every complete line
// from the unfiled bytes and files it into its ring; the number of lines.
// With `hold_cr`, a line that ends at a carriage return that is the last
// byte received stays unfiled, so that the line feed of the next read joins
// it (the receive thread files it on its next read either way).  `fence`
// is the command fence read before the bytes were.
int stage_file_lines(Device& dev, LineStage& stage, int n, bool hold_cr, uint32_t fence);
// The same with the fence as it stands.
inline int stage_file_lines(Device& dev, LineStage& stage, int n, bool hold_cr = false) {
    return stage_file_lines(dev, stage, n, hold_cr, dev.command_fence.load());
}

}  // namespace vorn
