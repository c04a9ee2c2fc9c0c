// The driver's checks (check.h) fail where what a comment promises does not
// hold: a bus transfer without the bus lock, a ring whose count and
// positions disagree, a second receive thread, an operation mark cleared
// by someone else.  They are compiled into debug and sanitizer builds.
#include <gtest/gtest.h>

#include "tests/support/board_fixture.h"
#include "vorn/link/bridge.h"
#include "vorn/link/check.h"
#include "vorn/link/device.h"
#include "vorn/link/rings.h"
#include "vorn/link/rx_thread.h"
#include "vorn/testing.h"

namespace {

using vorn_test::BoardTest;

class ChecksTest : public BoardTest {
  protected:
    void SetUp() override {
        if (!VORN_CHECKS) {
            GTEST_SKIP() << "checks are compiled into debug and sanitizer builds";
        }
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        BoardTest::SetUp();
        power_bridge();
    }
};

TEST_F(ChecksTest, ABusTransferNeedsTheBusLock) {
    EXPECT_DEATH(vorn::i2c_select(dev(), vorn::UART1), "check failed: bus_held");
    uint8_t value = 0;
    EXPECT_DEATH(vorn::smbus_read_byte_data(dev(), vorn::REG_RX_LEVEL, value),
                 "check failed: bus_held");
    // Held, the same calls pass.
    vorn::i2c_lock_take(dev());
    EXPECT_EQ(vorn::i2c_select(dev(), vorn::UART1), vorn::Result::ok);
    vorn::i2c_lock_give(dev());
}

TEST_F(ChecksTest, ARingWhoseCountAndPositionsDisagreeIsCaught) {
    struct Case {
        const char* name;
        int count;
        int wpos;
        int rpos;
    };
    const Case cases[] = {
        {"count past the size", vorn::RING_SIZE + 1, 1, 0},
        {"negative count", -1, 0, 1},
        {"positions apart from the count", 3, 10, 0},
        {"position past the end", 0, vorn::RING_SIZE, vorn::RING_SIZE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vorn::RINGBUF ring = {{}, c.count, c.wpos, c.rpos, PTHREAD_MUTEX_INITIALIZER};
        EXPECT_FALSE(vorn::ring_consistent(ring));
        uint8_t byte = 0;
        EXPECT_DEATH(vorn::_ring_take(dev(), ring, &byte, 1), "check failed: ring_consistent");
    }
    vorn::RINGBUF fine = {{}, 2, 1, vorn::RING_SIZE - 1, PTHREAD_MUTEX_INITIALIZER};
    EXPECT_TRUE(vorn::ring_consistent(fine));
}

TEST_F(ChecksTest, ASecondReceiveThreadIsCaught) {
    EXPECT_DEATH(
        {
            vorn::testing::start_receive_thread();
            pthread_t second{};
            vorn::testing::platform().thread_create(&second, vorn::rx_thread, &dev());
            vorn::testing::platform().thread_join(second, nullptr);
        },
        "check failed: running == 1");
}

TEST_F(ChecksTest, OnlyTheMarkThatHoldsTheOperationClearsIt) {
    vorn::Device own{vorn::DeviceSetup{}};
    EXPECT_DEATH(
        {
            vorn::OperationMark mark(own);
            // Someone else clears the mark under the operation's feet.
            own.operation = nullptr;
        },
        "check failed: cleared");
    vorn::OperationMark first(own);
    vorn::OperationMark second(own);
    EXPECT_TRUE(first.held());
    EXPECT_FALSE(second.held());
}

}  // namespace
