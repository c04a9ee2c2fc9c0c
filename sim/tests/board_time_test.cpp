// The board clock: virtual time moved only by blocked threads, the seam's
// mutexes, semaphores and threads, and the real-time mode.
#include <gtest/gtest.h>
#include <semaphore.h>

#include <atomic>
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
