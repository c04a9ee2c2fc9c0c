/*
 * Puts bytes into a 4096-byte ring of the tests' own, directly or by reservation and commit, takes
 * them out again, and compares positions, count and contents. Only code called here touches that
 * ring, so its positions can be set by hand. Waiting is measured on the board clock, with limits
 * one 10 ms poll wide. Table cases share the ring, so each starts with `place`.
 */
#include "vorn/link/rings.h"

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/board_fixture.h"

namespace {

using vorn::RING_SIZE;
using vorn::RINGBUF;
using vorn_test::BoardTest;

class RingTest : public BoardTest {
  protected:
    // A ring of the test's own: the ring functions work on any ring.
    RINGBUF ring = {{}, 0, 0, 0, PTHREAD_MUTEX_INITIALIZER};

    // Places the (empty) ring's positions at `pos`.
    void place(int pos) {
        // The old bytes stay in the buffer, but with a count of 0 no later case sees them.
        ring.count = 0;
        ring.wpos = pos;
        ring.rpos = pos;
    }
    // Letters repeat every 26 bytes and 4096 is no multiple of 26, so bytes displaced by a whole
    // ring length show up as other letters. Starting at 'A' or 'a' tells old bytes from new ones.
    static std::string pattern(int length, char first = 'a') {
        std::string bytes;
        for (int i = 0; i < length; ++i) {
            bytes.push_back(static_cast<char>(first + i % 26));
        }
        return bytes;
    }
    int put(const std::string& bytes) {
        return vorn::_ring_put(vorn::testing::device(), ring,
                               reinterpret_cast<const uint8_t*>(bytes.data()),
                               static_cast<int>(bytes.size()));
    }
    std::string receive(int length, int timeout) {
        // A negative length gives an empty buffer but is still passed on unchanged, so
        // `_lte_receive` itself has to handle it.
        std::string out(static_cast<size_t>(length > 0 ? length : 0), '\0');
        const int n = vorn::_lte_receive(vorn::testing::device(), ring,
                                         reinterpret_cast<uint8_t*>(&out[0]), length, timeout);
        // The count must not be negative: as a size_t it would be huge and resize would throw.
        out.resize(static_cast<size_t>(n));
        return out;
    }
};

struct PutCase {
    const char* name;
    int pos;       // read and write position before
    int stored;    // bytes already stored from there
    int length;    // bytes put
    int accepted;  // bytes the put takes
    int wpos;      // write position after
};

// wpos is (pos + stored + accepted) modulo 4096. From 4050, 46 of 100 bytes reach the end and 54
// go to the start, so wpos is 54. In a full ring, as in an empty one, both positions are equal;
// only the count tells them apart.
const PutCase kPutCases[] = {
    {"fits", 0, 0, 10, 10, 10},
    {"nearly_full_keeps_first_bytes", 0, 4090, 10, 6, 0},
    {"wraps_in_two_copies", 4050, 0, 100, 100, 54},
    {"ends_exactly_at_last_index", 4000, 0, 96, 96, 0},
    {"full_takes_nothing", 17, 4096, 5, 0, 17},
};

TEST_F(RingTest, PutStoresWhatFitsAcrossTheWrap) {
    for (const PutCase& c : kPutCases) {
        SCOPED_TRACE(c.name);
        place(c.pos);
        const std::string old = pattern(c.stored, 'A');
        ASSERT_EQ(put(old), c.stored);
        const std::string bytes = pattern(c.length);
        EXPECT_EQ(put(bytes), c.accepted);
        EXPECT_EQ(ring.wpos, c.wpos);
        EXPECT_EQ(ring.count, c.stored + c.accepted);
        EXPECT_EQ(ring_contents(ring), old + bytes.substr(0, static_cast<size_t>(c.accepted)));
    }
}

TEST_F(RingTest, TakeReturnsBytesInOrderAcrossTheWrap) {
    place(4050);
    // 46 bytes reach the end and 154 go on at the start, so the first take crosses the end and the
    // second is one straight piece.
    const std::string bytes = pattern(200);
    ASSERT_EQ(put(bytes), 200);
    EXPECT_EQ(receive(100, -1), bytes.substr(0, 100));
    EXPECT_EQ(ring.rpos, 54);
    EXPECT_EQ(ring.count, 100);
    EXPECT_EQ(receive(100, 50), bytes.substr(100));
    EXPECT_EQ(ring.count, 0);
}

TEST_F(RingTest, TakeEndingAtTheLastIndexWrapsToZero) {
    place(4000);
    ASSERT_EQ(put(pattern(96)), 96);
    // Holds just the 96 stored bytes: the take that asks for 200 must stop at the count to stay
    // inside it.
    uint8_t dest[96];
    EXPECT_EQ(vorn::_ring_take(vorn::testing::device(), ring, dest, 200),
              96);  // at most what is stored
    EXPECT_EQ(ring.rpos, 0);
    EXPECT_EQ(vorn::_ring_take(vorn::testing::device(), ring, dest, 1), 0);
}

TEST_F(RingTest, EmptiedRingGivesNothingAndRestartsAtZero) {
    place(1234);
    put("hello");
    // Emptying resets the write position as well as the count; otherwise "xy" would land at 1239,
    // behind "hello".
    vorn::_ring_empty(vorn::testing::device(), ring);
    uint8_t byte = 0;
    EXPECT_EQ(vorn::_ring_take(vorn::testing::device(), ring, &byte, 1), 0);
    EXPECT_EQ(put("xy"), 2);
    EXPECT_EQ(ring.wpos, 2);
    EXPECT_EQ(ring.buf[0], 'x');
}

TEST_F(RingTest, ReceiveWithZeroLengthOrZeroLimitReturnsAtOnce) {
    put("data");
    const int64_t t0 = vornsim::board().now_us();
    EXPECT_EQ(receive(0, -1), "");
    EXPECT_EQ(receive(-3, 100), "");
    EXPECT_EQ(ring.count, 4);
    // A limit of 0 takes what waits, without waiting for more.
    EXPECT_EQ(receive(3, 0), "dat");
    EXPECT_EQ(receive(4, 0), "a");
    EXPECT_EQ(receive(4, 0), "");
    // The clock has not moved at all: even the receives that came up short did not sleep.
    EXPECT_EQ(vornsim::board().now_us(), t0);
    EXPECT_EQ(ring.count, 0);
}

TEST_F(RingTest, ReceiveWithoutLimitWaitsForEveryByte) {
    put("0123");
    auto feeder = vornsim::board().spawn([this] {
        // The receive takes four bytes and keeps polling meanwhile; it ends at the first poll
        // after the rest arrives, at most 10 ms later.
        vornsim::board().sleep_us(50 * 1000);
        put("456789");
    });
    const int64_t t0 = vornsim::board().now_us();
    EXPECT_EQ(receive(10, -1), "0123456789");
    const int64_t took_us = vornsim::board().now_us() - t0;
    feeder.join();
    EXPECT_GE(took_us, 50 * 1000);
    EXPECT_LE(took_us, 60 * 1000);
}

TEST_F(RingTest, ReceiveWithLimitReturnsWhatCameWhenTimeRunsOut) {
    put("0123");
    const int64_t t0 = vornsim::board().now_us();
    EXPECT_EQ(receive(10, 100), "0123");
    const int64_t took_us = vornsim::board().now_us() - t0;
    EXPECT_GE(took_us, 100 * 1000);
    EXPECT_LE(took_us, 110 * 1000);
}

TEST_F(RingTest, ReceiveSleepsWithTheRingMutexFree) {
    vornsim::board().clear_log();
    receive(1, 50);
    // Takes minus gives of this ring's mutex. A sleep with it held would block a writer for the
    // whole poll period.
    int held = 0;
    int sleeps = 0;
    for (const auto& e : vornsim::board().log()) {
        if (e.object == &ring.mutex && e.kind == vornsim::Ev::LockTake) {
            ++held;
        } else if (e.object == &ring.mutex && e.kind == vornsim::Ev::LockGive) {
            --held;
        } else if (e.kind == vornsim::Ev::Sleep) {
            EXPECT_EQ(held, 0);
            EXPECT_EQ(e.result, 10000);
            ++sleeps;
        }
    }
    EXPECT_EQ(held, 0);
    EXPECT_EQ(sleeps, 5);  // one after each empty poll, every 10 ms
}

}  // namespace

