// The board clock: virtual time moved only by blocked threads, the seam's
// mutexes, semaphores and threads, and the real-time mode.
#include <gtest/gtest.h>
#include <semaphore.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim/board.h"
#include "sim/tests/board_bus.h"

namespace {

using board_test::plat;
using vornsim::board;
using vornsim::Ev;

// Times at which things happened, in the order they happened.
class Timeline {
  public:
    void mark(const std::string& what) {
        std::lock_guard<std::mutex> g(m_);
        marks_.emplace_back(what, board().now_us());
    }
    std::vector<std::pair<std::string, int64_t>> marks() const {
        std::lock_guard<std::mutex> g(m_);
        return marks_;
    }

  private:
    mutable std::mutex m_;
    std::vector<std::pair<std::string, int64_t>> marks_;
};

using Marks = std::vector<std::pair<std::string, int64_t>>;

class BoardTime : public ::testing::Test {
  protected:
    void SetUp() override { board().reset(); }
};

TEST_F(BoardTime, SleepersWakeInOrderAtExactTimes) {
    Timeline tl;
    auto slow = board().spawn([&] {
        plat().usleep(3000);
        tl.mark("slow");
    });
    auto fast = board().spawn([&] {
        plat().usleep(1000);
        tl.mark("fast");
        plat().usleep(1500);
        tl.mark("fast again");
    });
    slow.join();
    fast.join();
    EXPECT_EQ(tl.marks(), (Marks{{"fast", 1000}, {"fast again", 2500}, {"slow", 3000}}));
    EXPECT_EQ(board().now_us(), 3000);
}

TEST_F(BoardTime, MutexHeldAcrossSleepMakesOtherWaitWhileClockMoves) {
    static pthread_mutex_t bus = PTHREAD_MUTEX_INITIALIZER;
    Timeline tl;
    auto holder = board().spawn([&] {
        plat().mutex_lock(&bus);
        plat().usleep(5000);
        tl.mark("holder releases");
        plat().mutex_unlock(&bus);
    });
    auto waiter = board().spawn([&] {
        plat().usleep(1000);
        tl.mark("waiter asks");
        plat().mutex_lock(&bus);
        tl.mark("waiter holds");
        plat().mutex_unlock(&bus);
    });
    holder.join();
    waiter.join();
    EXPECT_EQ(tl.marks(),
              (Marks{{"waiter asks", 1000}, {"holder releases", 5000}, {"waiter holds", 5000}}));

    // Takes and gives alternate: never two holders at once.
    std::vector<std::pair<Ev, int64_t>> locks;
    for (const auto& e : board().log()) {
        if (e.kind == Ev::LockTake || e.kind == Ev::LockGive) {
            EXPECT_EQ(e.object, &bus);
            locks.emplace_back(e.kind, e.t_us);
        }
    }
    EXPECT_EQ(
        locks,
        (std::vector<std::pair<Ev, int64_t>>{
            {Ev::LockTake, 0}, {Ev::LockGive, 5000}, {Ev::LockTake, 5000}, {Ev::LockGive, 5000}}));
}

TEST_F(BoardTime, ThirtySecondsOfTenMillisecondPollsEndAtExactlyThirtySeconds) {
    sem_t done;
    sem_init(&done, 0, 0);
    auto poller = board().spawn([&] {
        for (int i = 0; i < 3000; ++i) {
            plat().usleep(10000);
        }
        plat().sem_post(&done);
    });
    // The main thread waits without a limit while the poller moves the clock.
    EXPECT_TRUE(board().sem_wait_for(&done, -1));
    poller.join();
    EXPECT_EQ(board().now_us(), 30000000);
    int sleeps = 0;
    for (const auto& e : board().log()) {
        sleeps += e.kind == Ev::Sleep && e.result == 10000;
    }
    EXPECT_EQ(sleeps, 3000);
    sem_destroy(&done);
}

TEST_F(BoardTime, SemaphorePostWakesWaiterAndLimitsEndOnTime) {
    struct Case {
        int64_t post_at_us;  // -1: never posted
        int64_t limit_us;
        bool taken;
        int64_t ends_at_us;
    };
    const Case cases[] = {
        {2000, -1, true, 2000},
        {2000, 5000, true, 2000},
        {-1, 5000, false, 5000},
        {6000, 5000, false, 5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.post_at_us);
        board().reset();
        sem_t sem;
        sem_init(&sem, 0, 0);
        bool taken = false;
        int64_t ended = -1;
        auto waiter = board().spawn([&] {
            taken = board().sem_wait_for(&sem, c.limit_us);
            ended = board().now_us();
        });
        if (c.post_at_us >= 0) {
            board().sleep_us(c.post_at_us);
            plat().sem_post(&sem);
        }
        waiter.join();
        EXPECT_EQ(taken, c.taken);
        EXPECT_EQ(ended, c.ends_at_us);
        sem_destroy(&sem);
    }
}

void* sleep_one_second(void* arg) {
    plat().sleep(1);
    return arg;
}

TEST_F(BoardTime, SeamThreadsAreJoinedThroughTheBoard) {
    int token = 7;
    pthread_t t;
    ASSERT_EQ(plat().thread_create(&t, sleep_one_second, &token), 0);
    void* result = nullptr;
    ASSERT_EQ(plat().thread_join(t, &result), 0);
    EXPECT_EQ(result, &token);
    EXPECT_EQ(board().now_us(), 1000000);

    std::vector<std::pair<Ev, int>> seen;  // kind and thread id
    for (const auto& e : board().log()) {
        if (e.kind != Ev::Note) {
            seen.emplace_back(e.kind, e.thread);
        }
    }
    EXPECT_EQ(seen, (std::vector<std::pair<Ev, int>>{
                        {Ev::ThreadStart, 0}, {Ev::Sleep, 1}, {Ev::ThreadJoin, 0}}));
}

TEST_F(BoardTime, EventFromOutsideThreadWakesBoardWaitingWithoutLimit) {
    sem_t sem;
    sem_init(&sem, 0, 0);
    // A thread that never joins the clock (like a socket reader) brings the
    // only news while the main thread waits without a limit.
    std::thread outside(
        [&] { board().schedule(board().now_us() + 500, [&] { plat().sem_post(&sem); }); });
    EXPECT_TRUE(board().sem_wait_for(&sem, -1));
    outside.join();
    EXPECT_EQ(board().now_us(), 500);
    sem_destroy(&sem);
}

TEST_F(BoardTime, EventsWaitUntilAThreadWaitsOnTheClock) {
    bool ran = false;
    std::thread outside([&] { board().schedule(1000, [&] { ran = true; }); });
    outside.join();
    EXPECT_FALSE(ran);
    EXPECT_EQ(board().now_us(), 0);
    board().sleep_us(2000);
    EXPECT_TRUE(ran);
    EXPECT_EQ(board().now_us(), 2000);
}

TEST_F(BoardTime, WallClockIsStartEpochPlusBoardTime) {
    vornsim::BoardOptions o;
    o.start_epoch_us = 1576799998LL * 1000000 + 250000;
    board().reset(o);
    board().sleep_us(1800000);
    timeval tv{};
    plat().gettimeofday(&tv);
    EXPECT_EQ(tv.tv_sec, 1576800000);
    EXPECT_EQ(tv.tv_usec, 50000);
    EXPECT_EQ(plat().time(nullptr), 1576800000);
}

TEST_F(BoardTime, LogKeepsNewestEntriesAndStopsWhenAsked) {
    vornsim::BoardOptions o;
    o.log_capacity = 2;
    board().reset(o);
    for (const char* text : {"one", "two", "three"}) {
        board().note(text);
    }
    auto log = board().log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].text, "two");
    EXPECT_EQ(log[1].text, "three");
    board().set_logging(false);
    board().note("four");
    EXPECT_EQ(board().log().back().text, "three");
}

