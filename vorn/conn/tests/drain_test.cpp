// The hang-up of lte_disconnect waits for the transmit FIFO to drain, and
// the wait is long enough for a full FIFO at the slowest line rate the
// driver sets (9600 baud, as provisioning leaves the modem): 128 bytes take
// about 135 ms to cross the UART there.
#include <gtest/gtest.h>

#include <string>

#include "sim/board.h"
#include "sim/modem.h"
#include "tests/support/board_fixture.h"
#include "vorn/link/bridge.h"
#include "vorn/lte.h"

namespace {

using vornsim::board;
using vornsim::modem;

constexpr int kData = vorn::UART1;

class SlowLineDrainTest : public vorn_test::ReadyBoardTest {
  protected:
    vornsim::BoardOptions options() const override {
        vornsim::BoardOptions o;
        o.uart_baud = 9600;
        return o;
    }
};

TEST_F(SlowLineDrainTest, AFullFifoLeavesBeforeTheHangUp) {
    modem().on("at+kdnp", {"CONNECT"});
    ASSERT_EQ(lte_connect("127.0.0.1", 8501, 4000), 1);
    board().take_sent(kData);

    // A full FIFO queued behind a UART that has only just started again.
    std::string queued;
    for (int i = 0; queued.size() < 128; ++i) {
        queued.push_back(static_cast<char>('a' + i % 26));
    }
    board().set_tx_draining(kData, false);
    ASSERT_EQ(lte_send(queued.data(), static_cast<int>(queued.size()), 1000), 128);
    ASSERT_EQ(board().tx_level(kData), 128);
    board().set_tx_draining(kData, true);

    restart_watch();
    EXPECT_EQ(lte_disconnect(), 1);
    const int64_t took_ms = elapsed_ms();

    // Every byte had left when the pin went high.
    EXPECT_EQ(board().tx_level(kData), 0);
    EXPECT_EQ(board().take_sent(kData), queued);
    EXPECT_EQ(lte_is_connected(), 0);
    // It waited for the line, and not much longer.
    EXPECT_GE(took_ms, 125);
    EXPECT_LE(took_ms, 160);
}

}  // namespace
