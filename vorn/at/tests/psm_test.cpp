/*
 * Checks the power saving timers from seconds to eight-digit bit texts and back, first in the
 * conversion functions and the reply parser, then through lte_set_psm and lte_get_psm against a
 * simulated modem. A timer octet holds a unit in its top three bits and a count of 0 to 31 in the
 * lower five, and the two timers give the same unit bits different meanings. Encoding rounds down
 * to a whole unit, so a value may read back smaller than it was set. The modem tests need the
 * ready state, and each call must leave the state as it found it.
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

std::string octet_text(uint8_t octet) {
    // Eight binary digits and the terminator.
    char text[9];
    vorn::bits_text(octet, 8, text);
    return text;
}

TEST(PsmEncoding, PeriodicUpdateTimer) {
    struct Case {
        unsigned tau_s;
        const char* text;
    };
    // The cases sit on both sides of each change of unit, which comes where the count would reach
    // 32: 63 s is 31 x 2 s, but 64 s becomes 2 x 30 s. Likewise 960 s is 16 x 1 min, 1920 s is 3 x
    // 10 min, 19200 s is 5 x 1 h, 115200 s is 3 x 10 h and 1152000 s is 1 x 320 h. The largest
    // value is 31 x 320 h = 35712000 s.
    const Case cases[] = {
        {0, "01100000"},       {63, "01111111"},      {64, "10000010"},       {959, "10011111"},
        {960, "10110000"},     {1919, "10111111"},    {1920, "00000011"},     {19199, "00011111"},
        {19200, "00100101"},   {115199, "00111111"},  {115200, "01000011"},   {252000, "01000111"},
        {1151999, "01011111"}, {1152000, "11000001"}, {35712000, "11011111"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tau_s);
        EXPECT_EQ(octet_text(vorn::psm_tau_octet(c.tau_s)), c.text);
    }
}

TEST(PsmEncoding, ActiveTime) {
    struct Case {
        unsigned active_s;
        const char* text;
    };
    // Three units are used here: 2 s, 1 min and 6 min. So 30 s is 15 x 2 s, 64 s is 1 x 1 min,
    // 1920 s is 5 x 6 min (1800 s), and the top is 31 x 6 min = 11160 s.
    const Case cases[] = {
        {0, "00000000"},    {30, "00001111"},   {63, "00011111"},    {64, "00100001"},
        {1919, "00111111"}, {1920, "01000101"}, {11160, "01011111"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.active_s);
        EXPECT_EQ(octet_text(vorn::psm_active_octet(c.active_s)), c.text);
    }
}

TEST(PsmDecoding, ReportedTimersInSeconds) {
    struct Case {
        const char* text;
        int32_t tau_s;
        int32_t active_s;
    };
    // Each text is read both ways, since the unit bits differ in meaning: 01000111 is 7 x 10 h as
    // the update timer but 7 x 6 min as the active time. Unit bits 111 and malformed texts give
    // -1, so -1 covers both "deactivated" and "unreadable". Quotes must come as a pair or not at
    // all.
    const Case cases[] = {
        {"\"01000111\"", 252000, 7 * 360},
        {"01000111", 252000, 7 * 360},  // without quotes
        {"\"01100101\"", 10, 300},      // active time: undefined units count in minutes
        {"\"10000010\"", 60, 120},
        {"\"10100011\"", 180, 180},
        {"\"00000011\"", 1800, 6},
        {"\"00100101\"", 18000, 300},
        {"\"11000001\"", 1152000, 60},
        {"\"00001111\"", 9000, 30},
        {"\"11100000\"", -1, -1},  // deactivated
        {"\"11111111\"", -1, -1},
        {"\"0100011\"", -1, -1},    // seven digits
        {"\"010001110\"", -1, -1},  // nine digits
        {"\"0100011x\"", -1, -1},
        {"\"01000111", -1, -1},  // unclosed quote
        {"01000111\"", -1, -1},  // unopened quote
        {"\"\"", -1, -1},
        {"", -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(vorn::psm_tau_seconds(c.text), c.tau_s);
        EXPECT_EQ(vorn::psm_active_seconds(c.text), c.active_s);
    }
}

TEST(PsmReply, ParsesTheReportedLine) {
    // -7 is a value the parser does not produce in these cases, unlike 0 and -1, so it marks a
    // field left alone.
    const PSMINFO before = {-7, -7, -7};
    struct Case {
        const char* name;
        const char* line;
        int result;
        PSMINFO after;
    };
    // The number of commas decides the outcome. Four store the mode and both timers, with -1 for a
    // timer that cannot be read; none clears all three fields, whatever the mode digit says; the
    // other counts tried leave the structure untouched.
    const Case cases[] = {
        {"enabled",
         "+CPSMS: 1,,,\"01000111\",\"00001111\"\r\n",
         vorn::PARSE_STORED,
         {1, 252000, 30}},
        {"disabled",
         "+CPSMS: 0,,,\"00100101\",\"00100001\"\r\n",
         vorn::PARSE_STORED,
         {0, 18000, 60}},
        {"unreadable_timers", "+CPSMS: 1,,,\"111xxxxx\",\"\"\r\n", vorn::PARSE_STORED, {1, -1, -1}},
        {"mode_only", "+CPSMS: 1\r\n", vorn::PARSE_CLEARED, {0, 0, 0}},
        {"nothing_after_the_colon", "+CPSMS:", vorn::PARSE_CLEARED, {0, 0, 0}},
        {"two_commas", "+CPSMS: 1,,\r\n", vorn::PARSE_NOTHING, before},
        {"three_commas", "+CPSMS: 1,,,\"01000111\"\r\n", vorn::PARSE_NOTHING, before},
        {"five_commas", "+CPSMS: 1,,,\"01000111\",\"00001111\",\"0\"\r\n", vorn::PARSE_NOTHING,
         before},
        {"seven_commas", "+CPSMS: 1,,,,,,,\r\n", vorn::PARSE_NOTHING, before},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char line[300];
        // The parser takes a writable line, so the literal is copied into a buffer far larger than
        // the table's longest text.
        std::strcpy(line, c.line);
        PSMINFO info = before;
        EXPECT_EQ(vorn::parse_cpsms(line, &info), c.result);
        EXPECT_EQ(info.enabled, c.after.enabled);
        EXPECT_EQ(info.tau, c.after.tau);
        EXPECT_EQ(info.active_time, c.after.active_time);
    }
}

class PsmTest : public vorn_test::ReadyBoardTest {};

TEST_F(PsmTest, SetSendsTheTimerTexts) {
    struct Case {
        int enable;
        unsigned tau_s;
        unsigned active_s;
        const char* line;
    };
    // The last case switches the mode off with timers far out of range: they are neither checked
    // nor sent, and the command carries the mode alone.
    const Case cases[] = {
        {1, 252000, 30, "AT+CPSMS=1,,,\"01000111\",\"00001111\"\r"},
        {1, 0, 0, "AT+CPSMS=1,,,\"01100000\",\"00000000\"\r"},
        {1, 35712000, 11160, "AT+CPSMS=1,,,\"11011111\",\"01011111\"\r"},
        {0, 4000000000u, 4000000000u, "AT+CPSMS=0\r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        restart_watch();
        EXPECT_EQ(lte_set_psm(c.enable, c.tau_s, c.active_s), 1);
        EXPECT_EQ(Vorn_error, ERR_NONE);
        EXPECT_EQ(vornsim::board().take_sent(vorn::UART2), c.line);
        EXPECT_EQ(vorn::testing::state(), vorn::ST_READY);
    }
}

TEST_F(PsmTest, SetRefusesTimersOutOfRange) {
    // One second past each maximum (31 x 320 h and 31 x 6 min), and the largest unsigned value,
    // which is what a caller's -1 turns into.
    const unsigned cases[][2] = {{35712001, 0}, {0, 11161}, {4294967295u, 30}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c[0]) + " " + std::to_string(c[1]));
        // Reset for each pair, so that an error left by the previous one cannot satisfy the check.
        Vorn_error = ERR_NONE;
        EXPECT_EQ(lte_set_psm(1, c[0], c[1]), 0);
        EXPECT_EQ(Vorn_error, ERR_INVALID);
        EXPECT_EQ(vorn::testing::state(), vorn::ST_READY);
    }
    // The range check comes before the exchange, so the modem sees no command at all.
    EXPECT_TRUE(vornsim::modem().commands().empty());
}

TEST_F(PsmTest, SetReportsTheModemsRefusal) {
    vornsim::modem().on("AT+CPSMS=", {"ERROR"});
    // Both timers are within range, so the failure is the modem's. It is reported as ERR_FAIL,
    // which a caller can tell from the ERR_INVALID of a bad argument.
    EXPECT_EQ(lte_set_psm(1, 3600, 60), 0);
    EXPECT_EQ(Vorn_error, ERR_FAIL);
    EXPECT_EQ(vorn::testing::state(), vorn::ST_READY);
}

// What is set in seconds reads back in seconds.
TEST_F(PsmTest, SetThenGetSpeakTheSameUnit) {
    // Both values are whole units, 7 x 10 h and 15 x 2 s, so they survive the round trip
    // unchanged.
    ASSERT_EQ(lte_set_psm(1, 252000, 30), 1);
    PSMINFO info = {-7, -7, -7};
    EXPECT_EQ(lte_get_psm(&info), 1);
    EXPECT_EQ(Vorn_error, ERR_NONE);
    EXPECT_EQ(info.enabled, 1);
    EXPECT_EQ(info.tau, 252000);
    EXPECT_EQ(info.active_time, 30);
    EXPECT_EQ(vornsim::modem().commands().back(), "AT+CPSMS?");
    EXPECT_EQ(vorn::testing::state(), vorn::ST_READY);

    // Values between units read back rounded down to the unit.
    ASSERT_EQ(lte_set_psm(1, 1000, 100), 1);
    EXPECT_EQ(lte_get_psm(&info), 1);
    EXPECT_EQ(info.tau, 960);
    EXPECT_EQ(info.active_time, 60);
}

TEST_F(PsmTest, GetFollowsTheReplyLines) {
    struct Case {
        const char* name;
        std::vector<std::string> answer;
        int result;
        int error;
        int32_t tau_s;  // -7: untouched
        int64_t min_ms;
        int64_t max_ms;
    };
    // Values are stored as their line arrives, before the final answer is known: in the "error"
    // case the call returns 0 and yet tau holds 18000. An OK ends the query just when a +CPSMS
    // line came before it.
    const Case cases[] = {
        {"ok_before_the_line_is_skipped",
         {"OK", "+CPSMS: 1,,,\"00100101\",\"00001111\"", "OK"},
         1,
         ERR_NONE,
         18000,
         0,
         100},
        {"mode_only_clears", {"+CPSMS: 0", "OK"}, 1, ERR_NONE, 0, 0, 100},
        {"error", {"+CPSMS: 1,,,\"00100101\",\"00001111\"", "ERROR"}, 0, ERR_FAIL, 18000, 0, 100},
        // Quiet reads are passed over until the whole query has had its time.
        {"ok_alone", {"OK"}, 0, ERR_TIMEOUT, -7, 3000, 4010},
        {"silence", {}, 0, ERR_TIMEOUT, -7, 3000, 4010},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the previous case's rule, so that each case is answered by its own lines alone.
        vornsim::modem().clear_rules();
        if (c.answer.empty()) {
            vornsim::modem().silence("AT+CPSMS?");
        } else {
            vornsim::modem().on("AT+CPSMS?", c.answer);
        }
        // Started after the rule is in place and right before the call, so the measured time is
        // the query's own.
        restart_watch();
        PSMINFO info = {-7, -7, -7};
        EXPECT_EQ(lte_get_psm(&info), c.result);
        EXPECT_EQ(Vorn_error, c.error);
        EXPECT_EQ(info.tau, c.tau_s);
        EXPECT_GE(elapsed_ms(), c.min_ms);
        EXPECT_LE(elapsed_ms(), c.max_ms);
        EXPECT_EQ(vorn::testing::state(), vorn::ST_READY);
    }
}

TEST_F(PsmTest, RefusedOutsideTheReadyState) {
    for (int state : {vorn::ST_CLOSED, vorn::ST_BUSY, vorn::ST_FAILED}) {
        SCOPED_TRACE(state);
        vorn::testing::set_state(state);
        PSMINFO info = {-7, -7, -7};
        EXPECT_EQ(lte_set_psm(1, 3600, 60), 0);
        EXPECT_EQ(Vorn_error, ERR_STATE);
        // Cleared between the two calls; otherwise the error from the set would hide a get that
        // reports none.
        Vorn_error = ERR_NONE;
        EXPECT_EQ(lte_get_psm(&info), 0);
        EXPECT_EQ(Vorn_error, ERR_STATE);
        EXPECT_EQ(info.enabled, -7);
        // A refusal must not move the driver to another state, not even out of ST_FAILED.
        EXPECT_EQ(vorn::testing::state(), state);
    }
    EXPECT_TRUE(vornsim::modem().commands().empty());
}

}  // namespace
