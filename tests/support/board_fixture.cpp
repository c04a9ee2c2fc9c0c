/*
 * Gives each driver test a freshly reset simulated board and modem with a new device bound to
 * them, and detaches the platform afterwards. A test can power only the bridge for direct bus
 * transactions, or go through the whole lte_open() bring-up, as ReadyBoardTest does before it
 * settles and starts its stopwatch. Board, modem and device are shared by the whole process, so
 * leftovers must be cleared between tests.
 */
#include "tests/support/board_fixture.h"

#include <fcntl.h>

#include <cstdio>

namespace vorn_test {

void BoardTest::SetUp() {
    // Installing the modem first lets the board reset it along with itself.
    vornsim::modem();
    vornsim::board().reset(options());
    vornsim::modem().set_boot_ms(500);
    vorn::testing::fresh_device(vornsim::board().platform());
}

void BoardTest::TearDown() {
    // GoogleTest allows one capturer per stream, so a capture left open by an early return would
    // abort the next test that starts one.
    if (capturing_) {
        stop_capture();
    }
    if (vorn::testing::receive_thread_started()) {
        lte_close();
    }
    vorn_platform_attach(nullptr);
}

bool BoardTest::bring_up() {
    return lte_open() == 1;
}

void BoardTest::power_bridge() {
    vornsim::board().preset_gpio(26, "out", 1);  // board supply
    vornsim::board().preset_gpio(21, "out", 1);  // bridge reset released
    vorn::testing::open_bus(vornsim::board().platform()->open("/dev/i2c-1", O_RDWR));
    // A failed ASSERT returns from this function only; the calling test carries on.
    ASSERT_GT(vorn::testing::bus_fd(), 0);
    ASSERT_TRUE(vornsim::board().bridge_powered());
}

void BoardTest::settle() {
    vornsim::board().sleep_us(100 * 1000);
    vorn::testing::ring_empty(vorn::testing::command_ring());
    vornsim::modem().clear_commands();
    vornsim::board().clear_log();
}

void ReadyBoardTest::SetUp() {
    BoardTest::SetUp();
    ASSERT_TRUE(bring_up());
    settle();
    restart_watch();
}

void ReadyBoardTest::restart_watch() {
    vornsim::modem().clear_commands();
    vornsim::board().take_sent(vorn::UART2);
    vornsim::board().clear_log();
    t0 = vornsim::board().now_us();
}

int64_t ReadyBoardTest::elapsed_ms() const {
    // Integer division drops the fraction: 1999 us reads as 1 ms.
    return (vornsim::board().now_us() - t0) / 1000;
}

int BoardTest::fifo_read(int channel, uint8_t* buffer, int length) {
    int got = 0;
    vorn::i2c_read(dev(), channel, buffer, length, got);
    return got;
}

int BoardTest::rx_level(int channel) {
    int level = -1;
    vorn::_i2c_rx_level(dev(), channel, level);
    return level;
}

std::vector<vornsim::LogEntry> BoardTest::entries(vornsim::Ev kind) {
    std::vector<vornsim::LogEntry> found;
    for (auto& entry : vornsim::board().log()) {
        if (entry.kind == kind) {
            found.push_back(std::move(entry));
        }
    }
    return found;
}

void BoardTest::start_capture() {
    // Text still buffered from before would otherwise end up in the capture.
    fflush(stdout);
    fflush(stderr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    capturing_ = true;
}

Output BoardTest::stop_capture() {
    fflush(stdout);
    fflush(stderr);
    Output output;
    output.out = testing::internal::GetCapturedStdout();
    output.err = testing::internal::GetCapturedStderr();
    capturing_ = false;
    return output;
}

}  // namespace vorn_test
