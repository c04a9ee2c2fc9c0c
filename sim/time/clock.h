// The board clock: virtual or real time, scheduled events, and the thread
// registry behind virtual time.
//
// Virtual time moves only when every registered thread is blocked in the
// board.  The thread whose block brings the running count to zero advances
// the clock: it takes the earliest of the scheduled events and the timed
// sleepers, moves the clock there, and either runs the event or wakes the
// sleeper, one at a time, until some thread runs again.  Whoever wakes a
// thread counts it as running at that moment, so the clock cannot jump in
// the gap before the woken thread gets the processor.
//
// While no registered thread has a time limit, only scheduled events can
// end the wait, and events that keep rescheduling themselves would move the
// clock for ever with the board lock held.  Such a stretch is cut off after
// a day of board time or a million events: the clock parks, the stop is
// reported, and the next thread or outside source that calls in moves it on.
//
// Every member is used with the board lock held, except where noted.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim/time/time_mode.h"

namespace vornsim {

using BoardLock = std::unique_lock<std::recursive_mutex>;

// One thread taking part in virtual time.
struct ThreadRec {
    std::condition_variable_any cv;
    bool registered = false;
    bool blocked = false;
    bool timed_out = false;
    int64_t wake_at = -1;    // board time at which a timed block ends; -1: none
    uint64_t block_seq = 0;  // breaks ties between sleepers due at the same time
    bool finished = false;   // the thread's body has returned
    std::vector<ThreadRec*> joiners;
};

class Clock {
  public:
    explicit Clock(std::recursive_mutex& lock);
    ~Clock();

    // Drops every event and every idle lock record and sets the clock to
    // zero.  The registry, the records of mutexes held or waited for, the
    // waiters of semaphores and the threads not yet joined are kept: threads
    // that live across a reset stay registered and can still be woken and
    // joined.
    void reset(TimeMode mode);
    // Where the clock reports what it could not do as asked (a parked clock,
    // a thread that ended holding a mutex); called with the board lock held.
    void set_reporter(std::function<void(const std::string&)> report) {
        report_ = std::move(report);
    }
    TimeMode mode() const { return mode_; }

    int64_t now() const;

    // Runs `fn` once the clock reaches `at_us`, with the board lock held.
    void schedule(int64_t at_us, std::function<void()> fn);

    // The calling thread's record, registering it first in virtual time.
    // Null in real time, and for an unregistered thread while events run
    // (a thread that only runs events must never hold the clock still).
    ThreadRec* self();

    // Blocks `me` until unblock() or, when `wake_at` >= 0, until the clock
    // reaches it.  True when unblocked, false when the time ran out.
    // `lk` must hold the board lock exactly once.
    bool block(ThreadRec* me, int64_t wake_at, BoardLock& lk);
    void unblock(ThreadRec* rec);

    // Threads made by the board: registered by their creator, so the
    // running count covers them before the OS thread exists.
    std::shared_ptr<ThreadRec> preregister();
    void adopt(const std::shared_ptr<ThreadRec>& rec);   // on the new thread
    void finish(const std::shared_ptr<ThreadRec>& rec);  // its body returned
    void leave(ThreadRec* rec);
    // A thread is ending (takes the board lock): it joined on its own, or
    // it was made by the board and ended without returning from its body.
    void thread_exit(ThreadRec* rec);
    // Waits (letting time move) until `rec`'s body has returned.
    void wait_finished(ThreadRec* me, ThreadRec* rec, BoardLock& lk);
    // Threads made through the seam, in both modes, until they are joined;
    // `rec` is null in real time.
    void track(pthread_t id, std::shared_ptr<ThreadRec> rec) { threads_[id] = std::move(rec); }
    // False when `id` names no thread made through the seam and not yet
    // joined; otherwise takes it off the list and gives its record.
    bool untrack(pthread_t id, std::shared_ptr<ThreadRec>* rec);

    // Mutexes and semaphores seen through the seam in virtual time.
    int mutex_lock(pthread_mutex_t* m, BoardLock& lk);
    int mutex_unlock(pthread_mutex_t* m);
    // Takes the semaphore, waiting until `deadline_us` (negative: none).
    bool sem_wait(sem_t* s, int64_t deadline_us, BoardLock& lk);
    void sem_posted(sem_t* s);  // after the real sem_post

    // Real time: the thread that runs scheduled events.  Called without
    // the board lock held.
    void start_event_thread();
    void stop_event_thread();

    // At process exit nothing advances the clock any more.
    void shut_down() { shutting_down_ = true; }

  private:
    struct MutexRec {
        ThreadRec* owner = nullptr;
        std::deque<ThreadRec*> waiters;
    };
    using EventKey = std::pair<int64_t, uint64_t>;

    void advance();
    void kick();
    void report(const std::string& text);
    // Hands every mutex `rec` owns to its next waiter (or frees it).
    void release_mutexes(ThreadRec* rec);
    ThreadRec* earliest_sleeper() const;
    void run_real_events();

    std::recursive_mutex& lock_;
    TimeMode mode_ = TimeMode::Virtual;
    int64_t now_us_ = 0;
    std::chrono::steady_clock::time_point real_start_ = std::chrono::steady_clock::now();
    std::map<EventKey, std::function<void()>> events_;
    uint64_t seq_ = 0;

    std::vector<std::shared_ptr<ThreadRec>> registry_;
    int running_ = 0;
    bool advancing_ = false;
    bool shutting_down_ = false;

    std::map<pthread_mutex_t*, MutexRec> mutexes_;
    std::map<sem_t*, std::deque<ThreadRec*>> sem_waiters_;
    std::map<pthread_t, std::shared_ptr<ThreadRec>> threads_;

    std::thread event_thread_;
    bool stop_events_ = false;
    std::condition_variable_any events_cv_;

    std::function<void(const std::string&)> report_;
};

}  // namespace vornsim
