/*
 * Runs the module control calls (restart, power-down, initialisation, location mode, factory
 * reset) against a simulated modem and checks the bytes sent, the 1 or 0 returned, the code left
 * in Vorn_error and the driver state. A test scripts the modem's answers as rules where it needs
 * them, makes the call, then reads the recorded commands and the elapsed time. One table of
 * operations serves both the ready-state test and the test of refused states.
 */
#include <functional>
#include <string>
#include <vector>

#include "tests/support/board_fixture.h"
#include "vorn/link/bridge.h"
#include "vorn/testing.h"

namespace {

using vorn_test::BoardTest;

constexpr int64_t kMs = 1000;

class ControlTest : public vorn_test::ReadyBoardTest {};

struct Operation {
    const char* name;
    std::function<int()> call;
    const char* line;  // exactly as written on the command channel
};

const std::vector<Operation>& state_checked_operations() {
    static const std::vector<Operation> operations = {
        {"reset", [] { return lte_reset(); }, "AT+CFUN=6,0\r"},
        {"shutdown", [] { return lte_shutdown(); }, "AT+CFUN=9,0\r"},
        {"module_init", [] { return lte_module_init(); }, "AT+CFUN=1,0\r"},
        {"set_loc_mode", [] { return lte_set_loc_mode(3); }, "at+kslcm=3\r"},
    };
    return operations;
}

TEST_F(ControlTest, EachOperationSendsItsLineAndTakesTheOk) {
    // Eight characters are enough to key a rule: "AT+CFUN=" for the first three operations and
    // "at+kslcm" for the last. The whole line is compared further down, so the key need not be
    // unique.
    for (const Operation& op : state_checked_operations()) {
        SCOPED_TRACE(op.name);
        // A plain OK, without the restart or power-down that would follow.
        vornsim::modem().on(std::string(op.line, 8), {"OK"});
        restart_watch();
        // A stale code is planted first, so finding ERR_NONE proves that success stores its own
        // code.
        Vorn_error = ERR_STATE;
        EXPECT_EQ(op.call(), 1);
        EXPECT_EQ(Vorn_error, ERR_NONE);
        EXPECT_EQ(vornsim::board().take_sent(vorn::UART2), op.line);
        EXPECT_EQ(vorn::testing::state(), vorn::ST_READY);
        vornsim::modem().clear_rules();
    }
}

TEST_F(ControlTest, OperationsOutsideTheReadyStateSendNothing) {
    for (int state : {vorn::ST_CLOSED, vorn::ST_BUSY, vorn::ST_FAILED}) {
        for (const Operation& op : state_checked_operations()) {
            SCOPED_TRACE(std::string(op.name) + " in state " + std::to_string(state));
            restart_watch();
            vorn::testing::set_state(state);
            EXPECT_EQ(op.call(), 0);
            EXPECT_EQ(Vorn_error, ERR_STATE);
            EXPECT_EQ(vorn::testing::state(), state);
            EXPECT_TRUE(vornsim::modem().commands().empty());
        }
    }
}

TEST_F(ControlTest, FactoryResetIsSentInEveryState) {
    for (int state : {vorn::ST_READY, vorn::ST_CLOSED, vorn::ST_BUSY, vorn::ST_FAILED}) {
        SCOPED_TRACE(state);
        restart_watch();
        vorn::testing::set_state(state);
        EXPECT_EQ(lte_factory_reset(), 1);
        EXPECT_EQ(Vorn_error, ERR_NONE);
        EXPECT_EQ(vornsim::board().take_sent(vorn::UART2),
                  std::string("at+cmar=") + VORN_MASTER_RESET_CODE + "\r");
        EXPECT_EQ(vorn::testing::state(), state);
    }
    // One per state: the count shows that the modem accepted the code each time, beyond the line
    // having been sent.
    EXPECT_EQ(vornsim::modem().settings().factory_resets, 4);
}

TEST_F(ControlTest, FactoryResetWithAWrongCodeFails) {
    // The driver keeps sending its built-in code, so changing the modem's side makes the two
    // differ.
    vornsim::modem().set_master_code("Zz0000");
    EXPECT_EQ(lte_factory_reset(), 0);
    EXPECT_EQ(Vorn_error, ERR_FAIL);
    EXPECT_EQ(vornsim::modem().settings().factory_resets, 0);
}

TEST_F(ControlTest, AnswersOtherThanOk) {
    struct Case {
        const char* name;
        std::vector<std::string> answer;  // empty: the modem stays silent
        int error;
        int64_t min_ms;
    };
    const Case cases[] = {
        {"error", {"ERROR"}, ERR_FAIL, 0},
        {"extended_error_after_other_lines", {"+CREG: 0", "+CME ERROR: 3"}, ERR_FAIL, 0},
        {"silence", {}, ERR_TIMEOUT, 10000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vornsim::modem().clear_rules();
        if (c.answer.empty()) {
            vornsim::modem().silence("AT+CFUN");
        } else {
            vornsim::modem().on("AT+CFUN", c.answer);
        }
        restart_watch();
        EXPECT_EQ(lte_module_init(), 0);
        EXPECT_EQ(Vorn_error, c.error);
        // Both bounds hang on min_ms: an ERROR must end the call within 400 ms, while silence must
        // last 10000 to 10400 ms.
        EXPECT_GE(elapsed_ms(), c.min_ms);
        EXPECT_LE(elapsed_ms(), c.min_ms + 400);
        // One command even after an error or a timeout: initialisation is not retried.
        EXPECT_EQ(vornsim::modem().commands().size(), 1u);
        EXPECT_EQ(vorn::testing::state(), vorn::ST_READY);
    }
}

// lte_reset counts its 10 s from the call: a line that waits for the bus
// first has less time for the answer than the attempt itself allows.
TEST_F(ControlTest, ResetLimitRunsFromTheCall) {
    struct Case {
        const char* name;
        int answer_delay_ms;
        int result;
        int error;
    };
    const Case cases[] = {
        {"ok_within_ten_seconds_of_the_call", 9000, 1, ERR_NONE},
        {"ok_in_time_for_the_attempt_but_late_for_the_call", 9700, 0, ERR_TIMEOUT},
    };
    // The bus wait uses up about 500 ms of the limit. An answer after 9000 ms then arrives about
    // 9500 ms into the call and counts; one after 9700 ms arrives near 10200 ms, past the 10 s
    // limit, though the attempt alone would still accept it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vornsim::modem().clear_rules();
        vornsim::modem().on("AT+CFUN=6", {"OK"}, c.answer_delay_ms);
        restart_watch();
        // Someone else holds the bus for 500 ms when the call begins.
        vornsim::Board::Thread holder = vornsim::board().spawn([] {
            vorn::i2c_lock_take(vorn::testing::device());
            vornsim::board().sleep_us(500 * kMs);
            vorn::i2c_lock_give(vorn::testing::device());
        });
        // Lets the holder take the lock first; otherwise the call could win the bus and there
        // would be no wait to measure.
        vornsim::board().sleep_us(1 * kMs);
        const int result = lte_reset();
        holder.join();
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(Vorn_error, c.error);
        EXPECT_EQ(vornsim::modem().commands(), std::vector<std::string>{"AT+CFUN=6,0"});
    }
}

TEST_F(ControlTest, LocationModeIsTriedOnceAndCleanedUpAfter) {
    vornsim::modem().on("at+kslcm", {"ERROR"});
    EXPECT_EQ(lte_set_loc_mode(-1), 0);
    EXPECT_EQ(Vorn_error, ERR_FAIL);
    EXPECT_EQ(vornsim::modem().commands(), std::vector<std::string>{"at+kslcm=-1"});
    // The failed attempt's pause, then the command channel is flushed.
    EXPECT_GE(elapsed_ms(), 300);
    // A second attempt would add another 300 ms pause and break this bound.
    EXPECT_LE(elapsed_ms(), 400);
    std::vector<int> resets;
    for (const auto& w : entries(vornsim::Ev::SmbusWrite)) {
        if (w.addr == vorn::UART2 && w.reg == vorn::REG_FIFO_RESET) {
            resets.push_back(w.bytes.at(0));
        }
    }
    // One flush writes 2 and then 0; a retry that failed too would leave four values here.
    EXPECT_EQ(resets, (std::vector<int>{2, 0}));
    EXPECT_EQ(vorn::testing::state(), vorn::ST_READY);
}

TEST_F(ControlTest, LocationModeReachesTheModem) {
    EXPECT_EQ(lte_set_loc_mode(-1), 1);
    EXPECT_EQ(vornsim::modem().settings().kslcm, -1);
    EXPECT_EQ(lte_set_loc_mode(2), 1);
    EXPECT_EQ(vornsim::modem().settings().kslcm, 2);
}

}  // namespace
