// Every result is its own command's: whatever left answers behind on the
// command channel (a slow first answer to the bring-up handshake, the
// modem's echo, a command that timed out before a re-open, an answer that
// came after its command's limit), the next settings and queries get their
// own answers, and go on getting them.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/modem.h"
#include "tests/support/board_fixture.h"
#include "vorn/lte.h"

namespace {

using vornsim::board;
using vornsim::modem;

constexpr int64_t kMs = 1000;

// What leaves an answer of the modem behind: set up before the bring-up,
// and done after it (a bring-up that succeeded first).
struct Trigger {
    const char* name;
    std::function<void()> before_open;
    std::function<void()> after_open;
};

// A module command whose "OK" comes `late_ms` after it was written, past
// its 10 s limit: it times out, and its answer is still on its way.
void time_out_with_a_late_answer(int late_ms) {
    modem().on("AT+CFUN=1", {"OK"}, late_ms, 1);
    EXPECT_EQ(lte_module_init(), 0);
    EXPECT_EQ(Vorn_error, ERR_TIMEOUT);
}

const Trigger kTriggers[] = {
    // The handshake's first answer comes after its 100 ms read: the next
    // attempt reads it, and the answer to that attempt is still to come.
    {"slow handshake answer", [] { modem().set_answer_delay_ms(150); }, [] {}},
    // The modem echoes every command line back before its answer.
    {"command echo", [] { modem().set_echo(true); }, [] {}},
    // A command times out, then the board is brought up again while the
    // modem runs on; the late answer comes during the new bring-up.
    {"re-open after a timeout", [] {},
     [] {
         time_out_with_a_late_answer(12500);
         EXPECT_EQ(lte_open(), 1);
     }},
    // An answer that comes after its command's limit.
    {"answer after the limit", [] {}, [] { time_out_with_a_late_answer(10500); }},
};

class AnswerOwnership : public vorn_test::BoardTest,
                        public ::testing::WithParamInterface<Trigger> {};

void PrintTo(const Trigger& trigger, std::ostream* os) {
    *os << trigger.name;
}

TEST_P(AnswerOwnership, EveryResultIsItsOwnCommands) {
    const Trigger& trigger = GetParam();
    // Answers that tell the operations apart: a refused PSM setting, an
    // accepted eDRX setting, indicators of their own.
    modem().on("AT+CPSMS=1", {"ERROR"});
    modem().settings().cind = "5,4,2,0,0,0,7,0";
    trigger.before_open();
    ASSERT_EQ(lte_open(), 1);
    trigger.after_open();

    struct Operation {
        const char* name;
        std::function<int()> call;
        int result;
        int error;
    };
    NETSTATUS status{};
    const Operation operations[] = {
        {"refused setting", [] { return lte_set_psm(1, 3600, 60); }, 0, ERR_FAIL},
        {"accepted setting", [] { return lte_set_edrx(1, 20.48f, 5.12f); }, 1, ERR_NONE},
        {"status query", [&status] { return lte_get_status(&status); }, 1, ERR_NONE},
    };
    // Right at once and still right later: a skew would go on for good.
    for (int round = 0; round < 3; ++round) {
        for (const Operation& op : operations) {
            SCOPED_TRACE(std::string(op.name) + ", round " + std::to_string(round));
            status = NETSTATUS{-1, -1, -1};
            EXPECT_EQ(op.call(), op.result);
            EXPECT_EQ(Vorn_error, op.error);
            EXPECT_EQ(lte_last_error(), op.error);
        }
        EXPECT_EQ(status.ind2, 4);
        EXPECT_EQ(status.ind3, 2);
        EXPECT_EQ(status.ind7, 7);
        EXPECT_EQ(modem().settings().edrx_mode, 1);
        modem().settings().edrx_mode = 0;
        board().sleep_us((round + 1) * 700 * kMs);
    }
}

std::string trigger_name(const ::testing::TestParamInfo<Trigger>& info) {
    std::string name;
    for (const char* p = info.param.name; *p != '\0'; ++p) {
        name.push_back(*p == ' ' || *p == '-' ? '_' : *p);
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Triggers, AnswerOwnership, ::testing::ValuesIn(kTriggers), trigger_name);

// However late the answer of a command that timed out comes, while the
// modem answers in order, the commands after it get their own answers.
class LateAnswers : public vorn_test::ReadyBoardTest {};

TEST_F(LateAnswers, AnAnswerLaterStillIsThrownAway) {
    struct Case {
        const char* name;
        const char* prefix;
        std::vector<std::string> answer;
        int late_ms;
        std::function<int()> call;
    };
    static NETSTATUS status;
    static EDRXINFO edrx;
    const auto module_init = [] { return lte_module_init(); };
    const auto get_status = [] { return lte_get_status(&status); };
    const auto get_edrx = [] { return lte_get_edrx(&edrx); };
    const std::vector<std::string> ok = {"OK"};
    const std::vector<std::string> cind = {"+CIND: 9,9,9,9,9,9,9,9", "OK"};
    const std::vector<std::string> cedrxs = {"+CEDRXS: 4,\"0001\",\"0001\"", "OK"};
    const Case cases[] = {
        {"module command, just late", "AT+CFUN=1", ok, 10300, module_init},
        {"module command, 4 s late", "AT+CFUN=1", ok, 14000, module_init},
        {"module command, 15 s late", "AT+CFUN=1", ok, 25000, module_init},
        {"status query, just late", "at+cind?", cind, 3500, get_status},
        {"status query, 9 s late", "at+cind?", cind, 12000, get_status},
        {"eDRX query, just late", "AT+CEDRXS?", cedrxs, 300, get_edrx},
        {"eDRX query, 7 s late", "AT+CEDRXS?", cedrxs, 7000, get_edrx},
    };
    modem().on("AT+CPSMS=1", {"ERROR"});
    modem().settings().cind = "5,4,2,0,0,0,7,0";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        modem().on(c.prefix, c.answer, c.late_ms, 1);
        EXPECT_EQ(c.call(), 0);
        EXPECT_EQ(Vorn_error, ERR_TIMEOUT);
        EXPECT_EQ(lte_set_psm(1, 3600, 60), 0);
        EXPECT_EQ(Vorn_error, ERR_FAIL);
        EXPECT_EQ(lte_set_edrx(1, 20.48f, 5.12f), 1);
        status = NETSTATUS{};
        EXPECT_EQ(lte_get_status(&status), 1);
        EXPECT_EQ(status.ind7, 7);
        board().sleep_us(30000 * kMs);
    }
}

// The lines that come while a late answer is awaited and thrown away keep
// their routing: a position sentence reaches the location ring, a lost
// carrier ends the connection.
class AnswerOwnershipRouting : public vorn_test::ReadyBoardTest {};

TEST_F(AnswerOwnershipRouting, UnsolicitedLinesKeepTheirRouting) {
    modem().on("at+kdnp", {"CONNECT"});
    ASSERT_EQ(lte_connect("127.0.0.1", 9000, 1000), 1);
    time_out_with_a_late_answer(11000);
    modem().emit_line("$GNRMC,031500.00,A,3539.1234,N,13945.6789,E,0.012,,010124,,,A*5C", 100);
    modem().emit_line("NO CARRIER4NP: 2", 200);

    EXPECT_EQ(lte_set_psm(0, 0, 0), 1);
    EXPECT_EQ(Vorn_error, ERR_NONE);
    EXPECT_EQ(lte_is_connected(), 0);
    EXPECT_EQ(lte_send("x", 1, 100), 0);
    EXPECT_EQ(Vorn_error, ERR_NOCARRIER_2);
    LOCINFO loc{};
    EXPECT_EQ(lte_loc_receive(&loc), 1);
    EXPECT_DOUBLE_EQ(loc.latitude, 35.65205666666667);
}

}  // namespace
