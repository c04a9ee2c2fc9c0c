// The chat on the command channel: a command line written, answer lines
// read and classified, and the exchange that runs one command through its
// answer.  The procedures (procedures.h) and the modem operations are built
// on it; it calls none of them.
#pragma once

#include <cstdint>

#include "../link/channel.h"
#include "../link/device.h"
#include "../link/rings.h"

namespace vorn {

constexpr int LINE_SIZE = 256;  // response line size of the exchanges

// Writes a command line with txLine within `limit_ms`: ok, or fail (the bus
// failed) or timeout (the FIFO never made room for the whole line), after
// which the command channel is flushed so that the next command starts
// clean.
Result send_command(Device& dev, const char* command, int limit_ms);

// False when no receive thread runs (before bring-up or after lte_close): no
// answer could ever be read, so nothing is sent (the caller ends with
// state).
bool modem_reachable(const Device& dev);

// True when `needle` occurs in `text`, compared without regard to letter case.
bool contains_nocase(const char* text, const char* needle);

// What one response line says to a command attempt: "OK" anywhere in it,
// without regard to letter case, is success, tested before "ERROR";
// anything else is passed over.
enum Answer : int { ANSWER_NONE = 0, ANSWER_OK = 1, ANSWER_ERROR = 2 };
Answer classify_answer(const char* line);

// Reads one response line: the channel's line reader (read_line).
inline int _rxLine(Device& dev, RINGBUF& ring, char* line, int size, int limit_ms) {
    return read_line(dev, ring, line, size, limit_ms);
}

// What one answer line says.
enum class Verdict { Continue, Success, Fail };
struct LineVerdict {
    Verdict verdict;
    Result error;  // for Fail: the result
};

// What a read that brought no complete line means.
enum class OnQuiet {
    End,      // the operation ends with timeout
    Skip,     // the overall limit decides; the next line is read
    Examine,  // the partial text read so far is parsed like a line
};

enum QueryFlags : unsigned {
    NEEDS_READY = 1u,   // refused with state unless the driver is ready
    NEEDS_RECORD = 2u,  // refused with invalid when the record is null
    MARKS_BUSY = 4u,    // the driver is busy while the command runs
    CLEANS_UP = 8u,     // a failure is followed by a 300 ms pause and a flush
};

struct Query {
    unsigned flags;
    int write_ms;   // limit of the command write
    int line_size;  // characters of an answer line (at most 512)
    int read_ms;    // limit of each line read
    // Limit of the whole answer, counted from the write; -1: none.  No read
    // waits past it, and a line that completes after it is not examined.
    int32_t limit_ms;
    OnQuiet quiet;
    // Parses one answer line (cut into values in place); `seen` is false at
    // the start of each run, for parsers that wait for a line of their own.
    LineVerdict (*parse)(char* line, void* record, bool& seen);
    // Optional: a check made once the mark is held (ok to go on, or the
    // result to refuse with), and what to do with the result of every run it
    // admitted, refused ones included, before the mark is released.
    Result (*admit)(Device& dev);
    void (*done)(Device& dev, Result result);
};

constexpr int QUERY_LINE_MAX = 512;

// Writes `command` and reads answer lines until the parser decides, a quiet
// read ends it or the limit passes; ok on success.  Echoed command lines are
// passed over, and the exchange owns its answer (link/channel.h).  No state
// checks: the caller holds the operation mark.
Result exchange(Device& dev, const Query& query, const char* command, void* record);

// After a failed attempt: a 300 ms pause, then the command channel flushed.
void after_failed_attempt(Device& dev);

// The parser of a plain command attempt: "OK" anywhere (any letter case)
// succeeds, then "ERROR" anywhere fails with fail; other lines are passed
// over.
LineVerdict parse_answer(char* line, void* record, bool& seen);

// The lines of a query answered by record lines that begin with `prefix`
// (exact case), then "OK": a record line sets `seen` and `is_record` (the
// caller parses it) and goes on; "OK" after one succeeds; "ERROR" fails;
// anything else, an "OK" before any record line too, is passed over.
LineVerdict record_answer(const char* line, const char* prefix, bool& seen, bool& is_record);

// The parser of a query whose record lines begin with `Prefix` and are
// cut into the record by `Parse`.
template <typename Record, int (*Parse)(char*, Record*), const char* Prefix>
LineVerdict record_lines(char* line, void* record, bool& seen) {
    bool is_record = false;
    const LineVerdict verdict = record_answer(line, Prefix, seen, is_record);
    if (is_record) {
        Parse(line, static_cast<Record*>(record));
    }
    return verdict;
}

// A query into a caller's record: refused unless the driver is ready and
// the record exists, busy while it runs, written within the command limit.
constexpr Query record_query(int line_size, int read_ms, int32_t limit_ms, OnQuiet quiet,
                             LineVerdict (*parse)(char*, void*, bool&)) {
    return Query{NEEDS_READY | NEEDS_RECORD | MARKS_BUSY,
                 TX_LINE_LIMIT_MS,
                 line_size,
                 read_ms,
                 limit_ms,
                 quiet,
                 parse,
                 nullptr,
                 nullptr};
}

// A plain command attempt with the given flags: 300 ms reads within 10 s of
// the write, a partial line examined too.
constexpr Query answer_query(unsigned flags) {
    return Query{flags, 9999, 256, 300, 9999, OnQuiet::Examine, parse_answer, nullptr, nullptr};
}

// A setting: refused unless the driver is ready, busy while it runs.
inline constexpr Query kSetQuery = answer_query(NEEDS_READY | MARKS_BUSY);

}  // namespace vorn
