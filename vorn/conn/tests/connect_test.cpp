// Opening and closing the data connection: the connect command, the
// mapping of the modem's answers and the connection pin.
#include "vorn/conn/connect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/modem.h"
#include "tests/support/board_fixture.h"
#include "vorn/link/bridge.h"
#include "vorn/link/rings.h"
#include "vorn/lte.h"
#include "vorn/testing.h"

namespace {

using vornsim::board;
using vornsim::Ev;
using vornsim::LogEntry;
using vornsim::modem;

// Bridge addresses of the two channels, as the log reports them in LogEntry::addr and as the
// board's per-channel calls take them.
constexpr int kData = 0x6C;
constexpr int kCommand = 0x5C;

// A false result does not make a host invalid: connect then sends it as a name. "1..2.3" and
// "1.2.3." fail because one of the four fields has no digits, and the 22-digit field must be
// rejected as out of range, not wrap round to a small number.
TEST(HostClassification, AddressesAndNames) {
    struct Case {
        const char* host;
        bool address;
    };
    const Case cases[] = {
        {"10.1.2.3", true},   {"127.0.0.1", true},
        {"0.0.0.0", true},    {"255.255.255.255", true},
        {"10.0.0.1.5", true},  // only the first four fields count
        {"1.2.3.4abc", true},  // text after the fourth number is not examined
        {"01.002.3.4", true},  // leading zeros are digits like any other
        {"1x.2.3.4", true},    // a field needs only to begin with its number
        {"256.1.1.1", false}, {"1.2.3.256", false},
        {"1.2.3", false},     {"example.org", false},
        {"a.b.c.d", false},   {"mqtt.eu.example.org", false},
        {"1..2.3", false},    {"1.2.3.", false},
        {"", false},          {"9999999999999999999999.1.1.1", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vorn::host_is_address(c.host), c.address) << c.host;
    }
}

// Both forms carry the same 15 fixed characters: "at+kdnp=" is 8, the two commas around the host
// 2, ",1," 3 and the line end 2. One buffer bound therefore serves addresses and names alike.
TEST(ConnectCommand, BothFormsAndTheBufferBound) {
    char buffer[vorn::CONNECT_BUFFER_SIZE];
    // ASSERT rather than EXPECT: after a -1 the buffer need not hold a string that can be
    // compared.
    ASSERT_GT(vorn::format_connect_command(buffer, sizeof buffer, "10.1.2.3", 8501), 0);
    EXPECT_STREQ(buffer, "at+kdnp=10.1.2.3,,8501,1,\r\n");
    ASSERT_GT(vorn::format_connect_command(buffer, sizeof buffer, "svc.local", 80), 0);
    EXPECT_STREQ(buffer, "at+kdnp=,svc.local,80,1,\r\n");

    // 15 characters, the longest host, five port digits and the NUL fill the buffer.
    const std::string longest(vorn::HOST_MAX, 'h');
    // 15 + 253 + 5 gives a length of 273 in the 274-byte buffer, the last byte being the NUL. The
    // 254-byte host below would need 275 and must give -1 instead of a cut-off command.
    EXPECT_EQ(vorn::format_connect_command(buffer, sizeof buffer, longest.c_str(), 65535),
              vorn::CONNECT_BUFFER_SIZE - 1);
    const std::string too_long(vorn::HOST_MAX + 1, 'h');
    EXPECT_EQ(vorn::format_connect_command(buffer, sizeof buffer, too_long.c_str(), 65535), -1);
}

// Fixture with the modem already brought up and the connection closed. Its helpers read the
// simulator's records, so a test clears or takes those records before the step it wants to
// measure.
class ConnectTest : public vorn_test::BoardTest {
  protected:
    void SetUp() override {
        BoardTest::SetUp();
        ASSERT_TRUE(bring_up());
        ready_us_ = board().now_us();
        // Bring-up has its own bus traffic and commands. Clearing them here lets pin_levels() and
        // fifo_resets() report only what the test itself causes.
        board().clear_log();
        modem().clear_commands();
    }

    // Bytes that reached the modem on the command channel since the last
    // call, once the transmit FIFO has drained.
    static std::string sent_commands() {
        // Bytes still in the FIFO would otherwise turn up in the next call's result. The wait is
        // bounded, and its outcome is not checked: a FIFO that never empties shows up as a short
        // string in the caller's comparison.
        board().wait_until([] { return board().tx_level(kCommand) == 0; }, 100000);
        return board().take_sent(kCommand);
    }

