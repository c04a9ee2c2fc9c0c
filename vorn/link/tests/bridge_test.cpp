/*
 * Drives the bridge's line writes, FIFO reads, register accesses and flush against a simulated
 * board, and checks what reached the bus as well as what the calls returned. A test places bytes
 * or bus faults on the board, makes the call, then compares its result, its printed output and the
 * board's event log. The log is shared by the whole board, so it has to be emptied after the
 * preparation and before the call, or entries of the preparation would be counted. The last test
 * runs two threads at once and replays the log to prove that their bus holds never mix.
 */
#include "vorn/link/bridge.h"

#include <linux/i2c.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/board_fixture.h"
#include "vorn/link/channel.h"
#include "vorn/link/rings.h"

namespace {

using vorn_test::BoardTest;
using vornsim::BusFault;
using vornsim::Ev;
using vornsim::LogEntry;
using vornsim::Op;

std::string text_of(const std::vector<uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

class BridgeTest : public BoardTest {
  protected:
    void SetUp() override {
        BoardTest::SetUp();
        power_bridge();
        // Cleared last, so that nothing logged while the bridge was powered counts towards a
        // test's expected sequence.
        vornsim::board().clear_log();
    }

    // The log entries that show bus transactions and i2c_lock holds, in order.
    static std::vector<LogEntry> bus_log() {
        std::vector<LogEntry> found;
        for (auto& e : vornsim::board().log()) {
            // Lock events are kept only for the bus mutex. Ring locks go through the same log and
            // would otherwise break the exact sequences the tests compare.
            const bool lock = (e.kind == Ev::LockTake || e.kind == Ev::LockGive) &&
                              e.object == vorn::testing::bus_lock();
            if (lock || e.kind == Ev::Select || e.kind == Ev::SmbusRead ||
                e.kind == Ev::SmbusWrite) {
                found.push_back(std::move(e));
            }
        }
        return found;
    }
    static std::vector<Ev> kinds(const std::vector<LogEntry>& log) {
        std::vector<Ev> out;
        for (const auto& e : log) {
            out.push_back(e.kind);
        }
        return out;
    }
    // Lets injected bytes cross the UART into the receive FIFO.
    static void let_arrive(int addr, const std::string& bytes) {
        vornsim::board().inject(addr, bytes);
        // Allows 100 microseconds a byte plus one millisecond of slack: 5 bytes wait 1500
        // microseconds. The log is emptied afterwards, so a caller sees only what it does next.
        vornsim::board().sleep_us(static_cast<int64_t>(bytes.size()) * 100 + 1000);
        vornsim::board().clear_log();
    }
};

// A 70-byte line goes out as 32, 32 and 6 bytes. One selection and one level read serve all three
// blocks, and the lock is given back only after the last, so no other thread can select another
// channel between them.
TEST_F(BridgeTest, TxLineReadsTheLevelThenSendsBlocksOf32WithinOneHold) {
    const std::string text(70, 'x');
    std::string sent = text;
    // Only the length of `text` matters, since every character is replaced. The alphabet repeats
    // every 26 bytes and blocks are 32 long, so the blocks start with A, G and M, and a repeated
    // or swapped block would show.
    for (size_t i = 0; i < sent.size(); ++i) {
        sent[i] = static_cast<char>('A' + i % 26);
    }
    EXPECT_EQ(vorn::txLine(vorn::testing::device(), sent.c_str()), vorn::Result::ok);
    const auto log = bus_log();
    EXPECT_EQ(kinds(log), (std::vector<Ev>{Ev::LockTake, Ev::Select, Ev::SmbusRead, Ev::SmbusWrite,
                                           Ev::SmbusWrite, Ev::SmbusWrite, Ev::LockGive}));
    EXPECT_EQ(log[1].addr, vorn::UART2);
    EXPECT_EQ(log[2].reg, vorn::REG_TX_LEVEL);
    const size_t lengths[] = {32, 32, 6};
    size_t offset = 0;
    for (int i = 0; i < 3; ++i) {
        // The writes begin at entry 3, after the lock, the selection and the level read.
        const LogEntry& w = log[static_cast<size_t>(3 + i)];
        EXPECT_EQ(w.addr, vorn::UART2);
        EXPECT_EQ(w.reg, vorn::REG_FIFO);
        // Writes use this size even for the 6-byte block, whereas a read shorter than 32 bytes
        // uses I2C_SMBUS_I2C_BLOCK_DATA.
        EXPECT_EQ(w.size, I2C_SMBUS_I2C_BLOCK_BROKEN);
        EXPECT_EQ(text_of(w.bytes), sent.substr(offset, lengths[i]));
        offset += lengths[i];
    }
    vornsim::board().sleep_us(20 * 1000);
    EXPECT_EQ(vornsim::board().take_sent(vorn::UART2), sent);
}

// An empty line still takes the lock and selects the channel, but neither reads the level nor
// writes a block, and it counts as a success.
TEST_F(BridgeTest, TxLineOfEmptyTextSelectsAndSendsNothing) {
    EXPECT_EQ(vorn::txLine(vorn::testing::device(), ""), vorn::Result::ok);
    EXPECT_EQ(kinds(bus_log()), (std::vector<Ev>{Ev::LockTake, Ev::Select, Ev::LockGive}));
}

// Whichever step fails, the line stops there with fail and the lock is given back exactly once.
// Only a failed selection prints to standard output.
TEST_F(BridgeTest, TxLineReportsBusFailures) {
    struct Case {
        const char* name;
        BusFault fault;
        size_t writes;  // block writes attempted
        const char* out;
    };
    // The last case lets the first block through and fails the second. Two writes are therefore
    // attempted, and the remaining 6 bytes are never tried.
    const Case cases[] = {
        {"selection", {vorn::UART2, Op::Select}, 0, "I2C error.\n"},
        {"level_read", {vorn::UART2, Op::ReadByte, vorn::REG_TX_LEVEL}, 0, ""},
        {"second_block", {vorn::UART2, Op::WriteBlock, -1, 1, 1}, 2, ""},
    };
    const std::string text(70, 'q');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Faults of the previous case must go first, or they could hit this one at an earlier
        // step.
        vornsim::board().clear_faults();
        vornsim::board().add_bus_fault(c.fault);
        vornsim::board().clear_log();
        vorn::Result result = vorn::Result::ok;
        const auto output =
            capture([&] { result = vorn::txLine(vorn::testing::device(), text.c_str()); });
        EXPECT_EQ(result, vorn::Result::fail);
        EXPECT_EQ(output.out, c.out);
        EXPECT_EQ(entries(Ev::SmbusWrite).size(), c.writes);
        EXPECT_EQ(entries(Ev::LockGive).size(), 1u);
    }
}

// A full block of 32 is read with one transfer size and a shorter one with the other, so 33 bytes
// become a block of 32 and a block of 1.
TEST_F(BridgeTest, ReadCutsIntoBlocksOf32WithTheStandardSizes) {
    struct Case {
        int length;
        std::vector<int> sizes;
        std::vector<size_t> counts;
    };
    const Case cases[] = {
        {32, {I2C_SMBUS_I2C_BLOCK_BROKEN}, {32}},
        {33, {I2C_SMBUS_I2C_BLOCK_BROKEN, I2C_SMBUS_I2C_BLOCK_DATA}, {32, 1}},
        {5, {I2C_SMBUS_I2C_BLOCK_DATA}, {5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        std::string bytes;
        for (int i = 0; i < c.length; ++i) {
            // The pattern has 64 different characters and the longest read is 33 bytes, so no byte
            // repeats and any misplaced one is noticed.
            bytes.push_back(static_cast<char>('0' + i % 64));
        }
        let_arrive(vorn::UART1, bytes);
        uint8_t buffer[64] = {};
        EXPECT_EQ(fifo_read(vorn::UART1, buffer, c.length), c.length);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), bytes.size()), bytes);
        const auto reads = entries(Ev::SmbusRead);
        ASSERT_EQ(reads.size(), c.sizes.size());
        for (size_t i = 0; i < reads.size(); ++i) {
            EXPECT_EQ(reads[i].addr, vorn::UART1);
            EXPECT_EQ(reads[i].reg, vorn::REG_FIFO);
            EXPECT_EQ(reads[i].size, c.sizes[i]);
            EXPECT_EQ(reads[i].bytes.size(), c.counts[i]);
        }
        // One selection and one hold cover the whole read, however many blocks it is cut into.
        EXPECT_EQ(entries(Ev::Select).size(), 1u);
        EXPECT_EQ(entries(Ev::LockTake).size(), 1u);
    }
}

