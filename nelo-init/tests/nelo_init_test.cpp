// nelo-init run on the simulated board, on virtual time: what it writes to
// sysfs and to the clock, what it prints and how it exits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/board.h"
#include "sim/low_fds.h"
#include "tests/support/time_zone.h"

// Each test puts a simulated board into a known state, calls the program's entry point in-process
// with that board's platform table, and judges the run afterwards from the event log, the two
// captured output streams and the returned status. The board is one shared object, so a test must
// apply its options, presets and faults after a reset and before the run; tests that loop over
// cases reset it again for each one. The expected line order and level changes sit in two tables
// near the top, and most checks compare whole sequences against them, which makes a missing, extra
// or reordered step show up as a mismatch.
int nelo_init_run(const vorn_platform* platform);
// Takes its arguments as a C main does, and its return value is checked as the exit status. The
// command line test goes through here; the others call nelo_init_run and so skip argument parsing.
int nelo_init_main(int argc, char** argv, const vorn_platform* platform);

namespace {

using vornsim::BoardOptions;
using vornsim::BusFault;
using vornsim::Ev;
using vornsim::FileFault;
using vornsim::LogEntry;
using vornsim::Op;

// Ends in a slash, so a file or directory name can be appended directly.
const std::string kGpio = "/sys/class/gpio/";
const std::string kExport = kGpio + "export";
// Bus address expected in each transfer's log entry; the failure reports print the same value in
// hex as addr=51.
constexpr int kRtc = 0x51;

// One GPIO line and the direction it must end up with. The direction is stored without a newline:
// tests add "\n" to compare it with text written to sysfs and use it bare to compare with the
// board's own state.
struct Line {
    // Header number. The kernel's number is the controller's base plus this, and the two agree
    // only when the base is 0.
    int gpio;
    const char* direction;
};

// The board's lines in the order the program sets them up.
const Line kLines[14] = {
    {17, "in"}, {18, "in"}, {27, "out"}, {24, "out"}, {25, "in"},  {5, "out"},  {6, "out"},
    {12, "in"}, {13, "in"}, {19, "out"}, {16, "in"},  {26, "out"}, {20, "out"}, {21, "out"},
};

// The level changes of the power sequence, in order.
const std::vector<std::pair<int, int>> kPowerPins = {
    {26, 1}, {19, 1}, {19, 0}, {20, 0}, {20, 1}, {21, 1}, {27, 0}, {27, 1}, {6, 1},
};

// Uses the number as given, with no controller base added: 24 gives
// /sys/class/gpio/gpio24/direction. The test with other bases therefore builds its paths itself.
std::string direction_path(int gpio) {
    return kGpio + "gpio" + std::to_string(gpio) + "/direction";
}
std::string value_path(int gpio) {
    return kGpio + "gpio" + std::to_string(gpio) + "/value";
}

// What one run left behind. The log is held by value, so it stays usable after the board is reset
// for another case.
struct Outcome {
    // Starts at a value that no test expects, so a status that was never filled in cannot pass for
    // a success.
    int status = -1;
    std::string out;
    std::string err;
    std::vector<LogEntry> log;

