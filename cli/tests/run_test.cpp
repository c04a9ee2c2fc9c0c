// The tool's commands run on the simulated board: what they print, what
// they send to the modem, and their exit statuses.
#include "cli/run.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cli/options.h"
#include "cli/stop.h"
#include "cli/tests/cli_run.h"

namespace {

using vorn_cli::Cmd;
using vorn_cli::Invocation;

using cli_test::CliBoardTest;
using cli_test::lines_of;
using cli_test::Result;
using cli_test::run;
using cli_test::sent;
using cli_test::StopRequest;

// Adds nothing to CliBoardTest, so these tests take the base class's board options as they are;
// the two fixtures further down differ only by overriding options().
class CliRun : public CliBoardTest {};

TEST_F(CliRun, StatusPrintsTheThreeIndicators) {
    const Result r = run({"status"});
    EXPECT_EQ(r.status, vorn_cli::EXIT_OK) << r.err;
    EXPECT_EQ(r.out, "ind2: 3\nind3: 1\nind7: 1\n");
    EXPECT_TRUE(sent("at+cind?"));
}

// One invocation and what it must print with --json. `lines` counts the result as well as the
// records: two fixes and the result make 3 for gnss, fourteen steps and the result make 15 for
// apn.
struct JsonCase {
    std::vector<std::string> args;
    std::string last;  // the final result's line
    size_t lines;      // records before it, and the result
};

// The cases share one board and run in this order, so the bare edrx, which expects the setting to
// be off, has to run while no earlier case has switched it on.
TEST_F(CliRun, EveryRunEndsInOneJsonResultWithOk) {
    const JsonCase cases[] = {
        {{"status"}, R"({"command":"status","ok":true,"ind2":3,"ind3":1,"ind7":1})", 1},
        {{"edrx"}, R"({"command":"edrx","ok":true,"enabled":false,"cycle":0,"ptw":0})", 1},
        {{"psm", "252000", "30"},
         R"({"command":"psm","ok":true,"enabled":true,"tau":252000,"active_time":30})",
         1},
        {{"gnss", "--count", "2"}, R"({"command":"gnss","ok":true,"fixes":2})", 3},
        {{"apn", "iot.example"},
         R"({"command":"apn","ok":true,"apn":"iot.example","pdp_type":"IPV4V6"})",
         15},
        {{"reset"}, R"({"command":"reset","ok":true})", 1},
        {{"shutdown"}, R"({"command":"shutdown","ok":true})", 1},
        {{"factory-reset", "--yes"}, R"({"command":"factory-reset","ok":true})", 1},
    };
    for (const JsonCase& c : cases) {
        std::vector<std::string> args = c.args;
        // The flag goes after the command's own arguments here, while other tests put it before
        // the command; both positions have to be accepted.
        args.push_back("--json");
        const Result r = run(args);
        EXPECT_EQ(r.status, vorn_cli::EXIT_OK) << c.args[0] << ": " << r.err;
        const std::vector<std::string> lines = lines_of(r.out);
        // An assertion that ends the test, because back() on an empty vector below would be
        // undefined.
        ASSERT_EQ(lines.size(), c.lines) << r.out;
        EXPECT_EQ(lines.back(), c.last);
        // Written as i + 1 < size() because size() - 1 on an unsigned zero would wrap round. The
        // last line is left out, as it is the result and does carry "ok".
        for (size_t i = 0; i + 1 < lines.size(); ++i) {  // records carry no "ok"
            EXPECT_EQ(lines[i].find("\"ok\""), std::string::npos) << lines[i];
        }
    }
}

// The eDRX values reported are those of the setting's table, exactly,
// though the driver hands them over in single precision.
TEST_F(CliRun, EdrxReportsTheTableValuesExactly) {
    // The expected numbers are kept as text so that the digits themselves are compared. In single
    // precision 20.48 is about 20.4799995, which would show up in the output if the driver's value
    // were printed without being matched to its table entry.
    struct Case {
        const char* cycle;
        const char* ptw;
        const char* code;  // the cycle's and window's bits sent
        const char* json;
        const char* text;
    };
    const Case cases[] = {
        {"20.48", "5.12", "\"0010\",\"0011\"", R"("cycle":20.48,"ptw":5.12)",
         "cycle 20.48 s, paging time window 5.12 s"},
        {"102.4", "6.4", "\"0110\",\"0100\"", R"("cycle":102.4,"ptw":6.4)",
         "cycle 102.4 s, paging time window 6.4 s"},
        {"2621.44", "20.48", "\"1101\",\"1111\"", R"("cycle":2621.44,"ptw":20.48)",
         "cycle 2621.44 s, paging time window 20.48 s"},
    };
    for (const Case& c : cases) {
        // Empties the record of commands so that sent() below can only match a command of this
        // case.
        vornsim::modem().clear_commands();
        Result r = run({"--json", "edrx", c.cycle, c.ptw});
        EXPECT_EQ(r.status, vorn_cli::EXIT_OK) << r.err;
        EXPECT_TRUE(sent(std::string("AT+CEDRXS=1,4,") + c.code)) << c.cycle;
        EXPECT_EQ(r.out,
                  std::string(R"({"command":"edrx","ok":true,"enabled":true,)") + c.json + "}\n");
        // A second invocation without values reads the setting back, which shows that it outlives
        // the run that made it. The same values must also come out exactly in the text form.
        r = run({"edrx"});
        EXPECT_EQ(r.out, std::string("eDRX: on, ") + c.text + "\n");
    }
}

// A cycle between two table entries is taken up to the next one: 20.49 is just above 20.48 (bits
// 0010), so 40.96 (bits 0011) is sent. The printed line shows 40.96 and not the 20.49 asked for,
// while the window of 5.12 is in the table and stays.
TEST_F(CliRun, EdrxSetsTheNextTableCycleAndPrintsTheSettingReadBack) {
    const Result r = run({"edrx", "20.49", "5.12"});
    EXPECT_EQ(r.status, vorn_cli::EXIT_OK) << r.err;
    EXPECT_TRUE(sent("AT+CEDRXS=1,4,\"0011\",\"0011\""));
    EXPECT_EQ(r.out, "eDRX: on, cycle 40.96 s, paging time window 5.12 s\n");
}

TEST_F(CliRun, EdrxOffAndRead) {
    Result r = run({"edrx", "off"});
    EXPECT_EQ(r.status, vorn_cli::EXIT_OK) << r.err;
    EXPECT_TRUE(sent("AT+CEDRXS=0"));
    EXPECT_EQ(r.out, "eDRX: off\n");
}

// Each timer is sent as three unit bits and five count bits. For the periodic update, 010 is a
// unit of 10 hours and 00111 is 7, so 7 * 36000 = 252000 s; for the active time, 000 is a unit of
// 2 s and 01111 is 15, so 30 s. Both values are exact in this form, so the line printed repeats
// the arguments.
TEST_F(CliRun, PsmSetAndReadBackInSeconds) {
    const Result r = run({"psm", "252000", "30"});
    EXPECT_EQ(r.status, vorn_cli::EXIT_OK) << r.err;
    EXPECT_TRUE(sent("AT+CPSMS=1,,,\"01000111\",\"00001111\""));
    EXPECT_EQ(r.out, "PSM: on, periodic update 252000 s, active time 30 s\n");
}

TEST_F(CliRun, ApnPrintsALinePerStepInOrder) {
    const Result r = run({"apn", "iot.example", "--type", "ip"});
    ASSERT_EQ(r.status, vorn_cli::EXIT_OK) << r.err;
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 15u) << r.out;
    for (int step = 1; step <= 14; ++step) {
        // rfind with position 0 can only match at the start, so it serves as a prefix test: 0
        // means the line begins with the text, npos that it does not. Steps count from 1 and the
        // vector from 0, hence step - 1.
        EXPECT_EQ(lines[step - 1].rfind("step " + std::to_string(step) + "/14: ", 0), 0u)
            << lines[step - 1];
    }
    EXPECT_EQ(lines[14], "APN \"iot.example\" provisioned (PDP type of context 2: IP)");
    EXPECT_TRUE(sent("AT+CGDCONT=2,\"IP\",\"iot.example\""));
}

