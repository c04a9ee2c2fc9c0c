// Bring-up and shutdown on the simulated board: the power sequence, the
// status wait, the bridge configuration, the handshake and the receive
// thread's start and stop.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "sim/board.h"
#include "sim/modem.h"
#include "tests/support/board_fixture.h"
#include "vorn/link/bridge.h"
#include "vorn/link/pins.h"
#include "vorn/link/rings.h"
#include "vorn/link/rx_thread.h"
#include "vorn/lte.h"
#include "vorn/testing.h"

namespace {

using vornsim::board;
using vornsim::Ev;
using vornsim::LogEntry;
using vornsim::modem;

constexpr int kData = 0x6C;
constexpr int kCommand = 0x5C;
constexpr int kGpioPowerKey = 27;

using RegWrite = std::tuple<int, int, int>;  // address, register, value

// The GPIO directions and then the configuration table, in order.
const std::vector<RegWrite> kBringUpWrites = {
    {kData, 0x18, 0x01},    {kCommand, 0x18, 0x00}, {kCommand, 0x1A, 0x84}, {kData, 0x1A, 0x84},
    {kCommand, 0x1B, 0x01}, {kData, 0x1B, 0x01},    {kCommand, 0x1C, 0x71}, {kCommand, 0x1D, 0x02},
    {kData, 0x1C, 0x71},    {kData, 0x1D, 0x02},    {kCommand, 0x1E, 0x86}, {kData, 0x1E, 0x86},
    {kCommand, 0x0B, 0x03}, {kData, 0x0B, 0x03},    {kCommand, 0x01, 0x68}, {kData, 0x01, 0x68},
    {kCommand, 0x0A, 0x02}, {kCommand, 0x0A, 0x00}, {kData, 0x0A, 0x02},    {kData, 0x0A, 0x00},
    {kCommand, 0x10, 0x11}, {kData, 0x10, 0x11},
};

class BringUpTest : public vorn_test::BoardTest {
  protected:
    // Register writes other than the FIFO data and the GPIO data register
    // (pin changes), in order.
    static std::vector<RegWrite> register_writes() {
        std::vector<RegWrite> writes;
        for (const LogEntry& e : entries(Ev::SmbusWrite)) {
            if (e.reg != vorn::REG_FIFO && e.reg != vorn::REG_GPIO_DATA && !e.bytes.empty()) {
                writes.emplace_back(e.addr, e.reg, e.bytes[0]);
            }
        }
        return writes;
    }

    // Times of the status reads (register 0x19 of UART2).
    static std::vector<int64_t> status_reads() {
        std::vector<int64_t> times;
        for (const LogEntry& e : entries(Ev::SmbusRead)) {
            if (e.addr == kCommand && e.reg == vorn::REG_GPIO_DATA) {
                times.push_back(e.t_us);
            }
        }
        return times;
    }

    static int64_t power_key_release_us() {
        for (const LogEntry& e : entries(Ev::Pin)) {
            if (e.addr == kGpioPowerKey && e.result == 1) {
                return e.t_us;
            }
        }
        return -1;
    }

    static size_t count(Ev kind) { return entries(kind).size(); }

    static int occurrences(const std::string& text, const std::string& word) {
        int n = 0;
        for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
            ++n;
        }
        return n;
    }

    // Handshake writes of "at\r" that reached the bus (selected or not).
    static int handshake_attempts() {
        int n = 0;
        for (const LogEntry& e : entries(Ev::Select)) {
            n += e.addr == kCommand ? 1 : 0;
        }
        return n;
    }
};

