// The receive thread on its own: a powered bridge without a modem, bytes
// placed into the receive FIFOs as whole chunks, and what reaches the rings.
#include "vorn/link/rx_thread.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/board.h"
#include "tests/support/board_fixture.h"
#include "vorn/link/bridge.h"
#include "vorn/link/pins.h"
#include "vorn/link/rings.h"
#include "vorn/lte.h"
#include "vorn/testing.h"

namespace {

using vornsim::board;
using vornsim::Ev;
using vornsim::LogEntry;

constexpr int kData = 0x6C;
constexpr int kCommand = 0x5C;

class RxThreadTest : public vorn_test::BoardTest {
  protected:
    void SetUp() override {
        BoardTest::SetUp();
        // A board that is already powered (PCB_PWRON, MAX_RESET_N high) with
        // the connection pin an output; the modem stays off.
        board().preset_gpio(26, "out", 1);
        board().preset_gpio(21, "out", 1);
        board().set_reg(kData, vorn::REG_GPIO_DIR, 0x01);
        vorn::testing::open_bus(vorn::testing::platform().open("/dev/i2c-1", O_RDWR));
        ASSERT_GT(vorn::testing::bus_fd(), 0);
        start_thread();
    }

    static void start_thread() {
        ASSERT_EQ(vorn::testing::start_receive_thread(), vorn::Result::ok);
    }

    static void stop_thread() { vorn::testing::stop_receive_thread(); }

    // Places `bytes` in a channel's receive FIFO as one chunk: the bus lock
    // keeps the thread from polling until all of them (up to the FIFO's 128)
    // have arrived.  Then lets a few poll cycles pass.
    static void deliver(int addr, const std::string& bytes) {
        vorn::i2c_lock_take(vorn::testing::device());
        board().inject(addr, bytes);
        board().sleep_us(static_cast<int64_t>(bytes.size()) * 100 + 1000);
        vorn::i2c_lock_give(vorn::testing::device());
        board().sleep_us(30000);
    }

    static int posts_of_sem_recv() {
        int posts = 0;
        for (const LogEntry& e : entries(Ev::SemPost)) {
            posts += e.object == &sem_recv ? 1 : 0;
        }
        return posts;
    }

