// A far end that sends toward the host at its own rate, and the count of
// bytes a full receive FIFO loses.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "sim/board.h"
#include "sim/tests/board_bus.h"

namespace {

using vornsim::board;

constexpr int kUart1 = 0x6C;
constexpr int kUart2 = 0x5C;

struct RateCase {
    const char* name;
    int64_t bytes_per_s;  // 0: the UART rate (11520 bytes/s at 115200 baud)
    bool flow_control;
    int level;  // receive FIFO level after 30 ms, nothing read
    int64_t overruns;
    size_t pending;
};

void PrintTo(const RateCase& c, std::ostream* os) {
    *os << c.name;
}

class FarEndRate : public ::testing::TestWithParam<RateCase> {};

// 400 bytes sent, 30 ms waited, nothing read by the host.
TEST_P(FarEndRate, FullFifoLosesOrHoldsWhatArrives) {
    const RateCase& c = GetParam();
    vornsim::BoardOptions o;
    o.rx_flow_control = c.flow_control;
    board().reset(o);
    board_test::power_bridge();
    board().set_rx_rate(kUart1, c.bytes_per_s);
    board().inject(kUart1, std::string(400, 'x'));
    board().sleep_us(30000);
    EXPECT_EQ(board().rx_level(kUart1), c.level);
    EXPECT_EQ(board().rx_overruns(kUart1), c.overruns);
    EXPECT_EQ(board().rx_pending(kUart1), c.pending);
    // The other channel is apart.
    EXPECT_EQ(board().rx_overruns(kUart2), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, FarEndRate,
                         ::testing::Values(
                             // 125 % of the line rate: all 400 have arrived by 27.8 ms.
                             RateCase{"Fast", 14400, false, 128, 272, 0},
                             RateCase{"FastHeldBack", 14400, true, 128, 0, 272},
                             // The UART rate: 345 bytes by 30 ms (the 346th is due at 30.035 ms).
                             RateCase{"LineRate", 0, false, 128, 217, 55},
                             // Half the line rate: 172 bytes by 30 ms.
                             RateCase{"Slow", 5760, false, 128, 44, 228}),
                         [](const ::testing::TestParamInfo<RateCase>& p) {
                             return std::string(p.param.name);
                         });

TEST(FarEndRateTiming, BytesArriveAtTheSetRateAndResetRestoresTheUartRate) {
    board().reset();
    board_test::power_bridge();
    board().set_rx_rate(kUart2, 14400);
    board().inject(kUart2, std::string(10, 'x'));
    // The tenth byte is due at 694.4 us.
    board().sleep_us(694);
    EXPECT_EQ(board().rx_level(kUart2), 9);
    board().sleep_us(1);
    EXPECT_EQ(board().rx_level(kUart2), 10);

    board().reset();
    board_test::power_bridge();
    board().inject(kUart2, std::string(10, 'x'));
    board().sleep_us(868);  // at the UART rate the tenth is due at 868.1 us
    EXPECT_EQ(board().rx_level(kUart2), 9);
}

TEST(FarEndRateOverruns, BytesLostWhileTheBridgeIsDownAreNoOverrun) {
    vornsim::BoardOptions o;
    o.rx_flow_control = false;
    board().reset(o);  // bridge unpowered
    board().inject(kUart1, std::string(200, 'x'));
    board().sleep_us(30000);
    EXPECT_EQ(board().rx_overruns(kUart1), 0);
    EXPECT_EQ(board().rx_pending(kUart1), 0u);
}

}  // namespace
