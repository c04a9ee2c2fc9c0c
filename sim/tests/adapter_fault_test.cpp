// The adapter's fault that gets a block read's reply length wrong: the read
// succeeds and takes its bytes from the FIFO, but the reply says it holds
// another number of bytes.
#include <gtest/gtest.h>

#include "sim/tests/board_bus.h"

namespace {

using namespace board_test;
using vornsim::board;

constexpr int kUart1 = 0x6C;

TEST(AdapterFault, ABlockReplyCanClaimMoreThanWasAskedFor) {
    board().reset();
    power_bridge();
    const int fd = open_bus();
    ASSERT_GE(fd, 0);
    board().inject(kUart1, "abcdefghij");
    board().sleep_us(10000);
    ASSERT_EQ(select(fd, kUart1).rc, 0);

    vornsim::BusFault f;
    f.addr = kUart1;
    f.op = vornsim::Op::ReadBlock;
    f.count = 1;
    f.reply_length = 200;
    ASSERT_TRUE(board().add_bus_fault(f));
    i2c_smbus_data data{};
    data.block[0] = 4;
    ASSERT_EQ(smbus(fd, I2C_SMBUS_READ, 0x00, I2C_SMBUS_I2C_BLOCK_DATA, &data).rc, 0);
    EXPECT_EQ(data.block[0], 200);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&data.block[1]), 4), "abcd");
    EXPECT_EQ(board().rx_level(kUart1), 6);

    // Used up: the next read is as usual.
    EXPECT_EQ(text(read_block(fd, 0x00, 6).bytes), "efghij");

    // A length byte holds at most 255.
    f.reply_length = 256;
    EXPECT_FALSE(board().add_bus_fault(f));
    plat().close(fd);
}

}  // namespace
