// The board's log: every platform call the driver makes, with the board
// time and a small id of the calling thread.  It keeps the newest entries
// up to a set capacity and drops the oldest beyond it, so a long run never
// grows it without bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace vornsim {

class Clock;

enum class Ev {
    Open,        // path, result (fd or -1), err; text "r", "w" or "rw", or "dir" for a
                 // directory listing (opendir; its closedir is a Close) and "stat"
                 // for a status query (result 0 or -1)
    Read,        // path, text read, result
    Write,       // path, text written, result
    Close,       // path, result
    Select,      // addr (I2C_SLAVE), result
    SmbusRead,   // addr, reg, size (I2C_SMBUS_* transfer size), bytes delivered, result
    SmbusWrite,  // addr, reg, size, bytes written, result
    RdWr,        // addr, bytes of the message (register first), result
    Pin,         // addr = header line (BCM number), result = new level (host output lines)
    BridgePin,   // addr = channel address, reg = bit, result = new level (bridge outputs)
    LockTake,    // object = the mutex, once acquired
    LockGive,    // object = the mutex
    Sleep,       // result = microseconds asked
    SemPost,     // object = the semaphore
    SemWait,     // object = the semaphore, once taken
    ThreadStart,
    ThreadJoin,
    Note,  // text
};

// The kind's name in dumps and scripts: "open", "smbus-write", "pin", ...
const char* ev_name(Ev kind);

struct LogEntry {
    int64_t t_us = 0;  // board clock, microseconds since reset
    int thread = 0;    // small id of the calling thread, in order of first appearance
    Ev kind = Ev::Note;
    int addr = -1;  // -1: none
    int reg = -1;   // -1: none
    int size = -1;  // -1: none
    std::vector<uint8_t> bytes;
    std::string path;
    std::string text;
    const void* object = nullptr;
    long result = 0;
    int err = 0;  // errno value of the call; 0: none
};

// Used with the board lock held.
class Log {
  public:
    explicit Log(const Clock& clock) : clock_(clock) {}

    // Empties the log, keeps at most `capacity` entries from now on and
    // numbers threads from 0 again.
    void reset(size_t capacity);
    // Stamps the entry with the board time and the caller's small id and
    // keeps it (while logging is on), dropping the oldest beyond capacity.
    void add(LogEntry entry);
    // An entry with only its kind, object, result and errno.
    void add(Ev kind, const void* object, long result = 0, int err = 0);
    void note(const std::string& text);

    std::vector<LogEntry> entries() const;
    void clear() { entries_.clear(); }
    void set_enabled(bool on) { enabled_ = on; }

  private:
    int thread_id();

    const Clock& clock_;
    std::deque<LogEntry> entries_;
    size_t capacity_ = 0;
    bool enabled_ = true;
    uint64_t generation_ = 1;
    int next_thread_id_ = 0;
};

}  // namespace vornsim
