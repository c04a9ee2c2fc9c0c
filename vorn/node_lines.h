// Whole received lines for the Node.js addons, and the thread that waits
// for them.
//
// The driver's receive thread appends data-channel bytes to its ring and
// posts sem_recv once per chunk that holds a line feed, and once more when
// the modem reports the end of the connection.  A chunk may hold several
// lines, or only the start of one, so posts and lines do not pair up.  The
// waiter here owns the one wait on sem_recv of the process: on every post it
// takes everything the ring holds into a staging buffer of its own, cuts the
// whole lines (line feed included, any bytes, NUL too, any length) off its
// front and hands them on.  When the connection ended, whatever is left
// (possibly nothing) is handed on as the connection's last piece.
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
#include <deque>
#include <mutex>
#include <string>

#include "../platform/monotonic_wait.h"
#include "lte.h"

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

// A line that never ends is handed on in pieces of this size rather than
// growing the staging buffer without bound.
constexpr size_t MAX_LINE_BYTES = 1 << 20;
constexpr int READ_CHUNK = 1024;
constexpr long DRAIN_PERIOD_MS = 20;

// One piece handed to a script: a whole line with its line feed, or, with
// `end` set, what was left of the connection when it ended.
struct Piece {
    std::string bytes;
    bool end = false;
};

class Waiter {
  public:
    // `notify` runs on the waiting thread whenever new pieces are ready
    // (typically a uv_async_send to the owning loop).
    using Notify = void (*)(void* arg);

    Waiter(Notify notify, void* arg) : notify_(notify), arg_(arg) {}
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

    // The next connection's end is to be reported (a connection is open).
    void expect_end() { expect_end_ = true; }
    // The connection was ended from this side: no end piece is due for it.
    void forget_end() { expect_end_ = false; }

    // Drops every piece not yet taken, the staged bytes and any pending end,
    // then runs `bring_up` while no drain can run, so nothing from before it
    // (still in the driver's ring until the bring-up empties it) is taken as
    // new.  Posts consumed meanwhile find nothing.
    template <typename F>
    void reset(F bring_up) {
        std::lock_guard<std::mutex> drain(drain_lock_);
        {
            std::lock_guard<std::mutex> guard(pieces_lock_);
            pieces_.clear();
        }
        staged_.clear();
        expect_end_ = false;
        bring_up();
    }

    // Takes the oldest ready piece; false when there is none.
    bool take(Piece* out) {
        std::lock_guard<std::mutex> guard(pieces_lock_);
        if (pieces_.empty()) {
            return false;
        }
        *out = std::move(pieces_.front());
        pieces_.pop_front();
        return true;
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
            // On the monotonic clock: a step of the system time neither
            // holds the period nor cuts it short.
            const bool posted =
                sem_wait_monotonic(&sem_recv, static_cast<unsigned>(DRAIN_PERIOD_MS) * 1000u) == 0;
            if (stopping_) {
                return;
            }
            if (!posted && (errno == EINTR || lte_is_connected() == 0)) {
                continue;
            }
            if (drain()) {
                notify_(arg_);
            }
        }
    }

    // Moves the ring's bytes into the stage and the stage's whole lines into
    // the ready pieces; true when a piece was added.
    bool drain() {
        std::lock_guard<std::mutex> drain(drain_lock_);
        char chunk[READ_CHUNK];
        for (;;) {
            // The count includes the terminating zero: 1 means the ring is empty.
            const int n = lte_receive_line_ch1(chunk, READ_CHUNK);
            if (n <= 1) {
                break;
            }
            staged_.append(chunk, static_cast<size_t>(n - 1));
        }
        bool added = false;
        size_t start = 0;
        for (;;) {
            const size_t lf = staged_.find('\n', start);
            if (lf == std::string::npos) {
                break;
            }
            push(Piece{staged_.substr(start, lf + 1 - start), false});
            start = lf + 1;
            added = true;
        }
        staged_.erase(0, start);
        while (staged_.size() >= MAX_LINE_BYTES) {
            push(Piece{staged_.substr(0, MAX_LINE_BYTES), false});
            staged_.erase(0, MAX_LINE_BYTES);
            added = true;
        }
        if (lte_is_connected() == 0 && expect_end_.exchange(false)) {
            push(Piece{std::move(staged_), true});
            staged_.clear();
            added = true;
        }
        return added;
    }

    void push(Piece piece) {
        std::lock_guard<std::mutex> guard(pieces_lock_);
        pieces_.push_back(std::move(piece));
    }

    Notify notify_;
    void* arg_;
    pthread_t thread_{};
    bool running_ = false;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> expect_end_{false};
    std::mutex drain_lock_;   // one drain (or reset) at a time; owns staged_
    std::string staged_;      // bytes of a line not yet ended
    std::mutex pieces_lock_;  // held only to add or take one piece
    std::deque<Piece> pieces_;
};

}  // namespace node_lines
}  // namespace vorn

#endif
