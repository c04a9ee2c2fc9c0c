// The sysfs GPIO tree as the kernel presents it, and the host lines that
// feed the bridge.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/c/vornsim.h"
#include "sim/tests/board_bus.h"

namespace {

using board_test::plat;
using vornsim::board;
using vornsim::Ev;

struct Io {
    long rc;
    int err;
    std::string text;
};

// One open, write and close of a sysfs file, as the driver makes them.
Io write_file(const std::string& path, const std::string& text) {
    const int fd = plat().open(path.c_str(), O_WRONLY);
    if (fd < 0) {
        return {-1, errno, ""};
    }
    const long rc = plat().write(fd, text.data(), text.size());
    const int err = rc < 0 ? errno : 0;
    plat().close(fd);
    return {rc, err, ""};
}

// One read of up to 32 bytes (the driver reads direction files 8 bytes at a time).
Io read_file(const std::string& path) {
    const int fd = plat().open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return {-1, errno, ""};
    }
    char buf[32] = {};
    const long rc = plat().read(fd, buf, sizeof(buf));
    const int err = rc < 0 ? errno : 0;
    plat().close(fd);
    return {rc, err, rc > 0 ? std::string(buf, static_cast<size_t>(rc)) : ""};
}

std::string gpio(int n, const char* leaf) {
    return "/sys/class/gpio/gpio" + std::to_string(n) + "/" + leaf;
}

const std::string kExport = "/sys/class/gpio/export";

class BoardSysfs : public ::testing::Test {
  protected:
    void SetUp() override { board().reset(); }

    static std::vector<vornsim::LogEntry> entries(Ev kind) {
        std::vector<vornsim::LogEntry> found;
        for (const auto& e : board().log()) {
            if (e.kind == kind) {
                found.push_back(e);
            }
        }
        return found;
    }
};

TEST_F(BoardSysfs, LinesBehaveAsTheKernelsDo) {
    struct Step {
        std::string path;
        std::string text;  // written; empty: read
        long rc;
        int err;
        std::string read;
    };
    const Step steps[] = {
        {gpio(27, "direction"), "", -1, ENOENT, ""},  // not exported yet
        {kExport, "27\n", 3, 0, ""},
        {gpio(27, "direction"), "", 3, 0, "in\n"},
        {gpio(27, "value"), "", 2, 0, "0\n"},
        {kExport, "27\n", -1, EBUSY, ""},
        {gpio(27, "value"), "1\n", -1, EPERM, ""},  // an input
        {gpio(27, "direction"), "sideways\n", -1, EINVAL, ""},
        {gpio(27, "direction"), "out", 3, 0, ""},
        {gpio(27, "direction"), "", 4, 0, "out\n"},
        {gpio(27, "value"), "1\n", 2, 0, ""},
        {gpio(27, "value"), "", 2, 0, "1\n"},
        {kExport, "99\n", -1, EINVAL, ""},  // no such line on the controller
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.path + " " + s.text);
        Io io = s.text.empty() ? read_file(s.path) : write_file(s.path, s.text);
        EXPECT_EQ(io.rc, s.rc);
        EXPECT_EQ(io.err, s.err);
        EXPECT_EQ(io.text, s.read);
    }
    EXPECT_EQ(board().direction(27), "out");
    EXPECT_EQ(board().host_level(27), 1);

    // Every access is logged with its text; the level change as a Pin entry.
    std::vector<vornsim::LogEntry> pins;
    int writes = 0;
    for (const auto& e : board().log()) {
        if (e.kind == Ev::Pin) {
            pins.push_back(e);
        }
        writes += e.kind == Ev::Write && e.text == "1\n" && e.path == gpio(27, "value");
    }
    ASSERT_EQ(pins.size(), 1u);
    EXPECT_EQ(pins[0].addr, 27);
    EXPECT_EQ(pins[0].result, 1);
    EXPECT_EQ(writes, 2);  // the refused one and the accepted one
}