    // Copies the entries of one kind and keeps their order, which the sequence comparisons below
    // rely on. Failed calls are kept too, with their result and err.
    std::vector<LogEntry> of(Ev kind) const {
        std::vector<LogEntry> found;
        for (const LogEntry& e : log) {
            if (e.kind == kind) {
                found.push_back(e);
            }
        }
        return found;
    }
    // Texts written to one file, in order.
    std::vector<std::string> writes_to(const std::string& path) const {
        std::vector<std::string> texts;
        // Looping straight over the returned vector is fine, because the range-for keeps that
        // temporary alive until the loop ends. The result of a write is not looked at, so a
        // refused write is listed as well.
        for (const LogEntry& e : of(Ev::Write)) {
            if (e.path == path) {
                texts.push_back(e.text);
            }
        }
        return texts;
    }
    // Pairs of line number and new level, in the shape of kPowerPins. The log entry carries the
    // line in addr and the level in result.
    std::vector<std::pair<int, int>> pins() const {
        std::vector<std::pair<int, int>> levels;
        for (const LogEntry& e : of(Ev::Pin)) {
            levels.emplace_back(e.addr, static_cast<int>(e.result));
        }
        return levels;
    }
    // Tells whether an open was attempted, successful or not, since failed opens are logged too. A
    // false answer thus means the program never got as far as trying.
    bool opened(const std::string& path) const {
        for (const LogEntry& e : of(Ev::Open)) {
            if (e.path == path) {
                return true;
            }
        }
        return false;
    }
};

// Fixture that gives each test a pinned time zone and a freshly reset board, plus helpers to
// prepare the board and capture a run.
class NeloInitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The clock registers are filled from local time, so the zone is fixed here instead of
        // being taken from the machine running the tests.
        time_zone_.emplace("UTC0");
        vornsim::board().reset(options_);
    }
    void TearDown() override { time_zone_.reset(); }

    static void set_tz(const char* tz) { vorn_test::TimeZone::set(tz); }
    static void reset(const BoardOptions& options) { vornsim::board().reset(options); }
    // Puts the fourteen lines in the state a finished set-up would leave. Call it after reset, and
    // preset a single line differently only after this, as the wrong-direction test does.
    static void preset_all() {
        for (const Line& l : kLines) {
            vornsim::board().preset_gpio(l.gpio, l.direction);
        }
    }
    // Whole seconds by integer division: 1577836798000000 us gives "EN:1577836798\n". Call it
    // before the run, because virtual time moves on during it.
    static std::string start_marker() {
        return "EN:" + std::to_string(vornsim::board().epoch_us() / 1000000) + "\n";
    }

    // Runs the program on the board as it stands and collects everything the tests look at. It
    // does not reset the board, so the caller's presets and faults stay in force.
    static Outcome run() {
        Outcome r;
        // Stdio buffers are emptied before the capture starts, so earlier text does not end up in
        // it, and again after the run, so the program's own text does.
        std::fflush(stdout);
        std::fflush(stderr);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        r.status = nelo_init_run(vornsim::board().platform());
        std::fflush(stdout);
        std::fflush(stderr);
        r.out = testing::internal::GetCapturedStdout();
        r.err = testing::internal::GetCapturedStderr();
        r.log = vornsim::board().log();
        return r;
    }

    // The defaults SetUp applies. Tests that need something else change a copy and pass it to
    // reset.
    BoardOptions options_;

  private:
    // Optional so that the zone object is created in SetUp and destroyed in TearDown, not tied to
    // the fixture's own lifetime.
    std::optional<vorn_test::TimeZone> time_zone_;
};

TEST_F(NeloInitTest, FreshBoardIsSetUpPoweredAndClockSet) {
    // Read before the run, while the board's clock still shows the start time.
    const std::string marker = std::to_string(vornsim::board().epoch_us() / 1000000);
    const Outcome r = run();
    EXPECT_EQ(r.status, 0);
    // The power sequence takes about 111 ms of a run that starts on a whole
    // second, so both markers carry the same second.
    EXPECT_EQ(r.out, "EN:" + marker + "\nRR:" + marker + "\n");
    EXPECT_EQ(r.err, "");

    std::vector<std::string> exported;
    for (const Line& l : kLines) {
        exported.push_back(std::to_string(l.gpio) + "\n");
        // Comparing the whole list requires exactly one write per direction file, not merely a
        // correct last one.
        EXPECT_EQ(r.writes_to(direction_path(l.gpio)),
                  std::vector<std::string>{std::string(l.direction) + "\n"})
            << "GPIO " << l.gpio;
        EXPECT_EQ(vornsim::board().direction(l.gpio), l.direction) << "GPIO " << l.gpio;
    }
    EXPECT_EQ(r.writes_to(kExport), exported);  // in row order

    EXPECT_EQ(r.pins(), kPowerPins);
    // Where each driven line must rest after its last change; GPIO 19, for example, goes high and
    // then low, so it ends at 0.
    for (const auto& [gpio, level] :
         std::vector<std::pair<int, int>>{{26, 1}, {19, 0}, {20, 1}, {21, 1}, {27, 1}, {6, 1}}) {
        EXPECT_EQ(vornsim::board().host_level(gpio), level) << "GPIO " << gpio;
    }
    EXPECT_TRUE(vornsim::board().bridge_powered());

    // The bus descriptor is closed before the exit.
    int i2c_fd = -1;
    bool closed = false;
    // The close counts only if an open of the bus came before it and it returned 0. Each later
    // close overwrites the verdict, so the last one decides.
    for (const LogEntry& e : r.log) {
        if (e.kind == Ev::Open && e.path == "/dev/i2c-1") {
            i2c_fd = static_cast<int>(e.result);
        } else if (e.kind == Ev::Close && e.path == "/dev/i2c-1") {
            closed = i2c_fd > 0 && e.result == 0;
        }
    }
    EXPECT_TRUE(closed);
    // One transfer per register write; clock_writes below lists the fifteen.
    EXPECT_EQ(r.of(Ev::RdWr).size(), 15u);
    EXPECT_TRUE(r.of(Ev::Select).empty());  // the address travels in each message
}

