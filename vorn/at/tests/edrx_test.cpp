/*
 * Checks how eDRX settings are turned into modem codes and back, first on the encoding and parsing
 * helpers, then through lte_set_edrx and lte_get_edrx against a simulated modem. Setting checks
 * the range, rounds cycle and window to codes and sends them as four-digit binary text; getting
 * sends a query and parses the +CEDRXS line into a record. Records start at -1 so that untouched
 * members can be told from stored zeros. Expected doubles are widened floats, because the values
 * are compared exactly.
 */
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/board_fixture.h"
#include "vorn/at/settings.h"
#include "vorn/link/bridge.h"
#include "vorn/testing.h"

namespace {

using vorn_test::BoardTest;

constexpr int64_t kMs = 1000;

// A value between two lengths takes the longer one: 20.48 still gives code 2, while 20.49 goes up
// to code 3, which reads back as 40.96. Past the longest length, 2621.44, there is nothing to
// round up to and the result is -1.
TEST(EdrxEncoding, CycleRoundsUpToTheNextTableLength) {
    struct Case {
        float cycle;
        int code;
    };
    const Case cases[] = {
        {5.12f, 0},    {5.13f, 1},     {20.48f, 2},    {20.49f, 3},    {163.84f, 9},
        {163.85f, 10}, {1310.73f, 13}, {2621.44f, 13}, {2621.45f, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cycle);
        EXPECT_EQ(vorn::edrx_cycle_code(c.cycle), c.code);
    }
}

TEST(EdrxEncoding, WindowRoundsToTheNearestStep) {
    struct Case {
        float ptw;
        int code;
    };
    const Case cases[] = {
        {1.28f, 0}, {1.9f, 0}, {1.92f, 1}, {5.12f, 3}, {19.2f, 14}, {20.0f, 15}, {20.48f, 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ptw);
        EXPECT_EQ(vorn::edrx_ptw_code(c.ptw), c.code);
    }
}

// Both ends of each range are allowed. 5.12f lies slightly under 5.12, so a limit held in double
// would refuse the exact end value. NaN must fail too, although every ordering comparison with it
// is false.
TEST(EdrxEncoding, RangeCheckInSinglePrecision) {
    struct Case {
        float cycle;
        float ptw;
        bool ok;
    };
    const Case cases[] = {
        {5.12f, 1.28f, true},     {2621.44f, 20.48f, true}, {5.11f, 5.12f, false},
        {2621.45f, 5.12f, false}, {20.48f, 1.27f, false},   {20.48f, 20.49f, false},
        {NAN, 5.12f, false},      {20.48f, NAN, false},     {-INFINITY, 5.12f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.cycle) + " " + std::to_string(c.ptw));
        EXPECT_EQ(vorn::edrx_in_range(c.cycle, c.ptw), c.ok);
    }
}

TEST(EdrxEncoding, BinaryDigitTexts) {
    char text[9];
    vorn::bits_text(13, 4, text);
    EXPECT_STREQ(text, "1101");
    vorn::bits_text(0, 4, text);
    EXPECT_STREQ(text, "0000");
    vorn::bits_text(0x47, 8, text);
    EXPECT_STREQ(text, "01000111");
}