    // Levels given to the connection pin, in order.
    static std::vector<long> pin_levels() {
        std::vector<long> levels;
        for (const LogEntry& e : entries(Ev::BridgePin)) {
            // The connection pin is number 0 of the data channel. Level 0 goes with opening a
            // connection and level 1 with hanging up or a failed attempt.
            if (e.addr == kData && e.reg == 0) {
                levels.push_back(e.result);
            }
        }
        return levels;
    }

    // FIFO resets (register 0x0A writes) by channel, in order.
    static std::vector<std::pair<int, int>> fifo_resets() {
        std::vector<std::pair<int, int>> writes;
        for (const LogEntry& e : entries(Ev::SmbusWrite)) {
            // A logged write may carry no bytes, so the check must come before bytes[0] is read.
            if (e.reg == vorn::REG_FIFO_RESET && !e.bytes.empty()) {
                writes.emplace_back(e.addr, e.bytes[0]);
            }
        }
        return writes;
    }

    int64_t ready_us_ = 0;
};

TEST_F(ConnectTest, SendsTheAddressOrTheNameForm) {
    struct Case {
        const char* host;
        int port;
        const char* command;
    };
    const Case cases[] = {
        {"10.1.2.3", 8501, "at+kdnp=10.1.2.3,,8501,1,\r\n"},
        {"svc.local", 7000, "at+kdnp=,svc.local,7000,1,\r\n"},
        {"256.1.1.1", 1, "at+kdnp=,256.1.1.1,1,1,\r\n"},
        {"1.2.3", 22, "at+kdnp=,1.2.3,22,1,\r\n"},
        {"10.0.0.1.5", 9, "at+kdnp=10.0.0.1.5,,9,1,\r\n"},
    };
    // An ERROR answer ends each attempt at once and leaves the connection closed. With CONNECT the
    // second case would be refused with ERR_CONNECTED and send nothing.
    modem().on("at+kdnp", {"ERROR"});
    // The result is dropped on purpose: this takes away earlier command bytes, so the first
    // comparison sees the connect command alone.
    sent_commands();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(lte_connect(c.host, c.port, 2000), 0);
        EXPECT_EQ(Vorn_error, ERR_INVALID);
        EXPECT_EQ(sent_commands(), c.command);
    }
}

TEST_F(ConnectTest, OpensAfterPassingOverOtherLines) {
    // The blank line and "OK" do not settle the connect; it reads on until a line it knows, here
    // CONNECT.
    modem().on("at+kdnp", {"", "OK", "CONNECT"});
    sent_commands();
    // Left-overs of an earlier connection must not be read after this one.
    ring_fill(vorn::testing::data_ring(), "stale\n");
    // Old bytes can wait in two places: the data ring, filled above, and the bridge's receive
    // FIFO, filled here. Connect has to empty both, because emptying the ring alone would let the
    // FIFO's bytes follow into it.
    board().inject(kData, "stale bytes");

    EXPECT_EQ(lte_connect("127.0.0.1", 8501, 4000), 1);
    EXPECT_EQ(Vorn_error, ERR_NONE);
    EXPECT_EQ(lte_is_connected(), 1);
    EXPECT_EQ(ring_contents(vorn::testing::data_ring()), "");
    EXPECT_EQ(board().rx_level(kData), 0);

    // A single 0 and no 1: a successful connect leaves the pin low for as long as the connection
    // lasts.
    EXPECT_EQ(pin_levels(), (std::vector<long>{0}));
    // Both channels are flushed before the command, and nothing after it.
    const std::vector<std::pair<int, int>> resets = {
        {kData, 2}, {kData, 0}, {kCommand, 2}, {kCommand, 0}};
    // The comparison is exact in order and number. An extra flush of the data channel once the
    // connection is open could throw away the server's first bytes.
    EXPECT_EQ(fifo_resets(), resets);
    EXPECT_EQ(sent_commands(), "at+kdnp=127.0.0.1,,8501,1,\r\n");
}

