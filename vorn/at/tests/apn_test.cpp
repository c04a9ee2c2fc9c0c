/*
 * Checks the provisioning of the modem's access point settings at three levels: the text check
 * alone, the progress value derived from the driver state, and whole lte_setupAPN calls against a
 * simulated modem. The whole runs script the modem's answers where a failure is wanted, make one
 * call, then compare its result with Vorn_error, SetupAPNState, the driver state and the log of
 * commands the modem received. The counter, the driver state and the modem's rules outlast a call,
 * so the looping tests set what a case depends on before making it.
 */
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/board_fixture.h"
#include "vorn/at/settings.h"
#include "vorn/link/bridge.h"
#include "vorn/testing.h"

namespace {

using vorn_test::BoardTest;

// The board's clock counts microseconds; multiplying by this turns milliseconds into its unit.
constexpr int64_t kMs = 1000;

TEST(ApnTexts, BoundsAndForbiddenBytes) {
    const std::string apn_234(234, 'a');
    const std::string apn_235(235, 'a');
    struct Case {
        const char* name;
        const char* pdp_type;
        const char* apn;
        bool ok;
    };
    // The length cases isolate the two bounds. 235 bytes with an empty type stay under the joint
    // limit of 240, so only the APN limit of 234 can refuse them; "IPV4V6x" with 234 bytes makes
    // 241, so only the joint limit can. The non-ASCII case matters because such bytes are negative
    // where char is signed, and a plain "below space" comparison would take them for control
    // bytes.
    const Case cases[] = {
        {"plain", "IPV4V6", "iot.example.net", true},
        {"empty_apn", "IPV4V6", "", true},
        {"non_ascii_bytes", "IP", "caf\xc3\xa9.example", true},
        {"longest_apn", "IPV4V6", apn_234.c_str(), true},  // 240 together
        {"apn_too_long", "", apn_235.c_str(), false},
        {"texts_together_too_long", "IPV4V6x", apn_234.c_str(), false},
        {"null_apn", "IPV4V6", nullptr, false},
        {"null_pdp_type", nullptr, "iot.example.net", false},
        {"quote_in_apn", "IPV4V6", "iot\".example", false},
        {"quote_in_pdp_type", "IP\"", "iot.example", false},
        {"carriage_return", "IPV4V6", "iot\r.example", false},
        {"line_feed", "IPV4V6", "iot.example\n", false},
        {"control_byte", "IPV4\x01", "iot.example", false},
        {"delete", "IPV4V6", "iot\x7f", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vorn::apn_texts_ok(c.pdp_type, c.apn), c.ok);
    }
}

TEST(ApnProgress, ReportedByState) {
    struct Case {
        int state;
        int counter;
        bool complete;  // the last run's every step succeeded
        int reported;
    };
    // While busy the counter is reported as it stands, 0 included. In the other states listed it
    // gives 15 only when the completion flag is set, and -1 otherwise: a counter of 15 alone does
    // not prove success.
    const Case cases[] = {
        {vorn::ST_BUSY, 7, false, 7},     {vorn::ST_BUSY, 15, false, 15},
        {vorn::ST_BUSY, 0, false, 0},     {vorn::ST_READY, 15, true, 15},
        {vorn::ST_READY, 15, false, -1},  {vorn::ST_READY, 3, false, -1},
        {vorn::ST_READY, 0, false, -1},   {vorn::ST_CLOSED, 15, true, 15},
        {vorn::ST_FAILED, 14, false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.state) + " " + std::to_string(c.counter));
        vorn::testing::set_state(c.state);
        SetupAPNState = c.counter;
        vorn::testing::set_apn_complete(c.complete);
        EXPECT_EQ(getSetupApnState(), c.reported);
    }
    // This test has no fixture class and writes process-wide state, so it puts back closed, 0 and
    // incomplete for whatever test runs next.
    vorn::testing::set_state(vorn::ST_CLOSED);
    SetupAPNState = 0;
    vorn::testing::set_apn_complete(false);
}

class ApnTest : public vorn_test::ReadyBoardTest {
  protected:
    // The commands the modem received, with each run of readiness probes
    // shown once.
    static std::vector<std::string> commands() {
        std::vector<std::string> seen;
        for (const std::string& command : vornsim::modem().commands()) {
            // Only adjacent probes are merged: "at", "at", "at+cfun=6", "at" becomes "at",
            // "at+cfun=6", "at". The expected lists therefore do not depend on how many probes a
            // restart takes.
            if (command != "at" || seen.empty() || seen.back() != "at") {
                seen.push_back(command);
            }
        }
        return seen;
    }
    // Counts exact matches in the raw log, so repeated attempts show up here.
    static int count(const std::string& command) {
        const std::vector<std::string> all = vornsim::modem().commands();
        return static_cast<int>(std::count(all.begin(), all.end(), command));
    }
};

