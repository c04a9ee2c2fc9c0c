// The sysfs GPIO tree: its files, their kernel answers and the lines' levels.
#include "sim/gpio/sysfs.h"

#include <cerrno>
#include <cstdlib>

#include "sim/time/clock.h"

namespace vornsim {
namespace {

const std::string kDir = "/sys/class/gpio";
const std::string kRoot = kDir + "/";

// The text of a sysfs write without the trailing line feed the kernel ignores.
std::string trimmed(const std::string& text) {
    // The trim loop takes off every trailing line feed and space, not just one, so "out\n", "out
    // \n" and "out" compare equal. Leading blanks stay and make the text invalid.
    std::string t = text;
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) {
        t.pop_back();
    }
    return t;
}

// A decimal number and nothing else; -1 otherwise.
int parse_number(const std::string& text) {
    const std::string t = trimmed(text);
    if (t.empty() || t.size() > 6) {
        return -1;
    }
    for (char c : t) {
        if (c < '0' || c > '9') {
            return -1;
        }
    }
    return std::atoi(t.c_str());
}

// The number after `prefix` in a name such as "gpio529" or "gpiochip512",
// written as the kernel writes it (no sign, no leading zeros); else -1.
int numbered(const std::string& name, const std::string& prefix) {
    if (name.compare(0, prefix.size(), prefix) != 0) {
        return -1;
    }
    const std::string digits = name.substr(prefix.size());
    const int n = parse_number(digits);
    // Converting the number back and comparing is what rejects other spellings: "gpio017" gives
    // digits "017" and n = 17, but "17" differs from "017", so the result is -1. It also rejects a
    // name ending in a blank, which parse_number alone would accept.
    return n >= 0 && std::to_string(n) == digits ? n : -1;
}

}  // namespace

void Sysfs::reset(const SysfsLayout& layout) {
    lines_.clear();
    has_tree_ = layout.present;
    base_ = layout.base;
    ngpio_ = layout.ngpio;
    udev_us_ = layout.udev_us;
    chips_.clear();
    // The other controllers hang on the label as well: with an empty label chips_ stays empty even
    // when other_chips is filled. The header's controller goes in first, so its id in the chip
    // files is 0.
    if (!layout.label.empty()) {
        chips_.push_back({layout.base, layout.ngpio, layout.label});
        chips_.insert(chips_.end(), layout.other_chips.begin(), layout.other_chips.end());
    }
}

int Sysfs::line_of(int number) const {
    return number >= base_ && number < base_ + ngpio_ ? number - base_ : -1;
}

