/*
 * Checks three things that share only the board fixture: the text `memDump` prints, millisecond
 * counters and time limits that cross the 32-bit wrap, and which platform tables can be attached.
 * The dumps are compared as captured output, the times on the board clock, and the attached table
 * by its address.
 */
#include <cstring>
#include <string>

#include "platform/posix_platform.h"
#include "tests/support/board_fixture.h"
#include "vorn/link/rings.h"
#include "vorn/link/rx_thread.h"
#include "vorn/testing.h"

namespace {

using vorn_test::BoardTest;

class MemDumpTest : public BoardTest {
  protected:
    // The length is separate from the string so that it can be zero or negative while bytes are
    // there.
    std::string dump(uint32_t address, const std::string& bytes, int length) {
        return capture([&] { memDump(address, bytes.data(), length); }).out;
    }
    std::string dump(uint32_t address, const std::string& bytes) {
        return dump(address, bytes, static_cast<int>(bytes.size()));
    }
};

TEST_F(MemDumpTest, PrintsNothingForEmptyOrNegativeLength) {
    EXPECT_EQ(dump(0, "abc", 0), "");
    EXPECT_EQ(dump(0, "abc", -5), "");
}

TEST_F(MemDumpTest, TwentyLettersGiveAFullAndAPaddedLine) {
    // Each byte takes three columns, two digits and a separator. The 12 missing bytes leave 36
    // blanks, and the separator after 54 makes 37, so the characters line up with those above.
    EXPECT_EQ(dump(0x100, "ABCDEFGHIJKLMNOPQRST"),
              "00000100 : 41 42 43 44 45 46 47 48-49 4a 4b 4c 4d 4e 4f 50 ABCDEFGHIJKLMNOP\n"
              "00000110 : 51 52 53 54" +
                  std::string(37, ' ') + "QRST\n");
}

TEST_F(MemDumpTest, SixteenBytesMakeOneLineSeventeenMakeTwo) {
    const std::string sixteen = "0123456789abcdef";
    EXPECT_EQ(dump(0xdeadbeef, sixteen),
              "deadbeef : 30 31 32 33 34 35 36 37-38 39 61 62 63 64 65 66 0123456789abcdef\n");
    EXPECT_EQ(dump(0, sixteen + "g"),
              "00000000 : 30 31 32 33 34 35 36 37-38 39 61 62 63 64 65 66 0123456789abcdef\n"
              "00000010 : 67 " +
                  std::string(15 * 3, ' ') + "g\n");
}

TEST_F(MemDumpTest, PrintsOnlyBlankToLowerZAsCharacters) {
    // '{' comes right after 'z' and already prints as a dot. The list form keeps the final zero
    // byte, so 11 bytes are dumped and 5 are padded.
    const std::string bytes = {'\xff', '{', '|', '}', '~', '\x1f', '\x80', ' ', 'z', '\x7f', '\0'};
    EXPECT_EQ(dump(0x10, bytes), "00000010 : ff 7b 7c 7d 7e 1f 80 20-7a 7f 00 " +
                                     std::string(5 * 3, ' ') + "....... z..\n");
}

// A board whose wall clock and monotonic clock sit 50 ms before the 32-bit
// millisecond counters wrap.
class ClockWrapTest : public BoardTest {
  protected:
    // A multiple of 2^32 less 50, so the low 32 bits are 0xFFFFFFCE whatever the multiple.
    static constexpr int64_t kEpochMs = 401LL * (1LL << 32) - 50;
    vornsim::BoardOptions options() const override {
        vornsim::BoardOptions o;
        o.start_epoch_us = kEpochMs * 1000 + 999;  // sub-millisecond part is dropped
        o.monotonic_start_us = ((1LL << 32) - 50) * 1000;
        return o;
    }
};

TEST_F(ClockWrapTest, CounterIsWallClockMillisecondsModulo32Bits) {
    EXPECT_EQ(getmsec(), static_cast<uint32_t>(kEpochMs));
    EXPECT_EQ(getmsec(), 0xFFFFFFFFu - 49u);
}

TEST_F(ClockWrapTest, ElapsedTimeHoldsAcrossTheWrap) {
    const uint32_t wall_start = getmsec();
    const uint32_t start = vorn::monotonic_ms(vorn::testing::device());
    vornsim::board().sleep_us(120 * 1000);
    // 120 ms from 50 ms before the wrap leaves the counter at 70. Unsigned subtraction still gives
    // 120, while a plain comparison sees time going backwards.
    EXPECT_LT(getmsec(), wall_start);  // both counters have wrapped
    EXPECT_EQ(getmsec() - wall_start, 120u);
    EXPECT_LT(vorn::monotonic_ms(vorn::testing::device()), start);
    EXPECT_EQ(vorn::elapsed_ms(vorn::testing::device(), start), 120u);
}

TEST_F(ClockWrapTest, TimeLimitAcrossTheWrapLastsItsLength) {
    uint8_t byte = 0;
    const int64_t t0 = vornsim::board().now_us();
    // The ring is empty, so the whole limit is waited out. Start plus 100 wraps to 50, and a
    // deadline compared as a plain number would seem already passed.
    EXPECT_EQ(
        vorn::_lte_receive(vorn::testing::device(), vorn::testing::data_ring(), &byte, 1, 100), 0);
    const int64_t took_us = vornsim::board().now_us() - t0;
    EXPECT_GE(took_us, 100 * 1000);
    EXPECT_LE(took_us, 110 * 1000);
}

class PlatformAttachTest : public BoardTest {};

TEST_F(PlatformAttachTest, NullRestoresThePosixTable) {
    // The addresses are equal, so the table is used in place and must outlive its attachment.
    EXPECT_EQ(&vorn::testing::platform(), vornsim::board().platform());
    EXPECT_EQ(vorn_platform_attach(nullptr), 1);
    EXPECT_EQ(&vorn::testing::platform(), &vorn_posix_platform);
}

TEST_F(PlatformAttachTest, RefusesATableWithAMissingEntry) {
    vorn_platform incomplete = vorn_posix_platform;
    incomplete.sem_post = nullptr;
    EXPECT_EQ(vorn_platform_attach(&incomplete), 0);
    EXPECT_EQ(&vorn::testing::platform(), vornsim::board().platform());
}

TEST_F(PlatformAttachTest, RefusesWhileAReceiveThreadRuns) {
    power_bridge();
    ASSERT_EQ(vorn::testing::start_receive_thread(), vorn::Result::ok);
    // Null is accepted when no thread runs, so the refusal comes from the thread alone.
    const int with_thread = vorn_platform_attach(nullptr);
    vorn::testing::stop_receive_thread();
    EXPECT_EQ(with_thread, 0);
    EXPECT_EQ(&vorn::testing::platform(), vornsim::board().platform());
}

}  // namespace
