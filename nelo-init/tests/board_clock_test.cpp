// The board's clock on the simulated board, on virtual time: when nelo-init
// writes it (only from a synchronised system clock, as the kernel's answer
// says), when it sets the system clock from it (--rtc-to-system), and how
// the shared clock source reads, judges and writes it.
#include "nelo-init/board_clock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/timex.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/board.h"
#include "tests/support/time_zone.h"

int nelo_init_run(const vorn_platform* platform, bool rtc_to_system);

namespace {

using vorn::board_clock::Trust;
using vornsim::board;
using vornsim::Ev;
using vornsim::LogEntry;

constexpr int64_t kSecondUs = 1000000;
constexpr int64_t kDayUs = 24 * 3600 * kSecondUs;
// 2026-03-01 12:00:00 UTC.
constexpr int64_t kMarchNoon = 1772366400;

// The kernel's answer to adjtimex, as the fake table gives it: a clock
// state, or -1 with `err`.
struct KernelAnswer {
    int state;
    int err;
};
KernelAnswer g_answer = {TIME_OK, 0};

int fake_adjtimex(struct timex* buf) {
    std::memset(buf, 0, sizeof(*buf));
    if (g_answer.state < 0) {
        errno = g_answer.err;
        return -1;
    }
    buf->status = g_answer.state == TIME_ERROR ? STA_UNSYNC : 0;
    return g_answer.state;
}

// The board's table with the kernel's answer faked.
const vorn_platform* faked_kernel(KernelAnswer answer) {
    static vorn_platform table;
    table = *board().platform();
    g_answer = answer;
    table.adjtimex = fake_adjtimex;
    return &table;
}

const vorn_platform* without_adjtimex() {
    static vorn_platform table;
    table = *board().platform();
    table.adjtimex = nullptr;
    return &table;
}

struct Boot {
    int status = -1;
    std::string out;
    std::string err;
    std::vector<std::pair<int, int>> writes;  // register, value of each clock write
    int reads = 0;                            // combined reads of the clock
};

// The clock's time registers set to the UTC fields of `epoch_s`, with the
// chip's own flags.
void set_chip(int64_t epoch_s, uint8_t seconds_flags = 0, uint8_t control = 0) {
    const time_t t = static_cast<time_t>(epoch_s);
    struct tm tm {};
    gmtime_r(&t, &tm);
    auto& b = board();
    b.set_rtc_reg(0x00, 0x20);  // stopped while it is set, as a writer would
    b.set_rtc_reg(0x02, static_cast<uint8_t>(vorn::board_clock::to_bcd(tm.tm_sec) | seconds_flags));
    b.set_rtc_reg(0x03, vorn::board_clock::to_bcd(tm.tm_min));
    b.set_rtc_reg(0x04, vorn::board_clock::to_bcd(tm.tm_hour));
    b.set_rtc_reg(0x05, vorn::board_clock::to_bcd(tm.tm_mday));
    b.set_rtc_reg(0x07, vorn::board_clock::to_bcd(tm.tm_mon + 1));
    b.set_rtc_reg(0x08, vorn::board_clock::to_bcd(tm.tm_year - 100));
    b.set_rtc_reg(0x00, control);
}

class BoardClockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        time_zone_.emplace("UTC0");
        reset(kMarchNoon);
    }
    void TearDown() override { time_zone_.reset(); }
    static void set_tz(const char* tz) { vorn_test::TimeZone::set(tz); }
    // A fresh board whose wall clock and board clock both read `epoch_s`.
    static void reset(int64_t epoch_s) {
        vornsim::BoardOptions o;
        o.start_epoch_us = epoch_s * kSecondUs;
        board().reset(o);
    }
    static Boot run(const vorn_platform* platform, bool rtc_to_system) {
        Boot r;
        board().clear_log();
        std::fflush(stdout);
        std::fflush(stderr);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        r.status = nelo_init_run(platform, rtc_to_system);
        std::fflush(stdout);
        std::fflush(stderr);
        r.out = testing::internal::GetCapturedStdout();
        r.err = testing::internal::GetCapturedStderr();
        for (const LogEntry& e : board().log()) {
            if (e.kind != Ev::RdWr || e.addr != 0x51) {
                continue;
            }
            if (e.bytes.size() == 2) {
                r.writes.emplace_back(e.bytes[0], e.bytes[1]);
            } else if (e.bytes.size() == vorn::board_clock::TIME_REGS) {
                ++r.reads;
            }
        }
        return r;
    }

  private:
    std::optional<vorn_test::TimeZone> time_zone_;
};

