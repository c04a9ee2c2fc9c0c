// read_line at the edge of its limit, on the board clock: each character
// taken from the ring costs a millisecond (a ring lock the receive thread
// holds), so the limit runs out between two characters at a chosen tick.
// A limit that ends exactly as a character has been taken still gives the
// reader its last look at the ring, which finds nothing more: the partial
// line is not returned (0).  Only a limit already passed returns the
// characters so far.  Neither stores a result code.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sim/board.h"
#include "tests/support/board_fixture.h"
#include "vorn/link/channel.h"
#include "vorn/link/rings.h"

namespace {

using vornsim::board;

// Board time each lock of ring_uart2 costs while set.
int64_t ring_lock_cost_us = 0;
vorn_platform slow_ring;

int lock_slowly(pthread_mutex_t* mutex) {
    if (mutex == &vorn::testing::command_ring().mutex && ring_lock_cost_us > 0) {
        board().sleep_us(ring_lock_cost_us);
    }
    return board().platform()->mutex_lock(mutex);
}

class ReadLineDeadlineTest : public vorn_test::BoardTest {
  protected:
    void SetUp() override {
        BoardTest::SetUp();
        slow_ring = *board().platform();
        slow_ring.mutex_lock = lock_slowly;
        ASSERT_EQ(vorn_platform_attach(&slow_ring), 1);
    }
    void TearDown() override {
        ring_lock_cost_us = 0;
        BoardTest::TearDown();
    }
};

TEST_F(ReadLineDeadlineTest, AReachedLimitGivesNothingAPassedOneTheCountSoFar) {
    struct Case {
        const char* name;
        const char* ring;
        int limit_ms;
        int64_t cost_us;  // each take (one hold of the ring's mutex)
        int result;
        const char* line;
    };
    const Case cases[] = {
        // What waits comes in one take; the limit reached with the next look,
        // which finds the ring empty, gives nothing.
        {"limit reached as the next look came", "AB", 2, 1000, 0, "AB"},
        // The limit passed during the take: the count of what it brought.
        {"limit passed during a take", "AB", 1, 2000, 2, "AB"},
        {"line ended as the limit was reached", "AB\r\n", 4, 1000, 4, "AB\r\n"},
        // A whole line that waits is one take, whatever the take costs.
        {"limit passed while a whole line was taken", "AB\r\n", 3, 2000, 4, "AB\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ring_lock_cost_us = 0;
        vorn::testing::ring_empty(vorn::testing::command_ring());
        ring_fill(vorn::testing::command_ring(), c.ring);
        Vorn_error = ERR_NONE;
        char line[16];
        std::memset(line, 'x', sizeof line);
        ring_lock_cost_us = c.cost_us;

        const int n = vorn::read_line(vorn::testing::device(), vorn::testing::command_ring(), line,
                                      8, c.limit_ms);

        ring_lock_cost_us = 0;
        EXPECT_EQ(n, c.result);
        EXPECT_EQ(Vorn_error, ERR_NONE);
        // The characters taken stay in the buffer, counted or not.
        EXPECT_STREQ(line, c.line);
    }
}

}  // namespace