TEST_F(BringUpTest, HappyPathConfiguresInOrderAndAnswers) {
    EXPECT_EQ(lte_open(), 1);
    EXPECT_EQ(vorn::testing::state(), vorn::ST_READY);
    EXPECT_EQ(Vorn_error, ERR_NONE);
    EXPECT_TRUE(vorn::testing::receive_thread_started());

    EXPECT_EQ(register_writes(), kBringUpWrites);

    // One status read, a second after the power key was released.
    const std::vector<int64_t> reads = status_reads();
    ASSERT_EQ(reads.size(), 1u);
    const int64_t release_us = power_key_release_us();
    ASSERT_GE(release_us, 0);
    EXPECT_GE(reads[0] - release_us, 1000000);
    EXPECT_LT(reads[0] - release_us, 1100000);

    // The thread starts after the last configuration write.
    const std::vector<LogEntry> starts = entries(Ev::ThreadStart);
    ASSERT_EQ(starts.size(), 1u);
    const std::vector<LogEntry> writes = entries(Ev::SmbusWrite);
    int64_t last_config_us = 0;
    for (const LogEntry& e : writes) {
        if (e.reg == 0x10) {
            last_config_us = e.t_us;
        }
    }
    EXPECT_GE(starts[0].t_us, last_config_us);

    // Power key pulse of 1 s, and bring-up done in a few seconds.
    EXPECT_LT(board().now_us(), 5000000);
    EXPECT_EQ(vorn::testing::connected(), 0);
    EXPECT_EQ(vorn::testing::locating(), 0);
}

TEST_F(BringUpTest, StatusWaitFollowsTheModemsBoot) {
    struct Case {
        int boot_ms;
        size_t reads;
    };
    const Case cases[] = {{500, 1}, {2500, 3}, {4500, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.boot_ms);
        board().reset();
        modem().set_boot_ms(c.boot_ms);
        vorn::testing::open_bus(-1);
        EXPECT_EQ(lte_open(), 1);
        EXPECT_EQ(status_reads().size(), c.reads);
        lte_close();
    }
}

TEST_F(BringUpTest, StatusThatNeverClearsFailsAfterTheLimit) {
    modem().set_boot_ms(10 * 60 * 1000);
    EXPECT_EQ(lte_open(), 0);
    EXPECT_EQ(vorn::testing::state(), vorn::ST_FAILED);
    EXPECT_EQ(Vorn_error, ERR_TIMEOUT);

    // Sixty reads a second apart, then no configuration and no thread; the
    // handshake still runs its 30 s.
    const std::vector<int64_t> reads = status_reads();
    ASSERT_EQ(reads.size(), 60u);
    for (size_t i = 1; i < reads.size(); ++i) {
        EXPECT_GE(reads[i] - reads[i - 1], 1000000);
        EXPECT_LT(reads[i] - reads[i - 1], 1010000);
    }
    EXPECT_EQ(register_writes(), (std::vector<RegWrite>{kBringUpWrites[0], kBringUpWrites[1]}));
    EXPECT_EQ(count(Ev::ThreadStart), 0u);
    EXPECT_FALSE(vorn::testing::receive_thread_started());
    EXPECT_GE(board().now_us() - reads.back(), 29900000);
    EXPECT_LT(board().now_us() - reads.back(), 31500000);
}

TEST_F(BringUpTest, EchoedHandshakeSucceedsOnTheFirstAttempt) {
    // The echo of "at" is passed over: the answer behind it is the
    // attempt's, and no second attempt leaves an answer behind.
    modem().set_echo(true);
    EXPECT_EQ(lte_open(), 1);
    board().sleep_us(1500000);
    EXPECT_EQ(modem().commands(), (std::vector<std::string>{"at"}));
    EXPECT_EQ(ring_contents(vorn::testing::command_ring()), "");
}

TEST_F(BringUpTest, FramedAnswerCountsOnTheFirstAttemptAndLeavesNothingBehind) {
    // The modem answers "\r\nOK\r\n": the first attempt reads past the bare
    // line end, so one "at" is enough and no answer to a second one is left
    // to be mistaken for the answer to the caller's next command.
    EXPECT_EQ(lte_open(), 1);
    const int64_t opened_us = board().now_us();
    board().sleep_us(200000);
    EXPECT_EQ(modem().commands(), (std::vector<std::string>{"at"}));
    EXPECT_EQ(ring_contents(vorn::testing::command_ring()), "");
    // Power-up pauses (about 1 s key, 1 s status) and one attempt.
    EXPECT_LT(opened_us - power_key_release_us(), 1200000);

    modem().on("AT+CFUN=1", {"ERROR"});
    EXPECT_EQ(lte_module_init(), 0);
    EXPECT_EQ(Vorn_error, ERR_FAIL);
}

