// The link's line channel, on which the AT engine and bring-up's handshake
// are built: a line written to a channel, paced on its transmit level, and a
// line read from a receive ring within a limit.
#pragma once

#include "bridge.h"
#include "rings.h"

namespace vorn {

// Time limit of a command write whose caller has none of its own.
constexpr int TX_LINE_LIMIT_MS = 10000;

// Outcomes of txLine.
enum TxResult : int {
    TX_SENT = 1,        // every byte of the text is in the transmit FIFO
    TX_BUS_FAILED = 0,  // a selection, level read or block write failed
    TX_TIMED_OUT = -1,  // the FIFO did not make room for the rest within the limit
};

// Writes `text` to `channel`, paced on its transmit level: each pass reads
// the level and writes only the room there is, under one hold of i2c_lock;
// between passes the lock is free while it waits 10 ms for room.
// `limit_ms` (negative: no limit) bounds the whole write.
int write_line(int channel, const char* text, int limit_ms = TX_LINE_LIMIT_MS);
// write_line on the command channel.
inline int txLine(const char* text, int limit_ms = TX_LINE_LIMIT_MS) {
    return write_line(UART2, text, limit_ms);
}

// Reads one line, ended by "\r\n", from `ring` into `line`: at most `size`
// characters and always a NUL after them.  Returns the characters of a
// complete line (its line end included), `size` for a line cut at `size`,
// or, when `limit_ms` (negative: no limit) runs out, 0 while waiting for a
// character (Vorn_error untouched) or the count so far with ERR_TIMEOUT when
// the limit had passed before the next character was awaited.  Without a
// limit it also gives up (0) once the ring is empty and no receive thread
// runs any more.
int read_line(RINGBUF* ring, char* line, int size, int limit_ms);

}  // namespace vorn
