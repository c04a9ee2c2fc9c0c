// The seam between the simulated board and the modem model that sits on it.
//
// The board (bridge chip, buses, pins, clock) calls the modem when bytes
// reach it from the bridge's transmit FIFOs and when a line it watches
// changes; the modem answers through ModemHost.  Every call in both
// directions is made with the board lock held, so the modem needs no lock of
// its own; a thread of the modem's own (a socket reader) takes
// ModemHost::lock() before it touches anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace vornsim {

class ModemHost {
  public:
    virtual ~ModemHost() = default;
    // Board clock, microseconds since the board's reset.
    virtual int64_t now_us() const = 0;
    // Runs `fn` (with the board lock held) once the board clock reaches `at_us`.
    virtual void schedule(int64_t at_us, std::function<void()> fn) = 0;
    // Queues bytes from the modem toward the host on UART `channel` (1 or 2);
    // they enter the bridge's receive FIFO at the UART rate.
    virtual void to_host(int channel, const void* bytes, size_t count) = 0;
    // The modem's status output, wired to bridge GPIO 1 of UART2.
    virtual void set_status(int level) = 0;
    // Level of a host GPIO line: 0 or 1 when exported as an output, else -1.
    virtual int host_line(int gpio) const = 0;
    // Level of a bridge GPIO output bit of UART `channel` (1 or 2).
    virtual int bridge_output(int channel, int bit) const = 0;
    // Bytes queued toward the host on UART `channel` that have not entered
    // the bridge's receive FIFO yet.
    virtual size_t pending_to_host(int channel) const {
        (void)channel;
        return 0;
    }
    // The board lock, for threads of the modem's own.
    virtual std::recursive_mutex& lock() = 0;
    // Adds a free-text entry to the board's log.
    virtual void note(const std::string& text) = 0;
};

class ModemModel {
  public:
    virtual ~ModemModel() = default;
    // Called once when the model is installed on a board.
    virtual void attach(ModemHost* host) = 0;
    // The board was reset: forget every state (powered off, no connection).
    virtual void reset() = 0;
    // One byte has left the bridge's transmit FIFO of UART `channel` (1 or 2).
    virtual void from_host(int channel, uint8_t byte) = 0;
    // A host GPIO output changed level.
    virtual void on_host_line(int gpio, int level) = 0;
    // A bridge GPIO output of UART `channel` changed level.
    virtual void on_bridge_output(int channel, int bit, int level) = 0;
};

}  // namespace vornsim
