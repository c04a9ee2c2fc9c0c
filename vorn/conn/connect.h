// Internals of the data connection, shared with its tests.
#pragma once

#include <cstddef>

namespace vorn {

// Size of lte_connect's command buffer: the formatted command and its NUL,
// later each response line (256 characters and the NUL).
constexpr int CONNECT_BUFFER_SIZE = 257;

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