// Of 40 bytes the first block of 32 arrives and the second, of 8, fails with EIO. The return value
// counts only the bytes really stored, so a caller can use those and ask again for the rest.
TEST_F(BridgeTest, ReadWhoseSecondBlockFailsReportsAndKeepsTheFirst) {
    std::string bytes;
    for (int i = 0; i < 40; ++i) {
        bytes.push_back(static_cast<char>('a' + i % 26));
    }
    let_arrive(vorn::UART1, bytes);
    vornsim::board().add_bus_fault({vorn::UART1, Op::ReadBlock, -1, 1, 1, EIO});
    uint8_t buffer[40];
    int result = 1;
    const auto output = capture([&] { result = fifo_read(vorn::UART1, buffer, 40); });
    EXPECT_EQ(result, 32);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 32), bytes.substr(0, 32));
    // The failed block is still in the FIFO.
    EXPECT_EQ(vornsim::board().rx_level(vorn::UART1), 8);
    // The message is split over two streams: this part, without a line end, goes to standard
    // output, and the failed call with its errno text goes to standard error.
    EXPECT_EQ(output.out, "i2c_read:502 ");
    EXPECT_EQ(output.err, std::string("i2c_smbus_read_i2c_block_data: ") + strerror(EIO) + "\n");
    EXPECT_EQ(entries(Ev::LockGive).size(), 1u);
}