TEST(EdrxReply, ParsesTheReportedLine) {
    const EDRXINFO before = {-1, -1.0, -1.0};
    const EDRXINFO zeros = {0, 0.0, 0.0};
    struct Case {
        const char* name;
        const char* line;
        int result;
        EDRXINFO after;
    };
    // Access technology 4 sets enabled to 1, the others here to 0, even when the cycle code is
    // bad: code 14 changes enabled but leaves cycle and window at -1. A line that ends before the
    // codes clears the record; a cycle without a window leaves it alone. Code "0011" is 3, so the
    // window is 4 * 1.28 = 5.12.
    const Case cases[] = {
        {"enabled",
         "+CEDRXS: 4,\"0010\",\"0011\"\r\n",
         vorn::PARSE_STORED,
         {1, static_cast<double>(20.48f), static_cast<double>(5.12f)}},
        {"other_access_technology",
         "+CEDRXS: 5,\"1101\",\"1111\"\r\n",
         vorn::PARSE_STORED,
         {0, static_cast<double>(2621.44f), static_cast<double>(20.48f)}},
        {"values_after_the_window_ignored",
         "+CEDRXS: 4,\"0000\",\"0000\",\"0101\"\r\n",
         vorn::PARSE_STORED,
         {1, static_cast<double>(5.12f), static_cast<double>(1.28f)}},
        {"empty_codes_read_as_zero",
         "+CEDRXS: 4,,",
         vorn::PARSE_STORED,
         {1, static_cast<double>(5.12f), static_cast<double>(1.28f)}},
        {"value_without_window", "+CEDRXS: 4,\"0010\"\r\n", vorn::PARSE_NOTHING, before},
        {"nothing_after_the_colon", "+CEDRXS:", vorn::PARSE_CLEARED, zeros},
        {"access_technology_only", "+CEDRXS: 0\r\n", vorn::PARSE_CLEARED, zeros},
        {"code_14", "+CEDRXS: 4,\"1110\",\"0011\"\r\n", vorn::PARSE_BAD_CODE, {1, -1.0, -1.0}},
        {"code_15", "+CEDRXS: 3,\"1111\",\"0011\"\r\n", vorn::PARSE_BAD_CODE, {0, -1.0, -1.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char line[300];
        std::strcpy(line, c.line);
        EDRXINFO info = before;
        EXPECT_EQ(vorn::parse_cedrxs(line, &info), c.result);
        EXPECT_EQ(info.enabled, c.after.enabled);
        EXPECT_EQ(info.cycle, c.after.cycle);
        EXPECT_EQ(info.ptw, c.after.ptw);
    }
}

class EdrxTest : public vorn_test::ReadyBoardTest {};

TEST_F(EdrxTest, SetSendsTheCodes) {
    struct Case {
        int enable;
        float cycle;
        float ptw;
        const char* line;
    };
    // The last case is far out of range, yet it succeeds: with enable 0 the values are neither
    // refused nor sent. It has to stay last, as the mode check after the loop expects 0.
    const Case cases[] = {
        {1, 5.12f, 1.28f, "AT+CEDRXS=1,4,\"0000\",\"0000\"\r"},
        {1, 20.48f, 5.12f, "AT+CEDRXS=1,4,\"0010\",\"0011\"\r"},
        {1, 2621.44f, 20.0f, "AT+CEDRXS=1,4,\"1101\",\"1111\"\r"},
        {0, 99999.0f, -1.0f, "AT+CEDRXS=0\r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        restart_watch();
        EXPECT_EQ(lte_set_edrx(c.enable, c.cycle, c.ptw), 1);
        EXPECT_EQ(Vorn_error, ERR_NONE);
        EXPECT_EQ(vornsim::board().take_sent(vorn::UART2), c.line);
        EXPECT_EQ(vorn::testing::state(), vorn::ST_READY);
    }
    EXPECT_EQ(vornsim::modem().settings().edrx_mode, 0);
}

TEST_F(EdrxTest, SetRefusesValuesOutOfRange) {
    // Each pair breaks one limit only, so each of the four is tested by itself.
    const float cases[][2] = {{5.11f, 5.12f}, {2621.45f, 5.12f}, {20.48f, 1.27f}, {20.48f, 20.49f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c[0]) + " " + std::to_string(c[1]));
        Vorn_error = ERR_NONE;
        EXPECT_EQ(lte_set_edrx(1, c[0], c[1]), 0);
        EXPECT_EQ(Vorn_error, ERR_INVALID);
        EXPECT_EQ(vorn::testing::state(), vorn::ST_READY);
    }
    EXPECT_TRUE(vornsim::modem().commands().empty());
}

TEST_F(EdrxTest, SetReportsTheModemsRefusal) {
    vornsim::modem().on("AT+CEDRXS=", {"+CME ERROR: 4"});
    EXPECT_EQ(lte_set_edrx(1, 20.48f, 5.12f), 0);
    EXPECT_EQ(Vorn_error, ERR_FAIL);
    EXPECT_EQ(vorn::testing::state(), vorn::ST_READY);
}

TEST_F(EdrxTest, SetThenGetGivesTheTableValues) {
    // 100 rounds up to the cycle 102.4, while 2.56 is exactly two steps; the query gives back the
    // rounded values, not the ones passed in.
    ASSERT_EQ(lte_set_edrx(1, 100.0f, 2.56f), 1);
    EDRXINFO info = {-1, -1.0, -1.0};
    EXPECT_EQ(lte_get_edrx(&info), 1);
    EXPECT_EQ(Vorn_error, ERR_NONE);
    EXPECT_EQ(info.enabled, 1);
    EXPECT_EQ(info.cycle, static_cast<double>(102.4f));
    EXPECT_EQ(info.ptw, static_cast<double>(2.56f));
    EXPECT_EQ(vornsim::modem().commands().back(), "AT+CEDRXS?");
    EXPECT_EQ(vorn::testing::state(), vorn::ST_READY);

    ASSERT_EQ(lte_set_edrx(0, 0.0f, 0.0f), 1);
    EXPECT_EQ(lte_get_edrx(&info), 1);
    EXPECT_EQ(info.enabled, 0);
    EXPECT_EQ(info.cycle, 0.0);
}

TEST_F(EdrxTest, GetFollowsTheReplyLines) {
    struct Case {
        const char* name;
        std::vector<std::string> answer;
        int result;
        int error;
        int enabled;  // the record's enabled member afterwards (-1: untouched)
        double cycle;
    };
    // An OK ends the query only after a +CEDRXS line has been seen. A line without a window counts
    // as seen though it stores nothing, so the call returns 1 with the record untouched; a lone OK
    // leads to a timeout.
    const Case cases[] = {
        {"last_line_decides",
         {"+CEDRXS: 5,\"0001\",\"0000\"", "+CEDRXS: 4,\"0011\",\"0001\"", "OK"},
         1,
         ERR_NONE,
         1,
         static_cast<double>(40.96f)},
        {"ok_before_the_line_is_skipped",
         {"OK", "+CEDRXS: 4,\"0001\",\"0000\"", "OK"},
         1,
         ERR_NONE,
         1,
         static_cast<double>(10.24f)},
        {"line_without_window_stores_nothing",
         {"+CEDRXS: 4,\"0010\"", "OK"},
         1,
         ERR_NONE,
         -1,
         -1.0},
        {"bad_code", {"+CEDRXS: 4,\"1110\",\"0000\"", "OK"}, 0, ERR_FAIL, 1, -1.0},
        {"error", {"ERROR"}, 0, ERR_FAIL, -1, -1.0},
        {"ok_alone_then_silence", {"OK"}, 0, ERR_TIMEOUT, -1, -1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vornsim::modem().clear_rules();
        vornsim::modem().on("AT+CEDRXS?", c.answer);
        restart_watch();
        EDRXINFO info = {-1, -1.0, -1.0};
        EXPECT_EQ(lte_get_edrx(&info), c.result);
        EXPECT_EQ(Vorn_error, c.error);
        EXPECT_EQ(info.enabled, c.enabled);
        EXPECT_EQ(info.cycle, c.cycle);
        EXPECT_EQ(vorn::testing::state(), vorn::ST_READY);
        // Holds for the timeout case too: the wait for a next line is much shorter than the limit
        // of the whole query.
        EXPECT_LT(elapsed_ms(), 300);
    }
}

TEST_F(EdrxTest, GetTimeLimits) {
    // A modem that has not begun to answer after 100 ms.
    vornsim::modem().on("AT+CEDRXS?", {"+CEDRXS: 4,\"0010\",\"0011\"", "OK"}, 150);
    EDRXINFO info = {-1, -1.0, -1.0};
    EXPECT_EQ(lte_get_edrx(&info), 0);
    EXPECT_EQ(Vorn_error, ERR_TIMEOUT);
    EXPECT_LT(elapsed_ms(), 150);
    EXPECT_EQ(info.enabled, -1);

    // Unrelated lines, each in time, for longer than the whole query may take.
    vornsim::board().sleep_us(500 * kMs);
    // The late answer to the first query came in during the pause; left in the ring, it could be
    // taken for the second query's reply.
    vorn::testing::ring_empty(vorn::testing::command_ring());
    vornsim::modem().clear_rules();
    vornsim::modem().silence("AT+CEDRXS?");
    restart_watch();
    // A line every 50 ms keeps the 100 ms wait from running out, and going on to 4000 ms outlasts
    // the 3000 ms limit, so only that limit can end the query.
    for (int ms = 50; ms <= 4000; ms += 50) {
        vornsim::modem().emit_line("+CREG: 1", ms);
    }
    EXPECT_EQ(lte_get_edrx(&info), 0);
    EXPECT_EQ(Vorn_error, ERR_TIMEOUT);
    EXPECT_GE(elapsed_ms(), 3000);
    EXPECT_LE(elapsed_ms(), 3100);
    EXPECT_EQ(vorn::testing::state(), vorn::ST_READY);
}

TEST_F(EdrxTest, RefusedOutsideTheReadyState) {
    for (int state : {vorn::ST_CLOSED, vorn::ST_BUSY, vorn::ST_FAILED}) {
        SCOPED_TRACE(state);
        vorn::testing::set_state(state);
        EDRXINFO info = {-1, -1.0, -1.0};
        EXPECT_EQ(lte_set_edrx(1, 20.48f, 5.12f), 0);
        EXPECT_EQ(Vorn_error, ERR_STATE);
        // Both calls store the same code, so it is cleared between them to show that the getter
        // sets it itself.
        Vorn_error = ERR_NONE;
        EXPECT_EQ(lte_get_edrx(&info), 0);
        EXPECT_EQ(Vorn_error, ERR_STATE);
        EXPECT_EQ(info.enabled, -1);
        EXPECT_EQ(vorn::testing::state(), state);
    }
    EXPECT_TRUE(vornsim::modem().commands().empty());
}

}  // namespace