TEST_F(CliRun, ApnStepThatFailsIsNamedWithItsResultCode) {
    // Scripts a refusal for the command of step 2. A step's line is printed when the step begins,
    // so standard output holds two lines although only step 1 succeeded, and no later step may add
    // a third.
    vornsim::modem().on("AT+CGAUTH=1", {"ERROR"});
    const Result r = run({"apn", "iot.example"});
    EXPECT_EQ(r.status, vorn_cli::EXIT_MODEM);
    EXPECT_EQ(lines_of(r.out).size(), 2u) << r.out;  // steps 1 and 2 began
    // The compared prefix stops at the opening bracket, which pins the step, its description and
    // the error code but leaves the explanation free to change.
    EXPECT_EQ(r.err.rfind("vorn: apn: step 2 (switch authentication of context 1 off) failed: "
                          "ERR_FAIL (",
                          0),
              0u)
        << r.err;
    EXPECT_EQ(lines_of(r.err).size(), 1u);
}

// --count counts fixes and not reports: the report without a position does not use up one of the
// two.
TEST_F(CliRun, GnssPrintsFixesAndSwitchesReportingOff) {
    const Result r = run({"gnss", "--count", "2"});
    EXPECT_EQ(r.status, vorn_cli::EXIT_OK) << r.err;
    // The first report of the track has no position and is skipped.
    EXPECT_EQ(r.out,
              "35.652073 139.761315 2024-01-01T03:15:01Z\n"
              "35.652090 139.761315 2024-01-01T03:15:02Z\n");
    // Looks at the last command and not just at whether it was sent, so reporting is known to be
    // off when the command ends, with nothing sent to the modem afterwards.
    EXPECT_EQ(vornsim::modem().commands().back(), "at+klbs=0");
}

