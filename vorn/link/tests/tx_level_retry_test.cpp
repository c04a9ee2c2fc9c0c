// A transmit level read that the bus refuses now and then: a writer reads
// the level again, up to three times in a row, before it gives up on the
// bus.  A single NACK of a busy bus must not fail a command or a send.
#include <gtest/gtest.h>

#include <string>

#include "sim/board.h"
#include "tests/support/board_fixture.h"
#include "vorn/link/bridge.h"
#include "vorn/link/channel.h"

namespace {

using vornsim::board;
using vornsim::BusFault;
using vornsim::Ev;
using vornsim::LogEntry;
using vornsim::Op;

class TxLevelRetryTest : public vorn_test::BoardTest {
  protected:
    void SetUp() override {
        BoardTest::SetUp();
        power_bridge();
    }
};

TEST_F(TxLevelRetryTest, RefusedLevelReadsAreReadAgainUpToThreeInARow) {
    struct Case {
        const char* name;
        int channel;
        int refused;      // level reads refused in a row
        int level_reads;  // level reads made
        vorn::Result result;
    };
    const Case cases[] = {
        {"data channel, one refusal", vorn::UART1, 1, 2, vorn::Result::ok},
        {"data channel, two refusals", vorn::UART1, 2, 3, vorn::Result::ok},
        {"data channel, three refusals", vorn::UART1, 3, 3, vorn::Result::fail},
        {"command channel, one refusal", vorn::UART2, 1, 2, vorn::Result::ok},
        {"command channel, three refusals", vorn::UART2, 3, 3, vorn::Result::fail},
    };
    const std::string text = "at+cind?\r\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        board().clear_faults();
        board().take_sent(c.channel);
        BusFault fault;
        fault.addr = c.channel;
        fault.op = Op::ReadByte;
        fault.reg = vorn::REG_TX_LEVEL;
        fault.count = c.refused;
        board().add_bus_fault(fault);
        // A fresh descriptor: what the FIFO holds is not known, so the write
        // reads its level.
        vorn::testing::open_bus(vorn::testing::bus_fd());
        board().clear_log();

        EXPECT_EQ(vorn::write_line(vorn::testing::device(), c.channel, text.c_str()), c.result);

        int level_reads = 0;
        for (const LogEntry& e : entries(Ev::SmbusRead)) {
            level_reads += e.addr == c.channel && e.reg == vorn::REG_TX_LEVEL ? 1 : 0;
        }
        EXPECT_EQ(level_reads, c.level_reads);
        board().sleep_us(10000);  // the line crosses the UART
        EXPECT_EQ(board().take_sent(c.channel), c.result == vorn::Result::ok ? text : "");
    }
}

}  // namespace
