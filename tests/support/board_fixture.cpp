#include "tests/support/board_fixture.h"

#include <fcntl.h>

#include <cstdio>

#include "vorn/conn/connect.h"
#include "vorn/link/bridge.h"
#include "vorn/link/rx_thread.h"
#include "vorn/link/state.h"

namespace vorn_test {

void BoardTest::SetUp() {
    // Installing the modem first lets the board reset it along with itself.
    vornsim::modem();
    vornsim::board().reset(options());
    vornsim::modem().set_boot_ms(500);
    ASSERT_EQ(vorn_platform_attach(vornsim::board().platform()), 1);
    // The connection's part in the receive thread's events, whichever parts
    // of the driver a test program links.
    vorn::install_connection_hooks();

    vorn::reset_driver(vorn::Reset::Load);
}

void BoardTest::TearDown() {
    if (capturing_) {
        stop_capture();
    }
    if (vorn::rx_thread_started) {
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
    vorn::i2c_fd = vornsim::board().platform()->open("/dev/i2c-1", O_RDWR);
    ASSERT_GT(vorn::i2c_fd, 0);
    ASSERT_TRUE(vornsim::board().bridge_powered());
}

void BoardTest::settle() {
    vornsim::board().sleep_us(100 * 1000);
    vorn::_ring_empty(&vorn::ring_uart2);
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
    return (vornsim::board().now_us() - t0) / 1000;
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

void BoardTest::ring_fill(vorn::RINGBUF* ring, const std::string& bytes) {
    vorn::_ring_put(ring, reinterpret_cast<const uint8_t*>(bytes.data()),
                    static_cast<int>(bytes.size()));
}

std::string BoardTest::ring_contents(const vorn::RINGBUF* ring) {
    std::string bytes;
    for (int i = 0; i < ring->count; ++i) {
        bytes.push_back(static_cast<char>(ring->buf[(ring->rpos + i) % vorn::RING_SIZE]));
    }
    return bytes;
}

}  // namespace vorn_test
