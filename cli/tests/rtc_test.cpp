// `vorn rtc` on the simulated board: the clock read and judged, written from
// a synchronised system clock only, the time kept between a write and a
// read, and nothing but the clock touched.
#include <gtest/gtest.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/tests/cli_run.h"
#include "sim/board.h"
#include "sim/modem.h"
#include "tests/support/time_zone.h"

namespace {

using cli_test::Result;
using cli_test::run;
using vornsim::board;
using vornsim::Ev;

constexpr int64_t kSecondUs = 1000000;
constexpr int64_t kHourUs = 3600 * kSecondUs;
constexpr int64_t kDayUs = 24 * kHourUs;
// 2026-03-01 12:00:00 UTC, a Sunday.
constexpr int64_t kMarchNoon = 1772366400;

// The board's clock and its system clock both start at March noon, in a
// time zone of the test's choosing (UTC unless a test sets another).
class CliRtc : public cli_test::CliBoardTest {
  protected:
    vornsim::BoardOptions options() const override {
        vornsim::BoardOptions o;
        o.start_epoch_us = kMarchNoon * kSecondUs;
        return o;
    }
    void SetUp() override {
        time_zone_.emplace("UTC0");
        CliBoardTest::SetUp();
    }
    void TearDown() override {
        CliBoardTest::TearDown();
        time_zone_.reset();
    }
    static void set_tz(const char* tz) { vorn_test::TimeZone::set(tz); }

    // Runs the command with the board's log cleared first, then checks that
    // it touched nothing but the clock: at most an open and a close of
    // /dev/i2c-1 and transfers at 0x51; no pin, no bridge, no sleep, no
    // thread, no modem command.  `*messages`: the I2C messages to the clock
    // (a combined read is two: the register number written, the bytes read).
    static Result run_on_clock(const std::vector<std::string>& args, int* messages,
                               const vorn_platform* platform = nullptr) {
        board().clear_log();
        vornsim::modem().clear_commands();
        const Result r = run(args, nullptr, platform);
        *messages = 0;
        for (const vornsim::LogEntry& e : board().log()) {
            if (e.kind == Ev::RdWr && e.addr == 0x51) {
                ++*messages;
            } else if (e.kind == Ev::Open || e.kind == Ev::Close) {
                EXPECT_EQ(e.path, "/dev/i2c-1");
            } else if (e.kind != Ev::Note) {
                ADD_FAILURE() << "touched more than the clock: " << vornsim::ev_name(e.kind);
            }
        }
        EXPECT_TRUE(vornsim::modem().commands().empty());
        EXPECT_FALSE(board().bridge_powered());
        return r;
    }