const std::vector<int> kAlarmRegs = {0x01, 0x09, 0x0A, 0x0B, 0x0C, 0x01};

std::vector<int> regs_of(const std::vector<std::pair<int, int>>& writes) {
    std::vector<int> regs;
    for (const auto& w : writes) {
        regs.push_back(w.first);
    }
    return regs;
}

// The kernel's answer decides: a synchronised system clock is written into
// the board's clock as always; an unsynchronised one (or an answer that
// cannot be had) leaves the board's clock with its own time, says so, and
// still disables the alarms.
TEST_F(BoardClockTest, BoardClockIsWrittenOnlyFromASynchronisedSystemClock) {
    const struct {
        const char* what;
        const vorn_platform* (*table)();
        bool written;
        int status;
        const char* message;  // part of standard error; "" for none at all
    } cases[] = {
        {"synchronised",
         [] {
             return faked_kernel({TIME_OK, 0});
         },
         true, 0, ""},
        {"synchronised, a leap second due",
         [] {
             return faked_kernel({TIME_INS, 0});
         },
         true, 0, ""},
        {"not synchronised",
         [] {
             return faked_kernel({TIME_ERROR, 0});
         },
         false, 0,
         "the system clock is not synchronised (adjtimex: TIME_ERROR), so the board's real-time "
         "clock keeps its own time; only its alarms are disabled\n"},
        {"adjtimex refused",
         [] {
             return faked_kernel({-1, EINVAL});
         },
         false, 1,
         "cannot tell whether the system clock is synchronised (adjtimex: Invalid argument, "
         "errno 22)"},
        {"the board's own answer: not synchronised",
         [] {
             board().set_clock_synchronised(false);
             return board().platform();
         },
         false, 0, "not synchronised"},
        {"a table without adjtimex", without_adjtimex, true, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset(kMarchNoon);
        set_chip(kMarchNoon - 3600);  // an hour behind the system clock
        const vorn_platform* table = c.table();
        const Boot r = run(table, false);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out.substr(0, 3), "EN:");
        EXPECT_NE(r.out.find("\nRR:"), std::string::npos);
        if (*c.message == '\0') {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        }
        EXPECT_EQ(r.reads, 0);
        if (c.written) {
            EXPECT_EQ(r.writes.size(), 15u);
            EXPECT_EQ(board().rtc_time(), "2026-03-01 12:00:00");
        } else {
            EXPECT_EQ(regs_of(r.writes), kAlarmRegs);
            EXPECT_EQ(board().rtc_time(), "2026-03-01 11:00:00");
        }
        for (uint8_t reg = 0x09; reg <= 0x0C; ++reg) {
            EXPECT_EQ(board().rtc_reg(reg), 0x80) << "alarm register " << int(reg);
        }
        EXPECT_TRUE(board().clock_settings().empty());
    }
}