// The -1 that numbered() returns for a name of another form can be passed straight in: controller
// bases are not negative, so it matches nothing.
int Sysfs::chip_at(int base) const {
    for (size_t i = 0; i < chips_.size(); ++i) {
        if (chips_[i].base == base) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Splits the path into directory and leaf and checks both against the present state, so the same
// path can name a file now and nothing after an unexport. For export and unexport `id` is left
// untouched, as store() takes the number from the written text instead.
Sysfs::Node Sysfs::lookup(const std::string& path, int* id) const {
    if (path.compare(0, kRoot.size(), kRoot) != 0) {
        return Node::None;
    }
    const std::string rest = path.substr(kRoot.size());
    if (rest == "export") {
        return has_tree_ ? Node::Export : Node::None;
    }
    if (rest == "unexport") {
        return has_tree_ ? Node::Unexport : Node::None;
    }
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) {
        return Node::None;
    }
    const std::string dir = rest.substr(0, slash);
    const std::string leaf = rest.substr(slash + 1);
    const int chip = has_tree_ ? chip_at(numbered(dir, "gpiochip")) : -1;
    if (chip >= 0) {
        *id = chip;
        if (leaf == "label") {
            return Node::ChipLabel;
        }
        if (leaf == "base") {
            return Node::ChipBase;
        }
        return leaf == "ngpio" ? Node::ChipNgpio : Node::None;
    }
    // "gpiochip512" also begins with "gpio", but what follows is "chip512", which is no decimal
    // number, so a controller's directory is never mistaken for a line's.
    const int number = numbered(dir, "gpio");
    const int line = number < 0 ? -1 : line_of(number);
    if (line < 0 || !exported(line)) {
        return Node::None;
    }
    *id = line;
    if (leaf == "direction") {
        return Node::Direction;
    }
    return leaf == "value" ? Node::Value : Node::None;
}

// Judges permissions only. A line that has been unexported since lookup() counts as settled here,
// and its absence shows up as ENODEV from read() or store().
int Sysfs::open_error(Node node, int id, bool readable, bool writable) const {
    switch (node) {
        case Node::Export:
        case Node::Unexport:
            return readable ? EACCES : 0;  // write-only attributes
        case Node::ChipLabel:
        case Node::ChipBase:
        case Node::ChipNgpio:
            return writable ? EACCES : 0;  // read-only attributes
        case Node::Direction:
        case Node::Value: {
            // Until udev has handed the files to the gpio group they belong
            // to root alone, and only their reads are open to others.
            auto it = lines_.find(id);
            const bool settled = it == lines_.end() || clock_.now() >= it->second.writable_at_us;
            return writable && !settled ? EACCES : 0;
        }
        case Node::None:
            break;
    }
    return ENOENT;
}

int Sysfs::read(Node node, int id, std::string* text) const {
    if (node == Node::ChipLabel || node == Node::ChipBase || node == Node::ChipNgpio) {
        // The id is a position in chips_, which reset() rebuilds, so it is checked again in case
        // it came from an earlier layout.
        if (id < 0 || static_cast<size_t>(id) >= chips_.size()) {
            return ENODEV;
        }
        const GpioChip& chip = chips_[static_cast<size_t>(id)];
        *text = node == Node::ChipLabel  ? chip.label + "\n"
                : node == Node::ChipBase ? std::to_string(chip.base) + "\n"
                                         : std::to_string(chip.ngpio) + "\n";
        return 0;
    }
    auto it = lines_.find(id);
    if (it == lines_.end()) {
        return ENODEV;  // unexported while open
    }
    if (node == Node::Direction) {
        *text = it->second.out ? "out\n" : "in\n";
    } else if (node == Node::Value) {
        *text = it->second.level ? "1\n" : "0\n";
    } else {
        *text = "";
    }
    return 0;
}

// Export and Unexport ignore `id` and parse the sysfs number from the text; Direction and Value
// use `id` as the header line. Each case validates before it changes anything, so a refused write
// leaves the lines as they were.
int Sysfs::store(Node node, int id, const std::string& text) {
    switch (node) {
        case Node::Export: {
            const int number = parse_number(text);
            const int line = number < 0 ? -1 : line_of(number);
            if (line < 0) {
                return EINVAL;
            }
            if (exported(line)) {
                return EBUSY;
            }
            Line fresh;  // a fresh line is an input
            // The deadline is fixed at export: with udev_us_ at 200000 and an export at board time
            // 1000000, open_error() refuses write opens until 1200000. Exporting the line again
            // after an unexport starts a new wait.
            fresh.writable_at_us = clock_.now() + udev_us_;
            lines_[line] = fresh;
            return 0;
        }
        case Node::Unexport: {
            const int number = parse_number(text);
            const int line = number < 0 ? -1 : line_of(number);
            if (line < 0 || !exported(line)) {
                return EINVAL;
            }
            // The line goes before the listener is told, so a listener that asks for its level
            // during the call already gets -1.
            lines_.erase(line);
            listener_.lines_changed();
            return 0;
        }
        case Node::Direction: {
            auto it = lines_.find(id);
            if (it == lines_.end()) {
                return ENODEV;
            }
            const std::string t = trimmed(text);
            Line& line = it->second;
            if (t == "in") {
                // Turning to input keeps the stored level, so a line that was driving 1 still
                // reads "1" afterwards; output_level() however reports -1 from now on.
                line.out = false;
            } else if (t == "out" || t == "low") {
                // The kernel drives a line made an output low unless told "high".
                line.out = true;
                line.level = 0;
            } else if (t == "high") {
                line.out = true;
                line.level = 1;
            } else {
                return EINVAL;
            }
            listener_.lines_changed();
            return 0;
        }
        case Node::Value: {
            auto it = lines_.find(id);
            if (it == lines_.end()) {
                return ENODEV;
            }
            if (!it->second.out) {
                // An input's level cannot be set through its value file; in this class preset() is
                // the way to give an input a level.
                return EPERM;
            }
            const int n = parse_number(text);
            if (n < 0) {
                return EINVAL;
            }
            // Any nonzero number drives the line high, so "5" stores 1. The listener hears of the
            // write even if the level was already the same, and it gets the stored 0 or 1, not the
            // written number.
            it->second.level = n != 0 ? 1 : 0;
            listener_.value_written(id, it->second.level);
            return 0;
        }
        case Node::ChipLabel:
        case Node::ChipBase:
        case Node::ChipNgpio:
        case Node::None:
            break;
    }
    return EINVAL;
}

Sysfs::Kind Sysfs::kind(const std::string& path) const {
    if (!has_tree_) {
        return Kind::Missing;
    }
    // Trailing slashes are dropped so that "/sys/class/gpio/" is the same directory as
    // "/sys/class/gpio". The size check keeps a lone "/" from becoming empty.
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') {
        p.pop_back();
    }
    if (p == kDir) {
        return Kind::Directory;
    }
    if (p.compare(0, kRoot.size(), kRoot) != 0) {
        return Kind::Missing;
    }
    const std::string rest = p.substr(kRoot.size());
    if (rest.find('/') == std::string::npos) {
        if (rest == "export" || rest == "unexport") {
            return Kind::File;
        }
        if (chip_at(numbered(rest, "gpiochip")) >= 0) {
            return Kind::Directory;
        }
        const int number = numbered(rest, "gpio");
        const int line = number < 0 ? -1 : line_of(number);
        return line >= 0 && exported(line) ? Kind::Directory : Kind::Missing;
    }
    // Anything with a further slash must be a file inside a line's or controller's directory,
    // which lookup() already decides; the id it finds is not needed here.
    int id = -1;
    return lookup(p, &id) == Node::None ? Kind::Missing : Kind::File;
}

