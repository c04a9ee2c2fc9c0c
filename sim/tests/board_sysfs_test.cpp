// The sysfs GPIO tree as the kernel presents it, and the host lines that
// feed the bridge.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/board.h"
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

Io read_file(const std::string& path) {
    const int fd = plat().open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return {-1, errno, ""};
    }
    char buf[8] = {};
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