// --rtc-to-system: an unsynchronised system clock is set from the board's
// clock when that vouches for its time, and left alone otherwise; the board's
// clock is not written either way.
TEST_F(BoardClockTest, RtcToSystemSetsAnUnsynchronisedClockFromAClockThatVouches) {
    const int64_t stale = kMarchNoon - 40 * 24 * 3600;  // the last shutdown's time
    const struct {
        const char* what;
        const char* tz;
        std::function<void()> chip;
        int status;
        int64_t set_to;       // -1: the system clock is not set
        const char* message;  // part of standard error
    } cases[] = {
        {"a clock that kept time", "UTC0", [] { set_chip(kMarchNoon); }, 0, kMarchNoon,
         "system clock set from the board's real-time clock: 2026-03-01 12:00:00 (it was "
         "2026-01-20 12:00:00)\n"},
        // The clock keeps local time: noon on it is 17:00 UTC five hours west.
        {"a clock that kept time, in another zone", "EST5", [] { set_chip(kMarchNoon); }, 0,
         kMarchNoon + 5 * 3600, "2026-03-01 12:00:00"},
        {"its supply dropped", "UTC0", [] { set_chip(kMarchNoon, 0x80); }, 0, -1,
         "does not vouch for its time (2026-03-01 12:00:00): its supply dropped since it was "
         "last set (integrity flag set)"},
        {"it was never set", "UTC0",
         [] {
             set_chip(kMarchNoon);
             board().set_rtc_reg(0x07, 0x13);
         },
         0, -1, "its registers hold no date"},
        {"no clock answering", "UTC0", [] { board().set_rtc_present(false); }, 1, -1,
         "cannot read the board's real-time clock at 0x51: Remote I/O error (errno 121); the "
         "system clock is left as it is\n"},
        {"the process may not set the clock", "UTC0",
         [] {
             set_chip(kMarchNoon);
             board().fail_clock_setting(1, EPERM);
         },
         1, -1,
         "cannot set the system clock to 2026-03-01 12:00:00: Operation not permitted (errno 1); "
         "run nelo-init as root, or give it CAP_SYS_TIME\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        set_tz(c.tz);
        reset(stale);
        board().set_clock_synchronised(false);
        c.chip();
        const Boot r = run(board().platform(), true);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        if (board().rtc_present()) {  // failed transfers carry no bytes
            EXPECT_EQ(r.reads, 1);
            EXPECT_EQ(regs_of(r.writes), kAlarmRegs);
        }
        const std::vector<int64_t> settings = board().clock_settings();
        if (c.set_to >= 0) {
            ASSERT_EQ(settings.size(), 1u);
            EXPECT_EQ(settings[0], c.set_to * kSecondUs);
            EXPECT_EQ(board().epoch_us() / kSecondUs, c.set_to);
        } else {
            EXPECT_TRUE(settings.empty());
            EXPECT_LT(board().epoch_us() / kSecondUs, stale + 1);
        }
    }
}

// A synchronised system clock wins over the option: it is written into the
// board's clock, and the system clock is not touched.
TEST_F(BoardClockTest, RtcToSystemLeavesASynchronisedClockAlone) {
    set_chip(kMarchNoon - 3600);
    const Boot r = run(board().platform(), true);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.reads, 0);
    EXPECT_EQ(r.writes.size(), 15u);
    EXPECT_EQ(board().rtc_time(), "2026-03-01 12:00:00");
    EXPECT_TRUE(board().clock_settings().empty());
}

// Both directions on one board: a synchronised boot writes the clock, the
// board is off for a day while the clock keeps time, and the next boot,
// unsynchronised and a month behind, gets the right time back from it.
TEST_F(BoardClockTest, TimeWrittenAtOneBootComesBackAtTheNext) {
    ASSERT_EQ(run(board().platform(), false).status, 0);
    board().sleep_us(kDayUs + 7 * kSecondUs);
    board().shift_wall_clock(-30 * kDayUs);
    board().set_clock_synchronised(false);
    const Boot r = run(board().platform(), true);
    EXPECT_EQ(r.status, 0);
    const std::vector<int64_t> settings = board().clock_settings();
    ASSERT_EQ(settings.size(), 1u);
    // The clock counts whole seconds: the second it reads, not the fraction
    // of the power sequence that the boot took.
    const int64_t expected = kMarchNoon + 24 * 3600 + 7;
    EXPECT_EQ(settings[0] / kSecondUs, expected);
    EXPECT_LE(board().epoch_us() - expected * kSecondUs, 2 * kSecondUs);
}