TEST_F(CliRun, GnssWithoutAFixIsAModemErrorAfterTheTimeout) {
    // An empty track leaves the modem with no position to report, so only the timeout can end the
    // command.
    vornsim::modem().set_gnss_track({});
    const int64_t t0 = vornsim::board().now_us();
    const Result r = run({"gnss", "--timeout", "5"});
    EXPECT_EQ(r.status, vorn_cli::EXIT_MODEM);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("no fix within 5 s: ERR_TIMEOUT"), std::string::npos) << r.err;
    // Only a lower bound, because t0 is taken before the run and the difference includes bringing
    // the board up as well as the 5 s wait.
    EXPECT_GE(vornsim::board().now_us() - t0, 5 * 1000000);
    EXPECT_TRUE(sent("at+klbs=0"));
}

// A null `command` means that no particular line is looked for; factory-reset uses it and is
// checked through the modem's reset counter instead.
struct ControlCase {
    std::vector<std::string> args;
    const char* command;  // the line the modem must receive
    const char* printed;
};

TEST_F(CliRun, ModuleControlCommands) {
    const ControlCase cases[] = {
        {{"reset"}, "AT+CFUN=6,0", "modem restarting\n"},
        {{"shutdown"}, "AT+CFUN=9,0", "modem powered down\n"},
        {{"factory-reset", "--yes"}, nullptr, "modem reset to its factory settings\n"},
    };
    for (const ControlCase& c : cases) {
        vornsim::modem().clear_commands();
        const Result r = run(c.args);
        EXPECT_EQ(r.status, vorn_cli::EXIT_OK) << c.args[0] << ": " << r.err;
        EXPECT_EQ(r.out, c.printed);
        if (c.command) {
            EXPECT_TRUE(sent(c.command)) << c.args[0];
        }
    }
    // Exactly one over the three cases: factory-reset did reset the modem, once, and neither reset
    // nor shutdown did so.
    EXPECT_EQ(vornsim::modem().settings().factory_resets, 1);
}

