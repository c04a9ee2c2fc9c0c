/*
 * Drives the pin functions against a simulated board and checks the files opened, the bytes
 * written and the bus transfers found in its log. gpio_set takes one of two paths: a host pin goes
 * through its sysfs value file without the lock, a bridge pin through a read and write of a
 * register under the lock. gpio_init_bcm exports the host pins and sets their directions, and the
 * kernel numbering tests repeat this with the header's lines starting at 0, 512 or 571. The log
 * gathers everything since the last reset or clear, so a test clears it after its preparation and
 * before the call it measures. The driver's GPIO base outlives a single test and has to be put
 * back.
 */
#include "vorn/link/pins.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "sim/low_fds.h"
#include "tests/support/board_fixture.h"
#include "vorn/link/bridge.h"
#include "vorn/lte.h"

namespace {

using vorn_test::BoardTest;
using vornsim::Ev;
using vornsim::FileFault;

class PinsTest : public BoardTest {
  protected:
    // Powering the bridge may leave entries of its own, so the log is cleared last; the tests
    // count entries exactly and would otherwise count the preparation too.
    void SetUp() override {
        BoardTest::SetUp();
        power_bridge();
        vornsim::board().clear_log();
    }
};

// An id that belongs to no pin must be refused before a file is opened or the bridge is selected,
// so a wrong id cannot move some other line. Zero, a negative and a far too large id are among
// those tried.
TEST_F(PinsTest, UnknownPinIdsTouchNothing) {
    for (int pin : {0, 2, 25, -1, 1000}) {
        SCOPED_TRACE(pin);
        vornsim::board().clear_log();
        EXPECT_EQ(vorn::gpio_set(vorn::testing::device(), pin, 1), vorn::Result::fail);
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
    // Pairs the driver's pin id with the BCM number that must appear in the path: PXN_PWRON has to
    // end in gpio27/value. Both levels occur, so a driver that wrote a constant would fail.
    const Case cases[] = {{vorn::PXN_PWRON, 1, 27},
                          {vorn::MAX_RESET_N, 0, 21},
                          {vorn::PCB_PWRON, 1, 26},
                          {vorn::PSM_DISABLE, 0, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pin);
        // The line starts at the opposite level, 0 for a case that writes 1, so the level check
        // below can pass only if the write took effect.
        vornsim::board().preset_gpio(c.gpio, "out", 1 - c.value);
        vornsim::board().clear_log();
        EXPECT_EQ(vorn::gpio_set(vorn::testing::device(), c.pin, c.value), vorn::Result::ok);
        const std::string path = "/sys/class/gpio/gpio" + std::to_string(c.gpio) + "/value";
        const auto writes = entries(Ev::Write);
        // An ASSERT, since writes[0] is read next and an empty list would be indexed out of
        // bounds.
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0].path, path);
        // The digit and its newline go out in a single write; two separate writes would fail the
        // count above.
        EXPECT_EQ(writes[0].text, std::to_string(c.value) + "\n");
        // One close for the one open: a descriptor leaked at each pin change would in time exhaust
        // the process's limit.
        EXPECT_EQ(entries(Ev::Close).size(), 1u);
        EXPECT_EQ(vornsim::board().host_level(c.gpio), c.value);
        // The lock belongs to the path over the bridge; a host pin is one file write and must not
        // wait for bus traffic.
        EXPECT_TRUE(entries(Ev::LockTake).empty());
    }
}

// Success means that the whole text reached the file. A refused open and a write that stops short
// of the two bytes of "1\n" must both come back as fail.
TEST_F(PinsTest, HostPinFailsWhenTheValueFileCannotBeWrittenWhole) {
    const std::string path = "/sys/class/gpio/gpio27/value";
    FileFault no_open;
    no_open.path = path;
    FileFault short_write;
    short_write.path = path;
    // Moves the fault from the open to the write, so here the file opens normally and the error
    // shows up one step later.
    short_write.on_open = false;
    short_write.short_write = 1;
    for (const FileFault& fault : {no_open, short_write}) {
        SCOPED_TRACE(fault.on_open ? "open" : "short write");
        // Removes the fault of the previous pass, which names the same path and would otherwise
        // hide the one under test.
        vornsim::board().clear_faults();
        vornsim::board().preset_gpio(27, "out", 0);
        vornsim::board().add_file_fault(fault);
        EXPECT_EQ(vorn::gpio_set(vorn::testing::device(), vorn::PXN_PWRON, 1), vorn::Result::fail);
    }
}

