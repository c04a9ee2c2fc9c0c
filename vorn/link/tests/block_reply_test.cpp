// A block read whose reply says it holds more bytes than were asked for (a
// faulty adapter driver): the block counts as failed, so nothing beyond the
// caller's buffer is written and no byte the bridge never sent reaches a
// ring.  The receive thread reads into a 128-byte chunk; a reply length up
// to 255 would otherwise run far past it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "sim/board.h"
#include "tests/support/board_fixture.h"
#include "vorn/link/bridge.h"

namespace {

using vornsim::board;
using vornsim::BusFault;
using vornsim::Op;

class BlockReplyTest : public vorn_test::BoardTest {
  protected:
    void SetUp() override {
        BoardTest::SetUp();
        power_bridge();
    }
};

TEST_F(BlockReplyTest, AReplyLongerThanAskedForFailsItsBlock) {
    struct Case {
        const char* name;
        int channel;
        int length;        // bytes asked of i2c_read
        int bad_block;     // the block whose reply is too long, from 0
        int reply_length;  // what its reply says
        int read;          // bytes i2c_read returns: the blocks before it
    };
    const Case cases[] = {
        {"one more than a 32-byte block", vorn::UART1, 70, 1, 33, 32},
        {"one more than the last, short block", vorn::UART2, 70, 2, 7, 64},
        {"a whole chunk's first block says 255", vorn::UART1, 128, 0, 255, 0},
        {"a chunk's last block says 255", vorn::UART2, 128, 3, 255, 96},
    };
    constexpr int kGuard = 512;  // room for what a wrong copy would write
    constexpr char kUntouched = '~';
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        board().clear_faults();
        std::string sent;
        for (int i = 0; i < c.length; ++i) {
            sent.push_back(static_cast<char>('A' + i % 26));
        }
        board().inject(c.channel, sent);
        board().sleep_us(static_cast<int64_t>(sent.size()) * 100 + 1000);
        ASSERT_EQ(board().rx_level(c.channel), c.length);
        BusFault fault;
        fault.addr = c.channel;
        fault.op = Op::ReadBlock;
        fault.skip = c.bad_block;
        fault.count = 1;
        fault.reply_length = c.reply_length;
        board().add_bus_fault(fault);

        std::vector<uint8_t> buffer(static_cast<size_t>(c.length + kGuard), kUntouched);
        int read = -1;
        const vorn_test::Output out =
            capture([&] { read = fifo_read(c.channel, buffer.data(), c.length); });

        EXPECT_EQ(read, c.read);
        EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + c.read), sent.substr(0, c.read));
        EXPECT_EQ(std::count_if(buffer.begin() + c.read, buffer.end(),
                                [](uint8_t b) { return b != kUntouched; }),
                  0)
            << "bytes written past the blocks that were read";
        EXPECT_NE(out.err.find("i2c_smbus_read_i2c_block_data"), std::string::npos) << out.err;
        // The bad block's bytes left the FIFO with it; the rest wait there.
        board().clear_faults();
        const int bad_block_size = std::min(32, c.length - 32 * c.bad_block);
        const int rest = c.length - c.read - bad_block_size;
        EXPECT_EQ(board().rx_level(c.channel), rest);
        std::vector<uint8_t> tail(static_cast<size_t>(rest) + 1);
        EXPECT_EQ(fifo_read(c.channel, tail.data(), rest), rest);
        EXPECT_EQ(std::string(tail.begin(), tail.begin() + rest), sent.substr(sent.size() - rest));
    }
}

}  // namespace