TEST_F(NeloInitTest, PulseWidthsOnTheBoardClock) {
    const Outcome r = run();
    ASSERT_EQ(r.status, 0);
    // In microseconds of board time, with -1 for "not seen yet". A rise without an earlier low is
    // ignored, and a pulse that never happens leaves its width at -1, which fails the lower bounds
    // at the end.
    int64_t low_since_20 = -1, low_since_27 = -1;
    int64_t low_us_20 = -1, low_us_27 = -1;
    for (const LogEntry& e : r.of(Ev::Pin)) {
        if (e.addr == 20) {
            if (e.result == 0) {
                low_since_20 = e.t_us;
            } else if (low_since_20 >= 0) {
                low_us_20 = e.t_us - low_since_20;
            }
        } else if (e.addr == 27) {
            if (e.result == 0) {
                low_since_27 = e.t_us;
            } else if (low_since_27 >= 0) {
                low_us_27 = e.t_us - low_since_27;
            }
        } else if (e.addr == 21) {
            EXPECT_EQ(e.result, 1) << "GPIO 21 is only ever driven high";
        }
    }
    // At least 10 ms low for GPIO 20 and 100 ms for GPIO 27, which together make up nearly all of
    // the roughly 111 ms sequence.
    EXPECT_GE(low_us_20, 10000);
    EXPECT_GE(low_us_27, 100000);
}

TEST_F(NeloInitTest, LinesAlreadySetUpAreLeftAlone) {
    preset_all();
    const Outcome r = run();
    EXPECT_EQ(r.status, 0);
    // Any write outside a value file would be an export or a direction being set again, so the
    // check covers both for all lines.
    for (const LogEntry& e : r.of(Ev::Write)) {
        EXPECT_TRUE(e.path.find("/value") != std::string::npos) << e.path << " " << e.text;
    }
    EXPECT_FALSE(r.opened(kExport));
    EXPECT_EQ(r.pins(), kPowerPins);
}

// One line exported earlier with the other direction: only it is exported
// again (the kernel refuses, which is ignored) and given its direction.
TEST_F(NeloInitTest, LineWithWrongDirectionIsRewritten) {
    const struct {
        int gpio;
        const char* found;
        const char* wanted;
    } cases[] = {{24, "in", "out"}, {25, "out", "in"}, {21, "in", "out"}};
    for (const auto& c : cases) {
        SCOPED_TRACE("GPIO " + std::to_string(c.gpio));
        reset(options_);
        preset_all();
        // Replaces the state preset_all has just given this line, leaving the other thirteen
        // correct.
        vornsim::board().preset_gpio(c.gpio, c.found);
        const Outcome r = run();
        EXPECT_EQ(r.status, 0);

        const auto exports = r.of(Ev::Write);
        std::vector<LogEntry> to_export;
        for (const LogEntry& e : exports) {
            if (e.path == kExport) {
                to_export.push_back(e);
            }
        }
        // An assertion rather than an expectation, because the element is indexed next.
        ASSERT_EQ(to_export.size(), 1u);
        EXPECT_EQ(to_export[0].text, std::to_string(c.gpio) + "\n");
        EXPECT_EQ(to_export[0].result, -1);
        EXPECT_EQ(to_export[0].err, EBUSY);

        for (const Line& l : kLines) {
            const auto written = r.writes_to(direction_path(l.gpio));
            if (l.gpio == c.gpio) {
                EXPECT_EQ(written, std::vector<std::string>{std::string(c.wanted) + "\n"});
            } else {
                EXPECT_TRUE(written.empty()) << "GPIO " << l.gpio;
            }
        }
        EXPECT_EQ(vornsim::board().direction(c.gpio), c.wanted);
        EXPECT_EQ(r.pins(), kPowerPins);
    }
}