// Causes 3 and 4 share one code, a missing number reads as 0, and numbers without a code of their
// own, such as 9 and -1, become ERR_FAIL. Lines are matched by case, so "connect" is passed over
// and the attempt runs into its limit.
TEST_F(ConnectTest, MapsTheModemsAnswers) {
    struct Case {
        const char* name;
        std::vector<std::string> answer;
        int error;
    };
    const Case cases[] = {
        {"error", {"ERROR"}, ERR_INVALID},
        {"cause 3", {"NO CARRIER4NP:3"}, ERR_NOCARRIER_3},
        {"cause 4", {"NO CARRIER4NP:4"}, ERR_NOCARRIER_3},
        {"blank then 1", {"NO CARRIER4NP: 1"}, ERR_NOCARRIER_1},
        {"cause 2", {"NO CARRIER4NP:2"}, ERR_NOCARRIER_2},
        {"cause 9", {"NO CARRIER4NP:9"}, ERR_FAIL},
        {"negative", {"NO CARRIER4NP:-1"}, ERR_FAIL},
        {"no number", {"NO CARRIER4NP:"}, ERR_NOCARRIER_0},
        {"after an echo-like line", {"OK", "NO CARRIER4NP:0"}, ERR_NOCARRIER_0},
        {"lower-case connect passed over", {"connect"}, ERR_TIMEOUT},
        {"silence", {}, ERR_TIMEOUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the rule of the previous case would still be set for the same command.
        modem().clear_rules();
        if (c.answer.empty()) {
            modem().silence("at+kdnp");
        } else {
            modem().on("at+kdnp", c.answer);
        }
        // Cleared so that a code left by the previous case cannot pass for this one's.
        Vorn_error = ERR_NONE;
        const int64_t start_us = board().now_us();
        EXPECT_EQ(lte_connect("10.1.2.3", 8501, 500), 0);
        EXPECT_EQ(Vorn_error, c.error);
        EXPECT_EQ(lte_is_connected(), 0);
        // Only the cases without a deciding line use up the 500 ms limit. The window allows 10 ms
        // early and 100 ms late.
        if (c.error == ERR_TIMEOUT) {
            const int64_t took_us = board().now_us() - start_us;
            EXPECT_GE(took_us, 490000);
            EXPECT_LT(took_us, 600000);
        }
    }
    // Every attempt drove the pin low, and high again once it failed.
    std::vector<long> levels;
    // The log is not cleared between cases, so the levels add up: 11 cases give 11 pairs of 0 and
    // 1.
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        levels.push_back(0);
        levels.push_back(1);
    }
    EXPECT_EQ(pin_levels(), levels);
}

TEST_F(ConnectTest, LimitZeroWritesTheCommandWithoutWaiting) {
    // The answer is held back for 50 ms, and the call must be over within 45 ms. A connect that
    // waited for the answer would break that bound and also report success.
    modem().on("at+kdnp", {"CONNECT"}, 50);
    sent_commands();
    const int64_t start_us = board().now_us();
    EXPECT_EQ(lte_connect("10.1.2.3", 8501, 0), 0);
    EXPECT_EQ(Vorn_error, ERR_TIMEOUT);
    EXPECT_LT(board().now_us() - start_us, 45000);
    EXPECT_EQ(sent_commands(), "at+kdnp=10.1.2.3,,8501,1,\r\n");
    EXPECT_EQ(lte_is_connected(), 0);
}

TEST_F(ConnectTest, NegativeLimitWaitsForALateAnswer) {
    // The delay is in milliseconds and the clock in microseconds, so 20000 here matches the lower
    // bound of 20000000 below.
    modem().on("at+kdnp", {"CONNECT"}, 20000);
    const int64_t start_us = board().now_us();
    EXPECT_EQ(lte_connect("10.1.2.3", 8501, -1), 1);
    EXPECT_EQ(Vorn_error, ERR_NONE);
    EXPECT_GE(board().now_us() - start_us, 20000000);
    EXPECT_EQ(lte_is_connected(), 1);
}