TEST_F(CliRun, ModemErrorExitsWithItsStatusAndAOneLineMessage) {
    // The rule gives only the start of the command: the line that reset sends is AT+CFUN=6,0.
    vornsim::modem().on("AT+CFUN=6", {"ERROR"});
    const Result r = run({"reset"});
    EXPECT_EQ(r.status, vorn_cli::EXIT_MODEM);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "vorn: reset: could not restart the modem: ERR_FAIL (the modem answered ERROR or a "
              "hardware step failed); check the SIM card, the network registration (vorn "
              "status) and that the modem supports the command\n");
}

// With --json the failure is reported as the result line on standard output, with the error's name
// and the exit status in it, so a caller can read one stream for both outcomes. An unanswered
// command gives ERR_TIMEOUT, where an ERROR answer gives ERR_FAIL.
TEST_F(CliRun, ModemErrorAsJson) {
    vornsim::modem().silence("at+cind?");
    const Result r = run({"status", "--json"});
    EXPECT_EQ(r.status, vorn_cli::EXIT_MODEM);
    EXPECT_EQ(r.out,
              "{\"command\":\"status\",\"ok\":false,\"error\":\"ERR_TIMEOUT\",\"message\":\"could "
              "not read the indicators\",\"exit\":4}\n");
}

// One stop request: what is run, what is scripted on the modem first, the condition that triggers
// the request, and what must be true of the board afterwards. A null `arrange` means that nothing
// is scripted.
struct StopCase {
    const char* name;
    std::vector<std::string> args;
    int signo;
    std::function<void()> arrange;
    std::function<bool()> when;  // null: the request comes before the run
    int delay_ms;
    const char* message_part;
    std::function<bool()> cleaned_up;  // what the stop left on the board
};