// A line that cannot be set up or driven ends the program at once with
// status 1 and a message naming the file and the reason: no later line, no
// second marker, no clock.
TEST_F(NeloInitTest, SetUpOrPowerFailureExitsWithAMessage) {
    BoardOptions no_sysfs = options_;
    no_sysfs.gpio_export = false;
    BoardOptions unknown = options_;
    // Changes the options in place: the controller gets a label the program does not recognise, so
    // it falls back to plain header numbers, as the gpio17 path in the expected message shows.
    vornsim::set_kernel_gpio(unknown, 512, "gpio-mystery");
    const struct {
        const char* what;
        BoardOptions options;
        std::vector<FileFault> faults;
        // How many entries of kPowerPins are completed before the failure. GPIO 20 first appears
        // at index 3, so 3 changes precede it; the second write to GPIO 27 is at index 7, so 7 do,
        // its own low level among them.
        size_t pins_before;
        std::vector<std::string> message;  // parts of standard error, in order
    } cases[] = {
        {"no sysfs GPIO",
         no_sysfs,
         {},
         0,
         {"nelo-init: cannot open /sys/class/gpio/export for writing: No such file or directory "
          "(errno 2)\n",
          "no sysfs GPIO interface"}},
        {"direction file of GPIO 24 refused",
         options_,
         {FileFault{direction_path(24)}},
         0,
         {"nelo-init: cannot open " + direction_path(24) +
              " for writing: Permission denied (errno 13)\n",
          "gpio group"}},
        {"unknown header controller",
         unknown,
         {},
         0,
         {"gpio: no known header GPIO controller among gpiochip512 \"gpio-mystery\" (base 512)",
          "nelo-init: cannot open " + direction_path(17) +
              " for writing: No such file or directory (errno 2)\n",
          "The kernel refused to export GPIO 17"}},
        {"value file of GPIO 26 does not open",
         options_,
         {FileFault{value_path(26)}},
         0,
         {"nelo-init: cannot set GPIO 26 (PCB_PWRON) to 1: " + value_path(26) +
              ": Permission denied (errno 13)\n",
          "gpio group"}},
        {"short write to GPIO 20",
         options_,
         {FileFault{value_path(20), false, 0, -1, EACCES, 1}},
         3,
         {"nelo-init: cannot set GPIO 20 (PXN_RESET_N) to 0: " + value_path(20) +
          ": short write\n"}},
        {"second write to GPIO 27 fails",
         options_,
         {FileFault{value_path(27), false, 1, -1, EIO}},
         7,
         {"nelo-init: cannot set GPIO 27 (PXN_PWRON) to 1: " + value_path(27) +
          ": Input/output error (errno 5)\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset(c.options);
        for (const FileFault& fault : c.faults) {
            vornsim::board().add_file_fault(fault);
        }
        const std::string marker = start_marker();
        const Outcome r = run();
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, marker);
        // Each search starts where the previous part was found, which enforces the order. Once a
        // part is missing, the position is npos and the parts after it fail as well.
        size_t at = 0;
        for (const std::string& part : c.message) {
            at = r.err.find(part, at);
            EXPECT_NE(at, std::string::npos) << "\"" << part << "\" in:\n" << r.err;
        }
        // The changes made must be exactly the leading part of the full sequence, so nothing may
        // be driven after the failure.
        const std::vector<std::pair<int, int>> before(kPowerPins.begin(),
                                                      kPowerPins.begin() + c.pins_before);
        EXPECT_EQ(r.pins(), before);
        EXPECT_FALSE(r.opened("/dev/i2c-1"));
        EXPECT_TRUE(r.of(Ev::RdWr).empty());
    }
}

// The same set-up and power sequence wherever the kernel puts the header's
// controller, among the others the board lists, and through udev's hand-over
// of fresh lines.
TEST_F(NeloInitTest, HeaderLinesAtTheControllersBase) {
    const struct {
        int base;
        const char* label;  // "" for a tree without chip entries
        bool preset;        // set up earlier, at base + N
        int udev_ms;
    } cases[] = {
        {0, "", false, 0},
        {512, "pinctrl-bcm2711", false, 0},
        {571, "pinctrl-rp1", false, 0},
        {571, "pinctrl-rp1", true, 0},
        {512, "pinctrl-bcm2835", false, 60},
        {571, "pinctrl-rp1", false, 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.base << " " << c.label << (c.preset ? " preset" : "")
                                        << " udev " << c.udev_ms);
        BoardOptions o = options_;
        // With an empty label the options keep their default controller, which is the base 0 case.
        if (*c.label) {
            vornsim::set_kernel_gpio(o, c.base, c.label);
        }
        o.gpio_udev_ms = c.udev_ms;
        reset(o);
        if (c.preset) {
            preset_all();
        }
        const Outcome r = run();
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");

        std::vector<std::string> exported;
        for (const Line& l : kLines) {
            const int n = c.base + l.gpio;
            exported.push_back(std::to_string(n) + "\n");
            const auto directions = r.writes_to(kGpio + "gpio" + std::to_string(n) + "/direction");
            EXPECT_EQ(directions, c.preset
                                      ? std::vector<std::string>{}
                                      : std::vector<std::string>{std::string(l.direction) + "\n"})
                << "GPIO " << n;
            EXPECT_EQ(vornsim::board().direction(l.gpio), l.direction) << "GPIO " << n;
        }
        EXPECT_EQ(r.writes_to(kExport), c.preset ? std::vector<std::string>{} : exported);
        EXPECT_EQ(r.pins(), kPowerPins);  // the board's lines, by header number
        EXPECT_EQ(r.writes_to(kGpio + "gpio" + std::to_string(c.base + 26) + "/value"),
                  std::vector<std::string>{"1\n"});
        // Counts opens refused with EACCES. They must occur exactly when a udev delay is
        // configured, which proves the delay was really met; status 0 and an empty standard error
        // then show that the program got past it.
        int refused = 0;
        for (const LogEntry& e : r.of(Ev::Open)) {
            refused += e.err == EACCES;
        }
        EXPECT_EQ(refused > 0, c.udev_ms > 0);
        EXPECT_EQ(r.of(Ev::RdWr).size(), 15u);
    }
}

// Without the I2C device the clock is left alone, with a message on what is
// wrong and what to do, and status 1.
TEST_F(NeloInitTest, I2cDeviceThatDoesNotOpenExitsWithOne) {
    BoardOptions no_device = options_;
    no_device.i2c_device = false;
    const struct {
        const char* what;
        BoardOptions options;
        // 0 adds no fault, because in that case the missing device comes from the board options.
        int err;
        std::vector<std::string> message;
    } cases[] = {
        {"I2C not enabled",
         no_device,
         0,
         {"/dev/i2c-1 does not exist", "sudo raspi-config nonint do_i2c 0", "dtparam=i2c_arm=on"}},
        {"not in the i2c group", options_, EACCES, {"/dev/i2c-1: permission denied", "i2c group"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset(c.options);
        if (c.err != 0) {
            vornsim::board().add_file_fault(FileFault{"/dev/i2c-1", true, 0, -1, c.err});
        }
        const std::string second = std::to_string(vornsim::board().epoch_us() / 1000000);
        const Outcome r = run();
        EXPECT_EQ(r.status, 1);
        // Both markers are expected here, unlike after a power failure: the sequence is complete
        // before the bus is opened.
        EXPECT_EQ(r.out, "EN:" + second + "\nRR:" + second + "\n");
        for (const std::string& part : c.message) {
            EXPECT_NE(r.err.find(part), std::string::npos) << part << " in:\n" << r.err;
        }
        // Exactly one newline keeps the whole message, cause and remedy together, on a single
        // line.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.pins(), kPowerPins);
        EXPECT_TRUE(r.of(Ev::RdWr).empty());
    }
}

// A descriptor 0 is valid (a service may start with standard input closed):
// every file, the bus included, is used and closed.
TEST_F(NeloInitTest, DescriptorZeroIsAFile) {
    vornsim::low_fds_reset();
    Outcome r;
    {
        std::fflush(stdout);
        testing::internal::CaptureStdout();
        // Calls the program directly because run() passes the board's usual platform table. The
        // events still land in the same board log, so the usual checks apply.
        r.status = nelo_init_run(vornsim::low_fd_platform());
        r.out = testing::internal::GetCapturedStdout();
        r.log = vornsim::board().log();
    }
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.pins(), kPowerPins);
    EXPECT_EQ(r.of(Ev::RdWr).size(), 15u);
    // None left open at the end, so a descriptor 0 treated as "no file" and never closed would be
    // caught here.
    EXPECT_EQ(vornsim::low_fds_open(), 0);
}

// --help and --version answer without touching the board; anything else is
// a usage error.
TEST_F(NeloInitTest, CommandLine) {
    // The help and version options are accepted only on their own: with two arguments the first
    // unexpected one is named, which is 'now' after --help but '--verbose' before it.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out;  // the start of standard output
        std::string err;
    } cases[] = {
        {{"--help"}, 0, "usage: nelo-init [--rtc-to-system | --help | --version]\n", ""},
        {{"-h"}, 0, "usage: nelo-init [--rtc-to-system | --help | --version]\n", ""},
        {{"--version"}, 0, std::string("nelo-init ") + NELO_INIT_VERSION + "\n", ""},
        {{"--verbose"},
         2,
         "",
         "nelo-init: unexpected argument '--verbose'\nusage: nelo-init [--rtc-to-system | --help | "
         "--version]\n"},
        {{"--help", "now"},
         2,
         "",
         "nelo-init: unexpected argument 'now'\nusage: nelo-init [--rtc-to-system | --help | "
         "--version]\n"},
        {{"--verbose", "--help"},
         2,
         "",
         "nelo-init: unexpected argument '--verbose'\nusage: nelo-init [--rtc-to-system | --help | "
         "--version]\n"},
        {{"--rtc-to-system", "--help"},
         2,
         "",
         "nelo-init: unexpected argument '--help'\nusage: nelo-init [--rtc-to-system | --help | "
         "--version]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        reset(options_);
        // The array holds pointers into the strings of the case, which outlive the call. The casts
        // are needed because a C argument vector is not const.
        std::vector<char*> argv = {const_cast<char*>("nelo-init")};
        for (const std::string& a : c.args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        // The closing null pointer a C argv must have; argc leaves it out, hence the size minus
        // one.
        argv.push_back(nullptr);
        std::fflush(stdout);
        std::fflush(stderr);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int status = nelo_init_main(static_cast<int>(argv.size() - 1), argv.data(),
                                          vornsim::board().platform());
        std::fflush(stdout);
        std::fflush(stderr);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, c.status);
        // Compares only the beginning, so the help text after the usage line can change freely. An
        // empty expectation would match anything, so that case is checked separately just below.
        EXPECT_EQ(out.substr(0, c.out.size()), c.out);
        if (c.out.empty()) {
            EXPECT_EQ(out, "");
        }
        EXPECT_EQ(err, c.err);
        EXPECT_TRUE(vornsim::board().log().empty());
    }
}

// The clock writes in order: register and value of each of the fifteen.
std::vector<std::pair<int, int>> clock_writes(int sec, int min, int hour, int mday, int mon,
                                              int year) {
    // The arguments go in unchanged, so callers pass them already in BCD, the year as two digits.
    // Register 0x00 is set to 0x20 before the time fields and back to 0x00 after them; 0x06, the
    // weekday, is absent.
    return {{0x00, 0x20}, {0x02, sec},  {0x03, min},  {0x04, hour}, {0x05, mday},
            {0x07, mon},  {0x08, year}, {0x00, 0x00}, {0x01, 0x00}, {0x01, 0x00},
            {0x09, 0x80}, {0x0A, 0x80}, {0x0B, 0x80}, {0x0C, 0x80}, {0x01, 0x00}};
}

// 23:59:58 on 31 December 2019 in local time, in two zones: the registers
// get the local fields in BCD, and the weekday register is not touched.
TEST_F(NeloInitTest, ClockIsSetFromLocalTimeInBcd) {
    const int64_t utc = 1577836798;  // 2019-12-31 23:59:58 UTC
    const struct {
        const char* tz;
        int64_t epoch_s;
    } cases[] = {{"UTC0", utc}, {"EST5", utc + 5 * 3600}};
    // In BCD each decimal digit fills four bits, so 58 seconds is 0x58 and not 0x3A. The run's 111
    // ms or so do not reach the next second.
    const auto expected = clock_writes(0x58, 0x59, 0x23, 0x31, 0x12, 0x19);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tz);
        set_tz(c.tz);
        BoardOptions o = options_;
        o.start_epoch_us = c.epoch_s * 1000000;
        reset(o);
        // Taken after the reset and before the run, so the test needs no assumption about the
        // register's starting value.
        const uint8_t weekday = vornsim::board().rtc_reg(0x06);
        const Outcome r = run();
        EXPECT_EQ(r.status, 0);

        std::vector<std::pair<int, int>> written;
        for (const LogEntry& e : r.of(Ev::RdWr)) {
            EXPECT_EQ(e.addr, kRtc);
            EXPECT_EQ(e.result, 1);
            // Two bytes per transfer, the register and then its value; asserted because both are
            // indexed next.
            ASSERT_EQ(e.bytes.size(), 2u);
            written.emplace_back(e.bytes[0], e.bytes[1]);
        }
        EXPECT_EQ(written, expected);
        EXPECT_EQ(vornsim::board().rtc_time(), "2019-12-31 23:59:58");
        EXPECT_EQ(vornsim::board().rtc_reg(0x06), weekday);
        EXPECT_EQ(vornsim::board().rtc_reg(0x00), 0x00);
        for (uint8_t reg = 0x09; reg <= 0x0C; ++reg) {
            EXPECT_EQ(vornsim::board().rtc_reg(reg), 0x80) << "register " << int(reg);
        }
    }
}