  private:
    std::optional<vorn_test::TimeZone> time_zone_;
};

// What the chip holds: one of the states the clock can be found in.
struct ChipState {
    const char* name;
    std::function<void()> make;
};

const ChipState kChipStates[] = {
    {"vouches", [] {}},
    {"lost power", [] { board().set_rtc_reg(0x02, board().rtc_reg(0x02) | 0x80); }},
    {"stopped", [] { board().set_rtc_reg(0x00, 0x20); }},
    {"not a date", [] { board().set_rtc_reg(0x07, 0x13); }},
    {"no clock answering", [] { board().set_rtc_present(false); }},
};

// Reading: the kernel's word on the system clock makes no difference.
TEST_F(CliRtc, ReadingPrintsTheTimeAndWhetherTheClockVouchesForIt) {
    struct Expect {
        int status;
        const char* text;  // standard output
        const char* json;  // the result line
        const char* err;   // standard error
    };
    const std::string set_it =
        "; set it with 'vorn rtc --from-system' once the system clock is synchronised\n";
    const Expect expected[] = {
        {vorn_cli::EXIT_OK,
         "2026-03-01 12:00:00 (local time); the clock vouches for it: it has kept time since it "
         "was set\n",
         R"({"command":"rtc","ok":true,"time":"2026-03-01 12:00:00","epoch":1772366400,)"
         R"("vouches":true,"trust":"good","reason":"it has kept time since it was set",)"
         R"("registers":"00 00 00 00 12 01 00 03 26"})",
         ""},
        {vorn_cli::EXIT_CLOCK,
         "2026-03-01 12:00:00 (local time); the clock does not vouch for it: its supply dropped "
         "since it was last set (integrity flag set); check its battery\n",
         R"({"command":"rtc","ok":false,"error":"clock_not_vouched","message":"the board's )"
         R"(clock does not vouch for its time: its supply dropped since it was last set )"
         R"((integrity flag set); check its battery","exit":6,"time":"2026-03-01 12:00:00",)"
         R"("epoch":1772366400,"vouches":false,"trust":"lost_power","reason":"its supply )"
         R"(dropped since it was last set (integrity flag set); check its battery",)"
         R"("registers":"00 00 80 00 12 01 00 03 26"})",
         "the board's clock does not vouch for its time: its supply dropped"},
        {vorn_cli::EXIT_CLOCK,
         "2026-03-01 12:00:00 (local time); the clock does not vouch for it: it is stopped\n",
         R"({"command":"rtc","ok":false,"error":"clock_not_vouched","message":"the board's )"
         R"(clock does not vouch for its time: it is stopped","exit":6,"time":)"
         R"("2026-03-01 12:00:00","epoch":1772366400,"vouches":false,"trust":"stopped",)"
         R"("reason":"it is stopped","registers":"20 00 00 00 12 01 00 03 26"})",
         "the board's clock does not vouch for its time: it is stopped"},
        {vorn_cli::EXIT_CLOCK,
         "no date (registers 02-08: 00 00 12 01 00 13 26); the clock does not vouch for it: its "
         "registers hold no date\n",
         R"({"command":"rtc","ok":false,"error":"clock_not_vouched","message":"the board's )"
         R"(clock does not vouch for its time: its registers hold no date","exit":6,)"
         R"("time":null,"epoch":null,"vouches":false,"trust":"not_a_date","reason":"its )"
         R"(registers hold no date","registers":"00 00 00 00 12 01 00 13 26"})",
         "the board's clock does not vouch for its time: its registers hold no date"},
        {vorn_cli::EXIT_BOARD, "",
         R"({"command":"rtc","ok":false,"error":"clock_unreadable","message":"cannot read )"
         R"j(the board's clock at 0x51: Remote I/O error (errno 121)","exit":3})j",
         "cannot read the board's clock at 0x51: Remote I/O error (errno 121); check "
         "that the board is fitted and powered (nelo-init runs at boot)\n"},
    };
    static_assert(
        sizeof expected / sizeof expected[0] == sizeof kChipStates / sizeof kChipStates[0],
        "one expectation per chip state");
    for (const bool synchronised : {true, false}) {
        for (size_t i = 0; i < sizeof expected / sizeof expected[0]; ++i) {
            const ChipState& chip = kChipStates[i];
            const Expect& want = expected[i];
            SCOPED_TRACE(std::string(chip.name) + (synchronised ? ", synchronised" : ", not"));
            board().reset(options());
            board().set_clock_synchronised(synchronised);
            chip.make();
            int messages = 0;
            const Result text = run_on_clock({"rtc"}, &messages);
            EXPECT_EQ(text.status, want.status);
            EXPECT_EQ(text.out, want.text);
            if (board().rtc_present()) {
                EXPECT_EQ(messages, 2);
            }
            if (want.status == vorn_cli::EXIT_OK) {
                EXPECT_EQ(text.err, "");
            } else {
                EXPECT_EQ(text.err.rfind(std::string("vorn: rtc: ") + want.err, 0), 0u) << text.err;
                EXPECT_EQ(cli_test::lines_of(text.err).size(), 1u) << text.err;
            }
            if (want.status == vorn_cli::EXIT_CLOCK) {
                EXPECT_NE(text.err.find(set_it), std::string::npos) << text.err;
            }
            const Result json = run_on_clock({"--json", "rtc"}, &messages);
            EXPECT_EQ(json.status, want.status);
            EXPECT_EQ(json.out, std::string(want.json) + "\n");
        }
    }
}