TEST_F(BoardSysfs, PowerAndResetLinesDriveTheBridge) {
    struct Step {
        int line;
        const char* text;  // "in"/"out" to the direction file, else a value
        bool powered;
    };
    const Step steps[] = {
        {26, "out", false}, {26, "1\n", true},  // reset line not driven: running
        {21, "out", false},                     // driven low: held in reset
        {21, "1\n", true},  {26, "0\n", false},
    };
    ASSERT_EQ(write_file(kExport, "26\n").rc, 3);
    ASSERT_EQ(write_file(kExport, "21\n").rc, 3);
    for (const Step& s : steps) {
        SCOPED_TRACE(std::to_string(s.line) + " " + s.text);
        const bool direction = s.text[0] == 'i' || s.text[0] == 'o';
        EXPECT_GT(write_file(gpio(s.line, direction ? "direction" : "value"), s.text).rc, 0);
        EXPECT_EQ(board().bridge_powered(), s.powered);
    }
}

TEST_F(BoardSysfs, PresetLinesAndMissingExportFile) {
    board().preset_gpio(18, "in");
    board().preset_gpio(20, "out", 1);
    EXPECT_EQ(read_file(gpio(18, "direction")).text, "in\n");
    EXPECT_EQ(read_file(gpio(20, "value")).text, "1\n");

    vornsim::BoardOptions o;
    o.gpio_export = false;
    board().reset(o);
    EXPECT_EQ(write_file(kExport, "26\n").err, ENOENT);
    EXPECT_FALSE(board().exported(26));
    // Without sysfs GPIO there is no tree to list either.
    errno = 0;
    EXPECT_EQ(plat().opendir("/sys/class/gpio"), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

// The names a directory lists, without "." and "..".
std::vector<std::string> listing(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = plat().opendir(path.c_str());
    if (dir == nullptr) {
        return {"error " + std::to_string(errno)};
    }
    while (const struct dirent* e = plat().readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    EXPECT_EQ(plat().closedir(dir), 0);
    return names;
}

// What stat says a path is: "dir", "file" or the errno.
std::string stat_kind(const std::string& path) {
    struct stat st {};
    if (plat().stat(path.c_str(), &st) != 0) {
        return "errno " + std::to_string(errno);
    }
    return S_ISDIR(st.st_mode) ? "dir" : S_ISREG(st.st_mode) ? "file" : "other";
}

// The tree as kernels number it: the header's controller at its base among
// the others, header line N at base + N, nothing else exportable.
TEST_F(BoardSysfs, KernelNumberingOfTheHeaderController) {
    struct Case {
        int base;
        const char* label;               // "" for a tree without chip entries
        std::vector<std::string> names;  // the listing before any export
        const char* chip_files;          // label, base and ngpio of the header's chip
        int refused;                     // a number of another controller
    };
    const Case cases[] = {
        {0, "", {"export", "unexport"}, "", 54},
        {512,
         "pinctrl-bcm2711",
         {"export", "gpiochip512", "gpiochip570", "unexport"},
         "pinctrl-bcm2711\n512\n58\n",
         570},
        {571,
         "pinctrl-rp1",
         {"export", "gpiochip571", "gpiochip512", "gpiochip544", "gpiochip548", "gpiochip565",
          "unexport"},
         "pinctrl-rp1\n571\n54\n",
         512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        vornsim::BoardOptions o;
        if (*c.label) {
            vornsim::set_kernel_gpio(o, c.base, c.label);
        }
        board().reset(o);
        EXPECT_EQ(listing("/sys/class/gpio"), c.names);
        EXPECT_EQ(stat_kind("/sys/class/gpio"), "dir");
        EXPECT_EQ(stat_kind(kExport), "file");
        if (*c.label) {
            const std::string chip = "/sys/class/gpio/gpiochip" + std::to_string(c.base);
            EXPECT_EQ(stat_kind(chip), "dir");
            EXPECT_EQ(listing(chip), (std::vector<std::string>{"base", "label", "ngpio"}));
            EXPECT_EQ(read_file(chip + "/label").text + read_file(chip + "/base").text +
                          read_file(chip + "/ngpio").text,
                      c.chip_files);
            EXPECT_EQ(write_file(chip + "/base", "0\n").err, EACCES);
        }
        EXPECT_EQ(stat_kind("/sys/class/gpio/gpiochip9"), "errno " + std::to_string(ENOENT));

        EXPECT_EQ(write_file(kExport, std::to_string(c.refused) + "\n").err, EINVAL);
        const int number = c.base + 17;
        EXPECT_EQ(write_file(kExport, std::to_string(number) + "\n").err, 0);
        EXPECT_TRUE(board().exported(17));
        EXPECT_EQ(read_file(gpio(number, "direction")).text, "in\n");
        EXPECT_EQ(stat_kind("/sys/class/gpio/gpio" + std::to_string(number)), "dir");
        EXPECT_EQ(write_file(gpio(number, "direction"), "out\n").rc, 4);
        EXPECT_EQ(write_file(gpio(number, "value"), "1\n").rc, 2);
        EXPECT_EQ(board().host_level(17), 1);
        const auto pins = entries(Ev::Pin);
        ASSERT_EQ(pins.size(), 1u);
        EXPECT_EQ(pins[0].addr, 17);  // the log names lines by header number
    }
}

// The C interface lays out the same trees.
TEST_F(BoardSysfs, CInterfaceSetsTheKernelNumbering) {
    vornsim_options o;
    vornsim_default_options(&o);
    EXPECT_EQ(o.gpio_base, 0);
    EXPECT_EQ(o.gpio_label, nullptr);
    o.gpio_base = 571;
    o.gpio_label = "pinctrl-rp1";
    o.gpio_udev_ms = 30;
    vornsim_open(&o);
    EXPECT_EQ(listing("/sys/class/gpio"),
              (std::vector<std::string>{"export", "gpiochip571", "gpiochip512", "gpiochip544",
                                        "gpiochip548", "gpiochip565", "unexport"}));
    EXPECT_EQ(board().options().gpio_udev_ms, 30);
    EXPECT_EQ(write_file(kExport, "588\n").rc, 4);
    EXPECT_TRUE(board().exported(17));
}

// Right after an export the line's files take writes only from root until
// udev has handed them over; reads are open all along.
TEST_F(BoardSysfs, FreshLineRefusesWritesDuringTheUdevWindow) {
    vornsim::BoardOptions o;
    o.gpio_udev_ms = 40;
    board().reset(o);
    board().preset_gpio(26, "out");
    ASSERT_EQ(write_file(kExport, "27\n").rc, 3);
    EXPECT_EQ(write_file(gpio(27, "direction"), "out\n").err, EACCES);
    EXPECT_EQ(write_file(gpio(27, "value"), "1\n").err, EACCES);
    EXPECT_EQ(read_file(gpio(27, "direction")).text, "in\n");
    EXPECT_EQ(write_file(gpio(26, "value"), "1\n").rc, 2);  // exported earlier
    board().sleep_us(39 * 1000);
    EXPECT_EQ(write_file(gpio(27, "direction"), "out\n").err, EACCES);
    board().sleep_us(1000);
    EXPECT_EQ(write_file(gpio(27, "direction"), "out\n").rc, 4);
}

TEST_F(BoardSysfs, FileFaultsFailOpensOrShortenWrites) {
    board().preset_gpio(26, "out", 0);
    vornsim::FileFault open_fault;
    open_fault.path = gpio(26, "value");
    open_fault.skip = 1;
    open_fault.count = 1;
    board().add_file_fault(open_fault);
    vornsim::FileFault short_write;
    short_write.path = gpio(26, "value");
    short_write.on_open = false;
    short_write.short_write = 1;
    short_write.count = 1;
    board().add_file_fault(short_write);

    EXPECT_EQ(write_file(gpio(26, "value"), "1\n").rc, 1);  // short, and without effect
    EXPECT_EQ(board().host_level(26), 0);
    EXPECT_EQ(write_file(gpio(26, "value"), "1\n").err, EACCES);  // the open fails
    EXPECT_EQ(write_file(gpio(26, "value"), "1\n").rc, 2);        // both rules used up
    EXPECT_EQ(board().host_level(26), 1);
}

}  // namespace