// Every failed clock write is reported with its three lines, and every one
// of the fifteen is tried; the exit status stays 0.
TEST_F(NeloInitTest, ClockWriteFailuresAreReportedAndSkipped) {
    // The register column of clock_writes in the same order; the two must be changed together.
    const std::vector<int> regs = {0x00, 0x02, 0x03, 0x04, 0x05, 0x07, 0x08, 0x00,
                                   0x01, 0x01, 0x09, 0x0A, 0x0B, 0x0C, 0x01};
    const struct {
        const char* what;
        bool rtc_present;
        BusFault fault;
        // Indexes into regs, needed because registers repeat: 0x01 is written at positions 8, 9
        // and 14, so its second write is position 9.
        std::vector<int> failing;  // positions in the sequence
    } cases[] = {
        {"no clock answering",
         false,
         BusFault{},
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
        {"the hours write fails", true, BusFault{kRtc, Op::RdWr, 0x04, 0, 1, EIO}, {3}},
        {"the second write to 0x01 fails",
         true,
         BusFault{kRtc, Op::RdWr, 0x01, 1, 1, ETIMEDOUT},
         {9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset(options_);
        vornsim::board().set_rtc_present(c.rtc_present);
        if (c.rtc_present) {
            vornsim::board().add_bus_fault(c.fault);
        }
        const std::string second = std::to_string(vornsim::board().epoch_us() / 1000000);
        const Outcome r = run();
        EXPECT_EQ(r.status, 0);

        // Without a clock on the bus, each transfer is expected to fail with EREMOTEIO; otherwise
        // the injected error is expected.
        const int err = c.rtc_present ? c.fault.err : EREMOTEIO;
        std::string out = "EN:" + second + "\nRR:" + second + "\n";
        std::string errors;
        // Builds both streams in full: two lines on standard output and one on standard error per
        // failure. Comparing them whole also rules out reports for writes that succeeded.
        for (int pos : c.failing) {
            char report[96];
            std::snprintf(report, sizeof(report),
                          "addr=51 offs=%02x\ni2c_write:182 i2c write error %d\n",
                          regs[static_cast<size_t>(pos)], err);
            out += report;
            errors += std::string("i2c: ") + std::strerror(err) + "\n";
        }
        EXPECT_EQ(r.out, out);
        EXPECT_EQ(r.err, errors);

        // Failed transfers are logged as well, so fifteen entries in the right order show that an
        // error did not cut the sequence short.
        const auto transfers = r.of(Ev::RdWr);
        ASSERT_EQ(transfers.size(), regs.size());
        for (size_t i = 0; i < regs.size(); ++i) {
            EXPECT_EQ(transfers[i].reg, regs[i]) << "write " << i;
        }
        EXPECT_TRUE(r.opened("/dev/i2c-1"));
    }
}

}  // namespace