    // Bytes moved by each FIFO read of a channel (the block reads of one
    // hold of the bus lock).
    static std::vector<int> fifo_reads(int addr) {
        std::vector<int> reads;
        bool in_read = false;
        for (const LogEntry& e : board().log()) {
            if (e.kind == Ev::SmbusRead && e.addr == addr && e.reg == vorn::REG_FIFO) {
                if (!in_read) {
                    reads.push_back(0);
                    in_read = true;
                }
                reads.back() += static_cast<int>(e.bytes.size());
            } else if (e.kind == Ev::LockGive && e.object == vorn::testing::bus_lock()) {
                in_read = false;
            }
        }
        return reads;
    }
};

// Bytes that reach the ring's end go on at its start within the same
// poll: the reads go straight into the ring's free span, one per span.
TEST_F(RxThreadTest, DataAcrossTheRingsEndComesInOnePoll) {
    vorn::testing::ring_place(vorn::testing::data_ring(), vorn::RING_SIZE - 6);
    board().clear_log();
    const std::string bytes = std::string(39, 'w') + "\n";
    deliver(kData, bytes);
    EXPECT_EQ(ring_contents(vorn::testing::data_ring()), bytes);
    EXPECT_EQ(fifo_reads(kData), (std::vector<int>{6, 34}));
    // No level read, so no new poll, between the two reads.
    int reads_seen = 0;
    int levels_between = 0;
    for (const LogEntry& e : board().log()) {
        if (e.kind == Ev::SmbusRead && e.addr == kData && e.reg == vorn::REG_FIFO &&
            e.bytes.size() == 6) {
            reads_seen = 1;
        } else if (e.kind == Ev::SmbusRead && e.addr == kData && e.reg == vorn::REG_FIFO) {
            break;
        } else if (reads_seen == 1 && e.kind == Ev::SmbusRead && e.addr == kData &&
                   e.reg == vorn::REG_RX_LEVEL) {
            ++levels_between;
        }
    }
    EXPECT_EQ(levels_between, 0);
    EXPECT_EQ(posts_of_sem_recv(), 1);
}

TEST_F(RxThreadTest, CutsAndRoutesCommandLines) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::string uart2;
        std::string loc;
        bool disconnects;
    };
    const Case cases[] = {
        {"answer line", {"OK\r\n"}, "OK\r\n", "", false},
        {"sentence", {"$GNRMC,1,2*3F\r\n"}, "", "$GNRMC,1,2*3F\r\n", false},
        {"several lines in one chunk", {"OK\r\nOK\r\n$G\r\n"}, "OK\r\nOK\r\n", "$G\r\n", false},
        {"late line feed follows its line", {"OK\r", "\n"}, "OK\r\n", "", false},
        {"late line feed follows a sentence", {"$GN\r", "\n"}, "", "$GN\r\n", false},
        // Only a carriage return that is the last byte received waits for a line feed.
        {"bare carriage return before a line", {"A\rB\r\n"}, "A\rB\r\n", "", false},
        {"bare carriage return before a sentence", {"A\r$G\r\n"}, "A\r", "$G\r\n", false},
        {"line feed first after a sentence", {"$GN\r\n", "\nOK\r\n"}, "", "$GN\r\n\nOK\r\n", false},
        {"line feed before a carriage return", {"A\nB\r\n"}, "A\nB\r\n", "", false},
        {"carriage return rule over line feed", {"AB\n$C\r\n"}, "AB\n$C\r\n", "", false},
        {"line feed alone ends a line", {"AB\n", "$C\r\n"}, "AB\n", "$C\r\n", false},
        {"line waits for its end", {"O", "K\r\n"}, "OK\r\n", "", false},
        {"plain no carrier", {"NO CARRIER\r\n"}, "NO CARRIER\r\n", "", false},
        {"no carrier with cause", {"NO CARRIER4NP:3\r\n"}, "NO CARRIER4NP:3\r\n", "", true},
        {"colon at 10, 16 bytes", {"NO CARRIER:  1\r\n"}, "NO CARRIER:  1\r\n", "", true},
        {"colon at 10, 15 bytes", {"NO CARRIER: 1\r\n"}, "NO CARRIER: 1\r\n", "", false},
        {"colon at 15", {"NO CARRIER12345:\r\n"}, "NO CARRIER12345:\r\n", "", false},
        {"lower case", {"no carrier4np:3\r\n"}, "no carrier4np:3\r\n", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh thread for each case: an empty stage, ring_uart2 last used.
        stop_thread();
        vorn::testing::ring_empty(vorn::testing::command_ring());
        vorn::testing::ring_empty(vorn::testing::location_ring());
        // An open connection: its pin low, so that the end drives it high.
        ASSERT_EQ(vorn::gpio_set(vorn::testing::device(), vorn::U1_GPIO0, 0), vorn::Result::ok);
        vorn::testing::set_connected(1);
        start_thread();
        board().clear_log();

        for (const std::string& chunk : c.chunks) {
            deliver(kCommand, chunk);
        }

        EXPECT_EQ(ring_contents(vorn::testing::command_ring()), c.uart2);
        EXPECT_EQ(ring_contents(vorn::testing::location_ring()), c.loc);
        EXPECT_EQ(vorn::testing::connected(), c.disconnects ? 0 : 1);
        EXPECT_EQ(posts_of_sem_recv(), c.disconnects ? 1 : 0);
        int pin_highs = 0;
        for (const LogEntry& e : entries(Ev::BridgePin)) {
            pin_highs += (e.addr == kData && e.reg == 0 && e.result == 1) ? 1 : 0;
        }
        EXPECT_EQ(pin_highs, c.disconnects ? 1 : 0);
    }
    vorn::testing::set_connected(0);
}

