// The link's line channel, on which the AT engine and bring-up's handshake
// are built: a line written to a channel, paced on its transmit level, and a
// line read from a receive ring within a limit.
#pragma once

#include "bridge.h"
#include "rings.h"

namespace vorn {

// Time limit of a command write whose caller has none of its own.
constexpr int TX_LINE_LIMIT_MS = 10000;

// Writes `text` to `channel`, paced on its transmit level: each pass reads
// the level and writes only the room there is, under one hold of i2c_lock;
// between passes the lock is free while it waits 10 ms for room.
// `limit_ms` (negative: no limit) bounds the whole write.  ok when every
// byte is in the transmit FIFO; fail when a selection, level read or block
// write failed; timeout when the FIFO did not make room for the rest in time.
Result write_line(Device& dev, int channel, const char* text, int limit_ms = TX_LINE_LIMIT_MS);
// write_line on the command channel.
inline Result txLine(Device& dev, const char* text, int limit_ms = TX_LINE_LIMIT_MS) {
    return write_line(dev, UART2, text, limit_ms);
}

// Reads one line, ended by "\r\n", from `ring` into `line`: at most `size`
// characters and always a NUL after them.  Returns the characters of a
// complete line (its line end included), `size` for a line cut at `size`,
// or, when `limit_ms` (negative: no limit) runs out, 0 while waiting for a
// character (the characters read so far stay in `line`) or the count so far
// when the limit had passed before the next character was awaited.  Without
// a limit it also gives up (0) once the ring is empty and no receive thread
// runs any more.  What waits is taken in one hold of the ring's mutex, up
// to the line's end (a lone line feed inside a line costs one take more).
int read_line(Device& dev, RINGBUF& ring, char* line, int size, int limit_ms);

// Every exchange owns its answer.  The modem answers the command lines it
// is given in order, one final result code each; what a reader finds in
// ring_uart2 may still belong to an earlier command:
//  - an echo of a command line (the modem's echo may be on) is never an
//    answer (is_command_echo);
//  - lines that began before a command was written are not its answer: the
//    fence, bumped and the ring emptied just before the write, makes the
//    receive thread drop such lines that were still on their way;
//  - a final result code an earlier exchange did not get before it ended
//    (it timed out) is owed.  The next exchange of another command first
//    resynchronises: it takes the owed answers that wait (or, with no limit
//    of its own to keep, that come until OWED_WAIT_MS after the exchange
//    that owes them ended), and if any are still to come it writes the
//    readiness probe "at\r" and reads until the probe is answered.  The modem answers in order, so
//    every owed answer that is coming at all comes before the probe's: once the probe's has come
//    and RESYNC_QUIET_MS pass without another final result, nothing earlier is left to come.  When
//    the probe is not answered either (the modem is still busy with the earlier command), the
//    exchange passes over as many final results as are still owed, the probe's included, before it
//    takes one for its own (AnswerFilter).  An exchange of the same command (a repeated attempt, a
//    readiness probe) does neither: either answer serves it, and the count of owed answers carries
//    on.
// Unsolicited lines keep their routing: the receive thread acts on them
// (a lost carrier, a position sentence) before they are filed, whatever
// becomes of them in ring_uart2.

// How long after an exchange that left answers owed ended the next one
// waits for them before it probes; how long a resynchronisation waits for a
// first final result after its probe, and how long for another one after
// each.
constexpr uint32_t OWED_WAIT_MS = 3000;
constexpr int RESYNC_PROBE_MS = 3000;
constexpr int RESYNC_QUIET_MS = 300;

// True for an echoed command line: its first characters after any line-end
// bytes are "AT", in any letter case.  No answer of the modem begins so.
bool is_command_echo(const char* line);
// True for a final result code: a line that begins (after any line-end
// bytes, in any letter case) with "OK", "ERROR", "+CME ERROR", "+CMS
// ERROR", "CONNECT", "NO CARRIER", "BUSY", "NO ANSWER" or "NO DIALTONE".
bool is_final_result(const char* line);

// Before the command line `command` is written: takes the owed answers that
// already wait in ring_uart2, and for another command than the one that
// owes them resynchronises (within `limit_ms` when that is not negative).
// Returns how many final results the exchange is to pass over before its
// own (0 unless the resynchronisation could not finish).
int claim_answers(Device& dev, const char* command, int limit_ms = -1);
// Just before the write: bumps the fence and empties ring_uart2.
void fence_answers(Device& dev);
// claim_answers, then fence_answers.
inline int begin_exchange(Device& dev, const char* command) {
    const int skip = claim_answers(dev, command);
    fence_answers(dev);
    return skip;
}
// After the exchange of `command` that wrote it `writes` times and read
// `finals` final result codes of its own (those it passed over as owed not
// counted): the answers still to come are owed.
void end_exchange(Device& dev, const char* command, int writes, int finals);

// What an exchange passes over among the lines it reads: echoes of command
// lines, and the first `skip` final results (owed by earlier commands).
class AnswerFilter {
  public:
    AnswerFilter(Device& dev, int skip) : dev_(dev), skip_(skip) {}
    // True when `line` is no answer to this exchange's command.
    bool passes_over(const char* line);

  private:
    Device& dev_;
    int skip_;
};

}  // namespace vorn