// Several pins share one data register, so a change is a read, an edit of one bit and a write
// back. The cases start from registers with other bits set to show that these survive.
TEST_F(PinsTest, BridgePinChangesOneBitInOneHold) {
    struct Case {
        int pin;
        int value;
        int addr;
        uint8_t before;
        uint8_t after;
    };
    // Worked through: U1_GPIO3 to 1 gives 0x01 | 0x08 = 0x09, and U2_GPIO1 to 0 gives 0xFF & ~0x02
    // = 0xFD. For U2_GPIO0 with value 3, 3 & 1 = 1, so 0x10 becomes 0x11 and bit 1 stays clear.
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
        // Direction and data are preset before the log is cleared. The call itself must leave the
        // direction register alone, as the register checks below accept REG_GPIO_DATA alone.
        vornsim::board().set_reg(c.addr, vorn::REG_GPIO_DIR, 0xFF);
        vornsim::board().set_reg(c.addr, vorn::REG_GPIO_DATA, c.before);
        vornsim::board().clear_log();
        EXPECT_EQ(vorn::gpio_set(vorn::testing::device(), c.pin, c.value), vorn::Result::ok);
        // Reduces the log to the order of lock and bus events, while the register, address and
        // bytes are checked on the way.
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
                // Other kinds of event are passed over; they have no part in the order compared
                // below.
                default:
                    break;
            }
        }
        // Read and write must lie within the same hold of the lock. If it were given back between
        // them, another user of the bus could change the register and the write would undo that
        // change. The selection is inside too, so that the transfers reach the right channel.
        EXPECT_EQ(steps, (std::vector<std::string>{"take", "select", "read", "write", "give"}));
    }
}

// Breaks the sequence at each of its three bus steps in turn. The failure must reach the caller,
// and standard output carries a message for the selection but nothing for the read or the write.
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
        // Starts at ok so that a fail seen afterwards can only come from the call.
        vorn::Result result = vorn::Result::ok;
        const auto output =
            capture([&] { result = vorn::gpio_set(vorn::testing::device(), vorn::U1_GPIO0, 1); });
        EXPECT_EQ(result, vorn::Result::fail);
        EXPECT_EQ(output.out, c.out);
        // After a failed selection or read the old register value is unknown, so writing would set
        // the neighbouring bits to garbage. The write case is left out because there the write is
        // attempted.
        if (c.op != vornsim::Op::WriteByte) {
            EXPECT_TRUE(entries(Ev::SmbusWrite).empty());
        }
        // The lock is given back on the error paths as well; a hold kept after a failure would
        // block the next user of the bus.
        EXPECT_EQ(entries(Ev::LockTake).size(), 1u);
        EXPECT_EQ(entries(Ev::LockGive).size(), 1u);
    }
}

// The answer is true only if the pin is exported and its direction is the one asked for. A pin
// that is not exported gives false for both directions, which is what sends the set-up on to
// export it.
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
        // A new board for each case, since an export from the previous one would turn the "not
        // exported" cases into something else. It also drops what SetUp did.
        vornsim::board().reset(options());
        if (*c.preset) {
            vornsim::board().preset_gpio(17, c.preset);
        }
        EXPECT_EQ(vorn::check_gpio_bcm(vorn::testing::platform(), vorn::testing::host_lines(), 17,
                                       c.asked),
                  c.answer);
        const auto opens = entries(Ev::Open);
        // One open even where the file does not exist: the check asks once and takes the failure
        // as its answer, without a retry.
        ASSERT_EQ(opens.size(), 1u);
        EXPECT_EQ(opens[0].path, "/sys/class/gpio/gpio17/direction");
    }
}

