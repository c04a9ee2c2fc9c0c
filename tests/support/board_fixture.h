// The shared fixture of the driver's tests: a fresh simulated board (with its
// modem) and the process-wide device made anew on it, for every test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/modem.h"
#include "vorn/lte.h"
#include "vorn/testing.h"

namespace vorn_test {

// What a piece of code printed while output was captured.
struct Output {
    std::string out;  // standard output
    std::string err;  // standard error
};

class BoardTest : public ::testing::Test {
  protected:
    // The board a test runs on; override to change one option.
    virtual vornsim::BoardOptions options() const { return vornsim::BoardOptions(); }

    void SetUp() override;
    void TearDown() override;

    // Brings the board up with lte_open() as it stands; true when it returned 1.
    bool bring_up();
    // Without bring-up: powers the bridge out of reset (its supply and reset
    // lines preset as driven outputs) and opens the device's bus, so that
    // bridge transactions can be made directly.
    void power_bridge();
    // After bring-up: lets answers still on their way arrive (the handshake
    // can leave the modem's answer to an earlier "at" behind it), then empties
    // ring_uart2 and clears the modem's command list and the board's log, so
    // that a test sees only its own exchange.
    void settle();

    // The board's log entries of one kind, in order.
    static std::vector<vornsim::LogEntry> entries(vornsim::Ev kind);

    // Captures standard output and standard error from now until
    // stop_capture().  Captures do not nest.
    void start_capture();
    Output stop_capture();
    // Runs `body` with output captured and returns what it printed.
    template <typename Body>
    Output capture(Body&& body) {
        start_capture();
        body();
        return stop_capture();
    }

    // The device under test: the process-wide one, made anew for the test.
    static vorn::Device& dev() { return vorn::testing::device(); }
    // Appends the bytes of `bytes` to a ring (as the receive thread would).
    static void ring_fill(vorn::RINGBUF& ring, const std::string& bytes) {
        vorn::testing::ring_fill(ring, bytes);
    }
    // Bridge reads that yield a value: the bytes read from a channel's FIFO
    // (i2c_read), and a channel's receive level (-1 when it cannot be read).
    static int fifo_read(int channel, uint8_t* buffer, int length);
    static int rx_level(int channel);
    // The bytes stored in a ring, oldest first, without taking them.
    static std::string ring_contents(vorn::RINGBUF& ring) {
        return vorn::testing::ring_contents(ring);
    }

  private:
    bool capturing_ = false;
};

// A board brought up and settled before each test, with a stopwatch, for the
// tests of operations that need a ready modem.
class ReadyBoardTest : public BoardTest {
  protected:
    void SetUp() override;
    // Forgets what the modem and the board saw so far and restarts the stopwatch.
    void restart_watch();
    // Board time since the last restart_watch(), in milliseconds.
    int64_t elapsed_ms() const;
    int64_t t0 = 0;
};

}  // namespace vorn_test