bool Sysfs::list(const std::string& path, std::vector<std::string>* names) const {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') {
        p.pop_back();
    }
    // Once kind() has confirmed a directory, just three sorts remain: the root, a controller and
    // an exported line. That is why the last branch below needs no test of its own.
    if (kind(p) != Kind::Directory) {
        return false;
    }
    names->assign({".", ".."});
    if (p == kDir) {
        names->push_back("export");
        for (const GpioChip& chip : chips_) {
            names->push_back("gpiochip" + std::to_string(chip.base));
        }
        for (const auto& line : lines_) {
            names->push_back("gpio" + std::to_string(base_ + line.first));
        }
        names->push_back("unexport");
    } else if (p.find("/gpiochip") != std::string::npos) {
        names->insert(names->end(), {"base", "label", "ngpio"});
    } else {
        names->insert(names->end(), {"direction", "value"});
    }
    return true;
}

std::string Sysfs::direction(int line) const {
    auto it = lines_.find(line);
    if (it == lines_.end()) {
        return "";
    }
    return it->second.out ? "out" : "in";
}

int Sysfs::level(int line) const {
    auto it = lines_.find(line);
    return it == lines_.end() ? -1 : it->second.level;
}

int Sysfs::output_level(int line) const {
    auto it = lines_.find(line);
    // Inputs give -1 as well as absent lines, so a caller can tell "driven low" (0) from "not
    // driven".
    return (it == lines_.end() || !it->second.out) ? -1 : it->second.level;
}

void Sysfs::preset(int line, bool out, int level) {
    // Indexing creates the line when it is missing, so a preset also counts as an export, and a
    // later export of the same number fails with EBUSY.
    Line& l = lines_[line];
    l.out = out;
    l.level = level ? 1 : 0;
    l.writable_at_us = 0;  // exported long ago: udev is done with it
    listener_.lines_changed();
}

}  // namespace vornsim