// Starts from a board with no exports and compares the full list of writes, so a missing, extra or
// reordered write fails. The order matters: a pin's direction file exists only after its export.
TEST_F(PinsTest, InitExportsEveryHostPinWithItsDirection) {
    vornsim::board().reset(options());
    EXPECT_EQ(vorn::gpio_init_bcm(vorn::testing::device()), vorn::Result::ok);
    std::vector<std::string> expected;
    // The expectation comes from the driver's own table, in its order. Pin 17, an input, gives
    // "/sys/class/gpio/export 17" and then "/sys/class/gpio/gpio17/direction in".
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

// Running the set-up again must not disturb a board in use. In Linux sysfs, writing "out" to a
// direction file also drives the line low, so a needless rewrite would drop a line that is held
// high.
TEST_F(PinsTest, InitOnAReadyBoardOnlyReadsTheDirections) {
    vornsim::board().reset(options());
    for (const vorn::KPIN& row : vorn::qbx07_pins) {
        vornsim::board().preset_gpio(row.gpio_num, row.direction == vorn::out ? "out" : "in");
    }
    EXPECT_EQ(vorn::gpio_init_bcm(vorn::testing::device()), vorn::Result::ok);
    EXPECT_EQ(entries(Ev::Read).size(), 14u);
    EXPECT_TRUE(entries(Ev::Write).empty());
}

TEST_F(PinsTest, InitFixesAPinWithTheWrongDirection) {
    vornsim::board().reset(options());
    for (const vorn::KPIN& row : vorn::qbx07_pins) {
        // Inputs are preset as outputs too, so the rows that are inputs in the table are the ones
        // in need of correction.
        vornsim::board().preset_gpio(row.gpio_num, "out");
    }
    EXPECT_EQ(vorn::gpio_init_bcm(vorn::testing::device()), vorn::Result::ok);
    EXPECT_EQ(vornsim::board().direction(17), "in");  // FW_UPDATE_N, an input
    // Looks for the write itself besides the resulting state, to show that the direction was
    // corrected through the sysfs file.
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
        // Number of matching opens let through before the fault strikes. With 1, the check's read
        // of the direction succeeds and the open for writing fails.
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
        const auto output =
            capture([&] { ok = vorn::gpio_init_bcm(vorn::testing::device()) == vorn::Result::ok; });
        EXPECT_FALSE(ok);
        // The report, then one line on what to do about the permission.
        const std::string report = std::string(c.prefix) + strerror(EACCES) + "\n";
        EXPECT_EQ(output.err.substr(0, report.size()), report);
        // substr throws when its start lies beyond the end, so the start is limited to the length.
        // If the output is too short, hint is empty and the checks below fail with a message.
        const std::string hint = output.err.substr(std::min(report.size(), output.err.size()));
        EXPECT_NE(hint.find("gpio group"), std::string::npos) << hint;
        EXPECT_EQ(std::count(hint.begin(), hint.end(), '\n'), 1) << hint;
        // The path goes to standard output while the reason goes to standard error; the two
        // streams are compared separately.
        EXPECT_EQ(output.out, std::string(c.path) + "\n");
        EXPECT_FALSE(vornsim::board().exported(18));  // later rows left alone
    }
}

// The header's lines on kernels that number them from their controller's
// base.  Each test leaves the driver's numbering as a fresh load has it.
class KernelNumberingTest : public BoardTest {
  protected:
    // A base left behind would misdirect later tests: after a case with 571, a write to BCM 26
    // would go to gpio597 instead of gpio26.
    void TearDown() override {
        BoardTest::TearDown();
        vorn::testing::set_gpio_base(0);
    }

    // A board whose kernel puts the header's controller `label` at `base`,
    // with the controllers the same Pi lists beside it, and `others` too.
    static vornsim::BoardOptions kernel(int base, const std::string& label,
                                        const std::vector<vornsim::GpioChip>& others = {}) {
        vornsim::BoardOptions o;
        // An empty label gives a kernel that numbers from base but lists no controller by name.
        if (label.empty()) {
            o.gpio_base = base;
        } else {
            vornsim::set_kernel_gpio(o, base, label);
        }
        // Appends, so that the controllers already put in the list by set_kernel_gpio stay there.
        o.gpio_other_chips.insert(o.gpio_other_chips.end(), others.begin(), others.end());
        return o;
    }

    // Takes the kernel's number, base included: BCM 26 at base 571 is sysfs(597, "value"), which
    // gives "/sys/class/gpio/gpio597/value".
    static std::string sysfs(int number, const char* leaf) {
        return "/sys/class/gpio/gpio" + std::to_string(number) + "/" + leaf;
    }

    // Uses plain BCM numbers, because the simulated board adds its own base; adding it here as
    // well would count it twice.
    static void preset_all() {
        for (const vorn::KPIN& row : vorn::qbx07_pins) {
            vornsim::board().preset_gpio(row.gpio_num, row.direction == vorn::out ? "out" : "in");
        }
    }
};

