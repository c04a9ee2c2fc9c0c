// The connection as a byte stream: lte_wait_data returns when bytes wait,
// the connection ended or lte_close stopped the driver, and lte_read_data
// takes what waits in one take, any bytes.  A reader that loops on the two
// sees every byte of a stream longer than the driver's ring, then its end.
#include <gtest/gtest.h>

#include <string>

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

class DataStreamTest : public vorn_test::ReadyBoardTest {
  protected:
    void connect() {
        modem().on("at+kdnp", {"CONNECT"});
        ASSERT_EQ(lte_connect("127.0.0.1", 9000, 4000), 1);
    }
    // Everything a loop of waits and reads collects until the stream ends;
    // `result` is the wait's last answer.
    static std::string read_to_end(int& result) {
        std::string got;
        for (;;) {
            result = lte_wait_data(-1);
            if (result != LTE_DATA_WAITING) {
                return got;
            }
            char chunk[1500];
            for (int n; (n = lte_read_data(chunk, sizeof chunk)) > 0;) {
                got.append(chunk, static_cast<size_t>(n));
            }
        }
    }
};

TEST_F(DataStreamTest, WithoutAConnectionTheWaitEndsAtOnce) {
    const int64_t start = board().now_us();
    EXPECT_EQ(lte_wait_data(-1), LTE_DATA_ENDED);
    EXPECT_EQ(board().now_us(), start);
    EXPECT_EQ(lte_connection_end(), ERR_NOT_CONNECTED);
    char byte = 'x';
    EXPECT_EQ(lte_read_data(&byte, 1), 0);
    EXPECT_EQ(lte_read_data(nullptr, 1), 0);
    EXPECT_EQ(lte_read_data(&byte, 0), 0);
}

TEST_F(DataStreamTest, ALimitRunsOutOnTheBoardClock) {
    connect();
    const int64_t start = board().now_us();
    EXPECT_EQ(lte_wait_data(250), LTE_DATA_TIMEOUT);
    const int64_t took = board().now_us() - start;
    EXPECT_GE(took, 250 * kMs);
    EXPECT_LE(took, 260 * kMs);
    EXPECT_EQ(lte_wait_data(0), LTE_DATA_TIMEOUT);
    EXPECT_EQ(lte_connection_end(), ERR_NONE);
}

// Any bytes, NUL and no line feed included, come out of one take of the
// data ring: one hold of its mutex.
TEST_F(DataStreamTest, WhatWaitsIsReadInOneTake) {
    connect();
    const std::string bytes("\x00\x01binary\rno line feed\xff", 21);
    modem().emit_data(bytes, 5);
    const int64_t start = board().now_us();
    ASSERT_EQ(lte_wait_data(1000), LTE_DATA_WAITING);
    EXPECT_LT(board().now_us() - start, 50 * kMs);
    // The rest of the bytes is on the line; let all of it come.
    board().sleep_us(20 * kMs);
    board().clear_log();
    char got[64];
    EXPECT_EQ(lte_read_data(got, sizeof got), static_cast<int>(bytes.size()));
    EXPECT_EQ(std::string(got, bytes.size()), bytes);
    int holds = 0;
    for (const auto& e : board().log()) {
        holds += e.kind == Ev::LockTake && e.object == &vorn::testing::data_ring().mutex ? 1 : 0;
    }
    EXPECT_EQ(holds, 1);
    // Nothing is left to wake a wait.
    EXPECT_EQ(lte_wait_data(0), LTE_DATA_TIMEOUT);
}

// A stream five times the ring: the reader misses no wake-up, the bytes
// come in order, the bridge holds back what the ring cannot take, and
// after the carrier is lost the reader still gets what came before it,
// then the end with its cause.
TEST_F(DataStreamTest, ALoopingReaderGetsEveryByteThenTheEnd) {
    connect();
    std::string stream;
    for (int i = 0; stream.size() < 5 * 4096; ++i) {
        stream += "record " + std::to_string(i) + std::string(i % 7, '\0') + ";";
    }
    int result = 0;
    std::string got;
    auto reader = board().spawn([&] { got = read_to_end(result); });
    modem().emit_data(stream, 10);
    board().sleep_us(4000 * kMs);
    modem().emit_line("NO CARRIER4NP: 2", 10);
    reader.join();
    EXPECT_EQ(result, LTE_DATA_ENDED);
    EXPECT_EQ(got.size(), stream.size());
    EXPECT_TRUE(got == stream);
    EXPECT_EQ(lte_rx_dropped(), 0u);
    EXPECT_EQ(lte_connection_end(), ERR_NOCARRIER_2);
}

// Waits on other threads end when the connection is hung up here and when
// lte_close stops the driver (which hangs up first); from then on a wait
// says so at once, and bytes that wait come first.
TEST_F(DataStreamTest, AHangUpAndACloseEndWaitsOnOtherThreads) {
    struct Case {
        const char* name;
        bool close;  // lte_close, else lte_disconnect
        int expected;
        int after;  // a wait made afterwards
    };
    const Case cases[] = {
        {"hang-up", false, LTE_DATA_ENDED, LTE_DATA_ENDED},
        {"close", true, LTE_DATA_ENDED, LTE_DATA_STOPPED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!vorn::testing::receive_thread_started()) {
            ASSERT_EQ(lte_open(), 1);
        }
        connect();
        int result = 0;
        int64_t ended_us = 0;
        auto waiter = board().spawn([&] {
            result = lte_wait_data(-1);
            ended_us = board().now_us();
        });
        board().sleep_us(100 * kMs);
        const int64_t start = board().now_us();
        if (c.close) {
            lte_close();
        } else {
            EXPECT_EQ(lte_disconnect(), 1);
        }
        const int64_t done_us = board().now_us();
        waiter.join();
        EXPECT_EQ(result, c.expected);
        EXPECT_GE(ended_us, start);
        EXPECT_LE(ended_us, done_us + 1 * kMs);
        EXPECT_EQ(lte_connection_end(), ERR_NOT_CONNECTED);
        EXPECT_EQ(lte_wait_data(-1), c.after);
    }
    // Bytes still in the ring come before the driver's stop.
    vorn::testing::ring_fill(vorn::testing::data_ring(), "left");
    EXPECT_EQ(lte_wait_data(-1), LTE_DATA_WAITING);
    char got[8];
    EXPECT_EQ(lte_read_data(got, sizeof got), 4);
    EXPECT_EQ(lte_wait_data(-1), LTE_DATA_STOPPED);
}

// sem_recv keeps its meaning beside the stream functions: one post per line.
TEST_F(DataStreamTest, LinePostsAreUnchanged) {
    connect();
    modem().emit_data("a\nb\nc", 5);
    board().sleep_us(50 * kMs);
    int posts = 0;
    while (board().sem_wait_for(&sem_recv, 0)) {
        ++posts;
    }
    EXPECT_EQ(posts, 2);
    char got[8];
    EXPECT_EQ(lte_read_data(got, sizeof got), 5);
}

}  // namespace
