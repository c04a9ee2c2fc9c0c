#include <string>
#include <utility>
#include <vector>

#include "tests/support/board_fixture.h"
#include "vorn/at/procedures.h"
#include "vorn/link/bridge.h"
#include "vorn/testing.h"

namespace {

using vorn_test::BoardTest;
using vornsim::Ev;

constexpr int64_t kMs = 1000;

// _rxLine on a ring filled directly.
class RxLineTest : public BoardTest {
  protected:
    vorn::RINGBUF& ring = vorn::testing::command_ring();
    char line[400];

    int read(int size, int limit_ms) {
        return vorn::_rxLine(vorn::testing::device(), ring, line, size, limit_ms);
    }
};

TEST_F(RxLineTest, LinesEndOnlyAtCarriageReturnLineFeed) {
    const std::string long_line = std::string(300, 'L') + "\r\n";
    struct Case {
        const char* name;
        std::string bytes;
        int size;
        std::vector<std::pair<int, std::string>> lines;  // count and stored text of each call
    };
    const Case cases[] = {
        {"empty_line_then_ok", "\r\nOK\r\n", 256, {{2, "\r\n"}, {4, "OK\r\n"}}},
        {"lone_line_feed_is_a_character", "AB\nDE\r\n", 256, {{7, "AB\nDE\r\n"}}},
        {"carriage_returns_are_characters", "A\r\rB\r\n", 256, {{6, "A\r\rB\r\n"}}},
        {"line_feed_after_cr_then_other", "A\r\n\n\r\n", 256, {{3, "A\r\n"}, {3, "\n\r\n"}}},
        {"long_line_is_cut_at_size",
         long_line,
         256,
         {{256, long_line.substr(0, 256)}, {46, long_line.substr(256)}}},
        {"cut_between_cr_and_lf", "ABC\r\nX\r\n", 4, {{4, "ABC\r"}, {4, "\nX\r\n"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vorn::_ring_empty(vorn::testing::device(), ring);
        ring_fill(ring, c.bytes);
        for (const auto& expected : c.lines) {
            EXPECT_EQ(read(c.size, -1), expected.first);
            EXPECT_EQ(std::string(line), expected.second);
        }
    }
}

TEST_F(RxLineTest, SizeZeroStoresOnlyANul) {
    ring_fill(ring, "OK\r\n");
    line[0] = 'x';
    EXPECT_EQ(read(0, 100), 0);
    EXPECT_EQ(line[0], '\0');
    EXPECT_EQ(ring.count, 4);
}

TEST_F(RxLineTest, EmptyRingTimesOutQuietly) {
    Vorn_error = ERR_CONNECTED;  // a code left by someone else
    const int64_t t0 = vornsim::board().now_us();
    EXPECT_EQ(read(256, 300), 0);
    const int64_t took = vornsim::board().now_us() - t0;
    EXPECT_GE(took, 300 * kMs);
    EXPECT_LE(took, 310 * kMs);
    EXPECT_STREQ(line, "");
    EXPECT_EQ(Vorn_error, ERR_CONNECTED);
}

TEST_F(RxLineTest, UnfinishedLineIsKeptButNotCounted) {
    Vorn_error = ERR_CONNECTED;
    ring_fill(ring, "OK");
    EXPECT_EQ(read(256, 100), 0);
    EXPECT_STREQ(line, "OK");
    EXPECT_EQ(Vorn_error, ERR_CONNECTED);
}

TEST_F(RxLineTest, DeadlinePassedBeforeTheNextTakeGivesTheCountSoFar) {
    ring_fill(ring, "AB");
    // Another thread keeps the ring busy past the deadline, so what waits is
    // taken only after the limit, in one take.
    auto holder = vornsim::board().spawn([this] {
        vornsim::board().platform()->mutex_lock(&ring.mutex);
        vornsim::board().sleep_us(200 * kMs);
        vornsim::board().platform()->mutex_unlock(&ring.mutex);
    });
    vornsim::board().sleep_us(1 * kMs);
    Vorn_error = ERR_CONNECTED;
    EXPECT_EQ(read(256, 100), 2);
    holder.join();
    EXPECT_STREQ(line, "AB");
    // A step of an operation: the code is the operation's to store.
    EXPECT_EQ(Vorn_error, ERR_CONNECTED);
}

// Exchanges with the simulated modem behind a running receive thread.
class ExchangeTest : public BoardTest {
  protected:
    void SetUp() override {
        BoardTest::SetUp();
        ASSERT_TRUE(bring_up());
        settle();
        t0 = vornsim::board().now_us();
    }
    int64_t elapsed_ms() const { return (vornsim::board().now_us() - t0) / kMs; }
    // FIFO resets of the command channel written since the set-up.
    static std::vector<int> fifo_resets() {
        std::vector<int> values;
        for (const auto& w : entries(Ev::SmbusWrite)) {
            if (w.addr == vorn::UART2 && w.reg == vorn::REG_FIFO_RESET) {
                values.push_back(w.bytes.at(0));
            }
        }
        return values;
    }
    int64_t t0 = 0;
};

TEST_F(ExchangeTest, AttemptRecognisesTheFinalAnswer) {
    struct Case {
        const char* name;
        const char* command;
        std::vector<std::string> answer;
        bool echo;
        int code;
    };
    const Case cases[] = {
        {"ok", "AT+TEST", {"OK"}, false, ERR_NONE},
        {"lower_case_ok", "AT+TEST", {"ok"}, false, ERR_NONE},
        {"ok_inside_a_word", "AT+TEST", {"+KBOOKED: 1"}, false, ERR_NONE},
        {"ok_wins_over_error", "AT+TEST", {"ERROR OK"}, false, ERR_NONE},
        {"echo_then_ok", "AT+TEST", {"OK"}, true, ERR_NONE},
        // The echo holds the letters o and k, yet it is no answer.
        {"echo_with_ok_inside_then_error", "AT+BOOK", {"ERROR"}, true, ERR_FAIL},
        {"information_then_ok", "AT+TEST", {"+CIND: 5,3", "", "OK"}, false, ERR_NONE},
        {"error", "AT+TEST", {"ERROR"}, false, ERR_FAIL},
        {"extended_error", "AT+TEST", {"+CME ERROR: 30"}, false, ERR_FAIL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vornsim::modem().clear_rules();
        vornsim::modem().set_echo(c.echo);
        vornsim::modem().on(c.command, c.answer);
        vornsim::modem().clear_commands();
        Vorn_error = ERR_STATE;
        const int64_t start = vornsim::board().now_us();
        EXPECT_EQ(vorn::code_of(vorn::ex_cmd_once(vorn::testing::device(),
                                                  (std::string(c.command) + "\r").c_str())),
                  c.code);
        // A step of an operation: the code is the operation's to store.
        EXPECT_EQ(Vorn_error, ERR_STATE);
        EXPECT_LT(vornsim::board().now_us() - start, 300 * kMs);
        EXPECT_EQ(vornsim::modem().commands(), std::vector<std::string>{c.command});
        // Let the rest of an answer taken early arrive before the next case.
        vornsim::board().sleep_us(50 * kMs);
    }
}

TEST_F(ExchangeTest, AttemptAcceptsAnOkWhoseLineFeedNeverComes) {
    // The receive thread files "OK\r" as a line; _rxLine then waits for the
    // line feed until the slice runs out and leaves "OK\r" in the buffer.
    vornsim::modem().on_raw("AT+PART", "\r\nOK\r");
    EXPECT_EQ(vorn::code_of(vorn::ex_cmd_once(vorn::testing::device(), "AT+PART\r")), ERR_NONE);
}

TEST_F(ExchangeTest, LinesWaitingBeforeTheWriteAreNoAnswer) {
    // An answer left over from before the command was written belongs to
    // an earlier command.
    vornsim::modem().silence("AT+QUIET");
    ring_fill(vorn::testing::command_ring(), "\r\nOK\r\n");
    EXPECT_EQ(vorn::code_of(vorn::ex_cmd_once(vorn::testing::device(), "AT+QUIET\r")), ERR_TIMEOUT);
}

TEST_F(ExchangeTest, SilentAttemptTimesOutAfterTheAttemptLimit) {
    vornsim::modem().silence("AT+QUIET");
    EXPECT_EQ(vorn::code_of(vorn::ex_cmd_once(vorn::testing::device(), "AT+QUIET\r")), ERR_TIMEOUT);
    EXPECT_GE(elapsed_ms(), 10000);
    EXPECT_LE(elapsed_ms(), 10320);
}

TEST_F(ExchangeTest, OkCompletedAfterTheAttemptLimitIsNotExamined) {
    vornsim::modem().on("AT+LATE", {"OK"}, 10100);
    EXPECT_EQ(vorn::code_of(vorn::ex_cmd_once(vorn::testing::device(), "AT+LATE\r")), ERR_TIMEOUT);
}

TEST_F(ExchangeTest, RepeatedAttemptsFlushAfterEachFailure) {
    vornsim::modem().silence("AT+QUIET");
    EXPECT_EQ(vorn::code_of(vorn::ex_cmd(vorn::testing::device(), "AT+QUIET\r", 2)), ERR_TIMEOUT);
    EXPECT_EQ(vornsim::modem().commands(), (std::vector<std::string>{"AT+QUIET", "AT+QUIET"}));
    EXPECT_EQ(fifo_resets(), (std::vector<int>{2, 0, 2, 0}));
    EXPECT_GE(elapsed_ms(), 2 * (10000 + 300));
    EXPECT_LE(elapsed_ms(), 2 * (10320 + 300 + 20));
}

TEST_F(ExchangeTest, RepeatedAttemptsStopAtTheFirstOk) {
    vornsim::modem().on("AT+FLAKY", {"OK"});
    vornsim::modem().on("AT+FLAKY", {"ERROR"}, 0, 1);  // the first answer only
    EXPECT_EQ(vorn::code_of(vorn::ex_cmd(vorn::testing::device(), "AT+FLAKY\r", 5)), ERR_NONE);
    EXPECT_EQ(vornsim::modem().commands().size(), 2u);
    EXPECT_EQ(fifo_resets(), (std::vector<int>{2, 0}));
    // The failed attempt costs its 300 ms pause before the retry.
    EXPECT_GE(elapsed_ms(), 300);
    EXPECT_LE(elapsed_ms(), 700);
}

TEST_F(ExchangeTest, NoAttemptsWritesNothing) {
    Vorn_error = ERR_STATE;
    EXPECT_EQ(vorn::code_of(vorn::ex_cmd(vorn::testing::device(), "AT+TEST\r", 0)), ERR_NONE);
    EXPECT_EQ(Vorn_error, ERR_STATE);
    EXPECT_TRUE(vornsim::modem().commands().empty());
    EXPECT_TRUE(entries(Ev::SmbusWrite).empty());
}

TEST_F(ExchangeTest, ReadinessAnswersAtOnceFromAReadyModem) {
    EXPECT_EQ(vorn::code_of(vorn::wait_for_ready(vorn::testing::device())), ERR_NONE);
    EXPECT_EQ(vornsim::modem().commands(), std::vector<std::string>{"at"});
    EXPECT_LT(elapsed_ms(), 100);
}

TEST_F(ExchangeTest, ReadinessGivesUpAfterItsWindow) {
    struct Case {
        const char* name;
        bool silent;
        int error;
        size_t min_commands;
        size_t max_commands;
        int64_t max_ms;
    };
    const Case cases[] = {
        // A silent modem: three 10 s attempts, the last one starting just before 30 s.
        {"silent", true, ERR_TIMEOUT, 3, 3, 30000 + 10400},
        // A modem answering ERROR at once is asked every few milliseconds.
        {"error", false, ERR_FAIL, 100, 100000, 30100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vornsim::modem().clear_rules();
        if (c.silent) {
            vornsim::modem().silence("at");
        } else {
            vornsim::modem().on("at", {"ERROR"});
        }
        vornsim::modem().clear_commands();
        t0 = vornsim::board().now_us();
        EXPECT_EQ(vorn::code_of(vorn::wait_for_ready(vorn::testing::device())), c.error);
        // The driver counts its window in whole milliseconds from a reading
        // taken up to a millisecond after t0, so measured in microseconds
        // from t0 the window may end up to 1 ms short of 30 s.
        EXPECT_GE(elapsed_ms(), 30000 - 1);
        EXPECT_LE(elapsed_ms(), c.max_ms);
        const size_t sent = vornsim::modem().commands().size();
        EXPECT_GE(sent, c.min_commands);
        EXPECT_LE(sent, c.max_commands);
        // Readiness attempts leave the command channel alone between them.
        EXPECT_TRUE(fifo_resets().empty());
    }
}

TEST_F(ExchangeTest, RestartOutcomes) {
    struct Case {
        const char* name;
        std::vector<std::string> answer;  // empty: silence
        int code;
        int64_t min_ms;
        int64_t max_ms;
    };
    const Case cases[] = {
        {"ok_then_report", {"OK", "+KEDRXR: 0,5"}, ERR_NONE, 0, 200},
        {"report_in_lower_case", {"+kedrxr: 1"}, ERR_NONE, 0, 200},
        {"ok_then_silence", {"OK"}, ERR_NONE, 20000, 20320},
        {"ok_then_error", {"OK", "ERROR"}, ERR_FAIL, 0, 200},
        {"silence", {}, ERR_TIMEOUT, 20000, 20320},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vornsim::modem().clear_rules();
        if (c.answer.empty()) {
            vornsim::modem().silence("at+cfun=6");
        } else {
            vornsim::modem().on("at+cfun=6", c.answer);
        }
        vornsim::modem().clear_commands();
        vorn::_lte_flush(vorn::testing::device(), vorn::UART2);
        t0 = vornsim::board().now_us();
        EXPECT_EQ(vorn::code_of(vorn::_lte_reset(vorn::testing::device())), c.code);
        EXPECT_GE(elapsed_ms(), c.min_ms);
        EXPECT_LE(elapsed_ms(), c.max_ms);
        EXPECT_EQ(vornsim::modem().commands(), std::vector<std::string>{"at+cfun=6"});
    }
}

}  // namespace

namespace {

// Command lines longer than the transmit FIFO, a FIFO that never makes room
// and a bus that refuses the write.
TEST_F(ExchangeTest, CommandWriterPacesOnTheFifoAndReportsWhatWentWrong) {
    struct Case {
        const char* name;
        bool stalled;
        bool nack;
        int code;
        int64_t min_ms;
        int64_t max_ms;
    };
    const Case cases[] = {
        // Three FIFO loads: the whole line reaches the modem and is answered.
        {"longer than the fifo", false, false, ERR_NONE, 0, 200},
        // No room for the rest within the attempt limit.
        {"stalled fifo", true, false, ERR_TIMEOUT, 9900, 10100},
        // The command never left: no wait for an answer.
        {"bus refuses the write", false, true, ERR_FAIL, 0, 50},
    };
    // On the instant bus: on a bus that takes time, blocks of the refused
    // line leave the FIFO for the modem before the flush, which this test of
    // the writer's pacing and error paths is not about.
    ASSERT_TRUE(vornsim::board().set_i2c_clock(0));
    const std::string command = "AT+CGDCONT=1,\"IP\",\"" + std::string(300, 'a') + "\"";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vornsim::board().clear_faults();
        vornsim::board().set_tx_draining(vorn::UART2, !c.stalled);
        if (c.nack) {
            vornsim::board().add_bus_fault({vorn::UART2, vornsim::Op::WriteBlock, -1, 2, 1});
        }
        vornsim::modem().clear_commands();
        vornsim::board().clear_log();
        t0 = vornsim::board().now_us();
        EXPECT_EQ(
            vorn::code_of(vorn::ex_cmd_once(vorn::testing::device(), (command + "\r").c_str())),
            c.code);
        EXPECT_GE(elapsed_ms(), c.min_ms);
        EXPECT_LE(elapsed_ms(), c.max_ms);
        if (c.code == ERR_NONE) {
            EXPECT_EQ(vornsim::modem().commands(), std::vector<std::string>{command});
        } else {
            // The channel was flushed: nothing of the line is left to be
            // prefixed to the next command.
            EXPECT_EQ(fifo_resets(), (std::vector<int>{2, 0}));
            EXPECT_EQ(vornsim::board().tx_level(vorn::UART2), 0);
        }

        // The next command starts clean.
        vornsim::board().clear_faults();
        vornsim::board().set_tx_draining(vorn::UART2, true);
        vornsim::board().sleep_us(50 * kMs);
        vornsim::modem().clear_commands();
        EXPECT_EQ(vorn::code_of(vorn::ex_cmd_once(vorn::testing::device(), "AT+CFUN=1,0\r")),
                  ERR_NONE);
        EXPECT_EQ(vornsim::modem().commands(), std::vector<std::string>{"AT+CFUN=1,0"});
    }
}

}  // namespace
