// The board's clocks beside the board clock: the clock chip that runs from
// it, the wall clock that can be stepped and set apart from it, the
// monotonic clock that no step moves, and the kernel's word on whether the
// system clock is synchronised.
#include <gtest/gtest.h>
#include <sys/time.h>
#include <sys/timex.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "sim/board.h"
#include "sim/tests/board_bus.h"

namespace {

using board_test::as_arg;
using board_test::open_bus;
using board_test::plat;
using vornsim::board;

constexpr int64_t kSecondUs = 1000000;
constexpr int64_t kDayUs = 24 * 3600 * kSecondUs;

class BoardClocks : public ::testing::Test {
  protected:
    void SetUp() override {
        // The instant bus: the chip's time is read at exact instants.
        vornsim::BoardOptions o;
        o.i2c_clock_hz = 0;
        board().reset(o);
        fd_ = open_bus();
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override { plat().close(fd_); }

    // One combined write to the chip: the register, then the values.
    void write_chip(std::vector<uint8_t> bytes) {
        i2c_msg msg{0x51, 0, static_cast<__u16>(bytes.size()), bytes.data()};
        i2c_rdwr_ioctl_data rd{&msg, 1};
        ASSERT_EQ(plat().ioctl(fd_, I2C_RDWR, as_arg(&rd)), 1);
    }
    // Registers 0x00 to 0x08 in one combined read.
    std::vector<uint8_t> read_chip() {
        uint8_t first = 0;
        std::vector<uint8_t> regs(9);
        i2c_msg msgs[] = {{0x51, 0, 1, &first}, {0x51, I2C_M_RD, 9, regs.data()}};
        i2c_rdwr_ioctl_data rd{msgs, 2};
        EXPECT_EQ(plat().ioctl(fd_, I2C_RDWR, as_arg(&rd)), 2);
        return regs;
    }

    int fd_ = -1;
};

// What was written counts on with the board clock, carrying through the
// calendar with the weekday and the century flag.
TEST_F(BoardClocks, ChipCountsOnFromWhatWasWritten) {
    const struct {
        const char* what;
        std::vector<uint8_t> time;  // registers 0x02 to 0x08
        int64_t after_us;
        const char* reads;
        uint8_t weekday;
        uint8_t month_reg;
    } cases[] = {
        {"into a new year",
         {0x58, 0x59, 0x23, 0x31, 2, 0x12, 0x19},
         3 * kSecondUs + 999999,
         "2020-01-01 00:00:01",
         3,
         0x01},
        {"into 29 February",
         {0x59, 0x59, 0x23, 0x28, 1, 0x02, 0x28},
         kSecondUs,
         "2028-02-29 00:00:00",
         2,
         0x02},
        {"past 2099: the century flag",
         {0x59, 0x59, 0x23, 0x31, 4, 0x12, 0x99},
         kSecondUs,
         "2000-01-01 00:00:00",
         5,
         0x81},
        {"thirty days on",
         {0x00, 0x00, 0x12, 0x01, 0, 0x03, 0x26},
         30 * kDayUs,
         "2026-03-31 12:00:00",
         2,
         0x03},
        {"the integrity flag stays",
         {0x80, 0x00, 0x12, 0x01, 0, 0x03, 0x26},
         61 * kSecondUs,
         "2026-03-01 12:01:01",
         0,
         0x03},
        {"no date: it does not count",
         {0x00, 0x00, 0x12, 0x31, 0, 0x04, 0x26},
         kDayUs,
         "2026-04-31 12:00:00",
         0,
         0x04},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> write = {0x00, 0x20, 0x00};  // stopped while it is set
        write.insert(write.end(), c.time.begin(), c.time.end());
        write_chip(write);
        write_chip({0x00, 0x00});  // run
        board().sleep_us(c.after_us);
        EXPECT_EQ(board().rtc_time(), c.reads);
        const std::vector<uint8_t> regs = read_chip();
        EXPECT_EQ(regs[0x02] & 0x80, c.time[0] & 0x80);
        EXPECT_EQ(regs[0x06], c.weekday);
        EXPECT_EQ(regs[0x07], c.month_reg);
        EXPECT_EQ(board().rtc_reg(0x06), c.weekday);
    }
}

// Stopped, the chip does not count; started again, its first second counts
// a whole second later.
TEST_F(BoardClocks, StoppedChipHoldsItsTime) {
    write_chip({0x00, 0x20, 0x00, 0x30, 0x00, 0x12, 0x01, 0, 0x03, 0x26});
    board().sleep_us(5 * kSecondUs);
    EXPECT_EQ(board().rtc_time(), "2026-03-01 12:00:30");
    board().sleep_us(400000);
    write_chip({0x00, 0x00});
    board().sleep_us(999999);
    EXPECT_EQ(board().rtc_time(), "2026-03-01 12:00:30");
    board().sleep_us(1);
    EXPECT_EQ(board().rtc_time(), "2026-03-01 12:00:31");
}

// At reset the chip holds the start time and counts with the wall clock.
TEST_F(BoardClocks, ChipStartsWithTheWallClock) {
    vornsim::BoardOptions o;
    o.start_epoch_us = 1772366400LL * kSecondUs + 600000;  // 2026-03-01 12:00:00.6 UTC
    board().reset(o);
    EXPECT_EQ(board().rtc_time(), "2026-03-01 12:00:00");
    board().sleep_us(400000);
    EXPECT_EQ(board().rtc_time(), "2026-03-01 12:00:01");
}

// A step of the wall clock moves neither the board clock nor the monotonic
// clock, which starts where the options say.
TEST_F(BoardClocks, MonotonicClockIsTheBoardClock) {
    vornsim::BoardOptions o;
    o.monotonic_start_us = 7 * kSecondUs + 250;
    board().reset(o);
    board().sleep_us(1500);
    const int64_t wall = board().epoch_us();
    board().shift_wall_clock(-3600 * kSecondUs);
    board().shift_wall_clock(30 * kDayUs);
    timespec ts{};
    ASSERT_EQ(plat().clock_monotonic(&ts), 0);
    EXPECT_EQ(ts.tv_sec, 7);
    EXPECT_EQ(ts.tv_nsec, 1750 * 1000);
    EXPECT_EQ(board().now_us(), 1500);
    EXPECT_EQ(board().epoch_us() - wall, 30 * kDayUs - 3600 * kSecondUs);
}

// adjtimex reports what the board says of the system clock; settimeofday
// moves the wall clock there, is recorded and leaves the clock
// unsynchronised, as the kernel does; a refused setting changes nothing.
TEST_F(BoardClocks, SystemClockIsReadAndSetThroughTheSeam) {
    timex tx{};
    EXPECT_EQ(plat().adjtimex(&tx), TIME_OK);
    EXPECT_EQ(tx.status & STA_UNSYNC, 0);
    board().set_clock_synchronised(false);
    tx = {};
    EXPECT_EQ(plat().adjtimex(&tx), TIME_ERROR);
    EXPECT_NE(tx.status & STA_UNSYNC, 0);
    tx = {};
    tx.modes = ADJ_OFFSET;
    errno = 0;
    EXPECT_EQ(plat().adjtimex(&tx), -1);
    EXPECT_EQ(errno, EPERM);

    board().set_clock_synchronised(true);
    const timeval bad[] = {{-1, 0}, {100, 1000000}, {100, -1}};
    for (const timeval& tv : bad) {
        errno = 0;
        EXPECT_EQ(plat().settimeofday(&tv), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    ASSERT_TRUE(board().fail_clock_setting(1));
    const timeval later{1800000000, 250000};
    errno = 0;
    EXPECT_EQ(plat().settimeofday(&later), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_TRUE(board().clock_settings().empty());
    EXPECT_TRUE(board().clock_synchronised());

    const int64_t board_before = board().now_us();
    EXPECT_EQ(plat().settimeofday(&later), 0);
    EXPECT_EQ(board().clock_settings(), std::vector<int64_t>{1800000000LL * kSecondUs + 250000});
    EXPECT_EQ(board().epoch_us(), 1800000000LL * kSecondUs + 250000);
    EXPECT_EQ(board().now_us(), board_before);
    EXPECT_FALSE(board().clock_synchronised());
    board().sleep_us(750000);
    EXPECT_EQ(plat().time(nullptr), 1800000001);
}

TEST(BoardClockControls, BadArgumentsAreRefused) {
    board().reset();
    vornsim::BoardOptions o;
    o.monotonic_start_us = -1;
    EXPECT_FALSE(board().reset(o));
    EXPECT_FALSE(board().fail_clock_setting(-2));
    EXPECT_FALSE(board().fail_clock_setting(1, 0));
    const timeval tv{1800000000, 0};
    EXPECT_EQ(plat().settimeofday(&tv), 0);  // no refusal was installed
}

}  // namespace