// Writing: only from a synchronised system clock, whatever the chip holds;
// the clock then reads the system's time and vouches for it.  Refused, the
// bus is not even opened.
TEST_F(CliRtc, WritingTakesASynchronisedSystemClockOnly) {
    const char* const before[] = {
        R"("previous":"2026-03-01 12:00:00","previous_trust":"good")",
        R"("previous":"2026-03-01 12:00:00","previous_trust":"lost_power")",
        R"("previous":"2026-03-01 12:00:00","previous_trust":"stopped")",
        R"("previous":null,"previous_trust":"not_a_date")",
        nullptr,  // no clock answering
    };
    const char* const before_text[] = {
        "before, it read 2026-03-01 12:00:00",
        "before, it read 2026-03-01 12:00:00 and did not vouch for it (its supply dropped",
        "before, it read 2026-03-01 12:00:00 and did not vouch for it (it is stopped)",
        "before, it held no date (registers 02-08: 00 00 12 01 00 13 26)",
        nullptr,
    };
    for (const bool synchronised : {true, false}) {
        for (size_t i = 0; i < sizeof kChipStates / sizeof kChipStates[0]; ++i) {
            const ChipState& chip = kChipStates[i];
            SCOPED_TRACE(std::string(chip.name) + (synchronised ? ", synchronised" : ", not"));
            for (const bool json : {false, true}) {
                board().reset(options());
                board().set_clock_synchronised(synchronised);
                board().shift_wall_clock(kHourUs);  // the system clock an hour ahead of the chip
                chip.make();
                const bool present = board().rtc_present();
                const std::string chip_before = present ? board().rtc_time() : "";
                std::vector<std::string> args = {"rtc", "--from-system"};
                if (json)
                    args.insert(args.begin(), "--json");
                int messages = 0;
                const Result r = run_on_clock(args, &messages);
                const std::string last =
                    r.out.empty() ? std::string() : cli_test::lines_of(r.out).back();
                if (!synchronised) {
                    EXPECT_EQ(r.status, vorn_cli::EXIT_CLOCK);
                    EXPECT_EQ(messages, 0);
                    EXPECT_TRUE(board().log().empty()) << "the bus was opened";
                    if (present) {
                        EXPECT_EQ(board().rtc_time(), chip_before);
                    }
                    EXPECT_EQ(r.err.rfind("vorn: rtc: the system clock is not synchronised to a "
                                          "time source (adjtimex: TIME_ERROR); nothing was "
                                          "written to the board's clock; run it again once a "
                                          "time daemon has synchronised the system clock",
                                          0),
                              0u)
                        << r.err;
                    if (json) {
                        EXPECT_EQ(last.rfind(R"({"command":"rtc","ok":false,)"
                                             R"("error":"not_synchronised","message":)",
                                             0),
                                  0u)
                            << last;
                        EXPECT_NE(last.find(R"("exit":6})"), std::string::npos) << last;
                    } else {
                        EXPECT_EQ(r.out, "");
                    }
                    continue;
                }
                if (!present) {
                    EXPECT_EQ(r.status, vorn_cli::EXIT_BOARD);
                    EXPECT_EQ(r.err.rfind("vorn: rtc: 9 of 9 writes to the board's clock at 0x51 "
                                          "failed: Remote I/O error (errno 121); ",
                                          0),
                              0u)
                        << r.err;
                    if (json) {
                        EXPECT_EQ(
                            last.rfind(R"({"command":"rtc","ok":false,"error":"clock_write",)", 0),
                            0u)
                            << last;
                        EXPECT_NE(last.find(R"("exit":3})"), std::string::npos) << last;
                    } else {
                        EXPECT_EQ(r.out, "");
                    }
                    continue;
                }
                EXPECT_EQ(r.status, vorn_cli::EXIT_OK) << r.err;
                EXPECT_EQ(r.err, "");
                // A read before, nine writes, a read back.
                EXPECT_EQ(messages, 2 + 9 + 2);
                EXPECT_EQ(board().rtc_time(), "2026-03-01 13:00:00");
                EXPECT_EQ(board().rtc_reg(0x02) & 0x80, 0) << "integrity flag left set";
                EXPECT_EQ(board().rtc_reg(0x00), 0) << "left stopped";
                if (json) {
                    EXPECT_EQ(r.out, std::string(R"({"command":"rtc","ok":true,)"
                                                 R"("written":"2026-03-01 13:00:00",)"
                                                 R"("epoch":1772370000,)") +
                                         before[i] + "}\n");
                } else {
                    EXPECT_EQ(r.out.rfind("board clock set to 2026-03-01 13:00:00 (local time) "
                                          "from the synchronised system clock; " +
                                              std::string(before_text[i]),
                                          0),
                              0u)
                        << r.out;
                }
            }
        }
    }
}

