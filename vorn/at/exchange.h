// The AT command exchange on the command channel.
#pragma once

#include "../link/channel.h"
#include "../link/rings.h"

namespace vorn {

constexpr int LINE_SIZE = 256;  // response line size of the exchanges

// Writes a command line with txLine within `limit_ms`: ERR_NONE, or
// ERR_FAIL (the bus failed) or ERR_TIMEOUT (the FIFO never made room for the
// whole line), after which the command channel is flushed so that the next
// command starts clean.
int send_command(const char* command, int limit_ms);

// False when no receive thread runs (before bring-up or after lte_close): no
// answer could ever be read, so nothing is sent (the caller ends with
// ERR_STATE).
bool modem_reachable();

// What one response line says to a command attempt: "OK" anywhere in it,
// without regard to letter case, is success, tested before "ERROR";
// anything else is passed over.
enum Answer : int { ANSWER_NONE = 0, ANSWER_OK = 1, ANSWER_ERROR = 2 };
Answer classify_answer(const char* line);

// Reads one response line: the channel's line reader (read_line).
inline int _rxLine(RINGBUF* ring, char* line, int size, int limit_ms) {
    return read_line(ring, line, size, limit_ms);
}
// The command exchange.  Each returns its result code: ERR_NONE when the
// modem answered "OK" (for _lte_reset: came back), else ERR_FAIL or
// ERR_TIMEOUT (or the code of a write that failed).
int ex_cmd_once(const char* command);
int ex_cmd(const char* command, int attempts);
int wait_for_ready();
int _lte_reset();

}  // namespace vorn