// SIGINT and SIGTERM stop a command at its next safe point: a driver call
// that waits on the modem is ended, the board is closed, and the last line
// is the "interrupted" result; the exit status is 128 + the signal.
TEST_F(CliRun, AStopRequestEndsTheCommandAtItsNextSafePoint) {
    auto gnss_reporting = [] { return vornsim::modem().settings().gnss_on; };
    // The cases place the request at different points of a run: before bring-up, between two
    // fixes, inside the restart of step 5, between setting eDRX and reading it back, and during a
    // connect that gets no answer. Where a command would have followed, such as AT+CEDRXS? or
    // AT+KCOMSET=0, cleaned_up checks that it was not sent.
    const StopCase cases[] = {
        {"before_bring_up",
         {"status"},
         SIGTERM,
         nullptr,
         nullptr,
         0,
         "before bring-up; the board was not touched",
         [] { return vornsim::modem().commands().empty(); }},
        {"gnss_between_fixes",
         {"gnss", "--count", "100"},
         SIGINT,
         nullptr,
         gnss_reporting,
         2500,
         "; GNSS reporting was switched off",
         [] {
             return !vornsim::modem().settings().gnss_on &&
                    vornsim::modem().commands().back() == "at+klbs=0";
         }},
        {"apn_during_a_restart",
         {"apn", "iot.example"},
         SIGTERM,
         [] { vornsim::modem().on("at+cfun=6", {"OK"}); },  // no +KEDRXR: the restart waits
         [] { return SetupAPNState == 5 && sent("at+cfun=6"); },
         50,
         "stopped during step 5 (restart the modem), whose command was sent; steps 1 to 4 "
         "were completed; the provisioning is incomplete",
         [] { return !sent("AT+KCOMSET=0"); }},
        {"edrx_before_the_read_back",
         {"edrx", "20.48", "5.12"},
         SIGINT,
         [] { vornsim::modem().on("AT+CEDRXS=1", {"OK"}, 200); },
         [] { return sent("AT+CEDRXS=1,4,\"0010\",\"0011\""); },
         0,
         "eDRX was switched on; the setting was not read back",
         [] { return !sent("AT+CEDRXS?"); }},
        {"send_while_connecting",
         {"send", "127.0.0.1", "9", "hi"},
         SIGINT,
         [] { vornsim::modem().silence("at+kdnp"); },
         [] {
             // The condition is tried from the start of the run, when the record has just been
             // cleared, so the size is checked before back() is called.
             return vornsim::modem().commands().size() > 0 &&
                    vornsim::modem().commands().back().rfind("at+kdnp", 0) == 0;
         },
         100,
         "stopped while connecting to 127.0.0.1:9; nothing was sent",
         [] { return !vornsim::modem().connected(); }},
    };
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The stop request and the modem's rules outlive a run. Left in place, the last case's
        // signal would stop the next command at once, and its scripted answers would change how
        // the modem replies.
        vorn_cli::reset_stop();
        vornsim::modem().clear_rules();
        vornsim::modem().clear_commands();
        if (c.arrange)
            c.arrange();
        std::vector<std::string> args = c.args;
        args.push_back("--json");
        // Has to exist before run(), which does not return until the command has ended; the
        // request is made while the command is under way.
        StopRequest stop(c.signo, c.when, c.delay_ms);
        if (!c.when) {
            // Waits until the signal has been recorded, so that it is already pending when the
            // command starts. Otherwise the command could touch the board first, and the case
            // expects no modem command at all.
            vornsim::board().wait_until([] { return vorn_cli::stop_signal() != 0; }, 1000000);
        }
        const Result r = run(args);
        // Read before finish(), so that time spent winding up the request is not counted as time
        // the command took to stop.
        const int64_t ended = vornsim::board().now_us();
        stop.finish();
        const std::string name = vorn_cli::signal_name(c.signo);
        // SIGINT is 2 and gives 130; SIGTERM is 15 and gives 143.
        EXPECT_EQ(r.status, 128 + c.signo) << r.err;
        ASSERT_FALSE(r.out.empty());
        // Only the last line is compared, since a command may have printed records before it was
        // stopped, as gnss does with its fixes.
        const std::string last = lines_of(r.out).back();
        EXPECT_EQ(last.rfind("{\"command\":\"" + c.args[0] +
                                 "\",\"ok\":false,\"error\":\"interrupted\",\"signal\":\"" + name +
                                 "\",\"message\":\"interrupted by " + name + "; ",
                             0),
                  0u)
            << last;
        EXPECT_NE(last.find(c.message_part), std::string::npos) << last;
        EXPECT_NE(last.find(",\"exit\":" + std::to_string(128 + c.signo) + "}"), std::string::npos);
        EXPECT_EQ(
            lines_of(r.err).back().rfind("vorn: " + c.args[0] + ": interrupted by " + name, 0), 0u)
            << r.err;
        // Within a second of board time, however long the call would have waited.
        if (c.when) {
            EXPECT_LE(ended - stop.at_us(), 1000000) << "stopped after " << ended - stop.at_us();
        }
        EXPECT_TRUE(c.cleaned_up());
    }
}

TEST_F(CliRun, AConnectThatGetsNoAnswerEndsAtTheToolsLimit) {
    vornsim::modem().silence("at+kdnp");
    const int64_t t0 = vornsim::board().now_us();
    const Result r = run({"send", "127.0.0.1", "9", "hi"});
    const int64_t took = vornsim::board().now_us() - t0;
    EXPECT_EQ(r.status, vorn_cli::EXIT_MODEM);
    EXPECT_NE(r.err.find("could not connect to 127.0.0.1:9 within 30 s: ERR_TIMEOUT"),
              std::string::npos)
        << r.err;
    // The time includes bringing the board up and closing it, so the limit of 30 s is the lower
    // bound and 5 s are allowed on top.
    EXPECT_GE(took, 30 * 1000000LL);
    EXPECT_LE(took, 35 * 1000000LL);
}

