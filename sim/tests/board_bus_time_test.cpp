// Bus time: every transfer takes its bit time at the bus clock, the bus is
// held meanwhile, and the UARTs go on moving bytes through the FIFOs.
#include <gtest/gtest.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "sim/board.h"
#include "sim/c/vornsim.h"
#include "sim/i2c/bus.h"
#include "sim/tests/board_bus.h"

namespace {

using namespace board_test;
using vornsim::board;

constexpr int kUart1 = 0x6C;
constexpr int kUart2 = 0x5C;
constexpr int kRtc = 0x51;

// The bit times of each form, worked out by hand from the bus's rules
// (1 for a start or repeated start, 9 for a byte with its acknowledge bit,
// 1 for the stop), not from the simulator's own constants.
struct FormCase {
    const char* name;
    int hz;
    int64_t bits;
    int64_t took_us;  // bit times at the clock, rounded up to the microsecond
    int64_t data_bytes;
    std::function<Result(int fd)> transfer;
    std::function<int64_t(const vornsim::BusStats&)> kind_bits;
};

void PrintTo(const FormCase& c, std::ostream* os) {
    *os << c.name;
}

class BusForm : public ::testing::TestWithParam<FormCase> {};

TEST_P(BusForm, TakesItsBitTimeAndIsCounted) {
    const FormCase& c = GetParam();
    vornsim::BoardOptions o;
    o.i2c_clock_hz = c.hz;
    ASSERT_TRUE(board().reset(o));
    power_bridge();
    const int fd = open_bus();
    ASSERT_GE(fd, 0);
    board().inject(kUart1, std::string(40, 'x'));
    board().sleep_us(5000);  // 40 bytes are in the receive FIFO by 3.5 ms
    const int64_t before = board().now_us();
    ASSERT_EQ(select(fd, kUart1).rc, 0);
    EXPECT_EQ(board().now_us(), before) << "a selection puts nothing on the wire";
    ASSERT_EQ(c.transfer(fd).rc, 0);
    EXPECT_EQ(board().now_us() - before, c.took_us);

    const vornsim::BusStats s = board().bus_stats();
    EXPECT_EQ(s.clock_hz, c.hz);
    EXPECT_EQ(s.total.transactions, 1);
    EXPECT_EQ(s.total.bits, c.bits);
    EXPECT_EQ(s.total.busy_ns, c.bits * 1000000000 / c.hz);
    EXPECT_EQ(s.total.data_bytes, c.data_bytes);
    EXPECT_EQ(c.kind_bits(s), c.bits);
    EXPECT_EQ(s.failed, 0);
    EXPECT_EQ(s.wait_ns, 0);
    plat().close(fd);
}

Result read_32(int fd) {
    Result r = read_block(fd, 0x00, 32);
    EXPECT_EQ(text(r.bytes), std::string(32, 'x'));
    return r;
}
Result read_level(int fd) {
    return read_byte(fd, 0x12);
}
Result write_32(int fd) {
    return write_block(fd, 0x00, std::string(32, 'w'));
}
Result write_lcr(int fd) {
    return write_byte(fd, 0x03, 0x03);
}
int64_t block_reads(const vornsim::BusStats& s) {
    return s.read_block.bits;
}
int64_t byte_reads(const vornsim::BusStats& s) {
    return s.read_byte.bits;
}
int64_t block_writes(const vornsim::BusStats& s) {
    return s.write_block.bits;
}
int64_t byte_writes(const vornsim::BusStats& s) {
    return s.write_byte.bits;
}

INSTANTIATE_TEST_SUITE_P(
    Forms, BusForm,
    ::testing::Values(
        // Start, address, register, repeated start, address, 32 data, stop:
        // 1 + 9 + 9 + 1 + 9 + 288 + 1 = 318 bit times.
        FormCase{"BlockRead32At100k", 100000, 318, 3180, 32, read_32, block_reads},
        FormCase{"BlockRead32At400k", 400000, 318, 795, 32, read_32, block_reads},
        // 1 + 9 + 9 + 1 + 9 + 9 + 1 = 39.
        FormCase{"ByteReadAt100k", 100000, 39, 390, 1, read_level, byte_reads},
        FormCase{"ByteReadAt400k", 400000, 39, 98, 1, read_level, byte_reads},  // 97.5 us
        // Start, address, register, 32 data, stop: 1 + 9 + 9 + 288 + 1 = 308.
        FormCase{"BlockWrite32At100k", 100000, 308, 3080, 32, write_32, block_writes},
        FormCase{"BlockWrite32At400k", 400000, 308, 770, 32, write_32, block_writes},
        // 1 + 9 + 9 + 9 + 1 = 29.
        FormCase{"ByteWriteAt100k", 100000, 29, 290, 1, write_lcr, byte_writes}),
    [](const ::testing::TestParamInfo<FormCase>& p) { return std::string(p.param.name); });

class BusTime : public ::testing::Test {
  protected:
    void open_at(int hz) {
        vornsim::BoardOptions o;
        o.i2c_clock_hz = hz;
        ASSERT_TRUE(board().reset(o));
        power_bridge();
        fd_ = open_bus();
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override {
        if (fd_ >= 0) {
            plat().close(fd_);
        }
    }
    int fd_ = -1;
};

TEST_F(BusTime, TheDefaultClockIsAStockPisAndTheInstantBusTakesNoTime) {
    ASSERT_TRUE(board().reset());
    EXPECT_EQ(board().options().i2c_clock_hz, 100000);
    vornsim::BoardOptions o;
    o.i2c_clock_hz = 0;
    ASSERT_TRUE(board().reset(o));
    power_bridge();
    fd_ = open_bus();
    board().inject(kUart1, std::string(40, 'x'));
    board().sleep_us(5000);
    const int64_t before = board().now_us();
    ASSERT_EQ(select(fd_, kUart1).rc, 0);
    EXPECT_EQ(read_byte(fd_, 0x12).bytes.at(0), 40);
    EXPECT_EQ(read_block(fd_, 0x00, 32).bytes.size(), 32u);
    EXPECT_EQ(write_block(fd_, 0x00, "abc").rc, 0);
    EXPECT_EQ(write_byte(fd_, 0x03, 0x03).rc, 0);
    uint8_t reg = 0x02;
    uint8_t time_regs[7] = {};
    i2c_msg msgs[] = {{kRtc, 0, 1, &reg}, {kRtc, I2C_M_RD, 7, time_regs}};
    i2c_rdwr_ioctl_data rd{msgs, 2};
    ASSERT_EQ(plat().ioctl(fd_, I2C_RDWR, as_arg(&rd)), 2);
    EXPECT_EQ(board().now_us(), before);
    // The bit times are counted all the same; no time passed.
    const vornsim::BusStats s = board().bus_stats();
    EXPECT_EQ(s.total.transactions, 5);
    EXPECT_EQ(s.total.bits, 39 + 318 + (20 + 27) + 29 + (19 + 73 + 1));
    EXPECT_EQ(s.total.busy_ns, 0);
}

TEST_F(BusTime, AFifoKeepsFillingDuringALongRead) {
    open_at(100000);
    ASSERT_EQ(select(fd_, kUart1).rc, 0);
    std::string sent;
    for (int i = 0; i < 100; ++i) {
        sent.push_back(static_cast<char>('0' + i % 64));
    }
    board().inject(kUart1, sent);
    // A byte takes 86.8 us at 115200 baud: 32 bytes are in by 2778 us.
    board().sleep_us(2778);
    const int64_t t0 = board().now_us();
    // The level is the FIFO's at the read's data bit, 290 us in: 35 bytes
    // by 3068 us.
    EXPECT_EQ(read_byte(fd_, 0x12).bytes.at(0), 35);
    EXPECT_EQ(board().now_us() - t0, 390);
    // The block read takes its 32 bytes 290 us in and ends 3180 us after
    // its start; the UART went on meanwhile: 73 bytes in by 6348 us.
    EXPECT_EQ(text(read_block(fd_, 0x00, 32).bytes), sent.substr(0, 32));
    EXPECT_EQ(board().now_us() - t0, 390 + 3180);
    EXPECT_EQ(board().rx_level(kUart1), 73 - 32);
    EXPECT_EQ(text(read_block(fd_, 0x00, 32).bytes), sent.substr(32, 32));
}

TEST_F(BusTime, AReceiveFifoOverrunsWhileTheBusIsTooSlowToEmptyIt) {
    vornsim::BoardOptions o;
    o.i2c_clock_hz = 100000;
    o.rx_flow_control = false;
    ASSERT_TRUE(board().reset(o));
    power_bridge();
    fd_ = open_bus();
    ASSERT_EQ(select(fd_, kUart1).rc, 0);
    board().inject(kUart1, std::string(400, 'x'));
    board().sleep_us(11200);  // the 128th byte is in at 11111 us
    ASSERT_EQ(board().rx_level(kUart1), 128);
    ASSERT_EQ(board().rx_overruns(kUart1), 1);
    // Emptying it in 32-byte blocks takes 3180 us a block, longer than the
    // 32 byte times (2778 us) in which the UART brings the next 32.
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(read_block(fd_, 0x00, 32).bytes.size(), 32u);
    }
    board().sleep_us(10000);  // the last of the 400 is in by 34.7 ms
    EXPECT_GT(board().rx_overruns(kUart1), 8);
    // Every byte sent was either read, is still in the FIFO, or was lost.
    EXPECT_EQ(board().rx_overruns(kUart1) + board().rx_level(kUart1) + 8 * 32, 400);
}

TEST_F(BusTime, TwoThreadsTransfersTakeTheBusInTurn) {
    open_at(100000);
    board().inject(kUart1, std::string(40, 'a'));
    board().inject(kUart2, std::string(40, 'b'));
    board().sleep_us(5000);
    const int64_t t0 = board().now_us();
    int64_t ended[2] = {-1, -1};
    std::string got[2];
    auto reader = [&](int i, int addr) {
        const int fd = open_bus();
        ASSERT_EQ(select(fd, addr).rc, 0);
        got[i] = text(read_block(fd, 0x00, 32).bytes);
        ended[i] = board().now_us() - t0;
        plat().close(fd);
    };
    {
        vornsim::Board::Thread a = board().spawn([&] { reader(0, kUart1); });
        vornsim::Board::Thread b = board().spawn([&] { reader(1, kUart2); });
        a.join();
        b.join();
    }
    EXPECT_EQ(got[0], std::string(32, 'a'));
    EXPECT_EQ(got[1], std::string(32, 'b'));
    // One ends at 3180 us, the other waited for it and ends a read later.
    EXPECT_EQ(std::min(ended[0], ended[1]), 3180);
    EXPECT_EQ(std::max(ended[0], ended[1]), 6360);
    EXPECT_EQ(board().bus_stats().wait_ns, 3180 * 1000);
    EXPECT_EQ(board().bus_stats().total.busy_ns, 2 * 3180 * 1000);
}

TEST_F(BusTime, AWriteFillsTheTransmitFifoOnceItsFirstByteIsAcknowledged) {
    open_at(100000);
    ASSERT_EQ(select(fd_, kUart2).rc, 0);
    const int64_t t0 = board().now_us();
    ASSERT_EQ(write_block(fd_, 0x00, std::string(32, 'w')).rc, 0);
    // The bytes entered at 280 us and leave at the UART rate from there:
    // by the stop at 3080 us, 32 bytes (86.8 us each) are due by 3058 us.
    EXPECT_EQ(board().now_us() - t0, 3080);
    EXPECT_EQ(board().tx_level(kUart2), 0);
    EXPECT_EQ(board().take_sent(kUart2), std::string(32, 'w'));
}

TEST_F(BusTime, FailedAndCombinedTransfersCountWhatReachedTheWire) {
    open_at(100000);
    // A clock write of its pointer and a read of seven registers:
    // (1 + 9 + 9) + (1 + 9 + 63) + 1 = 93 bit times.
    uint8_t reg = 0x02;
    uint8_t time_regs[7] = {};
    i2c_msg msgs[] = {{kRtc, 0, 1, &reg}, {kRtc, I2C_M_RD, 7, time_regs}};
    i2c_rdwr_ioctl_data rd{msgs, 2};
    int64_t t0 = board().now_us();
    ASSERT_EQ(plat().ioctl(fd_, I2C_RDWR, as_arg(&rd)), 2);
    EXPECT_EQ(board().now_us() - t0, 930);
    EXPECT_EQ(board().bus_stats().rdwr.bits, 93);

    // Nobody acknowledges: start, address, stop.
    board().set_rtc_present(false);
    t0 = board().now_us();
    EXPECT_LT(plat().ioctl(fd_, I2C_RDWR, as_arg(&rd)), 0);
    EXPECT_EQ(board().now_us() - t0, 110);
    ASSERT_EQ(select(fd_, 0x10).rc, 0);
    t0 = board().now_us();
    EXPECT_EQ(read_byte(fd_, 0x12).err, EREMOTEIO);
    EXPECT_EQ(board().now_us() - t0, 110);

    // A block read shortened by a fault rule: only the bytes delivered.
    board().inject(kUart1, std::string(40, 'x'));
    board().sleep_us(5000);
    vornsim::BusFault f;
    f.addr = kUart1;
    f.op = vornsim::Op::ReadBlock;
    f.count = 1;
    f.deliver = 4;
    ASSERT_TRUE(board().add_bus_fault(f));
    ASSERT_EQ(select(fd_, kUart1).rc, 0);
    t0 = board().now_us();
    EXPECT_EQ(read_block(fd_, 0x00, 32).bytes.size(), 4u);
    EXPECT_EQ(board().now_us() - t0, (30 + 36) * 10);

    // The chip loses its supply before the data instant: the transfer fails
    // there, after its bit time up to that instant and a stop.
    t0 = board().now_us();
    board().schedule(t0 + 100, [] { board().preset_gpio(26, "out", 0); });
    EXPECT_EQ(read_block(fd_, 0x00, 32).err, EREMOTEIO);
    EXPECT_EQ(board().now_us() - t0, 300);
    power_bridge();

    // Refused before the wire: no time, not counted.
    const int64_t counted = board().bus_stats().total.transactions;
    i2c_smbus_data data{};
    data.block[0] = 33;
    t0 = board().now_us();
    EXPECT_EQ(smbus(fd_, I2C_SMBUS_WRITE, 0x00, I2C_SMBUS_I2C_BLOCK_BROKEN, &data).err, EINVAL);
    EXPECT_EQ(board().now_us(), t0);
    EXPECT_EQ(board().bus_stats().total.transactions, counted);
    EXPECT_EQ(board().bus_stats().failed, 3);
}

TEST_F(BusTime, TheClockIsCheckedAndCanChangeBetweenTransfers) {
    vornsim::BoardOptions o;
    o.i2c_clock_hz = 999;
    EXPECT_FALSE(board().reset(o));
    o.i2c_clock_hz = 5000001;
    EXPECT_FALSE(board().reset(o));
    open_at(0);
    EXPECT_FALSE(board().set_i2c_clock(-1));
    EXPECT_FALSE(board().set_i2c_clock(500));
    ASSERT_TRUE(board().set_i2c_clock(400000));
    EXPECT_EQ(board().bus_stats().clock_hz, 400000);
    ASSERT_EQ(select(fd_, kUart1).rc, 0);
    const int64_t t0 = board().now_us();
    ASSERT_EQ(read_byte(fd_, 0x12).rc, 0);
    EXPECT_EQ(board().now_us() - t0, 98);
}

TEST(BusTimeC, TheCInterfaceSetsTheClockAndReadsTheCounters) {
    vornsim_options o;
    vornsim_default_options(&o);
    EXPECT_EQ(o.i2c_clock_hz, 100000);
    o.i2c_clock_hz = 100;
    EXPECT_EQ(vornsim_open(&o), nullptr);
    o.i2c_clock_hz = 100000;
    ASSERT_NE(vornsim_open(&o), nullptr);
    power_bridge();
    const int fd = open_bus();
    ASSERT_EQ(select(fd, kUart2).rc, 0);
    const int64_t t0 = vornsim_now_us();
    ASSERT_EQ(read_block(fd, 0x00, 32).rc, 0);
    EXPECT_EQ(vornsim_now_us() - t0, 3180);
    EXPECT_EQ(vornsim_set_i2c_clock_hz(999), 0);
    ASSERT_EQ(vornsim_set_i2c_clock_hz(400000), 1);
    ASSERT_EQ(read_byte(fd, 0x12).rc, 0);
    vornsim_bus_stats s{};
    vornsim_get_bus_stats(&s);
    EXPECT_EQ(s.clock_hz, 400000);
    EXPECT_EQ(s.transactions, 2);
    EXPECT_EQ(s.bits, 318 + 39);
    EXPECT_EQ(s.busy_us, 3180 + 97);  // 97.5 us, truncated
    EXPECT_EQ(s.data_bytes, 33);
    EXPECT_EQ(s.wait_us, 0);
    EXPECT_EQ(vornsim_rx_overruns(kUart1), 0);
    plat().close(fd);
}

TEST(BusTimeReal, ARealTimeTransferTakesItsTimeForReal) {
    vornsim::BoardOptions o;
    o.time = vornsim::TimeMode::Real;
    o.i2c_clock_hz = 100000;
    ASSERT_TRUE(board().reset(o));
    power_bridge();
    const int fd = open_bus();
    ASSERT_EQ(select(fd, kUart1).rc, 0);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(read_block(fd, 0x00, 32).rc, 0);
    const auto took = std::chrono::steady_clock::now() - t0;
    // A lower bound only: a loaded machine may make it take longer.
    EXPECT_GE(took, std::chrono::microseconds(3180));
    plat().close(fd);
    board().reset();
}

}  // namespace
