#include "vorn/link/pins.h"

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/board_fixture.h"
#include "vorn/link/bridge.h"

namespace {

using vorn_test::BoardTest;
using vornsim::Ev;
using vornsim::FileFault;

class PinsTest : public BoardTest {
  protected:
    void SetUp() override {
        BoardTest::SetUp();
        power_bridge();
        vornsim::board().clear_log();
    }
};

TEST_F(PinsTest, UnknownPinIdsTouchNothing) {
    for (int pin : {0, 2, 25, -1, 1000}) {
        SCOPED_TRACE(pin);
        vornsim::board().clear_log();
        EXPECT_EQ(vorn::gpio_set(pin, 1), -1);
        EXPECT_TRUE(entries(Ev::Open).empty());
        EXPECT_TRUE(entries(Ev::Select).empty());
    }
}

TEST_F(PinsTest, HostPinWritesItsValueFile) {
    struct Case {
        int pin;
        int value;
        int gpio;
    };
    const Case cases[] = {{vorn::PXN_PWRON, 1, 27},
                          {vorn::MAX_RESET_N, 0, 21},
                          {vorn::PCB_PWRON, 1, 26},
                          {vorn::PSM_DISABLE, 0, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pin);
        vornsim::board().preset_gpio(c.gpio, "out", 1 - c.value);
        vornsim::board().clear_log();
        EXPECT_EQ(vorn::gpio_set(c.pin, c.value), 2);
        const std::string path = "/sys/class/gpio/gpio" + std::to_string(c.gpio) + "/value";
        const auto writes = entries(Ev::Write);
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0].path, path);
        EXPECT_EQ(writes[0].text, std::to_string(c.value) + "\n");
        EXPECT_EQ(entries(Ev::Close).size(), 1u);
        EXPECT_EQ(vornsim::board().host_level(c.gpio), c.value);
        EXPECT_TRUE(entries(Ev::LockTake).empty());
    }
}

TEST_F(PinsTest, HostPinFailsWhenTheValueFileCannotBeWrittenWhole) {
    const std::string path = "/sys/class/gpio/gpio27/value";
    FileFault no_open;
    no_open.path = path;
    FileFault short_write;
    short_write.path = path;
    short_write.on_open = false;
    short_write.short_write = 1;
    for (const FileFault& fault : {no_open, short_write}) {
        SCOPED_TRACE(fault.on_open ? "open" : "short write");
        vornsim::board().clear_faults();
        vornsim::board().preset_gpio(27, "out", 0);
        vornsim::board().add_file_fault(fault);
        EXPECT_EQ(vorn::gpio_set(vorn::PXN_PWRON, 1), -1);
    }
}

TEST_F(PinsTest, BridgePinChangesOneBitInOneHold) {
    struct Case {
        int pin;
        int value;
        int addr;
        uint8_t before;
        uint8_t after;
    };
    const Case cases[] = {
        {vorn::U1_GPIO0, 1, vorn::UART1, 0xA2, 0xA3},
        {vorn::U1_GPIO0, 0, vorn::UART1, 0xA3, 0xA2},
        {vorn::U1_GPIO3, 1, vorn::UART1, 0x01, 0x09},
        {vorn::U2_GPIO1, 1, vorn::UART2, 0x00, 0x02},
        {vorn::U2_GPIO1, 0, vorn::UART2, 0xFF, 0xFD},
        {vorn::U2_GPIO0, 3, vorn::UART2, 0x10, 0x11},  // only the lowest bit of the value counts
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "pin " << c.pin << " value " << c.value);
        vornsim::board().set_reg(c.addr, vorn::REG_GPIO_DIR, 0xFF);
        vornsim::board().set_reg(c.addr, vorn::REG_GPIO_DATA, c.before);
        vornsim::board().clear_log();
        EXPECT_EQ(vorn::gpio_set(c.pin, c.value), 1);
        std::vector<std::string> steps;
        for (const auto& e : vornsim::board().log()) {
            switch (e.kind) {
                case Ev::LockTake:
                    steps.push_back("take");
                    break;
                case Ev::LockGive:
                    steps.push_back("give");
                    break;
                case Ev::Select:
                    EXPECT_EQ(e.addr, c.addr);
                    steps.push_back("select");
                    break;
                case Ev::SmbusRead:
                    EXPECT_EQ(e.reg, vorn::REG_GPIO_DATA);
                    EXPECT_EQ(e.bytes, std::vector<uint8_t>{c.before});
                    steps.push_back("read");
                    break;
                case Ev::SmbusWrite:
                    EXPECT_EQ(e.reg, vorn::REG_GPIO_DATA);
                    EXPECT_EQ(e.bytes, std::vector<uint8_t>{c.after});
                    steps.push_back("write");
                    break;
                default:
                    break;
            }
        }
        EXPECT_EQ(steps, (std::vector<std::string>{"take", "select", "read", "write", "give"}));
    }
}