// The tool's own limits are measured on the board's monotonic clock: a step
// of the wall clock in the middle of one (as a time daemon makes on a board
// without a battery clock) neither ends it early nor holds it.  Each wait
// takes as long as it does without a step.
TEST_F(CliRun, AWallClockStepNeitherEndsTheToolsWaitsEarlyNorHoldsThem) {
    constexpr int64_t kHourUs = 3600LL * 1000000;
    constexpr int64_t kDayUs = 24 * kHourUs;
    struct Wait {
        const char* name;
        std::vector<std::string> args;
        std::function<void()> arrange;
        std::function<bool()> began;  // the tool's wait is under way
        int64_t limit_us;             // how long it lasts from then
    };
    const Wait waits[] = {
        {"gnss_timeout",
         {"gnss", "--timeout", "5"},
         [] { vornsim::modem().set_gnss_track({}); },
         [] { return vornsim::modem().settings().gnss_on; },
         5 * 1000000LL},
        {"connect_limit",
         {"send", "127.0.0.1", "9", "hi"},
         [] { vornsim::modem().silence("at+kdnp"); },
         [] { return sent("at+kdnp=127.0.0.1,,9,1,"); },
         30 * 1000000LL},
        {"reply_wait",
         {"send", "127.0.0.1", "9", "hi", "--timeout", "5"},
         [] { vornsim::modem().on("at+kdnp", {"CONNECT"}); },
         [] { return lte_is_connected() != 0; },
         5 * 1000000LL},
    };
    const struct {
        const char* name;
        int64_t delta_us;
    } steps[] = {
        {"none", 0},
        {"back an hour", -kHourUs},
        {"forward a day", kDayUs},
        {"forward thirty days", 30 * kDayUs},
    };
    for (const Wait& w : waits) {
        // Negative until the run without a step has set the baseline that the other steps are
        // compared with, so "none" must stay first in `steps`.
        int64_t unstepped_us = -1;
        for (const auto& step : steps) {
            SCOPED_TRACE(std::string(w.name) + ", step " + step.name);
            vornsim::modem().clear_rules();
            vornsim::modem().clear_commands();
            w.arrange();
            const int64_t delta_us = step.delta_us;
            // The clock is shifted halfway through the wait: limit_us / 2000 is half the limit in
            // milliseconds, 2500 for the 5 s waits and 15000 for the 30 s one.
            cli_test::BoardAction shift(w.began, static_cast<int>(w.limit_us / 2000), [delta_us] {
                vornsim::board().shift_wall_clock(delta_us);
            });
            const Result r = run(w.args);
            const int64_t ended = vornsim::board().now_us();
            shift.finish();
            // A wait that never began leaves at_us() at 0. Such a run would say nothing about the
            // clock step, so the test ends here and does not go on to compare times.
            ASSERT_NE(shift.at_us(), 0) << "the wait never began: " << r.err;
            EXPECT_LT(shift.at_us(), ended) << "the step came after the wait";
            // Counted from the point at which the wait was under way and not from the start of the
            // run, so that bring-up does not blur the comparison.
            const int64_t took_us = ended - shift.held_us();
            if (unstepped_us < 0) {
                unstepped_us = took_us;
                // The baseline itself must be near the limit, between 4.9 s and 7 s for a wait of
                // 5 s; otherwise the stepped runs could agree with a wrong duration.
                EXPECT_GE(took_us, w.limit_us - 100000) << r.err;
                EXPECT_LE(took_us, w.limit_us + 2000000) << r.err;
            } else {
                // Within 20 ms of the baseline either way. A wait measured on the wall clock would
                // miss this by far: a day forward halfway through 5 s would end it about 2.5 s
                // early, and an hour back would hold it for an hour more.
                EXPECT_GE(took_us, unstepped_us - 20000) << "ended early: " << r.err;
                EXPECT_LE(took_us, unstepped_us + 20000) << "ended late: " << r.err;
            }
        }
    }
}