// Each refusal must leave the pin, the FIFOs, the command channel and the connection flag as they
// were. The last row sets the order of the checks: an open connection is reported before a bad
// host.
TEST_F(ConnectTest, RefusesWithoutTouchingTheBoard) {
    const std::string longest(LTE_HOST_MAX, 'h');
    const std::string too_long(LTE_HOST_MAX + 1, 'h');
    struct Case {
        const char* name;
        const char* host;
        int state_connected;
        int state;
        int error;
        // The default lets rows that are not about the port leave it out.
        int port = 8501;
    };
    // The control-byte host is written as two literals because "\x01b" would be read as the single
    // byte 0x1B.
    const Case cases[] = {
        {"already connected", "10.1.2.3", 1, vorn::ST_READY, ERR_CONNECTED},
        {"bring-up failed", "10.1.2.3", 0, vorn::ST_FAILED, ERR_FAIL},
        {"carriage return", "a\rb", 0, vorn::ST_READY, ERR_INVALID},
        {"line feed", "a\nb", 0, vorn::ST_READY, ERR_INVALID},
        {"comma", "a,b", 0, vorn::ST_READY, ERR_INVALID},
        {"double quote", "a\"b", 0, vorn::ST_READY, ERR_INVALID},
        {"semicolon", "a;b", 0, vorn::ST_READY, ERR_INVALID},
        {"control byte",
         "a\x01"
         "b",
         0, vorn::ST_READY, ERR_INVALID},
        {"delete", "ab\x7f", 0, vorn::ST_READY, ERR_INVALID},
        {"null host", nullptr, 0, vorn::ST_READY, ERR_INVALID},
        {"too long", too_long.c_str(), 0, vorn::ST_READY, ERR_INVALID},
        {"empty host", "", 0, vorn::ST_READY, ERR_INVALID},
        {"port 0", "10.1.2.3", 0, vorn::ST_READY, ERR_INVALID, 0},
        {"negative port", "10.1.2.3", 0, vorn::ST_READY, ERR_INVALID, -1},
        {"port above 65535", "10.1.2.3", 0, vorn::ST_READY, ERR_INVALID, 65536},
        {"connected wins over a bad host", "a,b", 1, vorn::ST_READY, ERR_CONNECTED},
    };
    sent_commands();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The flag and state are forced directly, with no real connection behind them, so any bus
        // traffic seen afterwards comes from lte_connect.
        vorn::testing::set_connected(c.state_connected);
        vorn::testing::set_state(c.state);
        board().clear_log();
        EXPECT_EQ(lte_connect(c.host, c.port, 1000), 0);
        EXPECT_EQ(Vorn_error, c.error);
        EXPECT_EQ(lte_is_connected(), c.state_connected);
        EXPECT_EQ(sent_commands(), "");
        EXPECT_TRUE(pin_levels().empty());
        EXPECT_TRUE(fifo_resets().empty());
    }
    // The last row leaves the connected flag set, which would make the next connect fail with
    // ERR_CONNECTED before it wrote anything.
    vorn::testing::set_connected(0);
    vorn::testing::set_state(vorn::ST_READY);

    // The longest host and port make a command of twice the FIFO's depth:
    // it is written as the FIFO makes room and reaches the modem whole.
    board().clear_log();
    modem().clear_commands();
    // The command is 273 bytes long against a FIFO of 128. The return value 0 is only the outcome
    // of an attempt that gets no CONNECT within 100 ms; the test is about the bytes written.
    EXPECT_EQ(lte_connect(longest.c_str(), 65535, 100), 0);
    std::string written;
    // The command goes out in several block writes, so they are joined in log order before
    // comparing. This shows what the driver wrote, and modem().commands() below what arrived,
    // without the line end.
    for (const LogEntry& e : entries(Ev::SmbusWrite)) {
        if (e.addr == kCommand && e.reg == vorn::REG_FIFO) {
            written.append(e.bytes.begin(), e.bytes.end());
        }
    }
    EXPECT_EQ(written, "at+kdnp=," + longest + ",65535,1,\r\n");
    EXPECT_EQ(modem().commands(), (std::vector<std::string>{"at+kdnp=," + longest + ",65535,1,"}));
}

TEST_F(ConnectTest, DisconnectTwice) {
    modem().on("at+kdnp", {"CONNECT"});
    ASSERT_EQ(lte_connect("10.1.2.3", 8501, 1000), 1);
    board().clear_log();

    EXPECT_EQ(lte_disconnect(), 1);
    EXPECT_EQ(lte_is_connected(), 0);
    EXPECT_EQ(pin_levels(), (std::vector<long>{1}));

    board().clear_log();
    // A code that neither call produces, so ERR_NOT_CONNECTED below must have been stored by the
    // second disconnect.
    Vorn_error = ERR_STATE;
    EXPECT_EQ(lte_disconnect(), 0);
    EXPECT_TRUE(pin_levels().empty());
    EXPECT_TRUE(entries(Ev::SmbusWrite).empty());
    EXPECT_EQ(Vorn_error, ERR_NOT_CONNECTED);
}

