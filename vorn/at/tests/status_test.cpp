/*
 * Checks that the second, third and seventh value of a +CIND line reach the caller's NETSTATUS,
 * first in the parser alone and then through lte_get_status against a simulated modem. The query
 * reads line by line, stores values as they arrive and ends on a final answer that follows an
 * indicator line, on ERROR, or after 3 s. Fields are preset to -7, so each test can tell a stored
 * value from an untouched one. The return value and the stored fields are therefore checked
 * separately.
 */
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/board_fixture.h"
#include "vorn/at/settings.h"
#include "vorn/link/bridge.h"
#include "vorn/testing.h"

namespace {

using vorn_test::BoardTest;

TEST(StatusReply, TakesTheSecondThirdAndSeventhValue) {
    const NETSTATUS before = {-7, -7, -7};
    struct Case {
        const char* name;
        const char* line;
        int result;
        NETSTATUS after;
    };
    // Seven commas before the line end are required, so seven values are not enough although the
    // seventh is the last one used. Numbers are read leniently: leading blanks are skipped,
    // "12abc" gives 12 and "x" gives 0. A comma behind the carriage return does not count.
    const Case cases[] = {
        {"eight_values", "+CIND: 5,3,1,0,0,0,1,0\r\n", vorn::PARSE_STORED, {3, 1, 1}},
        {"more_values_ignored", "+CIND: 5,2,0,0,0,0,4,0,9,9,x\r\n", vorn::PARSE_STORED, {2, 0, 4}},
        {"blanks_and_non_digits", "+CIND: 5, 3,x,0,0,0,12abc,\r\n", vorn::PARSE_STORED, {3, 0, 12}},
        {"seven_values", "+CIND: 5,3,1,0,0,0,1\r\n", vorn::PARSE_NOTHING, before},
        {"commas_after_the_line_end", "+CIND: 5,3\r,1,0,0,0,1,0\r\n", vorn::PARSE_NOTHING, before},
        {"unfinished_line", "+CIND: 5,3,1,0,0,0,1", vorn::PARSE_NOTHING, before},
        {"one_character_after_the_colon", "+CIND: ", vorn::PARSE_NOTHING, before},
        {"nothing_after_the_colon", "+CIND:", vorn::PARSE_NOTHING, before},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char line[300];
        // Copied because the parser takes a writable line.
        std::strcpy(line, c.line);
        NETSTATUS status = before;
        EXPECT_EQ(vorn::parse_cind(line, &status), c.result);
        EXPECT_EQ(status.ind2, c.after.ind2);
        EXPECT_EQ(status.ind3, c.after.ind3);
        EXPECT_EQ(status.ind7, c.after.ind7);
    }
}

class StatusTest : public vorn_test::ReadyBoardTest {};

TEST_F(StatusTest, ReadsTheModemsIndicators) {
    // Second, third and seventh value are 4, 1 and 0, which are the three results expected below.
    vornsim::modem().settings().cind = "5,4,1,0,0,0,0,0";
    NETSTATUS status = {-7, -7, -7};
    EXPECT_EQ(lte_get_status(&status), 1);
    EXPECT_EQ(Vorn_error, ERR_NONE);
    EXPECT_EQ(status.ind2, 4);
    EXPECT_EQ(status.ind3, 1);
    EXPECT_EQ(status.ind7, 0);
    EXPECT_EQ(vornsim::board().take_sent(vorn::UART2), "at+cind?\r\n");
    EXPECT_EQ(vorn::testing::state(), vorn::ST_READY);
}

TEST_F(StatusTest, FollowsTheReplyLines) {
    struct Case {
        const char* name;
        std::vector<std::string> answer;
        int result;
        int error;
        int32_t ind2;  // -7: untouched
        int64_t min_ms;
    };
    // The result and the data are independent. An indicator line with too few values still lets
    // the OK after it end the query with 1, though nothing was stored; a full line followed by
    // ERROR returns 0 but leaves its values behind.
    const Case cases[] = {
        {"other_lines_first",
         {"+CREG: 1", "OK", "+CIND: 5,3,1,0,0,0,1,0", "OK"},
         1,
         ERR_NONE,
         3,
         0},
        {"too_few_values_then_ok", {"+CIND: 5,3,1,0,0,0,1", "OK"}, 1, ERR_NONE, -7, 0},
        {"values_then_error", {"+CIND: 5,2,1,0,0,0,1,0", "ERROR"}, 0, ERR_FAIL, 2, 0},
        {"error", {"ERROR"}, 0, ERR_FAIL, -7, 0},
        // Not final answers of this query: the call ends on the silence after them.
        {"ok_before_any_indicators", {"OK"}, 0, ERR_TIMEOUT, -7, 3000},
        {"lower_case_ok", {"+CIND: 5,3,1,0,0,0,1,0", "ok"}, 0, ERR_TIMEOUT, 3, 3000},
        {"extended_error_report", {"+CME ERROR: 10"}, 0, ERR_TIMEOUT, -7, 3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vornsim::modem().clear_rules();
        vornsim::modem().on("at+cind?", c.answer);
        restart_watch();
        NETSTATUS status = {-7, -7, -7};
        EXPECT_EQ(lte_get_status(&status), c.result);
        EXPECT_EQ(Vorn_error, c.error);
        EXPECT_EQ(status.ind2, c.ind2);
        EXPECT_GE(elapsed_ms(), c.min_ms);
        // The same 100 ms allowance serves both kinds of case: an answered query ends almost at
        // once, a timed-out one between 3000 and 3100 ms.
        EXPECT_LE(elapsed_ms(), c.min_ms + 100);
        EXPECT_EQ(vorn::testing::state(), vorn::ST_READY);
    }
}

// The 3 s are the whole query's: unsolicited lines that keep coming do not
// extend it, whether the answer never comes or comes after the limit.
TEST_F(StatusTest, TheLimitIsTheWholeQuerys) {
    struct Case {
        const char* name;
        int answer_ms;  // -1: no answer
        int result;
        int error;
    };
    // The OK follows its values by 10 ms, so the first case completes at 2910 ms, just inside the
    // limit, and the second not before 3510 ms, well outside it.
    const Case cases[] = {
        {"answer within the limit between reports", 2900, 1, ERR_NONE},
        {"answer after the limit", 3500, 0, ERR_TIMEOUT},
        {"no answer while reports keep coming", -1, 0, ERR_TIMEOUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vornsim::modem().clear_rules();
        // The modem's own reply is switched off, so that the answer can be placed at a chosen
        // delay below.
        vornsim::modem().silence("at+cind?");
        restart_watch();
        // 120 reports, the last at 60 s. They are spaced closer than the limit, so a wait that
        // restarted with each line would run on for the whole minute. The 61 s sleep at the end of
        // the case outlasts them.
        for (int ms = 500; ms <= 60000; ms += 500) {
            vornsim::modem().emit_line("+CREG: 1", ms);
        }
        if (c.answer_ms >= 0) {
            vornsim::modem().emit_line("+CIND: 5,3,1,0,0,0,1,0", c.answer_ms);
            vornsim::modem().emit_line("OK", c.answer_ms + 10);
        }
        NETSTATUS status = {-7, -7, -7};
        EXPECT_EQ(lte_get_status(&status), c.result);
        EXPECT_EQ(Vorn_error, c.error);
        // Applies to the answered case too, and leaves 100 ms over the limit.
        EXPECT_LE(elapsed_ms(), 3100);
        // Let the reports of this case pass before the next one.
        vornsim::board().sleep_us(61000 * 1000);
    }
}

TEST_F(StatusTest, RefusedOutsideTheReadyState) {
    for (int state : {vorn::ST_CLOSED, vorn::ST_BUSY, vorn::ST_FAILED}) {
        SCOPED_TRACE(state);
        vorn::testing::set_state(state);
        NETSTATUS status = {-7, -7, -7};
        EXPECT_EQ(lte_get_status(&status), 0);
        EXPECT_EQ(Vorn_error, ERR_STATE);
        // A refused call leaves the caller's structure alone.
        EXPECT_EQ(status.ind2, -7);
        EXPECT_EQ(vorn::testing::state(), state);
    }
    // The state is checked before anything is sent, so none of the three refusals reached the
    // modem.
    EXPECT_TRUE(vornsim::modem().commands().empty());
}

}  // namespace