// A write to standard output that fails is a failure of its own; the
// command stops at its next safe point and the board is closed.
TEST_F(CliRun, AFailedWriteToStandardOutputIsExitStatusFive) {
    struct Case {
        std::vector<std::string> args;
        std::function<bool()> cleaned_up;
    };
    const Case cases[] = {
        {{"status"}, [] { return true; }},
        {{"--json", "status"}, [] { return true; }},
        {{"gnss", "--count", "100"},
         [] {
             return !vornsim::modem().settings().gnss_on &&
                    vornsim::modem().commands().back() == "at+klbs=0";
         }},
    };
    for (const Case& c : cases) {
        // On Linux this device can be opened for writing, but each write to it fails with "No
        // space left on device", which is the text expected in the message below.
        std::FILE* full = std::fopen("/dev/full", "w");
        ASSERT_NE(full, nullptr);
        const int64_t t0 = vornsim::board().now_us();
        const Result r = run(c.args, full);
        std::fclose(full);
        EXPECT_EQ(r.status, vorn_cli::EXIT_OUTPUT) << c.args[0];
        EXPECT_NE(r.err.find("vorn: standard output: No space left on device"), std::string::npos)
            << r.err;
        // The fixes of the track are a second apart, so a hundred of them would take well over 10
        // s; staying under that shows that the failed write ended the command and not the count.
        EXPECT_LE(vornsim::board().now_us() - t0, 10 * 1000000LL) << c.args[0];
        EXPECT_TRUE(c.cleaned_up()) << c.args[0];
    }
}

// A board without its I2C device, so that bring-up fails before a command can do its work.
class CliRunWithoutBus : public CliBoardTest {
  protected:
    vornsim::BoardOptions options() const override {
        vornsim::BoardOptions o;
        o.i2c_device = false;
        return o;
    }
};

TEST_F(CliRunWithoutBus, BoardThatDoesNotComeUpHasItsOwnStatus) {
    const Result r = run({"status"});
    EXPECT_EQ(r.status, vorn_cli::EXIT_BOARD);
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(lines_of(r.err).size(), 1u) << r.err;
    // The prefix ends at ERR_, so any of the driver's error codes will do; the message must still
    // name the device and the setup tool to look at.
    EXPECT_EQ(r.err.rfind("vorn: status: the board did not come up: ERR_", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("/dev/i2c-1"), std::string::npos);
    EXPECT_NE(r.err.find("nelo-init"), std::string::npos);
}

// A loopback server on a thread of its own: reads one line, answers with
// `reply`, then closes the connection or keeps it open.
class LoopbackServer {
  public:
    // Leaves the port at 0, so the system picks a free one, and reads it back with getsockname.
    // The socket is listening before the constructor returns, so a client may connect at once even
    // if the thread has not reached accept() yet.
    LoopbackServer(std::string reply, bool hang_up) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 1);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Takes `reply` by value because the parameter is gone once the constructor returns. It
        // also uses `this`, so the object must stay where it is until the destructor has joined
        // the thread.
        thread_ = std::thread([this, reply, hang_up] {
            const int c = accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            char ch;
            // Reads up to the newline, or until the client closes. The thread adds nothing to
            // received_ after this loop, so the text is complete by the time a client has the
            // reply.
            while (read(c, &ch, 1) == 1) {
                received_ += ch;
                if (ch == '\n')
                    break;
            }
            // An empty reply writes 0 bytes, which is not an error, so the thread goes on to hold
            // the connection open without answering.
            if (write(c, reply.data(), reply.size()) < 0)
                return;
            if (!hang_up) {
                // Discards what else arrives until the client closes its end, so with hang_up
                // false it is the client that finishes the connection.
                while (read(c, &ch, 1) == 1) {
                }
            }
            close(c);
        });
    }
    ~LoopbackServer() {
        // Wakes a thread still blocked in accept(), which the join below would otherwise wait for
        // without end when no client has connected.
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    int port() const { return port_; }
    const std::string& received() const { return received_; }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::string received_;
    std::thread thread_;
};

// Real peers: the board runs on the wall clock.
class CliRunRealTime : public CliBoardTest {
  protected:
    vornsim::BoardOptions options() const override {
        vornsim::BoardOptions o;
        o.time = vornsim::TimeMode::Real;
        return o;
    }
};

TEST_F(CliRunRealTime, SendPrintsTheReplyLine) {
    LoopbackServer server("hello back\r\nsecond\n", false);
    // The words after the port are joined with a space and sent as one line with a newline added.
    // From the reply, the carriage return is dropped and "second" is not printed.
    const Result r = run({"send", "127.0.0.1", std::to_string(server.port()), "hello", "there"});
    EXPECT_EQ(r.status, vorn_cli::EXIT_OK) << r.err;
    EXPECT_EQ(r.out, "hello back\n");  // one line by default
    EXPECT_EQ(server.received(), "hello there\n");
}