// How the shared source judges what it reads: registers as the chip holds
// them, the verdict and the time it stands for.
TEST_F(BoardClockTest, ReadingsAreJudgedFromTheRegisters) {
    constexpr bool kWideTime = sizeof(time_t) > 4;
    const struct {
        const char* what;
        std::vector<std::pair<uint8_t, uint8_t>> regs;  // set after the chip holds March noon
        Trust trust;
        const char* text;
    } cases[] = {
        {"kept time", {}, Trust::Good, "2026-03-01 12:00:00"},
        {"integrity flag set", {{0x02, 0x80}}, Trust::LostPower, "2026-03-01 12:00:00"},
        {"stopped", {{0x00, 0x20}}, Trust::Stopped, "2026-03-01 12:00:00"},
        {"minutes 60", {{0x03, 0x60}}, Trust::NotADate, "registers 02-08: 00 60 12 01 00 03 26"},
        {"a digit above 9",
         {{0x04, 0x1A}},
         Trust::NotADate,
         "registers 02-08: 00 00 1a 01 00 03 26"},
        {"30 February",
         {{0x05, 0x30}, {0x07, 0x02}},
         Trust::NotADate,
         "registers 02-08: 00 00 12 30 00 02 26"},
        {"29 February of a leap year",
         {{0x05, 0x29}, {0x07, 0x02}, {0x08, 0x28}},
         Trust::Good,
         "2028-02-29 12:00:00"},
        // A time_t of 32 bits (32-bit ARM) ends in 2038: there the date is one
        // the system clock cannot take, and it is judged as no date.
        {"the century flag",
         {{0x07, 0x83}},
         kWideTime ? Trust::Good : Trust::NotADate,
         kWideTime ? "2126-03-01 12:00:00" : "registers 02-08: 00 00 12 01 00 83 26"},
        {"a year before this software", {{0x08, 0x19}}, Trust::TooEarly, "2019-03-01 12:00:00"},
    };
    const int fd = board().platform()->open("/dev/i2c-1", O_RDWR);
    ASSERT_GE(fd, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        set_chip(kMarchNoon);
        for (const auto& [reg, value] : c.regs) {
            board().set_rtc_reg(reg, value);
        }
        const vorn::board_clock::Reading r = vorn::board_clock::read_clock(*board().platform(), fd);
        EXPECT_EQ(static_cast<int>(r.trust), static_cast<int>(c.trust));
        char text[64];
        vorn::board_clock::format_reading(r, text, sizeof(text));
        EXPECT_STREQ(text, c.text);
        if (c.trust == Trust::Good) {
            struct tm fields = r.local;
            EXPECT_EQ(r.time, timegm(&fields));
        } else if (c.trust != Trust::TooEarly) {
            EXPECT_EQ(r.time, -1);
        }
    }
    board().platform()->close(fd);
}

// write_from_system writes the system's local time (the vorn tool's way of
// setting the clock) and a read gives it back later as that time plus what
// the board clock counted meanwhile; a clock that does not answer counts
// every write as failed.
TEST_F(BoardClockTest, WrittenTimeReadsBackAfterTheBoardClockMoved) {
    set_tz("CET-1");
    const vorn_platform& p = *board().platform();
    const int fd = p.open("/dev/i2c-1", O_RDWR);
    ASSERT_GE(fd, 0);
    board().set_rtc_reg(0x02, 0x80);  // a chip whose supply dropped
    int err = -1;
    EXPECT_EQ(vorn::board_clock::write_from_system(p, fd, &err), 0);
    EXPECT_EQ(err, 0);
    board().sleep_us(90 * kSecondUs + 400000);
    const vorn::board_clock::Reading r = vorn::board_clock::read_clock(p, fd);
    EXPECT_EQ(static_cast<int>(r.trust), static_cast<int>(Trust::Good));
    EXPECT_EQ(r.time, kMarchNoon + 90);
    char text[64];
    vorn::board_clock::format_reading(r, text, sizeof(text));
    EXPECT_STREQ(text, "2026-03-01 13:01:30");  // local time, an hour east

    board().set_rtc_present(false);
    EXPECT_EQ(vorn::board_clock::write_from_system(p, fd, &err), vorn::board_clock::SET_WRITES);
    EXPECT_EQ(err, EREMOTEIO);
    p.close(fd);
}

}  // namespace