TEST_F(PinsTest, BridgePinFailures) {
    struct Case {
        const char* name;
        vornsim::Op op;
        const char* out;
    };
    const Case cases[] = {
        {"selection", vornsim::Op::Select, "I2C error.\n"},
        {"read", vornsim::Op::ReadByte, ""},
        {"write", vornsim::Op::WriteByte, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vornsim::board().clear_faults();
        vornsim::board().add_bus_fault({vorn::UART1, c.op});
        vornsim::board().clear_log();
        int result = 0;
        const auto output = capture([&] { result = vorn::gpio_set(vorn::U1_GPIO0, 1); });
        EXPECT_EQ(result, -1);
        EXPECT_EQ(output.out, c.out);
        if (c.op != vornsim::Op::WriteByte) {
            EXPECT_TRUE(entries(Ev::SmbusWrite).empty());
        }
        EXPECT_EQ(entries(Ev::LockTake).size(), 1u);
        EXPECT_EQ(entries(Ev::LockGive).size(), 1u);
    }
}

TEST_F(PinsTest, CheckComparesTheDirectionFile) {
    struct Case {
        const char* preset;  // "" when not exported
        int asked;
        bool answer;
    };
    const Case cases[] = {
        {"out", vorn::out, true}, {"out", vorn::in, false}, {"in", vorn::in, true},
        {"in", vorn::out, false}, {"", vorn::in, false},    {"", vorn::out, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.preset << " asked " << c.asked);
        vornsim::board().reset(options());
        if (*c.preset) {
            vornsim::board().preset_gpio(17, c.preset);
        }
        EXPECT_EQ(vorn::check_gpio_bcm(17, c.asked), c.answer);
        const auto opens = entries(Ev::Open);
        ASSERT_EQ(opens.size(), 1u);
        EXPECT_EQ(opens[0].path, "/sys/class/gpio/gpio17/direction");
    }
}

TEST_F(PinsTest, InitExportsEveryHostPinWithItsDirection) {
    vornsim::board().reset(options());
    EXPECT_TRUE(vorn::gpio_init_bcm());
    std::vector<std::string> expected;
    for (const vorn::KPIN& row : vorn::qbx07_pins) {
        const std::string n = std::to_string(row.gpio_num);
        const char* dir = row.direction == vorn::out ? "out" : "in";
        EXPECT_TRUE(vornsim::board().exported(row.gpio_num)) << n;
        EXPECT_EQ(vornsim::board().direction(row.gpio_num), dir) << n;
        expected.push_back("/sys/class/gpio/export " + n + "\n");
        expected.push_back("/sys/class/gpio/gpio" + n + "/direction " + dir + "\n");
    }
    std::vector<std::string> writes;
    for (const auto& w : entries(Ev::Write)) {
        writes.push_back(w.path + " " + w.text);
    }
    EXPECT_EQ(writes, expected);
}

TEST_F(PinsTest, InitOnAReadyBoardOnlyReadsTheDirections) {
    vornsim::board().reset(options());
    for (const vorn::KPIN& row : vorn::qbx07_pins) {
        vornsim::board().preset_gpio(row.gpio_num, row.direction == vorn::out ? "out" : "in");
    }
    EXPECT_TRUE(vorn::gpio_init_bcm());
    EXPECT_EQ(entries(Ev::Read).size(), 14u);
    EXPECT_TRUE(entries(Ev::Write).empty());
}

TEST_F(PinsTest, InitFixesAPinWithTheWrongDirection) {
    vornsim::board().reset(options());
    for (const vorn::KPIN& row : vorn::qbx07_pins) {
        vornsim::board().preset_gpio(row.gpio_num, "out");
    }
    EXPECT_TRUE(vorn::gpio_init_bcm());
    EXPECT_EQ(vornsim::board().direction(17), "in");  // FW_UPDATE_N, an input
    bool wrote_in = false;
    for (const auto& w : entries(Ev::Write)) {
        wrote_in |= w.path == "/sys/class/gpio/gpio17/direction" && w.text == "in\n";
    }
    EXPECT_TRUE(wrote_in);
}

TEST_F(PinsTest, InitReportsAFailedOpenAndStops) {
    struct Case {
        const char* name;
        const char* path;
        int skip;
        const char* prefix;
    };
    // gpio17 is preset with the wrong direction, so its check opens the
    // direction file once before the set-up opens it for writing.
    const Case cases[] = {
        {"export", "/sys/class/gpio/export", 0, "open 1: "},
        {"direction", "/sys/class/gpio/gpio17/direction", 1, "open 2: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vornsim::board().reset(options());
        vornsim::board().preset_gpio(17, "out");
        FileFault fault;
        fault.path = c.path;
        fault.skip = c.skip;
        fault.err = EACCES;
        vornsim::board().add_file_fault(fault);
        bool ok = true;
        const auto output = capture([&] { ok = vorn::gpio_init_bcm(); });
        EXPECT_FALSE(ok);
        EXPECT_EQ(output.err, std::string(c.prefix) + strerror(EACCES) + "\n");
        EXPECT_EQ(output.out, std::string(c.path) + "\n");
        EXPECT_FALSE(vornsim::board().exported(18));  // later rows left alone
    }
}

}  // namespace
