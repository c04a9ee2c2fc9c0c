// The board's controls refuse arguments out of their documented range
// before they change anything.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/c/vornsim.h"
#include "sim/tests/board_bus.h"

namespace {

using vornsim::board;
using vornsim::BoardOptions;

constexpr int kUart2 = 0x5C;

// Thread body that returns at once, so the join in expect_unchanged() has nothing to wait for.
void* nothing(void*) {
    return nullptr;
}

// A board set up with a known state that each refused control must leave
// as it was: a note in the log, a slow UART, the bridge powered.
void prepare() {
    BoardOptions o;
    // Differs from the default of 115200 baud. The refused resets below start from default
    // options, so one that took effect would replace this rate, even where the bad field is
    // another one.
    o.uart_baud = 9600;
    ASSERT_TRUE(board().reset(o));
    board_test::power_bridge();
    board().note("before");
}

// The state prepare() made is still there, the bus and the files work and
// threads are made.
void expect_unchanged() {
    EXPECT_EQ(board().options().uart_baud, 9600);
    EXPECT_EQ(board().options().gpio_udev_ms, 0);
    EXPECT_TRUE(board().bridge_powered());
    EXPECT_FALSE(board().exported(5));
    bool noted = false;
    for (const vornsim::LogEntry& e : board().log()) {
        noted = noted || (e.kind == vornsim::Ev::Note && e.text == "before");
    }
    EXPECT_TRUE(noted);

    const int fd = board_test::open_bus();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(board_test::select(fd, kUart2).rc, 0);
    EXPECT_EQ(board_test::read_byte(fd, 0x12).rc, 0);
    EXPECT_EQ(board_test::plat().close(fd), 0);

    pthread_t t;
    // A failure left behind by one of the refused fail_thread_creation() calls would strike here.
    ASSERT_EQ(board_test::plat().thread_create(&t, nothing, nullptr), 0);
    EXPECT_EQ(board_test::plat().thread_join(t, nullptr), 0);

    // 1000 bytes at 9600 baud take over a second to arrive.
    board().inject(kUart2, std::string(100, 'x'));
    board().sleep_us(50 * 1000);
    // At ten bit times a byte, 9600 baud brings about 48 bytes in 50 ms. At 115200 baud all 100
    // would be in within 9 ms, so a lower level shows that the slow rate is still in force.
    EXPECT_LT(board().rx_level(kUart2), 100);
}

TEST(BoardControlsTest, BadArgumentsAreRefusedAndChangeNothing) {
    // Starts from the defaults and changes one field, so a refusal can be put down to that field
    // alone.
    auto options = [](const std::function<void(BoardOptions&)>& change) {
        BoardOptions o;
        change(o);
        return o;
    };
    struct Case {
        const char* name;
        // Run only after prepare(), so that the refused call meets the known state.
        std::function<bool()> call;
    };
    const std::vector<Case> cases = {
        {"baud 0",
         [&] { return board().reset(options([](BoardOptions& o) { o.uart_baud = 0; })); }},
        {"negative baud",
         [&] { return board().reset(options([](BoardOptions& o) { o.uart_baud = -9600; })); }},
        {"negative udev window",
         [&] { return board().reset(options([](BoardOptions& o) { o.gpio_udev_ms = -1; })); }},
        {"negative start time",
         [&] { return board().reset(options([](BoardOptions& o) { o.start_epoch_us = -1; })); }},
        {"no header lines",
         [&] { return board().reset(options([](BoardOptions& o) { o.gpio_ngpio = 0; })); }},
        {"negative gpio base",
         [&] { return board().reset(options([](BoardOptions& o) { o.gpio_base = -1; })); }},
        {"i2c descriptor below -1",
         [&] { return board().reset(options([](BoardOptions& o) { o.i2c_fd = -2; })); }},
        {"bus fault failing 0 times",
         [] {
             vornsim::BusFault f;
             f.count = 0;
             return board().add_bus_fault(f);
         }},
        {"bus fault with errno 0",
         [] {
             vornsim::BusFault f;
             f.err = 0;
             return board().add_bus_fault(f);
         }},
        {"bus fault skipping -1",
         [] {
             vornsim::BusFault f;
             f.skip = -1;
             return board().add_bus_fault(f);
         }},
        {"bus fault at address 0x80",
         [] {
             vornsim::BusFault f;
             // I2C addresses here have seven bits, so 0x7F is the highest and 0x80 the first value
             // past the range.
             f.addr = 0x80;
             return board().add_bus_fault(f);
         }},
        {"file fault with errno 0",
         [] {
             vornsim::FileFault f;
             // A path is given so that the zero errno is what gets the rule refused.
             f.path = "/dev/i2c-1";
             f.err = 0;
             return board().add_file_fault(f);
         }},
        {"file fault failing 0 times",
         [] {
             vornsim::FileFault f;
             f.path = "/dev/i2c-1";
             f.count = 0;
             return board().add_file_fault(f);
         }},
        {"thread failures below -1", [] { return board().fail_thread_creation(-2); }},
        {"thread failure with errno 0", [] { return board().fail_thread_creation(1, 0); }},
        {"negative far-end rate", [] { return board().set_rx_rate(kUart2, -1); }},
        {"far-end rate of no channel", [] { return board().set_rx_rate(0x51, 100); }},
        {"preset of no header line", [] { return board().preset_gpio(54, "out", 1); }},
        {"preset with no direction", [] { return board().preset_gpio(5, "sideways", 1); }},
    };
    for (const Case& c : cases) {
        // Failures inside the helpers report the helper's own line; the trace adds which case was
        // running.
        SCOPED_TRACE(c.name);
        // Set up afresh for each case, so that no case depends on what an earlier one left.
        prepare();
        EXPECT_FALSE(c.call());
        expect_unchanged();
    }
}

TEST(BoardControlsTest, CInterfaceRefusesBadOptionsAndRules) {
    vornsim_options o;
    vornsim_default_options(&o);
    o.uart_baud = 0;
    EXPECT_EQ(vornsim_open(&o), nullptr);
    // Puts the baud rate back, leaving the negative boot time as the one bad value.
    vornsim_default_options(&o);
    o.modem_boot_ms = -1;
    EXPECT_EQ(vornsim_open(&o), nullptr);
    // Null options are accepted, and the modem rules below then act on the board this opens.
    EXPECT_NE(vornsim_open(nullptr), nullptr);
    EXPECT_EQ(vornsim_modem_on("AT", "X", -1, -1), 0);
    EXPECT_EQ(vornsim_modem_on("AT", "X", 0, 0), 0);
    EXPECT_EQ(vornsim_modem_emit_line("X", -1), 0);
    // Differs from the refused call with 0, 0 only in the last argument, which shows that the zero
    // there was the reason and not the texts.
    EXPECT_EQ(vornsim_modem_on("AT", "X", 0, 1), 1);
}

}  // namespace
