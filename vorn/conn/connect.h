// Internals of the data connection, shared with its tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../link/device.h"
#include "../link/hooks.h"
#include "limits.h"

namespace vorn {

// Longest host accepted, and the size of lte_connect's command buffer: the
// formatted command (15 characters, the host, at most 5 port digits) and its
// NUL, later each response line (256 characters and the NUL).
constexpr int HOST_MAX = LTE_HOST_MAX;
constexpr int CONNECT_BUFFER_SIZE = 15 + HOST_MAX + 5 + 1;
static_assert(CONNECT_BUFFER_SIZE >= 257, "response lines must fit the buffer");

// Ports a connection can be made to.
constexpr int PORT_MIN = 1;
constexpr int PORT_MAX = 65535;

// Longest time lte_disconnect lets the data channel's transmit FIFO drain
// before it hangs up.  At 9600 baud a full FIFO takes about 135 ms.
constexpr uint32_t DRAIN_LIMIT_MS = 1000;

// The result of a "NO CARRIER" cause number.
Result nocarrier_error(long cause);

// Marks the connection closed, ended with `cause`, after the modem reported
// the carrier lost: the pin is driven high at once, since nothing queued
// could reach the server any more.  Used by the receive thread; true when a
// connection was open.
bool lost_carrier(Device& dev, Result cause);

// The connection's part in the link layer's events (a carrier lost,
// lte_close, a restart of the modem), which the edge wires into the device
// when it makes it.
const ConnectionHooks& connection_hooks();

// lte_connect: opens a transparent connection to host:port within
// `timeout_ms` (negative: no limit).
Result connect(Device& dev, const char* host, int port, int timeout_ms);
// lte_disconnect: drains the data channel's transmit FIFO (up to
// DRAIN_LIMIT_MS), then hangs up; not_connected when none was open (then
// `was_open` is false), else ok or fail (the pin could not be set).
Result disconnect(Device& dev, bool& was_open);
// lte_send: writes `length` bytes to the open connection; `sent` counts
// those that reached the bridge.
Result send(Device& dev, const void* payload, int length, int timeout_ms, int& sent);
// lte_receive_line_ch1: one line of the connection, without waiting, in one
// take of the data ring: the bytes stored with the NUL (1 for none).
int receive_line(Device& dev, char* line, int size);

// True when `host` is a dotted IPv4 address: its first four dot-separated
// fields each begin with a decimal number from 0 to 255.  Text after the
// fourth number is not examined.
bool host_is_address(const char* host);

// True when `host` can be placed in a connect command: not NULL and free of
// bytes that would end or split the command (control bytes, DEL, comma,
// double quote, semicolon).
bool host_is_safe(const char* host);

// Formats the connect command for `host` and `port` into `buffer`; the
// length of the command, or -1 when it does not fit `size` with its NUL.
int format_connect_command(char* buffer, size_t size, const char* host, int port);

}  // namespace vorn