TEST_F(CliRunRealTime, SendPrintsEveryLineUntilTheServerHangsUp) {
    LoopbackServer server("one\ntwo\nthree without end", true);
    const Result r =
        run({"--json", "send", "127.0.0.1", std::to_string(server.port()), "hi", "--lines", "0"});
    EXPECT_EQ(r.status, vorn_cli::EXIT_OK) << r.err;
    EXPECT_EQ(r.out,
              "{\"command\":\"send\",\"line\":\"one\"}\n"
              "{\"command\":\"send\",\"line\":\"two\"}\n"
              "{\"command\":\"send\",\"line\":\"three without end\"}\n"
              "{\"command\":\"send\",\"ok\":true,\"host\":\"127.0.0.1\",\"port\":" +
                  std::to_string(server.port()) + ",\"sent\":3,\"lines\":3,\"hung_up\":true}\n");
}

TEST_F(CliRunRealTime, ASendStoppedWhileWaitingForTheReplyHangsUp) {
    LoopbackServer server("", false);  // takes the line, never answers
    // The request waits for the connection to be up, and --timeout 60 keeps the reply wait from
    // ending first, so it is the signal that ends this run.
    StopRequest stop(
        SIGTERM, [] { return vornsim::modem().connected(); }, 300);
    const Result r = run(
        {"--json", "send", "127.0.0.1", std::to_string(server.port()), "hi", "--timeout", "60"});
    stop.finish();
    EXPECT_EQ(r.status, 143) << r.err;
    EXPECT_NE(
        lines_of(r.out).back().find("interrupted by SIGTERM; sent 3 of 3 bytes to 127.0.0.1:" +
                                    std::to_string(server.port()) +
                                    " and printed 0 reply lines; the connection was closed"),
        std::string::npos)
        << r.out;
    EXPECT_FALSE(vornsim::modem().connected());
}

// A reply line that is not UTF-8 still gives a valid JSON line: its text
// with U+FFFD for each stretch that cannot be decoded, and its bytes in base64.
TEST_F(CliRunRealTime, ReplyBytesThatAreNotUtf8AreKeptInBase64) {
    // The \xc3\xa9 is a valid character and is kept. \xff, \xfe and the lone \xc3, whose second
    // byte is missing, become one U+FFFD each. The base64 covers the whole line without its
    // newline: 9 bytes, so 12 characters and no padding.
    LoopbackServer server("caf\xc3\xa9 \xff\xfe\xc3\n", false);
    const Result r = run({"--json", "send", "127.0.0.1", std::to_string(server.port()), "hi"});
    EXPECT_EQ(r.status, vorn_cli::EXIT_OK) << r.err;
    ASSERT_EQ(lines_of(r.out).size(), 2u) << r.out;
    EXPECT_EQ(lines_of(r.out)[0],
              "{\"command\":\"send\",\"line\":\"caf\xc3\xa9 \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\","
              "\"line_base64\":\"Y2Fmw6kg//7D\"}");
}

TEST_F(CliRunRealTime, SendToAServerThatIsNotThereIsAModemError) {
    // A port bound but not listening: a connect to it is refused, and no
    // other program (another test running beside this one) can take it
    // while the socket holds it.
    const int held = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(held, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const int port = ntohs(a.sin_port);
    const Result r = run({"send", "127.0.0.1", std::to_string(port), "hi"});
    EXPECT_EQ(r.status, vorn_cli::EXIT_MODEM);
    // A refused connect is reported by its own code and without the "within 30 s" of a connect
    // that got no answer.
    EXPECT_EQ(r.err.rfind("vorn: send: could not connect to 127.0.0.1:" + std::to_string(port) +
                              ": ERR_NOCARRIER_",
                          0),
              0u)
        << r.err;
    // Closed only after the run, since the port must stay held for as long as the command may try
    // to connect to it.
    close(held);
}

}  // namespace