TEST_F(ApnTest, FullRunProvisionsTheModem) {
    // Sample the progress every 20 ms while the sequence runs.
    // The samples outlive the test body: events may still run during tear-down.
    auto samples = std::make_shared<std::vector<int>>();
    // Schedules 6000 samples in advance, covering 120 s, because the call below blocks until the
    // sequence ends.
    for (int64_t at = t0; at < t0 + 120000 * kMs; at += 20 * kMs) {
        vornsim::board().schedule(at, [samples] {
            const int value = getSetupApnState();
            // Storing changes only leaves no equal neighbours, so the sorted check further down
            // means that the progress strictly rises.
            if (samples->empty() || samples->back() != value) {
                samples->push_back(value);
            }
        });
    }
    const APNINFO info = {"IP", "iot.example.net"};
    EXPECT_EQ(lte_setupAPN(&info), 1);
    // Taken before the later sleep, so that the duration check measures the call alone.
    const int64_t end = vornsim::board().now_us();
    EXPECT_EQ(Vorn_error, ERR_NONE);
    EXPECT_EQ(SetupAPNState, 15);
    EXPECT_EQ(getSetupApnState(), 15);
    EXPECT_EQ(vorn::testing::state(), vorn::ST_READY);
    EXPECT_EQ(commands(), (std::vector<std::string>{
                              "AT+CGDCONT=1,\"IPV4V6\",\"iot.example.net\"",
                              "AT+CGAUTH=1,0",
                              "AT+CGDCONT=2,\"IP\",\"iot.example.net\"",
                              "AT+CGAUTH=2,0",
                              "at+cfun=6",
                              "at",
                              "AT+KCOMSET=0",
                              "AT+CEDRXS=1,4,\"0010\",\"0011\"",
                              "AT+CPSMS=0,,,\"01000111\",\"00001111\"",
                              "AT+KNIPR=9600",
                              "AT+IPR=9600",
                              "AT+KXCFGNP=3000,1372",
                              "at+cfun=6",
                              "at",
                          }));
    const vornsim::ModemSettings& settings = vornsim::modem().settings();
    EXPECT_EQ(settings.contexts.at(1), "\"IPV4V6\",\"iot.example.net\"");
    EXPECT_EQ(settings.contexts.at(2), "\"IP\",\"iot.example.net\"");
    EXPECT_EQ(settings.ipr, 9600);
    EXPECT_EQ(settings.edrx_mode, 1);

    // Seen from outside: the steps in order while busy, then 15 for good.
    vornsim::board().sleep_us(100 * kMs);
    // The 100 ms sleep leaves room for about five more samples, so the last entry shows the value
    // after the call returned. The values 5 and 13 looked for below are the positions of the two
    // restarts in the command list.
    const std::vector<int> progress = *samples;
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 15);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_GE(progress.front(), 1);
    EXPECT_NE(std::find(progress.begin(), progress.end(), 5), progress.end());
    EXPECT_NE(std::find(progress.begin(), progress.end(), 13), progress.end());
    EXPECT_GT(end - t0, 2 * 500 * kMs);  // two restarts of the modem
}

TEST_F(ApnTest, StopsAtTheFailingStep) {
    struct Case {
        const char* name;
        const char* prefix;  // the failing command
        bool silent;
        int attempts;  // how often the failing command was sent
        int state;     // SetupAPNState afterwards
        int error;
    };
    // The counter ends one past the failing step: step 2 leaves 3, step 5 leaves 6, step 12 leaves
    // 13. An ordinary command is sent five times before the run gives up, a restart once. ERROR
    // answers give ERR_FAIL, silence gives ERR_TIMEOUT.
    const Case cases[] = {
        {"step_2_error", "AT+CGAUTH=1", false, 5, 3, ERR_FAIL},
        {"step_5_restart_refused", "at+cfun=6", false, 1, 6, ERR_FAIL},
        {"step_12_silent", "AT+KXCFGNP", true, 5, 13, ERR_TIMEOUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the ERROR rule of an earlier case would stop the run at step 2 before the
        // later step is reached.
        vornsim::modem().clear_rules();
        if (c.silent) {
            vornsim::modem().silence(c.prefix);
        } else {
            vornsim::modem().on(c.prefix, {"ERROR"});
        }
        vornsim::modem().clear_commands();
        const APNINFO info = {"IPV4V6", "iot.example.net"};
        EXPECT_EQ(lte_setupAPN(&info), 0);
        EXPECT_EQ(Vorn_error, c.error);
        EXPECT_EQ(SetupAPNState, c.state);
        EXPECT_EQ(getSetupApnState(), -1);
        EXPECT_EQ(vorn::testing::state(), vorn::ST_READY);
        // The failing command is the last one sent.
        const std::vector<std::string> sent = vornsim::modem().commands();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().compare(0, std::string(c.prefix).size(), c.prefix), 0);
        // The whole last command is counted, since the case holds only its beginning:
        // "AT+CGAUTH=1" was sent as "AT+CGAUTH=1,0".
        EXPECT_EQ(count(sent.back()), c.attempts);
        // Let a restart that was asked for finish before the next case.
        vornsim::board().sleep_us(2000 * kMs);
        vorn::testing::ring_empty(vorn::testing::command_ring());
    }
}

