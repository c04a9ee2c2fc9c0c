// The i2c-dev adapter, the bridge chip and the real-time clock, reached
// through the platform table's ioctl as the driver and the boot program do.
#include "sim/tests/board_bus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/board.h"

namespace {

using namespace board_test;
using vornsim::board;
using vornsim::Ev;

constexpr int kUart1 = 0x6C;
constexpr int kUart2 = 0x5C;

// Copies the matching entries in log order, so at(0) is the first and back() the newest. The
// result does not grow with the log, which is why tests call it again after further transfers.
std::vector<vornsim::LogEntry> entries(Ev kind) {
    std::vector<vornsim::LogEntry> found;
    for (auto& e : board().log()) {
        if (e.kind == kind) {
            found.push_back(e);
        }
    }
    return found;
}

// Letters repeat after 26: bytes_of(40) is a to z, then a to n, so the byte at 32 is g.
std::string bytes_of(int n, char first = 'a') {
    std::string s;
    for (int i = 0; i < n; ++i) {
        s.push_back(static_cast<char>(first + i % 26));
    }
    return s;
}

class BoardBus : public ::testing::Test {
  protected:
    // The instant bus: these tests read FIFO levels and register values at
    // exact instants, which bus time would move (sim/tests/board_bus_time_test.cpp
    // is about that).
    virtual vornsim::BoardOptions options() const {
        vornsim::BoardOptions o;
        o.i2c_clock_hz = 0;
        return o;
    }
    // The reset comes first so that a test starts with its own log and options; the bridge needs
    // its two lines high before it answers a transfer. options() is virtual and read here, so a
    // derived fixture can change what the board is reset to.
    void SetUp() override {
        board().reset(options());
        power_bridge();
        fd_ = open_bus();
        ASSERT_GE(fd_, 0);
    }
    int fd_ = -1;
};

TEST_F(BoardBus, ByteDataWriteIsStoredAndLogged) {
    ASSERT_EQ(select(fd_, kUart2).rc, 0);
    ASSERT_EQ(write_byte(fd_, 0x1A, 0x84).rc, 0);
    Result r = read_byte(fd_, 0x1A);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.bytes, std::vector<uint8_t>{0x84});
    EXPECT_EQ(board().reg(kUart2, 0x1A), 0x84);
    EXPECT_EQ(board().reg(kUart1, 0x1A), 0x00);  // the other channel is apart

    auto writes = entries(Ev::SmbusWrite);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].addr, kUart2);
    EXPECT_EQ(writes[0].reg, 0x1A);
    EXPECT_EQ(writes[0].size, I2C_SMBUS_BYTE_DATA);
    EXPECT_EQ(writes[0].bytes, std::vector<uint8_t>{0x84});
    EXPECT_EQ(entries(Ev::Select).at(0).addr, kUart2);
}

TEST_F(BoardBus, BlockWriteTakesLengthFromFirstByteIntoTransmitFifo) {
    ASSERT_EQ(select(fd_, kUart2).rc, 0);
    ASSERT_EQ(write_block(fd_, 0x00, "at\r").rc, 0);
    // No board time passes on the instant bus, so none of the three bytes has left yet.
    EXPECT_EQ(board().tx_level(kUart2), 3);
    auto w = entries(Ev::SmbusWrite).at(0);
    EXPECT_EQ(w.size, I2C_SMBUS_I2C_BLOCK_BROKEN);
    EXPECT_EQ(text(w.bytes), "at\r");
    Result level = read_byte(fd_, 0x11);
    EXPECT_EQ(level.bytes, std::vector<uint8_t>{3});

    // A length beyond the SMBus block limit is refused, not clamped.
    i2c_smbus_data data{};
    data.block[0] = 33;
    EXPECT_EQ(smbus(fd_, I2C_SMBUS_WRITE, 0x00, I2C_SMBUS_I2C_BLOCK_BROKEN, &data).err, EINVAL);
}