bool logged_note(const std::string& part) {
    for (const auto& e : board().log()) {
        if (e.kind == Ev::Note && e.text.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// An event that reschedules itself every `period_us` for ever, as the
// location reports do.
struct Ticker {
    explicit Ticker(int64_t period) : period_us(period) {}
    void start(int64_t at_us) {
        board().schedule(at_us, [this] { tick(); });
    }
    void tick() {
        if (ticks++ == 0) {
            first.set_value();
        }
        board().schedule(board().now_us() + period_us, [this] { tick(); });
    }
    const int64_t period_us;
    long ticks = 0;
    std::promise<void> first;
};

TEST_F(BoardTime, EndlessEventsWhileEveryThreadWaitsWithoutLimitParkTheClock) {
    sem_t sem;
    sem_init(&sem, 0, 0);
    Ticker ticker(1000000);
    std::future<void> ticking = ticker.first.get_future();
    ticker.start(0);
    // A thread outside the clock (a socket reader) brings the only news, and
    // only once the clock has begun to run through the events: it needs the
    // board lock for that, which a clock that never stops would keep.
    std::thread outside([&] {
        ticking.wait();
        board().schedule(board().now_us() + 500, [&] { plat().sem_post(&sem); });
    });
    EXPECT_TRUE(board().sem_wait_for(&sem, -1));
    outside.join();
    EXPECT_TRUE(logged_note("clock parked"));
    // A day of ticks ran before the clock parked; the post came after.
    EXPECT_GE(board().now_us(), 24LL * 3600 * 1000000);
    EXPECT_GE(ticker.ticks, 24L * 3600);
    board().reset();  // drops the ticker's events before it goes
    sem_destroy(&sem);
}

TEST_F(BoardTime, ThreadEndingWithAMutexHandsItOnAndSaysSo) {
    static pthread_mutex_t bus = PTHREAD_MUTEX_INITIALIZER;
    int64_t taken_at = -1;
    auto holder = board().spawn([&] {
        plat().mutex_lock(&bus);
        plat().usleep(2000);
    });
    auto waiter = board().spawn([&] {
        plat().usleep(1000);
        plat().mutex_lock(&bus);
        taken_at = board().now_us();
        plat().mutex_unlock(&bus);
    });
    holder.join();
    waiter.join();
    EXPECT_EQ(taken_at, 2000);
    EXPECT_TRUE(logged_note("a thread ended holding mutex"));
    // The mutex is free again for anyone.
    EXPECT_EQ(plat().mutex_lock(&bus), 0);
    EXPECT_EQ(plat().mutex_unlock(&bus), 0);
}

TEST_F(BoardTime, EventThatFindsAMutexTakenLeavesNoWaiterBehind) {
    static pthread_mutex_t bus = PTHREAD_MUTEX_INITIALIZER;
    sem_t holding;
    sem_init(&holding, 0, 0);
    int event_rc = -1;
    board().schedule(1000, [&] { event_rc = plat().mutex_lock(&bus); });
    auto holder = board().spawn([&] {
        plat().mutex_lock(&bus);
        plat().sem_post(&holding);
        plat().usleep(2000);
        plat().mutex_unlock(&bus);
    });
    ASSERT_TRUE(board().sem_wait_for(&holding, -1));
    // This thread blocks last, so the event at 1 ms runs on it: events may
    // not block, and the unlock at 2 ms must not take that for a waiter and
    // cut this sleep short.
    board().sleep_us(5000);
    EXPECT_EQ(event_rc, EDEADLK);
    EXPECT_EQ(board().now_us(), 5000);
    holder.join();
    EXPECT_EQ(plat().mutex_lock(&bus), 0);
    EXPECT_EQ(plat().mutex_unlock(&bus), 0);
    sem_destroy(&holding);
}

void* return_at_once(void* arg) {
    return arg;
}

void* leave_by_pthread_exit(void* arg) {
    plat().usleep(1000);
    pthread_exit(arg);
}

TEST_F(BoardTime, JoinEndsForAThreadThatLeftByPthreadExit) {
    int token = 3;
    pthread_t t;
    ASSERT_EQ(plat().thread_create(&t, leave_by_pthread_exit, &token), 0);
    void* result = nullptr;
    EXPECT_EQ(plat().thread_join(t, &result), 0);
    EXPECT_EQ(result, &token);
    EXPECT_EQ(board().now_us(), 1000);
}

TEST(BoardThreads, JoinOfAThreadNeverMadeOrJoinedAlreadyIsRefused) {
    for (vornsim::TimeMode mode : {vornsim::TimeMode::Virtual, vornsim::TimeMode::Real}) {
        SCOPED_TRACE(mode == vornsim::TimeMode::Real ? "real time" : "virtual time");
        vornsim::BoardOptions o;
        o.time = mode;
        board().reset(o);
        pthread_t never{};  // a zeroed handle, as a driver global starts out
        EXPECT_EQ(plat().thread_join(never, nullptr), ESRCH);
        pthread_t t;
        ASSERT_EQ(plat().thread_create(&t, return_at_once, nullptr), 0);
        EXPECT_EQ(plat().thread_join(t, nullptr), 0);
        EXPECT_EQ(plat().thread_join(t, nullptr), ESRCH);
        std::vector<long> joins;
        for (const auto& e : board().log()) {
            if (e.kind == Ev::ThreadJoin) {
                joins.push_back(e.result);
            }
        }
        EXPECT_EQ(joins, (std::vector<long>{ESRCH, 0, ESRCH}));
    }
    board().reset();
}

void* poll_until_stopped(void* arg) {
    auto* run = static_cast<std::atomic<bool>*>(arg);
    while (run->load()) {
        plat().usleep(10000);
    }
    return nullptr;
}

TEST_F(BoardTime, ThreadsLivingAcrossAResetCanStillBeWokenAndJoined) {
    static pthread_mutex_t bus = PTHREAD_MUTEX_INITIALIZER;
    sem_t go;
    sem_init(&go, 0, 0);
    std::atomic<bool> run{true};
    bool waiter_took = false;
    pthread_t poller;
    ASSERT_EQ(plat().thread_create(&poller, poll_until_stopped, &run), 0);
    auto holder = board().spawn([&] {
        plat().mutex_lock(&bus);
        plat().sem_wait(&go);
        plat().mutex_unlock(&bus);
    });
    auto waiter = board().spawn([&] {
        plat().usleep(1000);
        plat().mutex_lock(&bus);
        waiter_took = true;
        plat().mutex_unlock(&bus);
    });
    // The poller sleeps, the holder holds the mutex and waits on the
    // semaphore, the waiter waits for the mutex.
    board().sleep_us(5000);
    board().reset();
    run = false;
    plat().sem_post(&go);
    EXPECT_EQ(plat().thread_join(poller, nullptr), 0);
    holder.join();
    waiter.join();
    EXPECT_TRUE(waiter_took);
    sem_destroy(&go);
}

// Matches a text that does not hold `part` (for what a child process wrote).
class Lacks : public ::testing::MatcherInterface<const std::string&> {
  public:
    explicit Lacks(std::string part) : part_(std::move(part)) {}
    bool MatchAndExplain(const std::string& text, ::testing::MatchResultListener*) const override {
        return text.find(part_) == std::string::npos;
    }
    void DescribeTo(std::ostream* os) const override { *os << "lacks \"" << part_ << "\""; }

  private:
    std::string part_;
};

TEST(BoardExit, ProcessEndsAtOnceWithThreadsWaitingAndEventsPending) {
    if (std::getenv("VORN_EMULATOR") != nullptr) {
        // The child is this program started again, which the kernel cannot
        // start for another machine's build run under an emulator.
        GTEST_SKIP()
            << "re-executing the test program needs the kernel to run it (VORN_EMULATOR is set)";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            board().reset();
            static sem_t never;
            sem_init(&never, 0, 0);
            // Left waiting without a limit while the ticks keep coming (and
            // never joined: the process ends around it).
            new vornsim::Board::Thread(board().spawn([] { board().sem_wait_for(&never, -1); }));
            static Ticker ticker(1000);
            ticker.start(0);
            // Ends only once that thread waits: the clock moves no sooner.
            board().sleep_us(1);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), ::testing::MakeMatcher(new Lacks("clock parked")));
}

TEST(BoardRealTime, ScheduledEventRunsOnTheBoardThread) {
    vornsim::BoardOptions o;
    o.time = vornsim::TimeMode::Real;
    board().reset(o);
    sem_t sem;
    sem_init(&sem, 0, 0);
    std::atomic<int64_t> ran_at{-1};
    board().schedule(20000, [&] {
        ran_at = board().now_us();
        sem_post(&sem);
    });
    EXPECT_TRUE(board().sem_wait_for(&sem, 5000000));
    EXPECT_GE(ran_at.load(), 20000);
    // Sleeps are real: the clock moves by at least what was asked.
    const int64_t before = board().now_us();
    plat().usleep(2000);
    EXPECT_GE(board().now_us() - before, 2000);
    sem_destroy(&sem);
    board().reset();
}

}  // namespace
