// Bring-up and shutdown beside other threads: a bring-up is decided by its
// own steps whatever other threads' calls store meanwhile, and each thread
// reads its own result code; bring-up and shutdown exclude each other, the
// receive thread is joined once and every caller returns; a shutdown ends
// every wait without a limit.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/modem.h"
#include "tests/support/board_fixture.h"
#include "vorn/lte.h"
#include "vorn/testing.h"

namespace {

using vornsim::board;
using vornsim::Ev;
using vornsim::modem;

constexpr int64_t kMs = 1000;

size_t count(Ev kind) {
    size_t n = 0;
    for (const vornsim::LogEntry& e : board().log()) {
        n += e.kind == kind ? 1 : 0;
    }
    return n;
}

class LifecycleTest : public vorn_test::BoardTest {};

// Another thread polls the status and sends while the board comes up; its
// calls are refused and store their codes, which neither stop the bring-up
// nor become its result.  Each thread reads its own code.
TEST_F(LifecycleTest, OtherThreadsCallsDoNotDecideABringUp) {
    std::atomic<bool> opened{false};
    int open_result = -1;
    int open_code = -1;
    vornsim::Board::Thread opener = board().spawn([&] {
        open_result = lte_open();
        open_code = lte_last_error();
        opened = true;
    });
    // From the moment the bring-up holds the driver.
    ASSERT_TRUE(board().wait_until([] { return vorn::testing::operation_held(); }, 100 * kMs));
    int refusals = 0;
    int poller_code = -1;
    while (!opened) {
        NETSTATUS status{};
        if (lte_get_status(&status) == 0 && lte_last_error() == ERR_STATE) {
            ++refusals;
        }
        EXPECT_EQ(lte_send("x", 1, 10), 0);
        poller_code = lte_last_error();
        EXPECT_EQ(poller_code, ERR_NOT_CONNECTED);
        board().sleep_us(50 * kMs);
    }
    opener.join();
    EXPECT_GT(refusals, 10);
    EXPECT_EQ(open_result, 1);
    EXPECT_EQ(open_code, ERR_NONE);
    EXPECT_EQ(poller_code, ERR_NOT_CONNECTED);
    EXPECT_EQ(vorn::testing::state(), vorn::ST_READY);
    NETSTATUS status{};
    EXPECT_EQ(lte_get_status(&status), 1);
}

// Shutdowns beside each other and beside a bring-up, from several threads:
// every caller returns, the receive thread is joined once, none is left.
TEST_F(LifecycleTest, CloseRacesEndWithEveryCallerBack) {
    struct Case {
        const char* name;
        bool open_first;    // a bring-up has finished before the race
        int closes;         // lte_close calls at once
        bool open_in_race;  // an lte_open runs beside them
        int64_t open_head_start_ms;
    };
    const Case cases[] = {
        {"two closes at once", true, 2, false, 0},
        {"three closes at once", true, 3, false, 0},
        {"a close during a bring-up's power-up", false, 1, true, 500},
        {"a close during a bring-up's handshake", false, 1, true, 2100},
        {"two closes during a bring-up", false, 2, true, 1500},
        {"a close while a second bring-up runs", true, 1, true, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.open_first) {
            ASSERT_EQ(lte_open(), 1);
        }
        board().clear_log();
        std::vector<vornsim::Board::Thread> threads;
        std::atomic<int> returned{0};
        if (c.open_in_race) {
            threads.push_back(board().spawn([&] {
                lte_open();
                ++returned;
            }));
            board().sleep_us(c.open_head_start_ms * kMs);
        }
        for (int i = 0; i < c.closes; ++i) {
            threads.push_back(board().spawn([&] {
                lte_close();
                ++returned;
            }));
        }
        const int callers = c.closes + (c.open_in_race ? 1 : 0);
        EXPECT_TRUE(board().wait_until([&] { return returned == callers; }, 10000 * kMs));
        for (vornsim::Board::Thread& t : threads) {
            t.join();
        }
        // The bring-up ran either wholly before the shutdowns or was stopped
        // by them: no receive thread is left, and each started was joined once.
        EXPECT_FALSE(vorn::testing::receive_thread_started());
        EXPECT_EQ(board().seam_threads(), 0);
        EXPECT_EQ(count(Ev::ThreadJoin), count(Ev::ThreadStart) + (c.open_first ? 1 : 0));
        // A fresh bring-up works.
        EXPECT_EQ(lte_open(), 1);
        lte_close();
    }
}

// A shutdown ends every call waiting without a limit: the connect with
// ERR_STATE, the receives with the bytes they have.
TEST_F(LifecycleTest, CloseEndsEveryWaitWithoutALimit) {
    struct Case {
        const char* name;
        std::function<int()> call;
        int result;
    };
    const Case cases[] = {
        {"lte_connect",
         [] {
             const int result = lte_connect("127.0.0.1", 9000, -1);
             EXPECT_EQ(Vorn_error, ERR_STATE);
             return result;
         },
         0},
        {"lte_receive_ch1",
         [] {
             char buffer[16];
             return lte_receive_ch1(buffer, sizeof buffer, -1);
         },
         3},
        {"lte_receive",
         [] {
             char buffer[16];
             return lte_receive(buffer, sizeof buffer, -1);
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(lte_open(), 1);
        modem().silence("at+kdnp");
        modem().emit_data("abc", 10);
        std::atomic<bool> done{false};
        int result = -1;
        vornsim::Board::Thread waiter = board().spawn([&] {
            result = c.call();
            done = true;
        });
        board().sleep_us(500 * kMs);
        vorn::testing::ring_empty(vorn::testing::command_ring());
        EXPECT_FALSE(done);
        lte_close();
        EXPECT_TRUE(board().wait_until([&] { return done.load(); }, 1000 * kMs));
        waiter.join();
        EXPECT_EQ(result, c.result);
        vorn::testing::ring_empty(vorn::testing::data_ring());
        modem().clear_rules();
    }
    // After the shutdown such a wait returns at once.
    char buffer[4];
    EXPECT_EQ(lte_receive_ch1(buffer, sizeof buffer, -1), 0);
}

}  // namespace
