#include "sim/time/clock.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>

namespace vornsim {
namespace {

Clock* g_clock = nullptr;

// Limits of one stretch in which no registered thread has a time limit and
// only events move the clock: after either, the clock parks.
constexpr int64_t kUntimedStretchUs = 24LL * 3600 * 1000000;
constexpr long kUntimedStretchEvents = 1000000;

bool on_main_thread() {
    return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid();
}

// The calling thread's place in the registry.  A thread that joined on its
// own (its first seam call) leaves when it exits; threads made by the board
// leave when their body returns, before this runs.
struct LocalThread {
    std::shared_ptr<ThreadRec> rec;
    ~LocalThread() {
        if (rec && g_clock != nullptr) {
            g_clock->thread_exit(rec.get());
        }
    }
};

thread_local LocalThread t_local;

}  // namespace

Clock::Clock(std::recursive_mutex& lock) : lock_(lock) {
    g_clock = this;
}

Clock::~Clock() {
    stop_event_thread();
    g_clock = nullptr;
}

void Clock::reset(TimeMode mode) {
    mode_ = mode;
    now_us_ = 0;
    real_start_ = std::chrono::steady_clock::now();
    events_.clear();
    // A thread that lives across the reset may hold a mutex, wait for one or
    // wait on a semaphore: dropping its record would lose its wake-up.
    for (auto it = mutexes_.begin(); it != mutexes_.end();) {
        if (it->second.owner == nullptr && it->second.waiters.empty()) {
            it = mutexes_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = sem_waiters_.begin(); it != sem_waiters_.end();) {
        if (it->second.empty()) {
            it = sem_waiters_.erase(it);
        } else {
            ++it;
        }
    }
    // Threads not yet joined stay known, so that their join still lets the
    // clock move (a pthread_t is not reused before its join).
}

void Clock::report(const std::string& text) {
    std::fprintf(stderr, "vornsim: %s\n", text.c_str());
    if (report_) {
        report_(text);
    }
}

int64_t Clock::now() const {
    if (mode_ == TimeMode::Real) {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now() - real_start_)
            .count();
    }
    return now_us_;
}

void Clock::schedule(int64_t at_us, std::function<void()> fn) {
    events_.emplace(EventKey(at_us, ++seq_), std::move(fn));
    if (mode_ == TimeMode::Real) {
        events_cv_.notify_all();
    } else {
        // A thread outside the clock (a socket reader) may bring news while
        // every registered thread waits without a time limit.
        kick();
    }
}

ThreadRec* Clock::self() {
    if (mode_ != TimeMode::Virtual) {
        return nullptr;
    }
    LocalThread& local = t_local;
    if (local.rec && local.rec->registered) {
        return local.rec.get();
    }
    if (advancing_) {
        return nullptr;
    }
    auto rec = std::make_shared<ThreadRec>();
    rec->registered = true;
    registry_.push_back(rec);
    ++running_;
    local.rec = rec;
    return rec.get();
}

bool Clock::block(ThreadRec* me, int64_t wake_at, BoardLock& lk) {
    if (me == nullptr || me->blocked) {
        return false;  // events may not block
    }
    me->blocked = true;
    me->timed_out = false;
    me->wake_at = wake_at;
    me->block_seq = ++seq_;
    --running_;
    advance();
    while (me->blocked) {
        me->cv.wait(lk);
    }
    return !me->timed_out;
}

void Clock::unblock(ThreadRec* rec) {
    if (rec == nullptr || !rec->blocked) {
        return;
    }
    rec->blocked = false;
    rec->wake_at = -1;
    ++running_;
    rec->cv.notify_one();
}

ThreadRec* Clock::earliest_sleeper() const {
    ThreadRec* best = nullptr;
    for (const auto& rec : registry_) {
        if (!rec->blocked || rec->wake_at < 0) {
            continue;
        }
        if (best == nullptr || rec->wake_at < best->wake_at ||
            (rec->wake_at == best->wake_at && rec->block_seq < best->block_seq)) {
            best = rec.get();
        }
    }
    return best;
}

void Clock::advance() {
    // Time moves only for the sake of a registered thread that waits; with
    // none, events wait for the next thread to block.
    if (advancing_ || shutting_down_ || mode_ != TimeMode::Virtual || registry_.empty()) {
        return;
    }
    advancing_ = true;
    int64_t untimed_since_us = -1;  // start of the current stretch without a timed sleeper
    long untimed_events = 0;
    while (running_ == 0) {
        ThreadRec* sleeper = earliest_sleeper();
        if (sleeper == nullptr && events_.empty()) {
            break;  // nothing will happen until another thread calls in
        }
        if (sleeper != nullptr) {
            untimed_since_us = -1;
        } else if (untimed_since_us < 0) {
            untimed_since_us = now_us_;
            untimed_events = 0;
        } else if (now_us_ - untimed_since_us > kUntimedStretchUs ||
                   untimed_events >= kUntimedStretchEvents) {
            char text[160];
            std::snprintf(text, sizeof(text),
                          "clock parked at %" PRId64
                          " us: every thread waits without a time limit while events keep coming",
                          now_us_);
            report(text);
            break;
        }
        if (sleeper == nullptr) {
            ++untimed_events;
        }
        // Events due no later than the first sleeper go first, one at a
        // time: an event that wakes a thread stops the clock right there.
        if (!events_.empty() &&
            (sleeper == nullptr || events_.begin()->first.first <= sleeper->wake_at)) {
            auto it = events_.begin();
            now_us_ = std::max(now_us_, it->first.first);
            std::function<void()> fn = std::move(it->second);
            events_.erase(it);
            fn();
            continue;
        }
        now_us_ = std::max(now_us_, sleeper->wake_at);
        sleeper->timed_out = true;
        unblock(sleeper);
    }
    advancing_ = false;
}

void Clock::kick() {
    if (running_ == 0) {
        advance();
    }
}

std::shared_ptr<ThreadRec> Clock::preregister() {
    if (mode_ != TimeMode::Virtual) {
        return nullptr;
    }
    auto rec = std::make_shared<ThreadRec>();
    rec->registered = true;
    registry_.push_back(rec);
    ++running_;
    return rec;
}

void Clock::adopt(const std::shared_ptr<ThreadRec>& rec) {
    t_local.rec = rec;
}

void Clock::finish(const std::shared_ptr<ThreadRec>& rec) {
    if (!rec) {
        return;
    }
    rec->finished = true;
    for (ThreadRec* joiner : rec->joiners) {
        unblock(joiner);
    }
    rec->joiners.clear();
    leave(rec.get());
}

void Clock::release_mutexes(ThreadRec* rec) {
    for (auto& entry : mutexes_) {
        MutexRec& m = entry.second;
        if (m.owner != rec) {
            continue;
        }
        char text[96];
        std::snprintf(text, sizeof(text), "a thread ended holding mutex %p",
                      static_cast<const void*>(entry.first));
        report(text);
        // A real mutex would stay locked for good and hang its waiters; the
        // board hands it on so that the run ends, and the log tells why.
        if (m.waiters.empty()) {
            m.owner = nullptr;
        } else {
            m.owner = m.waiters.front();
            m.waiters.pop_front();
            unblock(m.owner);
        }
    }
}

void Clock::leave(ThreadRec* rec) {
    if (rec == nullptr || !rec->registered) {
        return;
    }
    release_mutexes(rec);
    rec->registered = false;
    registry_.erase(
        std::remove_if(registry_.begin(), registry_.end(),
                       [rec](const std::shared_ptr<ThreadRec>& r) { return r.get() == rec; }),
        registry_.end());
    if (!rec->blocked) {
        --running_;
    }
    kick();
}

void Clock::thread_exit(ThreadRec* rec) {
    BoardLock lk(lock_);
    // The main thread's records end in exit(), before the exit handlers:
    // the process is ending, and moving the clock now would run the other
    // threads (or spin through events) during the teardown.
    if (on_main_thread()) {
        shutting_down_ = true;
    }
    // A thread made by the board that left without returning from its body
    // (pthread_exit) still ends a join.
    if (!rec->finished) {
        rec->finished = true;
        for (ThreadRec* joiner : rec->joiners) {
            unblock(joiner);
        }
        rec->joiners.clear();
    }
    leave(rec);
}

void Clock::wait_finished(ThreadRec* me, ThreadRec* rec, BoardLock& lk) {
    while (!rec->finished) {
        rec->joiners.push_back(me);
        if (!block(me, -1, lk)) {
            // Not blocked (an event asked): no stale entry may wake it later.
            rec->joiners.erase(std::remove(rec->joiners.begin(), rec->joiners.end(), me),
                               rec->joiners.end());
            return;
        }
    }
}

bool Clock::untrack(pthread_t id, std::shared_ptr<ThreadRec>* rec) {
    auto it = threads_.find(id);
    if (it == threads_.end()) {
        return false;
    }
    *rec = it->second;
    threads_.erase(it);
    return true;
}

int Clock::mutex_lock(pthread_mutex_t* m, BoardLock& lk) {
    ThreadRec* me = self();
    if (me == nullptr) {
        return EDEADLK;
    }
    MutexRec& rec = mutexes_[m];
    if (rec.owner == me) {
        return EDEADLK;
    }
    if (rec.owner == nullptr) {
        rec.owner = me;
        return 0;
    }
    rec.waiters.push_back(me);
    while (rec.owner != me) {
        if (!block(me, -1, lk)) {
            // Not blocked (an event asked): leave the queue, or a later
            // unlock would hand the mutex to a thread that never waits for it.
            rec.waiters.erase(std::remove(rec.waiters.begin(), rec.waiters.end(), me),
                              rec.waiters.end());
            return EDEADLK;
        }
    }
    return 0;
}

int Clock::mutex_unlock(pthread_mutex_t* m) {
    ThreadRec* me = self();
    auto it = mutexes_.find(m);
    if (it == mutexes_.end() || it->second.owner != me || me == nullptr) {
        return EPERM;
    }
    MutexRec& rec = it->second;
    if (rec.waiters.empty()) {
        rec.owner = nullptr;
        return 0;
    }
    // Handing the mutex straight to the first waiter keeps the order fair
    // and leaves no moment in which a third thread could take it.
    rec.owner = rec.waiters.front();
    rec.waiters.pop_front();
    unblock(rec.owner);
    return 0;
}

bool Clock::sem_wait(sem_t* s, int64_t deadline_us, BoardLock& lk) {
    ThreadRec* me = self();
    for (;;) {
        if (::sem_trywait(s) == 0) {
            return true;
        }
        if (me == nullptr || (deadline_us >= 0 && now_us_ >= deadline_us)) {
            return false;
        }
        std::deque<ThreadRec*>& waiters = sem_waiters_[s];
        waiters.push_back(me);
        if (!block(me, deadline_us, lk)) {
            std::deque<ThreadRec*>& q = sem_waiters_[s];
            q.erase(std::remove(q.begin(), q.end(), me), q.end());
            return ::sem_trywait(s) == 0;
        }
    }
}

void Clock::sem_posted(sem_t* s) {
    auto it = sem_waiters_.find(s);
    if (it == sem_waiters_.end() || it->second.empty()) {
        return;
    }
    ThreadRec* waiter = it->second.front();
    it->second.pop_front();
    unblock(waiter);
}

void Clock::start_event_thread() {
    {
        BoardLock lk(lock_);
        stop_events_ = false;
    }
    event_thread_ = std::thread([this] { run_real_events(); });
}

void Clock::stop_event_thread() {
    {
        BoardLock lk(lock_);
        stop_events_ = true;
        events_cv_.notify_all();
    }
    if (event_thread_.joinable()) {
        event_thread_.join();
    }
}

void Clock::run_real_events() {
    BoardLock lk(lock_);
    while (!stop_events_) {
        if (events_.empty()) {
            events_cv_.wait(lk);
            continue;
        }
        auto it = events_.begin();
        const int64_t wait_us = it->first.first - now();
        if (wait_us > 0) {
            events_cv_.wait_for(lk, std::chrono::microseconds(wait_us));
            continue;
        }
        std::function<void()> fn = std::move(it->second);
        events_.erase(it);
        fn();
    }
}

}  // namespace vornsim