TEST_F(ApnTest, FinalReadinessDecidesTheResult) {
    // Every command is answered OK without its effects, and the readiness
    // probe only once: the second one meets ERROR for good.
    vornsim::modem().on("at", {"ERROR"});
    // The rules depend on their order: this single OK has to win over the lasting ERROR added
    // before it, or the run would stop at the probe after the first restart. "at+cfun=6" also
    // begins with "at", so it needs its own rule below.
    vornsim::modem().on("at", {"OK"}, 0, 1);
    vornsim::modem().on("AT+", {"OK"});
    vornsim::modem().on("at+cfun=6", {"OK", "+KEDRXR: 0"});
    const APNINFO info = {"IPV4V6", "iot.example.net"};
    EXPECT_EQ(lte_setupAPN(&info), 0);
    EXPECT_EQ(Vorn_error, ERR_FAIL);
    // Every step ran, but the run did not succeed: "ran through" is only
    // said of a run whose every step succeeded.
    EXPECT_EQ(SetupAPNState, 15);
    EXPECT_EQ(getSetupApnState(), -1);
    EXPECT_EQ(vorn::testing::state(), vorn::ST_READY);
}

TEST_F(ApnTest, RefusedBeforeAnythingIsSent) {
    const std::string long_apn(235, 'a');
    struct Case {
        const char* name;
        int state;
        bool null_record;
        APNINFO info;
        int error;
    };
    // The driver state is judged before the record, so a busy driver gives ERR_STATE even for a
    // null record. The quote case would close the quoted APN early and add a further value to the
    // command line.
    const Case cases[] = {
        {"closed", vorn::ST_CLOSED, false, {"IP", "iot"}, ERR_STATE},
        {"busy", vorn::ST_BUSY, false, {"IP", "iot"}, ERR_STATE},
        {"failed", vorn::ST_FAILED, false, {"IP", "iot"}, ERR_STATE},
        {"busy_wins_over_a_null_record", vorn::ST_BUSY, true, {nullptr, nullptr}, ERR_STATE},
        {"null_record", vorn::ST_READY, true, {nullptr, nullptr}, ERR_INVALID},
        {"null_apn", vorn::ST_READY, false, {"IP", nullptr}, ERR_INVALID},
        {"quote", vorn::ST_READY, false, {"IP", "iot\",\"x"}, ERR_INVALID},
        {"line_end", vorn::ST_READY, false, {"IP\r", "iot"}, ERR_INVALID},
        {"too_long", vorn::ST_READY, false, {"IP", long_apn.c_str()}, ERR_INVALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vorn::testing::set_state(c.state);
        // A nonzero start makes the reset visible: a refused call also sets the counter to 0,
        // while the driver state stays as it was.
        SetupAPNState = 15;  // left by an earlier run
        EXPECT_EQ(lte_setupAPN(c.null_record ? nullptr : &c.info), 0);
        EXPECT_EQ(Vorn_error, c.error);
        EXPECT_EQ(SetupAPNState, 0);
        EXPECT_EQ(vorn::testing::state(), c.state);
        // A busy driver reports the raw counter, here 0, so -1 is expected only in the other
        // states.
        if (c.state != vorn::ST_BUSY) {
            EXPECT_EQ(getSetupApnState(), -1);
        }
    }
    // The log is not cleared inside the loop, so one check after it covers the refusals of every
    // case.
    EXPECT_TRUE(vornsim::modem().commands().empty());
}

}  // namespace

namespace {

TEST_F(ApnTest, LongestApnReachesTheModemWhole) {
    // Its context lines are about twice the transmit FIFO's depth.
    const std::string apn(LTE_APN_MAX, 'n');
    // With 234 bytes of APN the first context line has 258 characters before its line end: 13 up
    // to the first quote, 8 for the quoted IPV4V6, a comma, and 236 for the quoted APN. That
    // nearly fills the 260-byte command buffer.
    const APNINFO info = {"IP", apn.c_str()};
    EXPECT_EQ(lte_setupAPN(&info), 1);
    EXPECT_EQ(Vorn_error, ERR_NONE);
    const vornsim::ModemSettings& settings = vornsim::modem().settings();
    EXPECT_EQ(settings.contexts.at(1), "\"IPV4V6\",\"" + apn + "\"");
    EXPECT_EQ(settings.contexts.at(2), "\"IP\",\"" + apn + "\"");
    // Every command was accepted at its first attempt.
    EXPECT_EQ(count("AT+CGAUTH=1,0"), 1);
    EXPECT_EQ(count("AT+KCOMSET=0"), 1);
}

}  // namespace