namespace {

// The receive thread's write without a copy: a reservation reaches at most
// to the buffer's end and the free room, a commit counts what was written,
// and an emptying in between voids it.
TEST_F(RingTest, AReservationIsCommittedUnlessTheRingWasEmptiedMeanwhile) {
    struct Case {
        const char* name;
        int pos;     // where the (empty) ring's positions stand
        int stored;  // bytes put before the reservation
        int wanted;
        int room;  // the span reserved
        bool emptied;
        int kept;
    };
    const Case cases[] = {
        {"room in the middle", 100, 0, 128, 128, false, 128},
        {"up to the buffer's end", RING_SIZE - 6, 0, 128, 6, false, 6},
        {"up to the free room", 0, RING_SIZE - 10, 128, 10, false, 10},
        {"full ring", 0, RING_SIZE, 128, 0, false, 0},
        {"emptied meanwhile", 100, 0, 128, 128, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        place(c.pos);
        put(pattern(c.stored, 'A'));
        const vorn::RingSpan span = vorn::_ring_reserve(dev(), ring, c.wanted);
        EXPECT_EQ(span.room, c.room);
        // Written straight into the ring's buffer; the bytes count as stored only after the
        // commit, so an emptying can still void them.
        std::memset(span.at, 'z', static_cast<size_t>(span.room));
        if (c.emptied) {
            vorn::_ring_empty(dev(), ring);
        }
        EXPECT_EQ(vorn::_ring_commit(dev(), ring, span, span.room), c.kept);
        const std::string before = c.emptied ? "" : pattern(c.stored, 'A');
        EXPECT_EQ(ring_contents(ring), before + std::string(static_cast<size_t>(c.kept), 'z'));
    }
}

}  // namespace
