/*
 * Keeps a bounded, time-stamped record of events. The add with loose values and note both build a
 * LogEntry and hand it to the full add, which stamps it and trims the queue. Thread numbers are
 * given out lazily, by comparing a thread-local copy with the log's generation. The capacity
 * starts at 0, so nothing is kept until reset has set one.
 */
#include "sim/log/log.h"

#include "sim/time/clock.h"

namespace vornsim {
namespace {

// The small id a thread carries in the log; numbering starts again at every
// reset, so the first thread seen after it is 0.
struct LocalId {
    // Starts below the log's first generation, 1, so a new thread's first call finds a mismatch
    // and gets a number.
    uint64_t generation = 0;
    int id = -1;
};
thread_local LocalId t_id;

}  // namespace

const char* ev_name(Ev kind) {
    switch (kind) {
        case Ev::Open:
            return "open";
        case Ev::Read:
            return "read";
        case Ev::Write:
            return "write";
        case Ev::Close:
            return "close";
        case Ev::Select:
            return "select";
        case Ev::SmbusRead:
            return "smbus-read";
        case Ev::SmbusWrite:
            return "smbus-write";
        case Ev::RdWr:
            return "i2c-rdwr";
        case Ev::Pin:
            return "pin";
        case Ev::BridgePin:
            return "bridge-pin";
        case Ev::LockTake:
            return "lock";
        case Ev::LockGive:
            return "unlock";
        case Ev::Sleep:
            return "sleep";
        case Ev::SemPost:
            return "sem-post";
        case Ev::SemWait:
            return "sem-wait";
        case Ev::ThreadStart:
            return "thread-start";
        case Ev::ThreadJoin:
            return "thread-join";
        case Ev::Note:
            return "note";
    }
    return "?";
}

void Log::reset(size_t capacity) {
    entries_.clear();
    capacity_ = capacity;
    enabled_ = true;
    // Makes every thread's stored number stale at once, without reaching into the other threads'
    // copies.
    ++generation_;
    next_thread_id_ = 0;
}

int Log::thread_id() {
    if (t_id.generation != generation_) {
        t_id.generation = generation_;
        t_id.id = next_thread_id_++;
    }
    return t_id.id;
}

void Log::add(LogEntry entry) {
    if (!enabled_) {
        return;
    }
    entry.t_us = clock_.now();
    entry.thread = thread_id();
    entries_.push_back(std::move(entry));
    // With capacity 3 and three entries held, the fourth goes in and the first comes out; at
    // capacity 0 the new entry itself goes.
    while (entries_.size() > capacity_) {
        entries_.pop_front();
    }
}

void Log::add(Ev kind, const void* object, long result, int err) {
    LogEntry e;
    e.kind = kind;
    e.object = object;
    e.result = result;
    e.err = err;
    add(std::move(e));
}

void Log::note(const std::string& text) {
    LogEntry e;
    e.kind = Ev::Note;
    e.text = text;
    add(std::move(e));
}

std::vector<LogEntry> Log::entries() const {
    return std::vector<LogEntry>(entries_.begin(), entries_.end());
}

}  // namespace vornsim