TEST_F(RxThreadTest, LineLongerThanTheStageIsThrownAwayWhole) {
    // The first 200 bytes no longer fit with the next 100: the line is
    // longer than the stage.  All of it goes, up to and including its line
    // end, and is counted; the lines after it are filed as usual.
    struct Case {
        const char* name;
        std::vector<std::string> chunks;  // after the first 200 bytes
        std::string filed;
        unsigned long dropped;
    };
    const Case cases[] = {
        {"line end in the last chunk", {std::string(100, 'y'), "\r\n"}, "", 302},
        {"a line after it", {std::string(100, 'y'), "yy\r\nOK\r\n"}, "OK\r\n", 304},
        {"line feed in the next chunk", {std::string(100, 'y') + "\r", "\nOK\r\n"}, "OK\r\n", 302},
        // As the line cutting ends lines: a line feed ends one only where no
        // carriage return has come with it.
        {"ended by a line feed alone", {std::string(100, 'y'), "z\n", "OK\r\n"}, "OK\r\n", 302},
        {"line feed before a carriage return", {std::string(100, 'y'), "z\nOK\r\n"}, "", 306},
        {"longer than two stages",
         {std::string(100, 'y'), std::string(128, 'y'), std::string(100, 'y'), "\r\nOK\r\n"},
         "OK\r\n",
         530},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vorn::testing::ring_empty(vorn::testing::command_ring());
        const unsigned long before = lte_rx_dropped();
        deliver(kCommand, std::string(200, 'x'));
        const vorn_test::Output out = capture([&] {
            for (const std::string& chunk : c.chunks) {
                deliver(kCommand, chunk);
            }
        });
        EXPECT_EQ(out.out.find("rx buffer overflow\n"), 0u);
        EXPECT_EQ(lte_rx_dropped() - before, c.dropped);
        EXPECT_EQ(ring_contents(vorn::testing::command_ring()), c.filed);
    }
}

TEST_F(RxThreadTest, CompactionKeepsTheUnfiledBytes) {
    // A filed line leaves two bytes of the next one behind it; the third
    // chunk no longer fits behind the 102 unfiled bytes, so they move to the
    // front of the stage and the line is completed without loss.
    const std::string first = std::string(100, 'a') + "\r\n";
    const std::string rest = "pp" + std::string(100, 'q') + std::string(60, 'r') + "\r\n";
    const vorn_test::Output out = capture([&] {
        deliver(kCommand, first + "pp");
        deliver(kCommand, std::string(100, 'q'));
        deliver(kCommand, std::string(60, 'r') + "\r\n");
    });
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(ring_contents(vorn::testing::command_ring()), first + rest);
}

TEST_F(RxThreadTest, DataLinesPostOnceEach) {
    // One post per line put into the ring, so that one wait answers one line.
    struct Case {
        const char* name;
        std::string chunk;
        int posts;
    };
    const Case cases[] = {
        {"three lines", "ab\ncd\nef\n", 3},
        {"no line feed", "abcdef", 0},
        {"line feed at the front", "\nabc", 1},
        {"empty lines", "\n\n", 2},
    };
    std::string expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        board().clear_log();
        deliver(kData, c.chunk);
        expected += c.chunk;
        EXPECT_EQ(ring_contents(vorn::testing::data_ring()), expected);
        EXPECT_EQ(posts_of_sem_recv(), c.posts);
    }
    EXPECT_EQ(ring_contents(vorn::testing::command_ring()), "");
}

TEST_F(RxThreadTest, FullFifoIsReadInOneGo) {
    const std::string data = "\n" + std::string(126, 'd') + "\n";
    const std::string text = std::string(126, 't') + "\r\n";
    board().clear_log();
    deliver(kData, data);
    deliver(kCommand, text);
    EXPECT_EQ(fifo_reads(kData), (std::vector<int>{128}));
    EXPECT_EQ(fifo_reads(kCommand), (std::vector<int>{128}));
    EXPECT_EQ(posts_of_sem_recv(), 2);
    EXPECT_EQ(ring_contents(vorn::testing::data_ring()), data);
    EXPECT_EQ(ring_contents(vorn::testing::command_ring()), text);
}

TEST_F(RxThreadTest, BrokenBusIsReportedEachCycleAndTheThreadKeepsRunning) {
    vornsim::BusFault fault;
    fault.op = vornsim::Op::Select;
    board().add_bus_fault(fault);
    const vorn_test::Output out = capture([] { board().sleep_us(100000); });
    board().clear_faults();

    // Two failed selections per cycle, one cycle about every 10 ms.
    int reports = 0;
    for (size_t at = out.out.find("I2C error.\n"); at != std::string::npos;
         at = out.out.find("I2C error.\n", at + 1)) {
        ++reports;
    }
    EXPECT_GE(reports, 18);
    EXPECT_LE(reports, 22);

    deliver(kCommand, "OK\r\n");
    EXPECT_EQ(ring_contents(vorn::testing::command_ring()), "OK\r\n");
}

}  // namespace

