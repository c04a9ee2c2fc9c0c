// The query engine: every modem operation that sends one command line and
// reads its answer lines runs through run_query(), which takes the operation
// mark, checks the driver state, the modem's reachability and the caller's
// record, marks the driver busy where asked, writes the command and hands
// each answer line to the command's own parser.
#pragma once

#include <cstdint>

#include "../link/channel.h"

namespace vorn {

// What one answer line says.
enum class Verdict { Continue, Success, Fail };
struct LineVerdict {
    Verdict verdict;
    int error;  // for Fail: the result code to store
};

// What a read that brought no complete line means.
enum class OnQuiet {
    End,      // the operation ends with ERR_TIMEOUT
    Skip,     // the overall limit decides; the next line is read
    Examine,  // the partial text read so far is parsed like a line
};

enum QueryFlags : unsigned {
    NEEDS_READY = 1u,   // refused with ERR_STATE unless the driver is ready
    NEEDS_RECORD = 2u,  // refused with ERR_INVALID when the record is null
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
    // Optional: a check made once the mark is held (ERR_NONE to go on, or
    // the code to refuse with), and what to do with the result code of every
    // run it admitted, refused ones included, before the mark is released.
    int (*admit)();
    void (*done)(int code);
};

constexpr int QUERY_LINE_MAX = 512;

// Writes `command` and reads answer lines until the parser decides, a quiet
// read ends it or the limit passes; the result code (ERR_NONE on success).
// Echoed command lines are passed over, and the exchange owns its answer
// (link/channel.h).  No state checks: the caller holds the operation mark.
int exchange(const Query& query, const char* command, void* record);

// After a failed attempt: a 300 ms pause, then the command channel flushed.
void after_failed_attempt();

// The whole operation: mark, checks, busy state, exchange; its result code.
// A null `command` stands for arguments that cannot be sent: refused with
// ERR_INVALID once the state checks have passed.
int run_query(const Query& query, const char* command, void* record);

// The parser of a plain command attempt: "OK" anywhere (any letter case)
// succeeds, then "ERROR" anywhere fails with ERR_FAIL; other lines are
// passed over.
LineVerdict parse_answer(char* line, void* record, bool& seen);

// The lines of a query answered by record lines that begin with `prefix`
// (exact case), then "OK": a record line sets `seen` and `is_record` (the
// caller parses it) and goes on; "OK" after one succeeds; "ERROR" fails with
// ERR_FAIL; anything else, an "OK" before any record line too, is passed over.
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