// Each case lists the controllers of one kind of host and the base the driver must pick from them.
// If none is known, the base stays 0, the controllers found are named on standard error and the
// set-up fails.
TEST_F(KernelNumberingTest, SetUpFindsTheHeaderControllerAmongTheOthers) {
    struct Case {
        const char* name;
        vornsim::BoardOptions options;
        bool preset;             // every line already set up, at base + N
        int base;                // what the driver must use
        bool ok;                 // the set-up's result
        const char* diagnostic;  // on standard error; "" for none
    };
    const Case cases[] = {
        {"tree without chip entries", kernel(0, ""), false, 0, true, ""},
        {"Pi 4 from 6.6, expander at 570", kernel(512, "pinctrl-bcm2711"), false, 512, true, ""},
        {"Pi 5, SoC banks from 512", kernel(571, "pinctrl-rp1"), false, 571, true, ""},
        {"Pi 3 before 6.6", kernel(0, "pinctrl-bcm2835"), false, 0, true, ""},
        {"Pi 5 set up by nelo-init", kernel(571, "pinctrl-rp1"), true, 571, true, ""},
        {"unknown controller", kernel(512, "gpio-mystery", {{600, 8, "raspberrypi-exp-gpio"}}),
         false, 0, false,
         "gpio: no known header GPIO controller among gpiochip512 \"gpio-mystery\" (base 512), "
         "gpiochip600 \"raspberrypi-exp-gpio\" (base 600); using the GPIO numbers from 0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vornsim::board().reset(c.options);
        if (c.preset) {
            preset_all();
        }
        vornsim::board().clear_log();
        bool ok = false;
        const auto output =
            capture([&] { ok = vorn::gpio_init_bcm(vorn::testing::device()) == vorn::Result::ok; });
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(vorn::testing::gpio_base(), c.base);
        // Compares the beginning only, as the failing case prints further reports after this line.
        // The cases that succeed are compared in full further down.
        EXPECT_EQ(output.err.substr(0, strlen(c.diagnostic)), c.diagnostic);

        if (!c.ok) {
            // BCM 17 is no line of that kernel's header controller: the export
            // is refused and the report says what to look at.
            EXPECT_EQ(output.out, sysfs(17, "direction") + "\n");
            EXPECT_NE(output.err.find("open 2: No such file or directory\n"), std::string::npos);
            EXPECT_NE(output.err.find("refused to export GPIO 17"), std::string::npos);
            continue;
        }
        EXPECT_EQ(output.out, "");
        EXPECT_EQ(output.err, c.diagnostic);
        std::vector<std::string> expected;
        std::vector<std::string> checked;
        for (const vorn::KPIN& row : vorn::qbx07_pins) {
            // The number the files must carry: BCM 17 is 17 at base 0, 529 at base 512 and 588 at
            // base 571.
            const int n = c.base + row.gpio_num;
            const char* dir = row.direction == vorn::out ? "out" : "in";
            EXPECT_EQ(vornsim::board().direction(row.gpio_num), dir) << row.gpio_num;
            expected.push_back("/sys/class/gpio/export " + std::to_string(n) + "\n");
            expected.push_back(sysfs(n, "direction") + " " + dir + "\n");
            checked.push_back(sysfs(n, "direction"));
        }
        std::vector<std::string> writes;
        for (const auto& w : entries(Ev::Write)) {
            writes.push_back(w.path + " " + w.text);
        }
        std::vector<std::string> reads;
        for (const auto& r : entries(Ev::Read)) {
            // Reads below a gpiochip directory belong to the search for the controller and are
            // left out, so that reads of the pins' own files remain.
            if (r.path.find("/gpiochip") == std::string::npos) {
                reads.push_back(r.path);
            }
        }
        // The two cases exclude each other. Lines already set up are read once each and not
        // written; on a fresh board there is no direction file to read yet, so the set-up consists
        // of writes alone.
        EXPECT_EQ(writes, c.preset ? std::vector<std::string>{} : expected);
        EXPECT_EQ(reads, c.preset ? checked : std::vector<std::string>{});

        // Pin writes use the same numbering.
        vornsim::board().clear_log();
        EXPECT_EQ(vorn::gpio_set(vorn::testing::device(), vorn::PCB_PWRON, 1), vorn::Result::ok);
        const auto pin_writes = entries(Ev::Write);
        ASSERT_EQ(pin_writes.size(), 1u);
        EXPECT_EQ(pin_writes[0].path, sysfs(c.base + 26, "value"));
        EXPECT_EQ(vornsim::board().host_level(26), 1);
    }
}

// Bring-up of the whole board at each numbering, with udev taking 60 ms to
// hand each freshly exported line to the gpio group.
TEST_F(KernelNumberingTest, BringUpThroughTheUdevWindow) {
    const struct {
        int base;
        const char* label;
    } cases[] = {{0, ""}, {512, "pinctrl-bcm2711"}, {571, "pinctrl-rp1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        vornsim::BoardOptions o = kernel(c.base, c.label);
        o.gpio_udev_ms = 60;
        vornsim::board().reset(o);
        vorn::testing::open_bus(0);
        bool up = false;
        const auto output = capture([&] { up = bring_up(); });
        EXPECT_TRUE(up);
        // The refused opens during the window are expected and must stay silent; a warning here
        // would alarm users on a healthy start.
        EXPECT_EQ(output.err, "");
        int refused = 0;
        for (const auto& e : entries(Ev::Open)) {
            // The comparison adds 1 for each open refused with EACCES; a retried open is logged
            // again, so retries raise the count.
            refused += e.err == EACCES;
        }
        EXPECT_GT(refused, 14);  // every line waited for its window to close
        EXPECT_TRUE(vornsim::board().bridge_powered());
        // Closes the driver before the next pass resets the board to another numbering beneath it.
        lte_close();
    }
}

// A line whose files never reach the gpio group: the set-up gives up after
// about a second, with one report and one explanation.
TEST_F(KernelNumberingTest, WindowThatNeverClosesFailsAfterAboutASecond) {
    vornsim::BoardOptions o = kernel(512, "pinctrl-bcm2711");
    // A window of 60 s, far beyond the driver's patience, stands for one that never closes.
    o.gpio_udev_ms = 60 * 1000;
    vornsim::board().reset(o);
    const int64_t t0 = vornsim::board().now_us();
    bool ok = true;
    const auto output =
        capture([&] { ok = vorn::gpio_init_bcm(vorn::testing::device()) == vorn::Result::ok; });
    const int64_t waited_us = vornsim::board().now_us() - t0;
    EXPECT_FALSE(ok);
    // The upper bound also shows that the set-up stops at the first line: a second line waited for
    // in the same way would bring the total to about two seconds.
    EXPECT_GE(waited_us, 1000000);
    EXPECT_LT(waited_us, 1100000);
    // 529 is BCM 17 at base 512.
    EXPECT_EQ(output.out, sysfs(529, "direction") + "\n");
    const std::string report = "open 2: " + std::string(strerror(EACCES)) + "\n";
    // An ASSERT, because the substr below throws if the output is shorter than the report; a match
    // here guarantees the length.
    ASSERT_EQ(output.err.substr(0, report.size()), report);
    const std::string hint = output.err.substr(report.size());
    EXPECT_NE(hint.find("gpio group"), std::string::npos) << hint;
    EXPECT_EQ(std::count(hint.begin(), hint.end(), '\n'), 1) << hint;
}

// udev may hand a line's value file over after its direction file: the first
// value write of a line the set-up just exported waits for it, one of a line
// set up long ago fails at once.
TEST_F(KernelNumberingTest, ValueFileOfAFreshLineIsWaitedFor) {
    const struct {
        const char* name;
        bool preset;
        vorn::Result result;
    } cases[] = {{"exported just now", false, vorn::Result::ok},
                 {"exported long ago", true, vorn::Result::fail}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vornsim::board().reset(kernel(571, "pinctrl-rp1"));
        if (c.preset) {
            preset_all();
        }
        ASSERT_EQ(vorn::gpio_init_bcm(vorn::testing::device()), vorn::Result::ok);
        FileFault late;
        late.path = sysfs(571 + 26, "value");
        // The fault ends after three opens, so a driver that retries gets through, and one that
        // tries once meets the refusal.
        late.count = 3;
        vornsim::board().add_file_fault(late);
        vornsim::board().clear_log();
        vorn::Result result = vorn::Result::ok;
        const auto output =
            capture([&] { result = vorn::gpio_set(vorn::testing::device(), vorn::PCB_PWRON, 1); });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(vornsim::board().host_level(26), c.preset ? 0 : 1);
        // The explanation about the group belongs to the failure; a wait that ends well prints
        // none.
        EXPECT_EQ(output.err.find("gpio group") != std::string::npos, c.preset) << output.err;
    }
}

// A descriptor 0 is a valid one (a service may run with standard input
// closed): the set-up and pin writes use it and close it.
TEST_F(KernelNumberingTest, DescriptorZeroIsAFile) {
    vornsim::board().reset(kernel(512, "pinctrl-bcm2711"));
    // Clears the record of open descriptors so that the count at the end covers this test alone.
    vornsim::low_fds_reset();
    ASSERT_EQ(vorn_platform_attach(vornsim::low_fd_platform()), 1);
    EXPECT_EQ(vorn::gpio_init_bcm(vorn::testing::device()), vorn::Result::ok);
    EXPECT_EQ(vorn::gpio_set(vorn::testing::device(), vorn::PXN_PWRON, 1), vorn::Result::ok);
    EXPECT_EQ(vornsim::board().host_level(27), 1);
    // Nothing may stay open. A test such as fd > 0 before the close would leave descriptor 0
    // behind, and this count would show it.
    EXPECT_EQ(vornsim::low_fds_open(), 0);
}

}  // namespace