namespace {

std::string numbered_lines(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += "line " + std::to_string(i) + " of the burst\n";
    }
    return text;
}

TEST_F(RxThreadTest, DataBurstLargerThanTheRingWaitsInTheBridge) {
    // Nobody reads while the burst arrives: the ring fills, the rest stays
    // in the bridge (whose flow control holds the sender back) and nothing
    // is lost.
    const std::string burst = numbered_lines(400);
    ASSERT_GT(burst.size(), 2u * vorn::RING_SIZE);
    const unsigned long dropped_before = lte_rx_dropped();
    board().inject(kData, burst);
    board().sleep_us(1000000);
    EXPECT_EQ(vorn::testing::ring_count(vorn::testing::data_ring()), vorn::RING_SIZE);

    std::string received;
    board().wait_until(
        [&] {
            char line[1024];
            while (lte_receive_line_ch1(line, sizeof line) > 1) {
                received += line;
            }
            return received.size() >= burst.size();
        },
        5000000, 10000);
    EXPECT_EQ(received, burst);
    EXPECT_EQ(lte_rx_dropped(), dropped_before);
}

TEST_F(RxThreadTest, FailedOrEmptyBlockKeepsTheBytesAlreadyRead) {
    struct Case {
        const char* name;
        int addr;
        vornsim::BusFault fault;
    };
    const Case cases[] = {
        {"data block fails", kData, {kData, vornsim::Op::ReadBlock, -1, 1, 1, EIO}},
        {"command block fails", kCommand, {kCommand, vornsim::Op::ReadBlock, -1, 1, 1, EIO}},
        // Many empty blocks in a row: each ends its read instead of being
        // asked for again in a loop.
        {"data block empty", kData, {kData, vornsim::Op::ReadBlock, -1, 1, 2000, 0, 0}},
        {"command block empty", kCommand, {kCommand, vornsim::Op::ReadBlock, -1, 1, 2000, 0, 0}},
    };
    std::string text = std::string(70, 'x') + "\r\n";
    for (size_t i = 0; i < text.size() - 2; ++i) {
        text[i] = static_cast<char>('A' + i % 26);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vorn::testing::ring_empty(vorn::testing::data_ring());
        vorn::testing::ring_empty(vorn::testing::command_ring());
        board().clear_faults();
        board().add_bus_fault(c.fault);
        board().clear_log();
        capture([&] {
            deliver(c.addr, text);
            board().sleep_us(100000);
        });
        // While blocks come back empty the thread keeps its poll period.
        int reads = 0;
        for (const LogEntry& e : entries(Ev::SmbusRead)) {
            reads += (e.addr == c.addr && e.reg == vorn::REG_FIFO) ? 1 : 0;
        }
        EXPECT_LT(reads, 60);
        board().clear_faults();
        board().sleep_us(100000);
        vorn::RINGBUF& ring =
            c.addr == kData ? vorn::testing::data_ring() : vorn::testing::command_ring();
        EXPECT_EQ(ring_contents(ring), text);
    }
    board().clear_faults();
}

TEST_F(RxThreadTest, CommandRingFullCountsTheDroppedBytesAndSaysSoOnce) {
    ring_fill(vorn::testing::command_ring(), std::string(vorn::RING_SIZE - 6, 'r'));
    const unsigned long before = lte_rx_dropped();
    const vorn_test::Output first = capture([] { deliver(kCommand, "ABCDEFGHIJ\r\n"); });
    EXPECT_EQ(lte_rx_dropped() - before, 6u);
    // Said once per process: only when nothing was dropped before.
    EXPECT_EQ(first.out, before == 0 ? "rx data dropped: 6 bytes; lte_rx_dropped() counts every "
                                       "byte lost\n"
                                     : "");

    const vorn_test::Output second = capture([] { deliver(kCommand, "OK\r\n"); });
    EXPECT_EQ(lte_rx_dropped() - before, 10u);
    EXPECT_EQ(second.out, "");
}

}  // namespace