TEST_F(BringUpTest, BareLineEndIsNotOk) {
    modem().on_raw("at", "\r\n");
    EXPECT_EQ(lte_open(), 0);
    EXPECT_EQ(vorn::testing::state(), vorn::ST_FAILED);
    EXPECT_EQ(Vorn_error, ERR_TIMEOUT);
    EXPECT_GE(modem().commands().size(), 27u);
}

TEST_F(BringUpTest, OkAfterAFailedPinStillReturnsZero) {
    // The connection pin cannot be set: bring-up goes on and the modem
    // answers, but the recorded error makes the call fail.
    vornsim::BusFault fault;
    fault.addr = kData;
    fault.op = vornsim::Op::WriteByte;
    fault.reg = vorn::REG_GPIO_DATA;
    board().add_bus_fault(fault);
    EXPECT_EQ(lte_open(), 0);
    EXPECT_EQ(Vorn_error, ERR_FAIL);
    EXPECT_EQ(vorn::testing::state(), vorn::ST_FAILED);
    EXPECT_EQ(register_writes(), kBringUpWrites);
    EXPECT_TRUE(vorn::testing::receive_thread_started());
    // It returned at the first "OK", not after the 30 s.
    EXPECT_LT(board().now_us(), 6000000);
}

class NoBusTest : public BringUpTest {
  protected:
    vornsim::BoardOptions options() const override {
        vornsim::BoardOptions o = BringUpTest::options();
        o.i2c_device = false;
        return o;
    }
};

