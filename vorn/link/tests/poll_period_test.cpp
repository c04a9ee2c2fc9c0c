// The receive thread's poll period and the signals that end waits early, on
// the board's virtual clock: traffic shortens the period, a quiet channel
// costs two level reads per 10 ms, an answer wakes the exchange that waits
// for it, and the thread's priority request.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "sim/board.h"
#include "sim/modem.h"
#include "tests/support/board_fixture.h"
#include "vorn/at/procedures.h"
#include "vorn/link/bridge.h"
#include "vorn/link/rings.h"
#include "vorn/lte.h"
#include "vorn/testing.h"

namespace {

using vornsim::board;
using vornsim::Ev;
using vornsim::modem;

constexpr int kData = 0x6C;
constexpr int kLineRate = 11520;  // bytes per second at 115200 baud

class PollPeriodTest : public vorn_test::ReadyBoardTest {};
class HandshakeTimeTest : public vorn_test::BoardTest {};

class LossyBoardTest : public vorn_test::ReadyBoardTest {
  protected:
    vornsim::BoardOptions options() const override {
        vornsim::BoardOptions o;
        o.rx_flow_control = false;  // a FIFO that is not emptied in time overruns
        return o;
    }
};

// A burst longer than the FIFO, sent by a far end at and above the line
// rate, reaches the data ring whole: the thread polls at the short period
// while bytes arrive (at 125 % a 10 ms period would overrun the FIFO).
TEST_F(LossyBoardTest, BurstsAtAndAboveTheLineRateLoseNothing) {
    // At 400 kHz: at a stock Pi's 100 kHz the bus itself cannot carry more
    // than about 85 % of the line rate.
    ASSERT_TRUE(board().set_i2c_clock(400000));
    for (const int percent : {100, 125, 150}) {
        SCOPED_TRACE(percent);
        vorn::testing::ring_empty(vorn::testing::data_ring());
        board().set_rx_rate(kData, int64_t{kLineRate} * percent / 100);
        const int64_t overruns = board().rx_overruns(kData);
        std::string burst;
        for (int i = 0; burst.size() < 3000; ++i) {
            burst += "burst line " + std::to_string(i) + "\n";
        }
        board().inject(kData, burst);
        board().sleep_us(int64_t{1000000} * static_cast<int64_t>(burst.size()) * 100 /
                             (int64_t{kLineRate} * percent) +
                         50000);
        EXPECT_EQ(board().rx_overruns(kData) - overruns, 0);
        EXPECT_EQ(ring_contents(vorn::testing::data_ring()), burst);
    }
}

// With nothing arriving, a minute costs one level read per channel every
// 10 ms, and nothing else on the bus.
TEST_F(PollPeriodTest, AnIdleMinuteCostsTwoLevelReadsPer10Ms) {
    // The short polls that follow the handshake's answer are over.
    board().sleep_us(100000);
    board().clear_log();
    board().sleep_us(60 * 1000000);
    int data_reads = 0;
    int command_reads = 0;
    int other = 0;
    for (const vornsim::LogEntry& e : entries(Ev::SmbusRead)) {
        if (e.reg == vorn::REG_RX_LEVEL) {
            (e.addr == kData ? data_reads : command_reads) += 1;
        } else {
            ++other;
        }
    }
    EXPECT_NEAR(data_reads, 6000, 1);
    EXPECT_NEAR(command_reads, 6000, 1);
    EXPECT_EQ(other, 0);
}

// An answer is read as soon as it has crossed the UART, not a poll period
// later: the command's few bytes and the answer's six take about a
// millisecond at 115200 baud.
TEST_F(PollPeriodTest, AnAnswerWakesTheExchangeWithoutWaitingOutAPoll) {
    // On the instant bus: the limits are the UART's time alone, which the
    // bus time of the transfers would add to.
    ASSERT_TRUE(board().set_i2c_clock(0));
    modem().set_answer_delay_ms(0);
    for (int i = 0; i < 5; ++i) {
        restart_watch();
        ASSERT_EQ(vorn::code_of(vorn::ex_cmd_once(vorn::testing::device(), "at\r")), ERR_NONE);
        EXPECT_LE(elapsed_ms(), 2);
    }
    // An answer of several lines too: about 45 bytes cross the UART (4 ms).
    restart_watch();
    NETSTATUS status{};
    ASSERT_EQ(lte_get_status(&status), 1);
    EXPECT_LE(elapsed_ms(), 5);
}

// Bring-up's handshake answers as quickly: lte_open spends little beyond the
// sleeps it asks for.
TEST_F(HandshakeTimeTest, TheHandshakeEndsOnTheAnswer) {
    // On the instant bus: what is measured is the time beyond the sleeps,
    // which the bring-up's few dozen transfers would add to.
    ASSERT_TRUE(board().set_i2c_clock(0));
    modem().set_answer_delay_ms(0);
    const int64_t t0 = board().now_us();
    ASSERT_TRUE(bring_up());
    int64_t slept_us = 0;
    for (const vornsim::LogEntry& e : entries(Ev::Sleep)) {
        slept_us += e.result;
    }
    // The modem's boot is part of the status wait, which sleeps in whole
    // seconds; what the handshake adds is its answer's round trip.
    EXPECT_LE(board().now_us() - t0 - slept_us, 2000);
}

// --- The receive thread's priority -------------------------------------------

int refused_calls = 0;
int refuse_realtime(pthread_t, int, const struct sched_param*) {
    ++refused_calls;
    return EPERM;
}

class PriorityTest : public vorn_test::BoardTest {
  protected:
    void SetUp() override {
        BoardTest::SetUp();
        refusing_ = *board().platform();
        refusing_.thread_setschedparam = refuse_realtime;
        ASSERT_EQ(vorn_platform_attach(&refusing_), 1);
        refused_calls = 0;
    }
    vorn_platform refusing_{};
};

TEST_F(PriorityTest, ARefusedPriorityIsSaidOnceAndBringUpGoesOn) {
    const vorn_test::Output first = capture([this] { EXPECT_TRUE(bring_up()); });
    EXPECT_GE(refused_calls, 1);
    EXPECT_NE(first.err.find("receive thread runs at normal priority"), std::string::npos);
    EXPECT_NE(first.err.find("CAP_SYS_NICE"), std::string::npos);

    const vorn_test::Output second = capture([this] { EXPECT_TRUE(bring_up()); });
    EXPECT_EQ(second.err.find("priority"), std::string::npos);
}

TEST_F(PriorityTest, TurnedOffItIsNotAskedFor) {
    EXPECT_EQ(lte_set_rx_realtime(0), 1);
    const vorn_test::Output out = capture([this] { EXPECT_TRUE(bring_up()); });
    EXPECT_EQ(refused_calls, 0);
    EXPECT_EQ(out.err, "");
    EXPECT_EQ(lte_set_rx_realtime(1), 0);
}

}  // namespace