// Both directions on one board: the time written is kept by the clock and
// read back a day later as that time plus the day, though the system clock
// has meanwhile been stepped a month back and is no longer synchronised.
// The clock keeps local time: the zone's, both ways.
TEST_F(CliRtc, TheTimeWrittenIsKeptUntilItIsReadLater) {
    set_tz("CET-1");
    board().set_rtc_reg(0x02, 0x80);  // a clock whose battery ran flat
    int messages = 0;
    Result r = run_on_clock({"rtc", "--from-system"}, &messages);
    ASSERT_EQ(r.status, vorn_cli::EXIT_OK) << r.err;
    EXPECT_EQ(r.out.rfind("board clock set to 2026-03-01 13:00:00 (local time)", 0), 0u) << r.out;

    board().sleep_us(kDayUs + 90 * kSecondUs);
    board().shift_wall_clock(-30 * kDayUs);
    board().set_clock_synchronised(false);
    r = run_on_clock({"--json", "rtc"}, &messages);
    EXPECT_EQ(r.status, vorn_cli::EXIT_OK) << r.err;
    EXPECT_EQ(r.out.rfind(R"({"command":"rtc","ok":true,"time":"2026-03-02 13:01:30",)"
                          R"("epoch":1772452890,"vouches":true,"trust":"good")",
                          0),
              0u)
        << r.out;
}

// A write of the seconds register that the chip acknowledges and drops, as
// a chip whose time registers no longer take writes would.
int ioctl_dropping_seconds(int fd, unsigned long request, unsigned long arg) {
    if (request == I2C_RDWR) {
        const auto* data = reinterpret_cast<const i2c_rdwr_ioctl_data*>(arg);
        const i2c_msg& m = data->msgs[0];
        if (data->nmsgs == 1 && m.addr == 0x51 && (m.flags & I2C_M_RD) == 0 && m.len >= 1 &&
            m.buf[0] == 0x02) {
            return 1;
        }
    }
    return board().platform()->ioctl(fd, request, arg);
}

// A chip that takes the writes but does not keep them is a failure, not a
// time reported as set.
TEST_F(CliRtc, AClockThatDoesNotKeepTheTimeWrittenIsAFailure) {
    board().set_rtc_reg(0x02, 0x80);  // its supply dropped: only a write of the seconds clears it
    static vorn_platform table;
    table = *board().platform();
    table.ioctl = ioctl_dropping_seconds;
    int messages = 0;
    const Result r = run_on_clock({"--json", "rtc", "--from-system"}, &messages, &table);
    EXPECT_EQ(r.status, vorn_cli::EXIT_BOARD);
    EXPECT_EQ(r.out.rfind(R"({"command":"rtc","ok":false,"error":"clock_write",)"
                          R"("message":"the board's clock was set to 2026-03-01 12:00:00 but )"
                          R"(reads back 2026-03-01 12:00:00: its supply dropped)",
                          0),
              0u)
        << r.out;
    EXPECT_EQ(cli_test::lines_of(r.err).size(), 1u) << r.err;
}

class CliRtcWithoutBus : public CliRtc {
  protected:
    vornsim::BoardOptions options() const override {
        vornsim::BoardOptions o = CliRtc::options();
        o.i2c_device = false;
        return o;
    }
};

TEST_F(CliRtcWithoutBus, ABusThatDoesNotOpenSaysWhatToDo) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"rtc"}, std::vector<std::string>{"rtc", "--from-system"}}) {
        int messages = 0;
        const Result r = run_on_clock(args, &messages);
        EXPECT_EQ(r.status, vorn_cli::EXIT_BOARD);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err,
                  "vorn: rtc: cannot open /dev/i2c-1: No such file or directory (errno 2); I2C is "
                  "not enabled: enable it with 'sudo raspi-config nonint do_i2c 0' or "
                  "'dtparam=i2c_arm=on' in the boot config (/boot/firmware/config.txt), then "
                  "reboot\n");
    }
}

}  // namespace