// The return value tells whether a connection was open, and Vorn_error whether the hang-up worked,
// so here 1 goes together with ERR_FAIL. The connection counts as closed even though the pin could
// not be set.
TEST_F(ConnectTest, DisconnectWhosePinFailsStillCloses) {
    vorn::testing::set_connected(1);
    vornsim::BusFault fault;
    fault.addr = kData;
    fault.op = vornsim::Op::WriteByte;
    fault.reg = vorn::REG_GPIO_DATA;
    board().add_bus_fault(fault);
    EXPECT_EQ(lte_disconnect(), 1);
    board().clear_faults();
    EXPECT_EQ(Vorn_error, ERR_FAIL);
    EXPECT_EQ(lte_is_connected(), 0);
}

TEST_F(ConnectTest, FailingPinWriteRefusesBeforeSending) {
    vornsim::BusFault fault;
    fault.addr = kData;
    // The fault hits the read of the pin register, not its write: connect reads the register to
    // change the pin and fails there. As the pin comes first, neither a FIFO reset nor a command
    // byte may follow.
    fault.op = vornsim::Op::ReadByte;
    fault.reg = vorn::REG_GPIO_DATA;
    board().add_bus_fault(fault);
    sent_commands();
    EXPECT_EQ(lte_connect("10.1.2.3", 8501, 1000), 0);
    board().clear_faults();
    EXPECT_EQ(Vorn_error, ERR_FAIL);
    EXPECT_EQ(sent_commands(), "");
    EXPECT_TRUE(fifo_resets().empty());
}

}  // namespace

namespace {

// What is still queued for the server leaves the transmit FIFO before the
// hang-up, unless the FIFO does not drain within the drain limit.
TEST_F(ConnectTest, DisconnectLetsTheTransmitFifoDrainFirst) {
    struct Case {
        const char* name;
        int64_t resume_ms;  // when the stalled UART starts again; -1: never
        int64_t min_ms;
        int64_t max_ms;
        bool all_sent;
    };
    const Case cases[] = {
        {"drains after 50 ms", 50, 50, 100, true},
        {"never drains", -1, vorn::DRAIN_LIMIT_MS, vorn::DRAIN_LIMIT_MS + 50, false},
    };
    // 100 bytes fit the 128-byte FIFO, so lte_send can hand over all of them while the UART stands
    // still.
    const std::string tail(100, 't');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        modem().on("at+kdnp", {"CONNECT"});
        ASSERT_EQ(lte_connect("10.1.2.3", 8501, 1000), 1);
        board().take_sent(kData);
        // The stall has to begin before the send; otherwise part of the tail could leave before
        // the disconnect is timed.
        board().set_tx_draining(kData, false);
        ASSERT_EQ(lte_send(tail.data(), static_cast<int>(tail.size()), 1000), 100);
        board().clear_log();
        const int64_t start_us = board().now_us();
        // Stays empty in the case that never drains, hence the joinable() check before the join.
        vornsim::Board::Thread uart;
        if (c.resume_ms >= 0) {
            // Capturing the loop's case by reference is sound because the thread is joined before
            // the iteration ends.
            uart = board().spawn([&c] {
                board().sleep_us(c.resume_ms * 1000);
                board().set_tx_draining(kData, true);
            });
        }

        EXPECT_EQ(lte_disconnect(), 1);
        const int64_t took_ms = (board().now_us() - start_us) / 1000;
        EXPECT_GE(took_ms, c.min_ms);
        EXPECT_LE(took_ms, c.max_ms);
        EXPECT_EQ(pin_levels(), (std::vector<long>{1}));
        EXPECT_EQ(lte_is_connected(), 0);
        // At the moment of the hang-up the whole tail had left, or not.
        EXPECT_EQ(board().take_sent(kData) == tail, c.all_sent);
        if (uart.joinable()) {
            uart.join();
        }
        // The case that never drains leaves the UART stalled. It may start again only after
        // take_sent() above, or the tail would leave and look as if it had been sent before the
        // hang-up.
        board().set_tx_draining(kData, true);
    }
}

}  // namespace
