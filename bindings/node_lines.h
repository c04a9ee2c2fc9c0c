// The connection's bytes for the Node.js addons, and the thread that waits
// for them: whole lines for both, and for VornModem.node the bytes as they
// come besides.
//
// The waiter owns the one reader of the data channel in the process.  It
// waits in lte_wait_data (woken by the receive thread when bytes arrive,
// when the connection ends and when the driver stops) and takes what waits
// with lte_read_data, up to READ_CHUNK bytes at a take, any bytes, NUL and
// line feeds alike; nothing is polled on a period.  It cuts what it takes
// into lines, line feed included, and, when asked to (hand_on_bytes), hands
// every chunk on first as it came, so a stream gets each byte once, in
// order, whether or not a line feed follows it.
//
// Bytes belong to the connection they came on.  The waiter collects only
// while a connection is open (begin_connection to its end); when it ends,
// from the far side or from this one (end_connection), what was left
// without a line feed is handed on with the end, so nothing of it can be
// glued onto the next connection's first line.  Between connections the
// ring is left alone: the next connect empties it.
//
// A line is delivered whole up to a bound (set_max_line, 1 MiB by default).
// A longer one is dropped up to its line feed, and an Overlong piece says
// how many bytes went; the connection and the lines after it are kept.
//
// Flow: an owner that hands the bytes to a reader of its own may hold the
// flow (hold) while that reader is full; the waiter also stops taking once
// MAX_UNREAD_BYTES of Data pieces are handed on and not yet taken by the
// owner (taken).  The bytes then wait in the driver's ring and behind it in
// the bridge, whose flow control holds the sender back: nothing is lost and
// nothing piles up in memory.  While held the waiter sleeps; it does not
// look at the driver.
//
// The addons allocate; the driver does not.  Header-only so that each addon
// keeps its own copy and neither depends on the other.
#ifndef VORN_NODE_LINES_H
#define VORN_NODE_LINES_H

#include <dlfcn.h>
#include <pthread.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "vorn/lte.h"

// Each addon exports this under C linkage: nonzero while one of its
// environments drives the board.
#define VORN_NODE_CLAIM_SYMBOL "vorn_node_board_claimed"

namespace vorn {
namespace node_lines {

// Whether the sibling addon `file`, from this addon's own folder, is loaded
// in the process and drives the board.  The two addons would take each
// other's lines, so one process uses one of them.
inline bool sibling_drives_board(const char* file) {
    Dl_info self{};
    if (dladdr(reinterpret_cast<void*>(&sibling_drives_board), &self) == 0 ||
        self.dli_fname == nullptr) {
        return false;
    }
    std::string path(self.dli_fname);
    path = path.substr(0, path.rfind('/') + 1) + file;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        return false;
    }
    auto claimed = reinterpret_cast<int (*)()>(dlsym(handle, VORN_NODE_CLAIM_SYMBOL));
    const bool drives = claimed != nullptr && claimed() != 0;
    dlclose(handle);
    return drives;
}

// The longest line delivered whole unless the owner sets another bound, and
// the largest bound it may set (a script string must be able to hold it).
constexpr size_t DEFAULT_MAX_LINE_BYTES = size_t{1} << 20;
constexpr size_t MAX_LINE_BYTES_LIMIT = size_t{1} << 28;
constexpr int READ_CHUNK = 4096;
// Bytes handed on as Data pieces and not yet taken by the owner, beyond
// which the waiter takes no more from the driver.
constexpr size_t MAX_UNREAD_BYTES = size_t{64} << 10;
// The longest single wait in the driver: a stop is seen within it even
// when no lte_close comes first to end the wait.
constexpr int LOOK_MS = 250;

// The cause of an end the waiter found by itself: the far side, or the
// network, ended the connection.  Owners number their own causes above it.
constexpr int END_REMOTE = 0;

// What the waiter hands on.
enum class Kind {
    Line,      // `bytes`: one whole line with its line feed
    End,       // the connection ended (`cause`); `bytes`: what was left without a line feed
    Overlong,  // a line longer than the bound was dropped: `dropped` bytes, line feed included
    Data,      // `bytes`: the next bytes of the connection as taken (hand_on_bytes only)
};

struct Piece {
    Kind kind = Kind::Line;
    std::string bytes;
    int cause = END_REMOTE;
    size_t dropped = 0;
};

class Waiter {
  public:
    // `deliver` gets each piece, in order, on whichever thread found it
    // (the waiting thread, or one that ends a connection), with the waiter's
    // lock held: it must only queue the piece.  `notify` follows once the
    // pieces of one look are delivered (typically a wake of the event loop).
    using Deliver = void (*)(void* arg, Piece&& piece);
    using Notify = void (*)(void* arg);