TEST_F(BoardBus, BlockReadDeliversAsManyAsAskedForEachForm) {
    board().inject(kUart1, bytes_of(40));
    // Forty bytes of ten bits at 115200 baud need about 3472 us.
    board().sleep_us(10000);
    ASSERT_EQ(board().rx_level(kUart1), 40);
    ASSERT_EQ(select(fd_, kUart1).rc, 0);

    struct Case {
        uint8_t length;
        uint32_t size;
        std::string bytes;
    };
    // The cases share one FIFO and must run in this order: 32 and 5 bytes leave 3 of the 40 for
    // the last read of 6.
    const Case cases[] = {
        {32, I2C_SMBUS_I2C_BLOCK_BROKEN, bytes_of(32)},
        {5, I2C_SMBUS_I2C_BLOCK_DATA, bytes_of(40).substr(32, 5)},
        // Three bytes left: the rest of the block reads as zeros.
        {6, I2C_SMBUS_I2C_BLOCK_DATA, bytes_of(40).substr(37) + std::string(3, '\0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        Result r = read_block(fd_, 0x00, c.length);
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(text(r.bytes), c.bytes);
        EXPECT_EQ(entries(Ev::SmbusRead).back().size, static_cast<int>(c.size));
        EXPECT_EQ(text(entries(Ev::SmbusRead).back().bytes), c.bytes);
    }
    EXPECT_EQ(board().rx_level(kUart1), 0);
}

TEST_F(BoardBus, TransfersFailAsARealAdapterDoes) {
    struct Case {
        const char* what;
        int addr;
        void (*setup)();
        int select_err;
        int transfer_err;
    };
    const Case cases[] = {
        {"nobody at the address", 0x33, [] {}, 0, EREMOTEIO},
        {"bridge unpowered", kUart2, [] { board().preset_gpio(26, "out", 0); }, 0, EREMOTEIO},
        {"bridge held in reset", kUart1, [] { board().preset_gpio(21, "out", 0); }, 0, EREMOTEIO},
        {"address beyond 7 bits", 0x80, [] {}, EINVAL, EREMOTEIO},
        {"clock absent", 0x51, [] { board().set_rtc_present(false); }, 0, EREMOTEIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh board for each case: the gpio or clock change of the case before could otherwise
        // make this one fail for the wrong reason.
        SetUp();
        c.setup();
        // Selecting sends nothing on the bus, so a missing chip shows up at the read below. 0x80
        // is turned down here, being no 7-bit address.
        EXPECT_EQ(select(fd_, c.addr).err, c.select_err);
        Result r = read_byte(fd_, 0x12);
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.err, c.transfer_err);
        EXPECT_EQ(entries(Ev::SmbusRead).back().err, c.transfer_err);
    }
    // Forms the driver never uses are refused.
    ASSERT_EQ(select(fd_, kUart2).rc, 0);
    i2c_smbus_data data{};
    EXPECT_EQ(smbus(fd_, I2C_SMBUS_READ, 0x00, I2C_SMBUS_WORD_DATA, &data).err, EINVAL);
    EXPECT_EQ(smbus(fd_, I2C_SMBUS_WRITE, 0x00, I2C_SMBUS_QUICK, nullptr).err, EINVAL);
    // A direction that is neither read nor write is refused, not taken for a write.
    data.byte = 0x71;
    EXPECT_EQ(smbus(fd_, 2, 0x1C, I2C_SMBUS_BYTE_DATA, &data).err, EINVAL);
    // The register still at 0 shows that 0x71 was not written.
    EXPECT_EQ(board().reg(kUart2, 0x1C), 0x00);
}

TEST_F(BoardBus, FaultRulesSkipThenFailCountTimes) {
    vornsim::BusFault f;
    f.addr = kUart2;
    f.op = vornsim::Op::WriteByte;
    f.reg = 0x1B;
    // Of the four matching writes below, one passes, two fail and the fourth passes; it stores 3,
    // the loop's last value.
    f.skip = 1;
    f.count = 2;
    f.err = EIO;
    board().add_bus_fault(f);
    ASSERT_EQ(select(fd_, kUart2).rc, 0);
    EXPECT_EQ(write_byte(fd_, 0x1A, 1).err, 0);  // another register: not counted
    std::vector<int> errs;
    for (int i = 0; i < 4; ++i) {
        errs.push_back(write_byte(fd_, 0x1B, static_cast<uint8_t>(i)).err);
    }
    EXPECT_EQ(errs, (std::vector<int>{0, EIO, EIO, 0}));
    EXPECT_EQ(board().reg(kUart2, 0x1B), 3);  // failed writes change nothing

    // A selection fails only by a rule of its own.
    board().clear_faults();
    // This rule names no operation, so it fails the read with the default error, yet the selection
    // passes.
    vornsim::BusFault any;
    any.addr = kUart1;
    board().add_bus_fault(any);
    EXPECT_EQ(select(fd_, kUart1).err, 0);
    EXPECT_EQ(read_byte(fd_, 0x12).err, EREMOTEIO);
    vornsim::BusFault sel;
    sel.op = vornsim::Op::Select;
    sel.err = EBUSY;
    board().add_bus_fault(sel);
    EXPECT_EQ(select(fd_, kUart2).err, EBUSY);
    EXPECT_EQ(entries(Ev::Select).back().result, -1);
}

TEST_F(BoardBus, GpioRegisterMixesOutputsWithInputLevels) {
    ASSERT_EQ(select(fd_, kUart1).rc, 0);
    ASSERT_EQ(write_byte(fd_, 0x18, 0x01).rc, 0);  // bit 0 an output
    board().set_input(kUart1, 2, 1);
    ASSERT_EQ(write_byte(fd_, 0x19, 0xA3).rc, 0);
    // Bit 0 as written, bit 1 an input at 0, bit 2 an input at 1, bits 4-7 stored.
    EXPECT_EQ(read_byte(fd_, 0x19).bytes, std::vector<uint8_t>{0xA5});
    // The register keeps 1010 0011 as written; just the read swaps in the input levels, giving
    // 1010 0101.
    EXPECT_EQ(board().reg(kUart1, 0x19), 0xA3);

    // Only the output bit reports changes, once per change.
    ASSERT_EQ(write_byte(fd_, 0x19, 0xA3).rc, 0);
    ASSERT_EQ(write_byte(fd_, 0x19, 0xA2).rc, 0);
    std::vector<long> levels;
    for (const auto& e : entries(Ev::BridgePin)) {
        EXPECT_EQ(e.addr, kUart1);
        EXPECT_EQ(e.reg, 0);
        levels.push_back(e.result);
    }
    // The first 0 comes from making bit 0 an output, 1 from the first write of 0xA3, nothing from
    // its repeat, and the last 0 from 0xA2.
    EXPECT_EQ(levels, (std::vector<long>{0, 1, 0}));

    // The modem's status line (UART2 bit 1) reads high while nothing drives it.
    ASSERT_EQ(select(fd_, kUart2).rc, 0);
    EXPECT_EQ(read_byte(fd_, 0x19).bytes.at(0) & 0x02, 0x02);
}

TEST_F(BoardBus, FifoResetAndPowerCycleEmptyTheChip) {
    board().inject(kUart2, "OK\r\n");
    // Draining is off so that the three bytes stay for the FIFO reset to empty; otherwise they
    // would be gone after about 260 us of the 1000 slept.
    board().set_tx_draining(kUart2, false);
    ASSERT_EQ(select(fd_, kUart2).rc, 0);
    ASSERT_EQ(write_block(fd_, 0x00, "at\r").rc, 0);
    ASSERT_EQ(write_byte(fd_, 0x1C, 0x71).rc, 0);
    board().sleep_us(1000);
    ASSERT_EQ(board().rx_level(kUart2), 4);
    ASSERT_EQ(write_byte(fd_, 0x0A, 0x02).rc, 0);
    EXPECT_EQ(board().rx_level(kUart2), 0);
    EXPECT_EQ(board().tx_level(kUart2), 0);
    EXPECT_EQ(board().reg(kUart2, 0x1C), 0x71);  // configuration stays

    board().preset_gpio(21, "out", 0);
    board().preset_gpio(21, "out", 1);
    EXPECT_EQ(board().reg(kUart2, 0x1C), 0x00);
}

TEST_F(BoardBus, TransmitFifoDrainsAtTheUartRate) {
    ASSERT_EQ(select(fd_, kUart1).rc, 0);
    const std::string data = bytes_of(130);
    // Four writes of 32 and one of 2, since substr() stops at the end of the string.
    for (int i = 0; i < 130; i += 32) {
        ASSERT_EQ(write_block(fd_, 0x00, data.substr(i, 32)).rc, 0);
    }
    EXPECT_EQ(board().tx_level(kUart1), 128);  // the two beyond the FIFO are lost
    // 128 bytes of 10 bits at 115200 baud: the last leaves at 11111.1 us.
    board().sleep_us(11111);
    EXPECT_EQ(board().tx_level(kUart1), 1);
    board().sleep_us(1);
    EXPECT_EQ(board().tx_level(kUart1), 0);
    EXPECT_EQ(board().take_sent(kUart1), data.substr(0, 128));
    EXPECT_EQ(board().take_sent(kUart1), "");

    // A stalled UART keeps its bytes until it runs again.
    board().set_tx_draining(kUart1, false);
    ASSERT_EQ(write_block(fd_, 0x00, "xyz").rc, 0);
    board().sleep_us(100000);
    EXPECT_EQ(board().tx_level(kUart1), 3);
    board().set_tx_draining(kUart1, true);
    // Three bytes take 260.4 us, so 261 is the first whole microsecond with them sent.
    board().sleep_us(261);
    EXPECT_EQ(board().take_sent(kUart1), "xyz");
}

TEST_F(BoardBus, ReceivedBytesArriveAtTheUartRate) {
    board().inject(kUart2, bytes_of(10));
    // The tenth byte completes at 868.06 us.
    board().sleep_us(868);
    EXPECT_EQ(board().rx_level(kUart2), 9);
    board().sleep_us(1);
    EXPECT_EQ(board().rx_level(kUart2), 10);
}

class BoardOverrun : public BoardBus, public ::testing::WithParamInterface<bool> {
  protected:
    // Builds on the base options to keep the instant bus, and is called from SetUp(), where
    // GetParam() has its value.
    vornsim::BoardOptions options() const override {
        vornsim::BoardOptions o = BoardBus::options();
        o.rx_flow_control = GetParam();
        return o;
    }
};

TEST_P(BoardOverrun, FullReceiveFifoHoldsBackOrDropsBytes) {
    const std::string sent = bytes_of(200);
    board().inject(kUart1, sent);
    // Crossing takes about 17361 us.
    board().sleep_us(50000);  // time for all 200 to cross
    EXPECT_EQ(board().rx_level(kUart1), 128);
    ASSERT_EQ(select(fd_, kUart1).rc, 0);
    std::string got;
    // The first round reads 128 bytes in four blocks. With flow control the 72 held back then need
    // about 6250 us to arrive, and the second round reads them as 32, 32 and 8. Without it the
    // second round finds an empty FIFO.
    for (int round = 0; round < 2; ++round) {
        // The level is taken once per round, which works as no time passes during the reads and so
        // no byte arrives meanwhile.
        for (int level = board().rx_level(kUart1); level > 0; level -= 32) {
            got += text(read_block(fd_, 0x00, static_cast<uint8_t>(level < 32 ? level : 32)).bytes);
        }
        board().sleep_us(50000);
    }
    if (GetParam()) {
        EXPECT_EQ(got, sent);  // flow control: nothing lost
    } else {
        EXPECT_EQ(got, sent.substr(0, 128));  // overrun: the rest was lost
    }
}

// Runs the test for false and true: bytes dropped, then bytes held back.
INSTANTIATE_TEST_SUITE_P(FlowControl, BoardOverrun, ::testing::Bool());

TEST_F(BoardBus, ClockTakesRdwrWritesAndDecodesBcd) {
    EXPECT_EQ(board().rtc_time(), "2026-01-01 00:00:00");  // from the board's start time
    // The first byte is the register number, then come BCD values for seconds, minutes, hours and
    // day. Month and year go in a second message because the weekday register 6 lies between and
    // is left alone.
    uint8_t time_regs[] = {0x02, 0x58, 0x59, 0x23, 0x31};
    uint8_t month_year[] = {0x07, 0x12, 0x19};
    i2c_msg msgs[] = {{0x51, 0, sizeof(time_regs), time_regs}};
    i2c_rdwr_ioctl_data rd{msgs, 1};
    // I2C_RDWR returns the number of messages transferred, here 1, and not 0 as the SMBus calls
    // do.
    ASSERT_EQ(plat().ioctl(fd_, I2C_RDWR, as_arg(&rd)), 1);
    msgs[0] = {0x51, 0, sizeof(month_year), month_year};
    ASSERT_EQ(plat().ioctl(fd_, I2C_RDWR, as_arg(&rd)), 1);
    // Still 58 seconds: no board time passed between the two writes.
    EXPECT_EQ(board().rtc_time(), "2019-12-31 23:59:58");
    EXPECT_EQ(board().rtc_reg(0x04), 0x23);

    auto rdwr = entries(Ev::RdWr);
    ASSERT_EQ(rdwr.size(), 2u);
    EXPECT_EQ(rdwr[0].addr, 0x51);
    // The log holds the message as sent, register number included.
    EXPECT_EQ(rdwr[0].bytes, std::vector<uint8_t>(time_regs, time_regs + 5));
    EXPECT_EQ(rdwr[0].result, 1);

    board().set_rtc_present(false);
    errno = 0;
    // The same message that went through just now; no chip acknowledges it any more.
    EXPECT_EQ(plat().ioctl(fd_, I2C_RDWR, as_arg(&rd)), -1);
    EXPECT_EQ(errno, EREMOTEIO);
    EXPECT_EQ(entries(Ev::RdWr).back().err, EREMOTEIO);
}

// Outside the fixture, because BoardBus::SetUp() requires the bus to open.
TEST(BoardBusDevice, MissingAdapterFailsOpen) {
    vornsim::BoardOptions o;
    o.i2c_device = false;
    board().reset(o);
    errno = 0;
    EXPECT_EQ(open_bus(), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(entries(Ev::Open).at(0).err, ENOENT);
}

}  // namespace
