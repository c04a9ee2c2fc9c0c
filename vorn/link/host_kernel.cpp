// Header GPIO controller discovery and the explanations of failures of the
// host's GPIO and I2C interfaces.
#include "host_kernel.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag.h"

namespace vorn {
namespace {

constexpr const char* kGpioDir = "/sys/class/gpio";
constexpr int PATH_SIZE = 96;

// Labels of the controllers that carry the 40-pin header: Pi 1 to 3 and
// Zero 2 W, Pi 4, and the RP1 of a Pi 5.
constexpr const char* kHeaderLabels[] = {"pinctrl-bcm2835", "pinctrl-bcm2711", "pinctrl-rp1"};

bool known_label(const char* label) {
    for (const char* known : kHeaderLabels) {
        if (std::strcmp(label, known) == 0) {
            return true;
        }
    }
    return false;
}

// "gpiochip" followed by digits only.
bool chip_name(const char* name) {
    if (std::strncmp(name, "gpiochip", 8) != 0 || name[8] == '\0') {
        return false;
    }
    for (const char* c = name + 8; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
            return false;
        }
    }
    return true;
}

// Reads a small sysfs attribute into `text` without its line end; false when
// it cannot be opened or read.
bool read_attribute(const vorn_platform& p, const char* chip, const char* leaf, char* text,
                    size_t size) {
    char path[PATH_SIZE];
    if (std::snprintf(path, sizeof path, "%s/%s/%s", kGpioDir, chip, leaf) >= PATH_SIZE) {
        return false;
    }
    const int fd = p.open(path, O_RDONLY);
    if (fd < 0) {
        return false;
    }
    const ssize_t n = p.read(fd, text, size - 1);
    p.close(fd);
    if (n < 0) {
        return false;
    }
    size_t length = static_cast<size_t>(n);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == ' ')) {
        --length;
    }
    text[length] = '\0';
    return true;
}

// A decimal attribute; -1 when missing or not a number.
int read_number(const vorn_platform& p, const char* chip, const char* leaf) {
    char text[24];
    if (!read_attribute(p, chip, leaf, text, sizeof text) || text[0] == '\0') {
        return -1;
    }
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < 0 || value > 1000000) {
        return -1;
    }
    return static_cast<int>(value);
}

// The controllers found, as one line of fixed size; what does not fit is
// cut and marked with "...".
class ChipList {
  public:
    void add(const char* name, const char* label, int base) {
        char piece[GPIO_LABEL_SIZE + 96];
        const char* separator = count_ > 0 ? ", " : "";
        const int n = base >= 0
                          ? std::snprintf(piece, sizeof piece, "%s%s \"%s\" (base %d)", separator,
                                          name, label, base)
                          : std::snprintf(piece, sizeof piece, "%s%s \"%s\" (base unreadable)",
                                          separator, name, label);
        ++count_;
        if (n < 0) {
            return;
        }
        // A piece longer than its buffer (a name no kernel gives) is cut.
        const size_t length = std::min(static_cast<size_t>(n), sizeof piece - 1);
        if (cut_ || used_ + length + 4 > sizeof text_) {
            if (!cut_) {
                std::memcpy(text_ + used_, "...", 4);
                cut_ = true;
            }
            return;
        }
        std::memcpy(text_ + used_, piece, length + 1);
        used_ += length;
    }
    int count() const { return count_; }
    const char* text() const { return text_; }

  private:
    char text_[384] = {};
    size_t used_ = 0;
    int count_ = 0;
    bool cut_ = false;
};

}  // namespace

HeaderChip find_header_chip(const vorn_platform& p) {
    HeaderChip chip{};
    if (!p.opendir || !p.readdir || !p.closedir || !p.stat) {
        return chip;
    }
    DIR* dir = p.opendir(kGpioDir);
    if (dir == nullptr) {
        return chip;  // no sysfs GPIO at all: the export then fails and says so
    }
    ChipList found;
    while (const struct dirent* entry = p.readdir(dir)) {
        if (!chip_name(entry->d_name)) {
            continue;
        }
        // The chip entries are links to the controllers' directories.
        char path[PATH_SIZE];
        const int length = std::snprintf(path, sizeof path, "%s/%s", kGpioDir, entry->d_name);
        struct stat st {};
        if (length >= PATH_SIZE || p.stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) {
            continue;
        }
        char label[GPIO_LABEL_SIZE];
        if (!read_attribute(p, entry->d_name, "label", label, sizeof label)) {
            label[0] = '\0';
        }
        const int base = read_number(p, entry->d_name, "base");
        const int ngpio = read_number(p, entry->d_name, "ngpio");
        found.add(entry->d_name, label, base);
        if (base >= 0 && known_label(label) && (!chip.found || base < chip.base)) {
            chip.found = true;
            chip.base = base;
            chip.ngpio = ngpio > 0 ? ngpio : 0;
            std::memcpy(chip.label, label, sizeof chip.label);
        }
    }
    p.closedir(dir);
    if (found.count() > 0 && !chip.found) {
        diag(Sink::Err,
             "gpio: no known header GPIO controller among %s; using the GPIO numbers "
             "from 0\n",
             found.text());
    }
    return chip;
}

int open_after_export(const vorn_platform& p, const char* path, int flags) {
    int fd = p.open(path, flags);
    for (int step = 0; fd < 0 && errno == EACCES && step < EXPORT_SETTLE_STEPS; ++step) {
        p.usleep(EXPORT_SETTLE_STEP_US);
        errno = EACCES;  // in case the pause touched it
        fd = p.open(path, flags);
    }
    return fd;
}

void explain_i2c_open(int err) {
    if (err == ENOENT) {
        diag(Sink::Err,
             "/dev/i2c-1 does not exist: I2C is not enabled. Enable it with "
             "'sudo raspi-config nonint do_i2c 0' or with 'dtparam=i2c_arm=on' in the boot config "
             "(/boot/firmware/config.txt), then reboot.\n");
    } else if (err == EACCES || err == EPERM) {
        diag(Sink::Err,
             "/dev/i2c-1: permission denied. Run as root or as a member of the i2c group "
             "('sudo usermod -aG i2c $USER', then log in again).\n");
    } else {
        diag(Sink::Err, "/dev/i2c-1 cannot be opened: %s\n", std::strerror(err));
    }
}

void explain_gpio_open(const char* path, int err, int export_err, int sysfs_number) {
    if (err == EACCES) {
        diag(Sink::Err,
             "%s: permission denied. Run as root or as a member of the gpio group "
             "('sudo usermod -aG gpio $USER', then log in again).\n",
             path);
    } else if (err == ENOENT && export_err == EINVAL) {
        diag(Sink::Err,
             "The kernel refused to export GPIO %d: it is not a line of the header's GPIO "
             "controller. Compare 'cat /sys/class/gpio/gpiochip*/label' and "
             "'cat /sys/class/gpio/gpiochip*/base' with the supported boards.\n",
             sysfs_number);
    } else if (err == ENOENT && std::strcmp(path, "/sys/class/gpio/export") == 0) {
        diag(Sink::Err,
             "/sys/class/gpio/export does not exist: this kernel has no sysfs GPIO interface "
             "(CONFIG_GPIO_SYSFS).\n");
    }
}

}  // namespace vorn
