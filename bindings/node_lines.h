// Whole received lines for the Node.js addons, and the thread that waits
// for them.
//
// The driver's receive thread appends data-channel bytes to its ring and
// posts sem_recv once per chunk that holds a line feed, and once more when
// the modem reports the end of the connection.  A chunk may hold several
// lines, or only the start of one, so posts and lines do not pair up.  The
// waiter here owns the one wait on sem_recv of the process: on every post
// (and every 20 ms while a connection is open) it takes what the ring holds
// and cuts it into whole lines, line feed included, any bytes, NUL too.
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
// The addons allocate; the driver does not.  Header-only so that each addon
// keeps its own copy and neither depends on the other.
#ifndef VORN_NODE_LINES_H
#define VORN_NODE_LINES_H

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <string>

#include "platform/monotonic_wait.h"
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
constexpr long DRAIN_PERIOD_MS = 20;

// The cause of an end the waiter found by itself: the far side, or the
// network, ended the connection.  Owners number their own causes above it.
constexpr int END_REMOTE = 0;

// What the waiter hands on.
enum class Kind {
    Line,      // `bytes`: one whole line with its line feed
    End,       // the connection ended (`cause`); `bytes`: what was left without a line feed
    Overlong,  // a line longer than the bound was dropped: `dropped` bytes, line feed included
};

struct Piece {
    Kind kind = Kind::Line;
    std::string bytes;
    int cause = END_REMOTE;
    size_t dropped = 0;
};

// Waits `period_ms` for a post of sem_recv; true when one was taken.  The
// one place that knows which clock the wait is measured on.
inline bool wait_for_post(long period_ms) {
    // On the monotonic clock: a step of the system time neither holds the
    // period nor cuts it short.
    return sem_wait_monotonic(&sem_recv, static_cast<unsigned>(period_ms) * 1000u) == 0;
}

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

    bool start() {
        stopping_ = false;
        running_ = pthread_create(&thread_, nullptr, &Waiter::run, this) == 0;
        return running_;
    }

    // Ends the waiting thread.  The extra post it makes is taken by the
    // thread itself, so no later wait sees it.
    void stop() {
        if (!running_) {
            return;
        }
        stopping_ = true;
        sem_post(&sem_recv);
        pthread_join(thread_, nullptr);
        running_ = false;
    }

    // The bound of a whole line, its line feed not counted (1 to
    // MAX_LINE_BYTES_LIMIT); applies from the next byte on.
    void set_max_line(size_t bytes) { max_line_ = bytes; }

    // A connection was opened: its bytes are collected from now on.
    void begin_connection() {
        std::lock_guard<std::mutex> guard(lock_);
        staged_.clear();
        dropping_ = false;
        dropped_ = 0;
        local_cause_ = END_REMOTE;
        expect_end_ = true;
    }

    // An operation of this side that may end the connection is about to
    // run: should the waiter find the connection gone meanwhile, the end
    // is reported with `cause` rather than as the far side's.
    void ending_with(int cause) { local_cause_ = cause; }

    // The connection was ended from this side (or may have been; `cause`
    // says by what).  When it was open and is now closed, the lines still
    // in the ring are delivered, then an End piece with the rest.  Nothing
    // happens when the connection is still open (the operation did not end
    // it) or its end was already delivered.
    void end_connection(int cause) {
        bool delivered = false;
        {
            std::lock_guard<std::mutex> guard(lock_);
            local_cause_ = END_REMOTE;
            if (expect_end_ && lte_is_connected() == 0) {
                drain_locked();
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
    // `bring_up` while no look at the ring can run, so nothing from before
    // it (still in the driver's ring until the bring-up empties it) is taken
    // as new.  Posts consumed meanwhile find nothing.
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

    // Besides every post, the ring is also taken every DRAIN_PERIOD_MS while
    // a connection is open: a line longer than the ring holds gets no post
    // until its end, which can only come in once the ring has room.
    void loop() {
        for (;;) {
            const bool posted = wait_for_post(DRAIN_PERIOD_MS);
            if (stopping_) {
                return;
            }
            if (!expect_end_ || (!posted && errno == EINTR)) {
                continue;
            }
            bool delivered = false;
            {
                std::lock_guard<std::mutex> guard(lock_);
                if (!expect_end_) {
                    continue;
                }
                delivered = drain_locked();
                if (lte_is_connected() == 0) {
                    // Anything that came before the end is in the ring by now.
                    drain_locked();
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

    // Takes everything the ring holds into the stage; true when a piece was
    // delivered.  lte_receive_line_ch1 hands out at most one line a call,
    // so a chunk that ends in a line feed ends a line.
    bool drain_locked() {
        bool delivered = false;
        char chunk[READ_CHUNK];
        for (;;) {
            // The count includes the terminating zero: 1 means the ring is empty.
            const int n = lte_receive_line_ch1(chunk, READ_CHUNK);
            if (n <= 1) {
                return delivered;
            }
            const size_t length = static_cast<size_t>(n - 1);
            const bool line_end = chunk[length - 1] == '\n';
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
                continue;
            }
            staged_.append(chunk, length);
            if (line_end) {
                Piece piece;
                piece.bytes = std::move(staged_);
                deliver_(arg_, std::move(piece));
                staged_.clear();
                delivered = true;
            }
        }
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
    pthread_t thread_{};
    bool running_ = false;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> expect_end_{false};  // a connection is open and its end not yet reported
    std::atomic<int> local_cause_{END_REMOTE};
    std::atomic<size_t> max_line_{DEFAULT_MAX_LINE_BYTES};
    std::mutex lock_;        // one look at the ring (or reset) at a time; owns what follows
    std::string staged_;     // bytes of a line not yet ended
    bool dropping_ = false;  // the line being received is over the bound
    size_t dropped_ = 0;     // bytes of it dropped so far
};

}  // namespace node_lines
}  // namespace vorn

#endif
