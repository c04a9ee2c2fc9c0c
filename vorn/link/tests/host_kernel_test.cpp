// What the driver tells the user when the host's kernel is not as the
// board needs it.
#include "vorn/link/host_kernel.h"

#include <string>

#include "tests/support/board_fixture.h"
#include "vorn/lte.h"

namespace {

using vornsim::FileFault;

class HostKernelTest : public vorn_test::BoardTest {
  protected:
    static int occurrences(const std::string& text, const std::string& word) {
        int n = 0;
        for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
            ++n;
        }
        return n;
    }
};

// The explanation comes once, at the open; the handshake still reports
// "I2C error." at each of its attempts.
TEST_F(HostKernelTest, BusThatDoesNotOpenIsExplainedOnce) {
    const struct {
        const char* what;
        bool device;
        int err;  // of a fault on the open; 0 for none
        const char* remedy;
    } cases[] = {
        {"I2C not enabled", false, 0, "sudo raspi-config nonint do_i2c 0"},
        {"not in the i2c group", true, EACCES, "i2c group"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vornsim::BoardOptions o = options();
        o.i2c_device = c.device;
        vornsim::board().reset(o);
        if (c.err != 0) {
            vornsim::board().add_file_fault(FileFault{"/dev/i2c-1", true, 0, -1, c.err});
        }
        int opened = -1;
        const auto output = capture([&] { opened = lte_open(); });
        EXPECT_EQ(opened, 0);
        EXPECT_EQ(occurrences(output.err, c.remedy), 1) << output.err;
        EXPECT_EQ(occurrences(output.err, "/dev/i2c-1"), 1) << output.err;
        EXPECT_GT(occurrences(output.out, "I2C error.\n"), 20);
    }
}

// However many unknown controllers a board lists, the diagnostic stays one
// line, cut where it would not fit.
TEST_F(HostKernelTest, ManyUnknownControllersMakeOneCutLine) {
    vornsim::BoardOptions o = options();
    vornsim::set_kernel_gpio(o, 0, "gpio-mystery-with-a-rather-long-label-of-its-own");
    for (int i = 1; i <= 20; ++i) {
        o.gpio_other_chips.push_back(
            {i * 64, 32, "another-mystery-controller-" + std::to_string(i)});
    }
    vornsim::board().reset(o);
    vorn::HeaderChip chip{};
    const auto output =
        capture([&] { chip = vorn::find_header_chip(*vornsim::board().platform()); });
    EXPECT_FALSE(chip.found);
    EXPECT_EQ(chip.base, 0);
    const std::string end = "...; using the GPIO numbers from 0\n";
    ASSERT_GT(output.err.size(), end.size());
    EXPECT_EQ(output.err.substr(output.err.size() - end.size()), end);
    EXPECT_EQ(occurrences(output.err, "\n"), 1);
    EXPECT_LT(output.err.size(), 500u);
}

}  // namespace