TEST_F(NoBusTest, FailsAndReportsEachHandshakeAttempt) {
    int result = -1;
    const vorn_test::Output out = capture([&] { result = lte_open(); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(vorn::testing::state(), vorn::ST_FAILED);
    EXPECT_EQ(Vorn_error, ERR_FAIL);
    // One attempt about every 1.1 s for 30 s.
    const int reports = occurrences(out.out, "I2C error.\n");
    EXPECT_GE(reports, 27);
    EXPECT_LE(reports, 28);
    EXPECT_EQ(occurrences(out.out, "\n"), reports);
    EXPECT_GE(board().now_us(), 29900000);
    EXPECT_LT(board().now_us(), 31500000);
    EXPECT_EQ(count(Ev::ThreadStart), 0u);
    EXPECT_TRUE(entries(Ev::Pin).empty());
}

TEST_F(BringUpTest, FailedBoardPowerPinStopsBeforeTheBridge) {
    vornsim::FileFault fault;
    fault.path = "/sys/class/gpio/gpio26/value";
    board().add_file_fault(fault);
    EXPECT_EQ(lte_open(), 0);
    EXPECT_EQ(Vorn_error, ERR_FAIL);
    EXPECT_EQ(vorn::testing::state(), vorn::ST_FAILED);
    EXPECT_TRUE(register_writes().empty());
    EXPECT_TRUE(status_reads().empty());
    EXPECT_EQ(count(Ev::ThreadStart), 0u);
    // The handshake still writes "at\r" at each attempt.
    EXPECT_GE(handshake_attempts(), 27);
    EXPECT_LE(handshake_attempts(), 28);
    EXPECT_GE(board().now_us(), 29900000);
}

TEST_F(BringUpTest, FailedConfigurationWriteCutsTheTableShort) {
    // Rows 15 and 16 reset UART2's FIFOs; the next write of that register,
    // row 17, fails.
    vornsim::BusFault fault;
    fault.op = vornsim::Op::WriteByte;
    fault.reg = vorn::REG_FIFO_RESET;
    fault.skip = 2;
    fault.count = 1;
    board().add_bus_fault(fault);
    EXPECT_EQ(lte_open(), 1);
    EXPECT_EQ(vorn::testing::state(), vorn::ST_READY);
    EXPECT_EQ(Vorn_error, ERR_NONE);

    const std::vector<RegWrite> expected(kBringUpWrites.begin(), kBringUpWrites.begin() + 18);
    EXPECT_EQ(register_writes(), expected);
    // Row 17 was tried and failed; nothing of the table followed it.
    const std::vector<LogEntry> writes = entries(Ev::SmbusWrite);
    int failed = 0;
    for (const LogEntry& e : writes) {
        if (e.result != 0) {
            ++failed;
            EXPECT_EQ(e.addr, kData);
            EXPECT_EQ(e.reg, vorn::REG_FIFO_RESET);
        }
    }
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(count(Ev::ThreadStart), 1u);
}

TEST_F(BringUpTest, RepeatedOpenKeepsOneThreadAndOneDescriptor) {
    ASSERT_EQ(lte_open(), 1);
    ASSERT_EQ(lte_open(), 1);
    EXPECT_TRUE(vorn::testing::receive_thread_started());

    // Starts and joins alternate: never two threads at once.
    std::vector<Ev> sequence;
    int opens = 0;
    int closes = 0;
    for (const LogEntry& e : board().log()) {
        if (e.kind == Ev::ThreadStart || e.kind == Ev::ThreadJoin) {
            sequence.push_back(e.kind);
        }
        if (e.path == "/dev/i2c-1") {
            if (e.kind == Ev::Open) {
                ++opens;
                EXPECT_EQ(opens, closes + 1) << "opened again before closing";
            } else if (e.kind == Ev::Close) {
                ++closes;
            }
        }
    }
    EXPECT_EQ(sequence, (std::vector<Ev>{Ev::ThreadStart, Ev::ThreadJoin, Ev::ThreadStart}));
    EXPECT_EQ(opens, 2);
    EXPECT_EQ(closes, 1);

    lte_close();
    EXPECT_EQ(count(Ev::ThreadJoin), 2u);
    EXPECT_FALSE(vorn::testing::receive_thread_started());
}

TEST_F(BringUpTest, CloseStopsTheThreadAndEndsTheConnection) {
    ASSERT_EQ(lte_open(), 1);
    // An open connection holds the connection pin low.
    ASSERT_EQ(vorn::gpio_set(vorn::testing::device(), vorn::U1_GPIO0, 0), vorn::Result::ok);
    vorn::testing::set_connected(1);
    board().clear_log();

    const vorn_test::Output out = capture([] { lte_close(); });
    EXPECT_EQ(out.out, "lte_close:1334\nlte_close:1336\n");
    EXPECT_EQ(count(Ev::ThreadJoin), 1u);
    EXPECT_FALSE(vorn::testing::receive_thread_started());
    EXPECT_EQ(lte_is_connected(), 0);
    EXPECT_EQ(vorn::testing::state(), vorn::ST_READY);
    // The connection pin went high; no other pin changed.
    const std::vector<LogEntry> pins = entries(Ev::BridgePin);
    ASSERT_EQ(pins.size(), 1u);
    EXPECT_EQ(pins[0].addr, kData);
    EXPECT_EQ(pins[0].result, 1);
    EXPECT_TRUE(entries(Ev::Pin).empty());

    // Nothing polls the bridge now: bytes from the modem stay in the FIFO.
    vorn::testing::ring_empty(vorn::testing::command_ring());
    board().inject(kCommand, "\r\nOK\r\n");
    board().sleep_us(50000);
    EXPECT_EQ(ring_contents(vorn::testing::command_ring()), "");
}

TEST_F(BringUpTest, CloseWithoutThreadPrintsBothLines) {
    const vorn_test::Output out = capture([] { lte_close(); });
    EXPECT_EQ(out.out, "lte_close:1334\nlte_close:1336\n");
    EXPECT_EQ(count(Ev::ThreadJoin), 0u);
    EXPECT_LT(board().now_us(), 1000);
}

}  // namespace