    Waiter(Deliver deliver, Notify notify, void* arg)
        : deliver_(deliver), notify_(notify), arg_(arg) {}
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    // Whether every chunk taken is also handed on as a Data piece; set
    // before start().
    void hand_on_bytes(bool on) { bytes_ = on; }

    bool start() {
        stopping_ = false;
        running_ = pthread_create(&thread_, nullptr, &Waiter::run, this) == 0;
        return running_;
    }

    // Ends the waiting thread: at once when it sleeps or the driver is
    // closed, else within LOOK_MS.
    void stop() {
        if (!running_) {
            return;
        }
        stopping_ = true;
        wake_flow();
        pthread_join(thread_, nullptr);
        running_ = false;
    }

    // The bound of a whole line, its line feed not counted (1 to
    // MAX_LINE_BYTES_LIMIT); applies from the next byte on.
    void set_max_line(size_t bytes) { max_line_ = bytes; }

    // Holds the flow (true) or lets it go on (false); a new connection
    // starts with it going.
    void hold(bool on) {
        held_ = on;
        wake_flow();
    }

    // The owner handed `bytes` of Data pieces on to their reader.
    void taken(size_t bytes) {
        unread_ -= bytes;
        wake_flow();
    }

    // A connection was opened: its bytes are collected from now on.
    void begin_connection() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            staged_.clear();
            dropping_ = false;
            dropped_ = 0;
            local_cause_ = END_REMOTE;
        }
        held_ = false;
        expect_end_ = true;
        wake_flow();
    }

    // An operation of this side that may end the connection is about to
    // run: should the waiter find the connection gone meanwhile, the end
    // is reported with `cause` rather than as the far side's.
    void ending_with(int cause) { local_cause_ = cause; }

    // The connection was ended from this side (or may have been; `cause`
    // says by what).  When it was open and is now closed, what the ring
    // still holds is delivered (held or not), then an End piece with the
    // rest of a line.  Nothing happens when the connection is still open
    // (the operation did not end it) or its end was already delivered.
    void end_connection(int cause) {
        bool delivered = false;
        {
            std::lock_guard<std::mutex> guard(lock_);
            local_cause_ = END_REMOTE;
            if (expect_end_ && lte_is_connected() == 0) {
                take_locked(true);
                expect_end_ = false;
                finish_locked(cause);
                delivered = true;
            }
        }
        if (delivered) {
            notify_(arg_);
        }
    }

    // Forgets the connection and every byte collected for it, then runs
    // `bring_up` while no take from the ring can run, so nothing from before
    // it (still in the driver's ring until the bring-up empties it) is taken
    // as new.
    template <typename F>
    void reset(F bring_up) {
        std::lock_guard<std::mutex> guard(lock_);
        staged_.clear();
        dropping_ = false;
        dropped_ = 0;
        expect_end_ = false;
        local_cause_ = END_REMOTE;
        bring_up();
    }

  private:
    static void* run(void* self) {
        static_cast<Waiter*>(self)->loop();
        return nullptr;
    }

    // After a change of what the sleeping waiter looks at: the lock is
    // taken and let go before the wake, so a waiter that has just found
    // nothing to do is already asleep when it comes.
    void wake_flow() {
        { const std::lock_guard<std::mutex> guard(flow_lock_); }
        flow_.notify_all();
    }

    // Whether the owner takes more bytes now.
    bool flowing() const { return !held_ && unread_ < MAX_UNREAD_BYTES; }

    // Sleeps until a connection is open and the flow goes, waits in the
    // driver for bytes or the end, and takes them.  Between connections and
    // while the flow is held nothing wakes it but the owner.
    void loop() {
        for (;;) {
            {
                std::unique_lock<std::mutex> guard(flow_lock_);
                flow_.wait(guard, [this] { return stopping_ || (expect_end_ && flowing()); });
                if (stopping_) {
                    return;
                }
            }
            const int state = lte_wait_data(LOOK_MS);
            if (stopping_) {
                return;
            }
            if (state == LTE_DATA_TIMEOUT) {
                continue;
            }
            bool delivered = false;
            {
                std::lock_guard<std::mutex> guard(lock_);
                if (!expect_end_) {
                    continue;
                }
                if (state == LTE_DATA_WAITING) {
                    delivered = take_locked(false);
                } else {
                    // Ended or stopped, with nothing waiting before the end.
                    take_locked(true);
                    expect_end_ = false;
                    finish_locked(local_cause_.exchange(END_REMOTE));
                    delivered = true;
                }
            }
            if (delivered) {
                notify_(arg_);
            }
        }
    }

    // Takes what the ring holds, while the flow goes (or all of it); true
    // when a piece was delivered.
    bool take_locked(bool all) {
        bool delivered = false;
        char chunk[READ_CHUNK];
        while (all || flowing()) {
            const int n = lte_read_data(chunk, READ_CHUNK);
            if (n <= 0) {
                return delivered;
            }
            const size_t length = static_cast<size_t>(n);
            if (bytes_) {
                Piece piece;
                piece.kind = Kind::Data;
                piece.bytes.assign(chunk, length);
                unread_ += length;
                deliver_(arg_, std::move(piece));
                delivered = true;
            }
            delivered = cut_locked(chunk, length) || delivered;
        }
        return delivered;
    }

    // Cuts taken bytes into lines; true when a piece was delivered.
    bool cut_locked(const char* bytes, size_t count) {
        bool delivered = false;
        while (count > 0) {
            const void* feed = memchr(bytes, '\n', count);
            const bool line_end = feed != nullptr;
            const size_t length =
                line_end ? static_cast<size_t>(static_cast<const char*>(feed) - bytes) + 1 : count;
            const size_t body = staged_.size() + length - (line_end ? 1 : 0);
            if (!dropping_ && body > max_line_) {
                dropping_ = true;
                dropped_ = staged_.size();
                staged_.clear();
            }
            if (dropping_) {
                dropped_ += length;
                if (line_end) {
                    Piece piece;
                    piece.kind = Kind::Overlong;
                    piece.dropped = dropped_;
                    deliver_(arg_, std::move(piece));
                    dropping_ = false;
                    dropped_ = 0;
                    delivered = true;
                }
            } else {
                staged_.append(bytes, length);
                if (line_end) {
                    Piece piece;
                    piece.bytes = std::move(staged_);
                    deliver_(arg_, std::move(piece));
                    staged_.clear();
                    delivered = true;
                }
            }
            bytes += length;
            count -= length;
        }
        return delivered;
    }

    // Delivers the end of the connection, with its rest; a line being
    // dropped when it ended is reported as dropped first.
    void finish_locked(int cause) {
        if (dropping_) {
            Piece piece;
            piece.kind = Kind::Overlong;
            piece.dropped = dropped_;
            deliver_(arg_, std::move(piece));
            dropping_ = false;
            dropped_ = 0;
        }
        Piece end;
        end.kind = Kind::End;
        end.cause = cause;
        end.bytes = std::move(staged_);
        staged_.clear();
        deliver_(arg_, std::move(end));
    }

    Deliver deliver_;
    Notify notify_;
    void* arg_;
    bool bytes_ = false;
    pthread_t thread_{};
    bool running_ = false;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> expect_end_{false};  // a connection is open and its end not yet reported
    std::atomic<int> local_cause_{END_REMOTE};
    std::atomic<size_t> max_line_{DEFAULT_MAX_LINE_BYTES};
    std::mutex lock_;        // one take from the ring (or reset) at a time; owns what follows
    std::string staged_;     // bytes of a line not yet ended
    bool dropping_ = false;  // the line being received is over the bound
    size_t dropped_ = 0;     // bytes of it dropped so far
    std::mutex flow_lock_;   // held only around the sleep and its wake, never with another
    std::condition_variable flow_;
    std::atomic<bool> held_{false};  // the owner holds the flow
    std::atomic<size_t> unread_{0};  // Data bytes handed on, not yet taken by the owner
};

}  // namespace node_lines
}  // namespace vorn

#endif
