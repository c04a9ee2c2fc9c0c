// Internals of the data connection, shared with its tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../link/codes.h"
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

// The result code of a "NO CARRIER" cause number.
int nocarrier_error(long cause);

// Marks the connection closed, ended with `cause`, after the modem reported
// the carrier lost: the pin is driven high at once, since nothing queued
// could reach the server any more.  Used by the receive thread; 1 when a
// connection was open.  Stores no result code.
int lost_carrier(int cause);

// Registers the connection's part in the link layer's events (a carrier
// lost, lte_close); done at load, and again harmlessly by anyone who wants
// to be sure of it.
void install_connection_hooks();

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
