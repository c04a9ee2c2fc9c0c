// Two rules of the receive thread's adaptive polling, each shown by what it
// prevents, on the board clock:
//  - two more short polls follow the last bytes: bytes that come again
//    within them are read a short period after they arrive, not at the next
//    10 ms tick;
//  - an announced answer's hint is served once nobody waits for a line: a
//    reader still waiting for the rest of an answer keeps the short period
//    (its last line is not read a tick late), and once the answer is in,
//    the short polls end with it instead of lasting the whole reply window.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/modem.h"
#include "tests/support/board_fixture.h"
#include "vorn/at/procedures.h"
#include "vorn/link/bridge.h"
#include "vorn/link/rings.h"
#include "vorn/link/rx_thread.h"
#include "vorn/testing.h"

namespace {

using vornsim::board;
using vornsim::Ev;
using vornsim::LogEntry;
using vornsim::modem;

constexpr int kData = vorn::UART1;
constexpr int kCommand = vorn::UART2;

// Times of the FIFO reads of a channel that took bytes.
std::vector<int64_t> fifo_reads(int addr) {
    std::vector<int64_t> times;
    for (const LogEntry& e : board().log()) {
        if (e.kind == Ev::SmbusRead && e.addr == addr && e.reg == vorn::REG_FIFO &&
            !e.bytes.empty()) {
            times.push_back(e.t_us);
        }
    }
    return times;
}

// A powered bridge without a modem and a receive thread of the test's own.
class ShortPollsTest : public vorn_test::BoardTest {
  protected:
    void SetUp() override {
        BoardTest::SetUp();
        // On the instant bus: the limits are the poll period's, which the
        // transfers' bus time would add to.
        ASSERT_TRUE(board().set_i2c_clock(0));
        power_bridge();
        ASSERT_EQ(vorn::testing::start_receive_thread(), vorn::Result::ok);
    }
    void TearDown() override {
        vorn::testing::stop_receive_thread();
        BoardTest::TearDown();
    }
};

TEST_F(ShortPollsTest, BytesThatComeAgainWithinThemAreReadAtTheShortPeriod) {
    // From the read of the last bytes to the next bytes' arrival: within the
    // first and within the second of the short polls that follow.
    for (const int64_t gap_us : {500, 1500, 2500}) {
        SCOPED_TRACE(gap_us);
        vorn::testing::ring_empty(vorn::testing::data_ring());
        board().sleep_us(50000);  // a quiet channel: the 10 ms period
        board().clear_log();
        board().inject(kData, "first\n");
        ASSERT_TRUE(board().wait_until(
            [] { return vorn::testing::ring_count(vorn::testing::data_ring()) == 6; }, 20000, 20));
        const int64_t last_read_us = fifo_reads(kData).back();

        board().sleep_us(last_read_us + gap_us - board().now_us());
        const int64_t sent_us = board().now_us();
        board().inject(kData, "again\n");
        ASSERT_TRUE(board().wait_until(
            [] { return vorn::testing::ring_count(vorn::testing::data_ring()) == 12; }, 20000, 20));
        const std::vector<int64_t> reads = fifo_reads(kData);
        // Read within a short period (and the bytes' own time on the line),
        // not at the next 10 ms tick.
        EXPECT_LE(reads.back() - sent_us, 2000);
    }
}

class HintTest : public vorn_test::ReadyBoardTest {};

// The modem echoes the command at once and answers a few milliseconds
// later: the exchange, waiting meanwhile, gets the answer at the short
// period after it arrived.
TEST_F(HintTest, AReaderWaitingForTheRestOfAnAnswerKeepsTheShortPeriod) {
    modem().set_echo(true);
    for (const int delay_ms : {4, 6, 8, 12}) {
        SCOPED_TRACE(delay_ms);
        modem().set_answer_delay_ms(delay_ms);
        board().sleep_us(100000);  // the short polls of earlier traffic are over
        restart_watch();
        ASSERT_EQ(vorn::code_of(vorn::ex_cmd_once(vorn::testing::device(), "at\r")), ERR_NONE);
        // The command and its echo cross the UART (about half a millisecond
        // each way), the answer comes `delay_ms` after the command ended.
        EXPECT_LE(elapsed_ms(), delay_ms + 3);
    }
}

// Once the answer is in and nobody waits, the thread is back at the 10 ms
// period after its few short polls, not polling every millisecond for the
// rest of the reply window.
TEST_F(HintTest, TheShortPollsEndWithTheAnswer) {
    modem().set_answer_delay_ms(0);
    board().sleep_us(100000);
    restart_watch();
    ASSERT_EQ(vorn::code_of(vorn::ex_cmd_once(vorn::testing::device(), "at\r")), ERR_NONE);
    board().clear_log();
    board().sleep_us(60000);
    int level_reads = 0;
    for (const LogEntry& e : entries(Ev::SmbusRead)) {
        level_reads += e.addr == kCommand && e.reg == vorn::REG_RX_LEVEL ? 1 : 0;
    }
    // Six quiet polls in 60 ms, and the few short ones after the answer.
    EXPECT_LE(level_reads, 6 + 4);
}

}  // namespace
