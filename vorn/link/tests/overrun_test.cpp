// A receive FIFO found full is counted (lte_rx_overruns) and said once, on
// standard error, with what to do; on the board's virtual clock with the bus
// at a set clock and no receive flow control, so that a FIFO the bus cannot
// empty in time loses bytes as the bridge does.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "sim/board.h"
#include "tests/support/board_fixture.h"
#include "vorn/lte.h"
#include "vorn/testing.h"

namespace {

using vornsim::board;

constexpr int kData = 0x6C;
constexpr int kLineRate = 11520;  // bytes per second at 115200 baud

// The texts the driver printed on standard error.
struct Heard {
    std::mutex lock;
    std::vector<std::string> errors;
    static void handler(int stream, const char* text, void* arg) {
        auto* self = static_cast<Heard*>(arg);
        if (stream == LTE_DIAG_STDERR) {
            const std::lock_guard<std::mutex> hold(self->lock);
            self->errors.emplace_back(text);
        }
    }
    int overrun_messages() {
        const std::lock_guard<std::mutex> hold(lock);
        int n = 0;
        for (const std::string& e : errors) {
            n += e.find("dtparam=i2c_arm_baudrate=400000") != std::string::npos ? 1 : 0;
        }
        return n;
    }
};

struct Case {
    const char* name;
    int clock_hz;
    int percent;  // of the line rate
    bool overruns;
};

class OverrunTest : public vorn_test::ReadyBoardTest, public ::testing::WithParamInterface<Case> {
  protected:
    vornsim::BoardOptions options() const override {
        vornsim::BoardOptions o;
        o.rx_flow_control = false;
        o.i2c_clock_hz = GetParam().clock_hz;
        return o;
    }
};

TEST_P(OverrunTest, AFullFifoIsCountedAndSaidOnce) {
    const Case& c = GetParam();
    Heard heard;
    lte_set_diag_handler(&Heard::handler, &heard);
    const unsigned long before = lte_rx_overruns();
    board().set_rx_rate(kData, int64_t{kLineRate} * c.percent / 100);
    const int64_t lost_before = board().rx_overruns(kData);
    // Two seconds of numbered lines, read by a consumer as they come.
    std::string lines;
    for (int i = 0; lines.size() < 2 * kLineRate * static_cast<size_t>(c.percent) / 100; ++i) {
        lines += "downlink line " + std::to_string(i) + "\n";
    }
    board().inject(kData, lines);
    std::string got;
    for (int64_t waited = 0; waited < 4000000 && got.size() < lines.size(); waited += 2000) {
        board().sleep_us(2000);
        char line[256];
        for (int n; (n = lte_receive_line_ch1(line, sizeof line)) > 1;) {
            got.append(line, static_cast<size_t>(n - 1));
        }
    }
    lte_set_diag_handler(nullptr, nullptr);
    const unsigned long counted = lte_rx_overruns() - before;
    const int64_t lost = board().rx_overruns(kData) - lost_before;
    if (c.overruns) {
        EXPECT_GT(lost, 0);
        EXPECT_GT(counted, 1u);  // many readings, one message
        EXPECT_EQ(heard.overrun_messages(), 1);
    } else {
        EXPECT_EQ(lost, 0);
        EXPECT_EQ(counted, 0u);
        EXPECT_EQ(heard.overrun_messages(), 0);
        EXPECT_EQ(got, lines);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, OverrunTest,
                         ::testing::Values(Case{"FullRateAt100kHz", 100000, 100, true},
                                           Case{"FullRateAt400kHz", 400000, 100, false},
                                           Case{"HalfRateAt100kHz", 100000, 50, false}),
                         [](const ::testing::TestParamInfo<Case>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace
