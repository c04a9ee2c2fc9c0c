// The data path: the paced send into the data channel's transmit FIFO and
// the reads of the receive rings.
#include <gtest/gtest.h>

#include <cstring>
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

constexpr int kData = 0x6C;

// What one send did on the bus, read back from the board's log: the bytes of
// each pass (one transmit-level read and the blocks written after it) and
// the size of every block.
struct SendTrace {
    std::vector<int> pass_bytes;  // passes that wrote nothing are left out
    std::vector<int> block_sizes;
    std::string written;
};

SendTrace trace_send() {
    SendTrace trace;
    int pass = -1;
    for (const LogEntry& e : board().log()) {
        if (e.addr != kData) {
            continue;
        }
        if (e.kind == Ev::SmbusRead && e.reg == vorn::REG_TX_LEVEL) {
            if (pass > 0) {
                trace.pass_bytes.push_back(pass);
            }
            pass = 0;
        } else if (e.kind == Ev::SmbusWrite && e.reg == vorn::REG_FIFO) {
            pass += static_cast<int>(e.bytes.size());
            trace.block_sizes.push_back(static_cast<int>(e.bytes.size()));
            trace.written.append(e.bytes.begin(), e.bytes.end());
        }
    }
    if (pass > 0) {
        trace.pass_bytes.push_back(pass);
    }
    return trace;
}

// The thread that logged the first note: the test's own.
int caller_thread() {
    for (const LogEntry& e : board().log()) {
        if (e.kind == Ev::Note) {
            return e.thread;
        }
    }
    return -1;
}

std::string pattern(int length) {
    std::string bytes;
    for (int i = 0; i < length; ++i) {
        bytes.push_back(static_cast<char>('A' + i % 26));
    }
    return bytes;
}

class SendTest : public vorn_test::BoardTest {
  protected:
    // A fast UART: the FIFO drains while the sender pauses for 10 ms.
    vornsim::BoardOptions options() const override {
        vornsim::BoardOptions o = BoardTest::options();
        o.uart_baud = 10000000;
        return o;
    }

    void SetUp() override {
        BoardTest::SetUp();
        ASSERT_TRUE(bring_up());
        // The send only looks at the flag; no real connection is needed.
        vorn::testing::set_connected(1);
        board().clear_log();
        board().take_sent(kData);
    }

    int send(const std::string& bytes, int timeout_ms) {
        return lte_send(bytes.data(), static_cast<int>(bytes.size()), timeout_ms);
    }
};

TEST_F(SendTest, FillsAnEmptyFifoInPassesOf128AndBlocksOf32) {
    const std::string payload = pattern(300);
    EXPECT_EQ(send(payload, 1000), 300);

    const SendTrace trace = trace_send();
    EXPECT_EQ(trace.pass_bytes, (std::vector<int>{128, 128, 44}));
    EXPECT_EQ(trace.block_sizes, (std::vector<int>{32, 32, 32, 32, 32, 32, 32, 32, 32, 12}));
    EXPECT_EQ(trace.written, payload);
    EXPECT_TRUE(board().wait_until([&] { return board().tx_level(kData) == 0; }, 100000));
    EXPECT_EQ(board().take_sent(kData), payload);
    EXPECT_EQ(Vorn_error, ERR_NONE);
}

TEST_F(SendTest, WaitsForRoomWithTheBusFree) {
    // 100 bytes stay in a stalled FIFO; the UART starts again 50 ms later.
    board().set_tx_draining(kData, false);
    ASSERT_EQ(send(pattern(100), 1000), 100);
    board().clear_log();
    board().note("send");
    const int64_t resume_us = board().now_us() + 50000;
    vornsim::Board::Thread uart = board().spawn([] {
        board().sleep_us(50000);
        board().set_tx_draining(kData, true);
    });

    const std::string payload = pattern(40);
    EXPECT_EQ(send(payload, 1000), 40);
    EXPECT_GE(board().now_us(), resume_us);
    uart.join();

    const SendTrace trace = trace_send();
    // Room for 28 bytes is too little for the 40: a pass waits a moment for
    // the UART to make room for all of them, then takes what fits.
    EXPECT_EQ(trace.pass_bytes, (std::vector<int>{28, 12}));
    EXPECT_EQ(trace.written, payload);

    // Each pass holds i2c_lock for its level read and blocks only: the
    // sender never sleeps holding it, and the receive thread polls the bus
    // between passes.
    const int sender = caller_thread();
    int holds = 0;
    bool inside = false;
    bool slept_inside = false;
    bool others_polled = false;
    for (const LogEntry& e : board().log()) {
        if (e.thread == sender && e.object == vorn::testing::bus_lock()) {
            if (e.kind == Ev::LockTake) {
                ++holds;
                inside = true;
            } else if (e.kind == Ev::LockGive) {
                inside = false;
            }
        } else if (inside && e.thread != sender) {
            EXPECT_FALSE(e.kind == Ev::Select || e.kind == Ev::SmbusRead ||
                         e.kind == Ev::SmbusWrite)
                << "thread " << e.thread << " reached the bus inside a pass";
        } else if (inside && e.kind == Ev::Sleep) {
            slept_inside = true;
        } else if (!inside && e.thread != sender && e.kind == Ev::SmbusRead) {
            others_polled = true;
        }
    }
    EXPECT_GT(holds, 2);
    EXPECT_FALSE(slept_inside);
    EXPECT_TRUE(others_polled);
}

TEST_F(SendTest, StalledFifoEndsAtTheLimitWithTheCountSoFar) {
    board().set_tx_draining(kData, false);
    Vorn_error = ERR_STATE;  // a left-over code the send replaces with its own
    const int64_t start_us = board().now_us();

    EXPECT_EQ(send(pattern(200), 100), 128);

    const int64_t took_us = board().now_us() - start_us;
    EXPECT_GE(took_us, 100000);
    EXPECT_LT(took_us, 130000);
    EXPECT_EQ(Vorn_error, ERR_TIMEOUT);
    EXPECT_EQ(lte_last_error(), ERR_TIMEOUT);
    EXPECT_EQ(trace_send().pass_bytes, (std::vector<int>{128}));
}

TEST_F(SendTest, FullFifoFromTheStartSendsNothing) {
    board().set_tx_draining(kData, false);
    ASSERT_EQ(send(pattern(128), 1000), 128);
    board().clear_log();
    EXPECT_EQ(send(pattern(10), 50), 0);
    EXPECT_TRUE(trace_send().block_sizes.empty());
}

// A send that runs out of time says so, whether or not it handed anything
// over, and never leaves an earlier call's code; one that sends it all
// says it succeeded.
TEST_F(SendTest, EverySendStoresItsOwnOutcome) {
    struct Case {
        const char* name;
        bool stalled;
        int length;
        int limit_ms;
        int sent;
        int code;
    };
    const Case cases[] = {
        {"all of it", false, 10, 1000, 10, ERR_NONE},
        {"full fifo from the start", true, 10, 50, 0, ERR_TIMEOUT},
        {"limit zero", false, 10, 0, 0, ERR_TIMEOUT},
        {"nothing to send", false, 0, 1000, 0, ERR_NONE},
        {"negative length", false, -5, 1000, 0, ERR_INVALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        board().set_tx_draining(kData, true);
        board().wait_until([] { return board().tx_level(kData) == 0; }, 100000);
        if (c.stalled) {
            board().set_tx_draining(kData, false);
            ASSERT_EQ(send(pattern(128), 1000), 128);
        }
        board().clear_log();
        Vorn_error = ERR_STATE;
        const std::string bytes = pattern(c.length > 0 ? c.length : 1);
        EXPECT_EQ(lte_send(bytes.data(), c.length, c.limit_ms), c.sent);
        EXPECT_EQ(Vorn_error, c.code);
        EXPECT_EQ(lte_last_error(), c.code);
        if (c.sent == 0) {
            EXPECT_TRUE(trace_send().block_sizes.empty());
        }
    }
}

TEST_F(SendTest, UnselectableChannelFailsTheSend) {
    vornsim::BusFault fault;
    fault.addr = kData;
    fault.op = vornsim::Op::Select;
    board().add_bus_fault(fault);
    vorn_test::Output out;
    int sent = -1;
    out = capture([&] { sent = send(pattern(10), 1000); });
    board().clear_faults();
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(Vorn_error, ERR_FAIL);
    EXPECT_NE(out.out.find("I2C error."), std::string::npos);
    EXPECT_TRUE(trace_send().block_sizes.empty());
}

// A failed transfer ends the send with ERR_FAIL and counts only the bytes
// that reached the FIFO.
TEST_F(SendTest, FailedTransferEndsTheSendWithWhatWasDelivered) {
    struct Case {
        const char* name;
        vornsim::BusFault fault;
        int sent;
    };
    const Case cases[] = {
        // The second block of the first chunk.
        {"block write", {kData, vornsim::Op::WriteBlock, -1, 1, 1}, 32},
        // The level of the second pass, on every retry.
        {"level read", {kData, vornsim::Op::ReadByte, vorn::REG_TX_LEVEL, 1, -1}, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        board().clear_faults();
        board().wait_until([] { return board().tx_level(kData) == 0; }, 100000);
        board().add_bus_fault(c.fault);
        board().clear_log();
        Vorn_error = ERR_NONE;
        const int64_t start_us = board().now_us();
        int sent = -1;
        capture([&] { sent = send(pattern(300), -1); });
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(Vorn_error, ERR_FAIL);
        EXPECT_EQ(trace_send().written, pattern(c.sent));
        // Without a limit too, the send ends at once.
        EXPECT_LT(board().now_us() - start_us, 50000);
    }
    board().clear_faults();
}

TEST_F(SendTest, WithoutConnectionNeverTakesTheBusLock) {
    vorn::testing::set_connected(0);
    board().clear_log();
    board().note("send");
    EXPECT_EQ(send(pattern(10), 1000), 0);
    EXPECT_EQ(Vorn_error, ERR_NOT_CONNECTED);
    for (const LogEntry& e : board().log()) {
        EXPECT_FALSE(e.kind == Ev::SmbusWrite && e.addr == kData && e.reg == vorn::REG_FIFO);
    }
    const int caller = caller_thread();
    for (const LogEntry& e : board().log()) {
        EXPECT_FALSE(e.thread == caller && e.object == vorn::testing::bus_lock());
    }
}

// Reads of the receive rings; no receive thread runs, the rings are filled
// directly.
class RingReadTest : public vorn_test::BoardTest {};

struct LineCase {
    const char* name;
    std::string ring;
    std::vector<int> sizes;  // one call per size
    std::vector<int> results;
    std::vector<std::string> lines;
    std::string left;  // what the ring holds afterwards
};

TEST_F(RingReadTest, ReceiveLineCh1Cases) {
    const LineCase cases[] = {
        {"two lines", "abc\ndef\n", {1024, 1024}, {5, 5}, {"abc\n", "def\n"}, ""},
        {"no line feed", "abc", {1024}, {4}, {"abc"}, ""},
        {"bounded by size", "abcdef\n", {4, 1024}, {4, 5}, {"abc", "def\n"}, ""},
        {"size 1 takes nothing", "abc\n", {1}, {1}, {""}, "abc\n"},
        {"carriage return kept", "ab\r\n", {1024}, {5}, {"ab\r\n"}, ""},
        {"empty ring", "", {1024}, {1}, {""}, ""},
        {"stops at the first line feed", "\nxy", {1024, 1024}, {2, 3}, {"\n", "xy"}, ""},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.name);
        vorn::testing::ring_empty(vorn::testing::data_ring());
        ring_fill(vorn::testing::data_ring(), c.ring);
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            char line[1024];
            memset(line, 'Z', sizeof line);
            EXPECT_EQ(lte_receive_line_ch1(line, c.sizes[i]), c.results[i]);
            EXPECT_EQ(std::string(line), c.lines[i]);
        }
        EXPECT_EQ(ring_contents(vorn::testing::data_ring()), c.left);
    }
}

TEST_F(RingReadTest, ReceiveCh1AndReceiveReadTheirOwnRings) {
    ring_fill(vorn::testing::data_ring(), "data-bytes");
    ring_fill(vorn::testing::command_ring(), "cmd");
    Vorn_error = ERR_STATE;

    char buffer[32] = {};
    EXPECT_EQ(lte_receive_ch1(buffer, 4, 100), 4);
    EXPECT_EQ(std::string(buffer, 4), "data");

    // Too few bytes in the command ring: what there is, after the limit.
    const int64_t start_us = board().now_us();
    EXPECT_EQ(lte_receive(buffer, 10, 50), 3);
    EXPECT_EQ(std::string(buffer, 3), "cmd");
    EXPECT_GE(board().now_us() - start_us, 50000);

    EXPECT_EQ(lte_receive_ch1(buffer, 0, 100), 0);
    // A limit of 0 takes what waits, without waiting for more.
    EXPECT_EQ(lte_receive_ch1(buffer, 2, 0), 2);
    EXPECT_EQ(std::string(buffer, 2), "-b");
    EXPECT_EQ(lte_receive_ch1(buffer, 4, -1), 4);
    EXPECT_EQ(std::string(buffer, 4), "ytes");
    EXPECT_EQ(Vorn_error, ERR_STATE);
}

TEST_F(RingReadTest, UnlimitedReceiveWaitsForLateBytes) {
    ring_fill(vorn::testing::data_ring(), "abcd");
    vornsim::Board::Thread late = board().spawn([] {
        board().sleep_us(50000);
        ring_fill(vorn::testing::data_ring(), "efghij");
    });
    char buffer[16] = {};
    EXPECT_EQ(lte_receive_ch1(buffer, 10, -1), 10);
    late.join();
    EXPECT_EQ(std::string(buffer, 10), "abcdefghij");
    EXPECT_GE(board().now_us(), 50000);
}

}  // namespace

namespace {

// The modem reports the carrier lost while a send waits for FIFO room: the
// send stops with what it delivered and the connection's end code.
TEST_F(SendTest, CarrierLostDuringASendEndsIt) {
    board().set_tx_draining(kData, false);
    vornsim::modem().emit_line("NO CARRIER4NP: 3", 30);
    const int64_t start_us = board().now_us();
    Vorn_error = ERR_NONE;

    EXPECT_EQ(send(pattern(300), 1000), 128);
    EXPECT_EQ(Vorn_error, ERR_NOCARRIER_3);
    EXPECT_EQ(lte_is_connected(), 0);
    // Seen within a poll period or two of the line's arrival.
    EXPECT_LT(board().now_us() - start_us, 80000);
}

}  // namespace