TEST_F(BridgeTest, ReadWithFailedSelectionReadsNothing) {
    vornsim::board().add_bus_fault({vorn::UART2, Op::Select});
    uint8_t buffer[8];
    // Starts at 1 so that the expected 0 can only come from the call.
    int result = 1;
    const auto output = capture([&] { result = fifo_read(vorn::UART2, buffer, 8); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(output.out, "I2C error.\n");
    EXPECT_TRUE(entries(Ev::SmbusRead).empty());
    EXPECT_EQ(kinds(bus_log()), (std::vector<Ev>{Ev::LockTake, Ev::Select, Ev::LockGive}));
}

// The result tells only whether the selection worked. A failed transfer still returns ok and
// stores 0xFF, so a caller cannot tell it from a register that holds 0xFF.
TEST_F(BridgeTest, ReadByteFailuresTable) {
    struct Case {
        const char* name;
        Op fault;
        vorn::Result result;
        uint8_t value;
    };
    const Case cases[] = {
        {"reads", Op::Any, vorn::Result::ok, 0x5A},
        {"failed_read_gives_ff", Op::ReadByte, vorn::Result::ok, 0xFF},
        {"failed_selection", Op::Select, vorn::Result::fail, 0x33},  // out left as it was
    };
    vornsim::board().set_reg(vorn::UART2, vorn::REG_CONFIG_10, 0x5A);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vornsim::board().clear_faults();
        // Op::Any in the table marks the case that runs without a fault.
        if (c.fault != Op::Any) {
            vornsim::board().add_bus_fault({vorn::UART2, c.fault});
        }
        // 0x33 is neither the register's value nor 0xFF, so finding it afterwards proves that
        // `out` was not written.
        uint8_t out = 0x33;
        // This read runs inside a hold of its caller, unlike _i2c_write_byte and rx_level, which
        // the next test calls without taking the lock.
        vorn::i2c_lock_take(vorn::testing::device());
        const vorn::Result result =
            vorn::_i2c_read_byte(vorn::testing::device(), vorn::UART2, vorn::REG_CONFIG_10, out);
        vorn::i2c_lock_give(vorn::testing::device());
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(out, c.value);
    }
}

TEST_F(BridgeTest, RegisterWriteAndLevelReadHoldTheLockThemselves) {
    EXPECT_EQ(
        vorn::_i2c_write_byte(vorn::testing::device(), vorn::UART1, vorn::REG_CONFIG_10, 0x11),
        vorn::Result::ok);
    EXPECT_EQ(vornsim::board().reg(vorn::UART1, vorn::REG_CONFIG_10), 0x11);
    // This also empties the log, so the four entries compared below belong to rx_level alone.
    let_arrive(vorn::UART2, "hello");
    EXPECT_EQ(rx_level(vorn::UART2), 5);
    EXPECT_EQ(kinds(bus_log()),
              (std::vector<Ev>{Ev::LockTake, Ev::Select, Ev::SmbusRead, Ev::LockGive}));
    EXPECT_EQ(entries(Ev::SmbusRead)[0].reg, vorn::REG_RX_LEVEL);

    struct Case {
        const char* name;
        std::vector<Op> faults;
        const char* out;
    };
    // Each case makes both calls fail, which is why the selection message is expected twice.
    const Case cases[] = {
        {"selection", {Op::Select}, "I2C error.\nI2C error.\n"},
        {"transfer", {Op::WriteByte, Op::ReadByte}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vornsim::board().clear_faults();
        for (Op op : c.faults) {
            // Address -1 matches either channel: the register write goes to UART1 and the level
            // read to UART2.
            vornsim::board().add_bus_fault({-1, op});
        }
        vorn::Result written = vorn::Result::ok;
        // Starts at 0, a valid level for an empty FIFO, to keep it distinct from the -1 that
        // reports a failure.
        int level = 0;
        const auto output = capture([&] {
            written = vorn::_i2c_write_byte(vorn::testing::device(), vorn::UART1,
                                            vorn::REG_CONFIG_10, 0x22);
            level = rx_level(vorn::UART2);
        });
        EXPECT_EQ(written, vorn::Result::fail);
        EXPECT_EQ(level, -1);
        EXPECT_EQ(output.out, c.out);
        // The register keeps the 0x11 written at the start of the test, so the failed write of
        // 0x22 changed nothing.
        EXPECT_EQ(vornsim::board().reg(vorn::UART1, vorn::REG_CONFIG_10), 0x11);
    }
}

// Flushing the command channel empties its own ring and leaves the location ring alone. The ring's
// lock is given back before the bus lock is taken, so the two are never nested, and the bus is
// free for other threads between the two register writes.
TEST_F(BridgeTest, FlushEmptiesTheRingThenResetsTheFifosInTwoHolds) {
    ring_fill(vorn::testing::command_ring(), "OK\r\n");
    ring_fill(vorn::testing::location_ring(), "$GNRMC\r\n");
    vornsim::board().clear_log();
    vorn::_lte_flush(vorn::testing::device(), vorn::UART2);
    EXPECT_TRUE(vorn::testing::ring_at_start(vorn::testing::command_ring()));
    EXPECT_EQ(ring_contents(vorn::testing::location_ring()), "$GNRMC\r\n");

    std::vector<std::string> order;
    for (const auto& e : vornsim::board().log()) {
        if (e.kind == Ev::LockTake || e.kind == Ev::LockGive) {
            // A lock on any mutex but these two is recorded as "other" and fails the comparison
            // below.
            const char* what = e.object == vorn::testing::bus_lock()              ? "bus"
                               : e.object == &vorn::testing::command_ring().mutex ? "ring"
                                                                                  : "other";
            order.push_back(std::string(e.kind == Ev::LockTake ? "take " : "give ") + what);
        } else if (e.kind == Ev::SmbusWrite) {
            EXPECT_EQ(e.addr, vorn::UART2);
            EXPECT_EQ(e.reg, vorn::REG_FIFO_RESET);
            order.push_back("write " + std::to_string(e.bytes.at(0)));
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"take ring", "give ring", "take bus", "write 2",
                                               "give bus", "take bus", "write 0", "give bus"}));
}

// Two threads hammer the bus: every transfer must follow a selection made by
// the same thread within the same hold.
TEST_F(BridgeTest, SelectionsAndTransfersOfOneThreadAreNeverInterleaved) {
    auto writer = vornsim::board().spawn([] {
        for (int i = 0; i < 50; ++i) {
            vorn::txLine(vorn::testing::device(), "at+cind?\r");
        }
    });
    auto poller = vornsim::board().spawn([] {
        for (int i = 0; i < 50; ++i) {
            rx_level(vorn::UART1);
        }
    });
    // Both threads must have ended before the log is read, so that it is complete and its last
    // hold is closed.
    writer.join();
    poller.join();
    // Replays the log with -1 meaning that no thread holds the bus, or that nothing has been
    // selected in the current hold.
    int holder = -1;
    int selected_by = -1;
    int transfers = 0;
    for (const auto& e : bus_log()) {
        if (e.kind == Ev::LockTake) {
            EXPECT_EQ(holder, -1);
            holder = e.thread;
            // Each hold starts without a selection, so a transfer that relies on one from an
            // earlier hold fails the check, even within the same thread.
            selected_by = -1;
        } else if (e.kind == Ev::LockGive) {
            EXPECT_EQ(holder, e.thread);
            holder = -1;
        } else if (e.kind == Ev::Select) {
            EXPECT_EQ(e.thread, holder);
            // A transfer must find its own thread here. Only reads and writes reach the last
            // branch, because bus_log keeps no other kinds.
            selected_by = e.thread;
        } else {
            EXPECT_EQ(e.thread, holder);
            EXPECT_EQ(e.thread, selected_by);
            ++transfers;
        }
    }
    // At least one block per line and one read per poll (a write reads the
    // transmit level only when what it last read and wrote since leave too
    // little room).
    EXPECT_GE(transfers, 100);
}

}  // namespace
