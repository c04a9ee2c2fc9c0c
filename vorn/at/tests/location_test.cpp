/*
 * Checks how position sentences become a latitude, a longitude and a UTC time, at three depths.
 * Sentences first go straight to the parser through a writable copy, then into the location ring
 * for lte_loc_receive to pick from, and finally a simulated modem produces them between
 * lte_loc_start and lte_loc_stop. Waits are measured on the simulated board's clock. The modem
 * tests share the locating flag, which start requires to be 0 and stop requires to be 1, so the
 * order of calls within a test matters.
 */
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "tests/support/board_fixture.h"
#include "vorn/at/settings.h"
#include "vorn/link/bridge.h"
#include "vorn/link/rings.h"
#include "vorn/testing.h"

namespace {

using vorn_test::BoardTest;

// Microseconds in a millisecond: the board's clock and sleeps count in microseconds, while limits
// here are written in milliseconds.
constexpr int64_t kMs = 1000;
constexpr double kFixTime = 1704078900.0;  // 2024-01-01 03:15:00 UTC

// Has 12 commas, the fewest these tests see accepted. Coordinates hold degrees and minutes run
// together: 3539.1234 is 35 + 39.1234 / 60 = 35.652057 degrees, and 13945.6789 is 139 + 45.6789 /
// 60 = 139.761315.
const char kTokyo[] = "$GNRMC,031500.00,A,3539.1234,N,13945.6789,E,0.012,,010124,,,A*5C\r\n";

struct Parsed {
    int result;
    LOCINFO loc;
};

// The parser takes a writable char pointer, so it gets a private copy and the literals in the case
// tables stay untouched.
Parsed parse(const std::string& sentence) {
    std::vector<char> line(sentence.begin(), sentence.end());
    // The iterator range of a std::string leaves out its terminator, so it has to be added for the
    // parser to find the end.
    line.push_back('\0');
    // No accepted case expects -1, so a field still at -1 afterwards shows that the parser did not
    // write it.
    Parsed parsed = {0, {-1.0, -1.0, -1.0}};
    parsed.result = vorn::parse_gnrmc(line.data(), &parsed.loc);
    return parsed;
}

TEST(LocationSentence, PositionAndTime) {
    struct Case {
        const char* name;
        const char* sentence;
        double latitude;
        double longitude;
        double time;
    };
    // The hemisphere letter does not change the sign: 4807.038,S gives 48 + 7.038 / 60 = +48.1173.
    // A V status with empty coordinates still returns 1, with a position of 0, 0 and the time that
    // was sent.
    const Case cases[] = {
        {"reference_position", kTokyo, 35.65205666666667, 139.76131500000002, kFixTime},
        {"southern_and_western_stay_positive",
         "$GNRMC,123519.00,A,4807.038,S,01131.000,W,022.4,084.4,230394,003.1,W,A*6A\r\n", 48.1173,
         11.516666666666667, 3920186119.0},  // two-digit years count from 2000
        {"last_second_of_2099", "$GNRMC,235959.00,A,3539.1234,N,13945.6789,E,,,311299,,,A\r\n",
         35.65205666666667, 139.76131500000002, 4102444799.0},  // past a 32-bit time_t
        {"no_fix", "$GNRMC,031500.00,V,,,,,,,010124,,,N*5D\r\n", 0.0, 0.0, kFixTime},
        {"more_than_fifteen_commas",
         "$GNRMC,031500.00,A,3539.1234,N,13945.6789,E,0.012,,010124,,,A,1,2,3,4,5,6\r\n",
         35.65205666666667, 139.76131500000002, kFixTime},
        {"no_line_end", "$GNRMC,031500.00,A,3539.1234,N,13945.6789,E,,,010124,,,A",
         35.65205666666667, 139.76131500000002, kFixTime},
        // Too short for its pairs: the position is still used, the time is 0.
        {"empty_date_and_time", "$GNRMC,,V,,,,,,,,,,N*6B\r\n", 0.0, 0.0, 0.0},
        {"short_time", "$GNRMC,0315,A,3539.1234,N,13945.6789,E,,,010124,,,A\r\n", 35.65205666666667,
         139.76131500000002, 0.0},
        {"short_date", "$GNRMC,031500.00,A,3539.1234,N,13945.6789,E,,,0101,,,A\r\n",
         35.65205666666667, 139.76131500000002, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Parsed parsed = parse(c.sentence);
        EXPECT_EQ(parsed.result, 1);
        EXPECT_NEAR(parsed.loc.latitude, c.latitude, 1e-4);
        EXPECT_NEAR(parsed.loc.longitude, c.longitude, 1e-4);
        // Whole seconds of this size are exact in a double, so the time is compared without a
        // tolerance.
        EXPECT_EQ(parsed.loc.time, c.time);
    }
    // The reference position to the last bit of a double.
    const Parsed tokyo = parse(kTokyo);
    EXPECT_DOUBLE_EQ(tokyo.loc.latitude, 35.65205666666667);
    EXPECT_DOUBLE_EQ(tokyo.loc.longitude, 139.76131500000002);
}

// With 11 commas or fewer the parser returns 0 and leaves the caller's structure as it was, even
// where the position and date fields could be read.
TEST(LocationSentence, TooFewFieldsAreNotUsed) {
    for (const char* sentence : {
             "$GNRMC,031500.00,A,3539.1234,N,13945.6789,E,0.012,,010124,,A\r\n",  // 11 commas
             "$GNRMC\r\n",
             "$GNRMC",
         }) {
        SCOPED_TRACE(sentence);
        const Parsed parsed = parse(sentence);
        EXPECT_EQ(parsed.result, 0);
        EXPECT_EQ(parsed.loc.latitude, -1.0);
        EXPECT_EQ(parsed.loc.time, -1.0);
    }
}

// The sentence is in UTC: the host's time zone must not shift the result.
TEST(LocationSentence, TimeIsUtcInEveryTimeZone) {
    const char* saved = std::getenv("TZ");
    // Copied because the setenv calls below may invalidate the string getenv returned. After the
    // loop the pointer itself serves just to tell a set TZ from an unset one.
    const std::string saved_tz = saved != nullptr ? saved : "";
    for (const char* zone :
         {"UTC0", "JST-9", "EST5EDT,M3.2.0,M11.1.0", "NZST-12NZDT,M9.5.0,M4.1.0/3"}) {
        SCOPED_TRACE(zone);
        setenv("TZ", zone, 1);
        // The C library takes up a changed TZ here; without it, a conversion could go on using the
        // previous zone.
        tzset();
        EXPECT_EQ(parse(kTokyo).loc.time, kFixTime);
        // 15 July 2026, 12:00:00 UTC. Together with the January sentence it puts both the New York
        // style and the New Zealand style zone into daylight saving once, so an hour's shift would
        // show as well as a whole zone offset.
        EXPECT_EQ(parse("$GNRMC,120000,A,,,,,,,150726,,,A\r\n").loc.time, 1784116800.0);
    }
    // An unset TZ is not the same as an empty one, so it is removed again rather than set to "".
    if (saved != nullptr) {
        setenv("TZ", saved_tz.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

// Sentences filed straight into the location ring, as the receive thread would.
class LocationRingTest : public BoardTest {};

// One call passes over other sentence types and a GNRMC with too few fields, then returns the
// first usable one. The rejected GNRMC carries different coordinates, so taking it by mistake
// would show in the position.
TEST_F(LocationRingTest, ReceiveSkipsToTheNextUsableSentence) {
    ring_fill(vorn::testing::location_ring(),
              "$GNGGA,031500.00,3539.1234,N,13945.6789,E,1,08,1.01,40.0,M,39.4,M,,*47\r\n"
              "$GPGSV,1,1,00*79\r\n"
              "$GNRMC,031500.00,A,1111.1111,N,2222.2222,E,0.012,,010124,,A*5C\r\n"  // 11 commas
              "$GNRMC,031500.00,A,3539.1234,N,13945.6789,E,0.012,,010124,,,A*5C\r\n"
              "$GNGGA,031501.00,,,,,0,00,99.99,,,,,,*40\r\n");
    LOCINFO loc = {-1.0, -1.0, -1.0};
    EXPECT_EQ(lte_loc_receive(&loc), 1);
    EXPECT_DOUBLE_EQ(loc.latitude, 35.65205666666667);
    EXPECT_DOUBLE_EQ(loc.longitude, 139.76131500000002);
    EXPECT_EQ(loc.time, kFixTime);

    // Only a fix-data sentence is left, then nothing comes.
    Vorn_error = ERR_CONNECTED;
    // The remaining GNGGA line must not count as a result: the call consumes it, waits about 300
    // ms for more and leaves loc as the first call filled it.
    const int64_t t0 = vornsim::board().now_us();
    EXPECT_EQ(lte_loc_receive(&loc), 0);
    EXPECT_GE(vornsim::board().now_us() - t0, 300 * kMs);
    EXPECT_LE(vornsim::board().now_us() - t0, 320 * kMs);
    // The error was preset to another code before the call, so this value has to come from the
    // timeout itself.
    EXPECT_EQ(Vorn_error, ERR_TIMEOUT);
    EXPECT_EQ(loc.time, kFixTime);
    EXPECT_EQ(vorn::testing::ring_count(vorn::testing::location_ring()), 0);
}

class LocationTest : public BoardTest {
  protected:
    void SetUp() override {
        BoardTest::SetUp();
        ASSERT_TRUE(bring_up());
        // The handshake's last answer may still be on its way.
        vornsim::board().sleep_us(100 * kMs);
        // Emptied after the sleep, not before, so that a late handshake line cannot be read as the
        // answer to a test's first command.
        vorn::testing::ring_empty(vorn::testing::command_ring());
        restart_watch();
    }
    // Forgets the commands and bytes recorded so far and restarts the clock, so later checks see
    // just what follows.
    void restart_watch() {
        vornsim::modem().clear_commands();
        vornsim::board().take_sent(vorn::UART2);
        t0 = vornsim::board().now_us();
    }
    int64_t elapsed_ms() const { return (vornsim::board().now_us() - t0) / kMs; }
    int64_t t0 = 0;
};

// The simulated receiver has no fix in its first second and one from then on.
TEST_F(LocationTest, ReportsFromStartToStop) {
    EXPECT_EQ(lte_loc_start(), 1);
    EXPECT_EQ(Vorn_error, ERR_NONE);
    EXPECT_EQ(vornsim::board().take_sent(vorn::UART2), "at+klbs=1\r");
    EXPECT_EQ(vorn::testing::locating(), 1);

    // Long enough for the reports of the first two seconds to queue up; the two receives below
    // then take them oldest first.
    vornsim::board().sleep_us(2500 * kMs);
    LOCINFO loc = {-1.0, -1.0, -1.0};
    ASSERT_EQ(lte_loc_receive(&loc), 1);
    EXPECT_EQ(loc.latitude, 0.0);
    EXPECT_EQ(loc.time, kFixTime);
    ASSERT_EQ(lte_loc_receive(&loc), 1);
    EXPECT_DOUBLE_EQ(loc.latitude, 35.0 + 39.1244 / 60.0);
    EXPECT_DOUBLE_EQ(loc.longitude, 139.76131500000002);
    EXPECT_EQ(loc.time, kFixTime + 1);

    EXPECT_EQ(lte_loc_stop(), 1);
    // take_sent also removes what it returns, so this sees the stop command alone and not the
    // start command checked earlier.
    EXPECT_EQ(vornsim::board().take_sent(vorn::UART2), "at+klbs=0\r");
    EXPECT_EQ(vorn::testing::locating(), 0);
    EXPECT_FALSE(vornsim::modem().settings().gnss_on);
}

// A second start, or a stop while not locating, is refused with ERR_STATE before anything is sent
// to the modem.
TEST_F(LocationTest, StartAndStopFollowTheFlag) {
    vorn::testing::set_locating(1);
    EXPECT_EQ(lte_loc_start(), 0);
    EXPECT_EQ(Vorn_error, ERR_STATE);
    vorn::testing::set_locating(0);
    EXPECT_EQ(lte_loc_stop(), 0);
    EXPECT_EQ(Vorn_error, ERR_STATE);
    EXPECT_TRUE(vornsim::modem().commands().empty());

    // Neither looks at the driver state.
    vorn::testing::set_state(vorn::ST_BUSY);
    // Start leaves the flag at 1, which is what the following stop needs; the other way round the
    // stop would be refused.
    EXPECT_EQ(lte_loc_start(), 1);
    EXPECT_EQ(lte_loc_stop(), 1);
}

TEST_F(LocationTest, ModemAnswersOtherThanOk) {
    struct Case {
        const char* name;
        std::vector<std::string> answer;  // empty: silence
        int error;
        int64_t min_ms;
    };
    const Case cases[] = {
        {"error_is_a_refused_request", {"+CREG: 1", "ERROR"}, ERR_INVALID, 0},
        {"lower_case_ok_is_not_taken", {"ok"}, ERR_TIMEOUT, 1000},
        {"silence", {}, ERR_TIMEOUT, 1000},
    };
    // The second's limit is the whole answer's: reports that keep coming
    // (one every 400 ms for a minute) do not extend it.
    for (int ms = 400; ms <= 60000; ms += 400) {
        // Scheduled once for the whole table: 150 lines over a minute, while the three cases need
        // about four seconds of waiting between them.
        vornsim::modem().emit_line("+CREG: 1", ms);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vornsim::modem().clear_rules();
        if (c.answer.empty()) {
            // The shorter text covers both at+klbs=1 and at+klbs=0, so the start and the stop
            // below meet the same behaviour.
            vornsim::modem().silence("at+klbs");
        } else {
            vornsim::modem().on("at+klbs", c.answer);
        }
        restart_watch();
        EXPECT_EQ(lte_loc_start(), 0);
        EXPECT_EQ(Vorn_error, c.error);
        // A failed start leaves the flag at 0, so that it can be tried again without a stop first.
        EXPECT_EQ(vorn::testing::locating(), 0);
        EXPECT_GE(elapsed_ms(), c.min_ms);
        EXPECT_LE(elapsed_ms(), c.min_ms + 100);

        // A stop counts as done whatever the modem says.
        vorn::testing::set_locating(1);
        EXPECT_EQ(lte_loc_stop(), 0);
        EXPECT_EQ(Vorn_error, c.error);
        EXPECT_EQ(vorn::testing::locating(), 0);
    }
    vornsim::modem().clear_rules();
    // The last stop failed but cleared the flag, so a start succeeds as soon as the modem answers
    // normally again.
    EXPECT_EQ(lte_loc_start(), 1);
}

}  // namespace
