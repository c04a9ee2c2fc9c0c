/*
 * Answers reads and writes of the GPIO files from lines_, a map that holds a line for as long as
 * it is exported. lookup() turns a path into a node and a line number, and contents() or store()
 * then act on that pair. Both look the line up again, so one unexported in between gives an empty
 * text or ENODEV. Removing a line, changing its direction or presetting it updates the bridge's
 * power; a value write goes to the board instead.
 */
#include "sysfs.h"

#include <cerrno>
#include <cstdlib>

#include "board_impl.h"

namespace vornsim {
namespace {

const std::string kRoot = "/sys/class/gpio/";
constexpr int kMaxGpio = 53;  // the host's GPIO controller has lines 0 to 53

// The text of a sysfs write without the trailing line feed the kernel ignores.
std::string trimmed(const std::string& text) {
    std::string t = text;
    // Spaces at the end go too, but a leading space stays, and parse_number() then refuses the
    // text.
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) {
        t.pop_back();
    }
    return t;
}

// A decimal number and nothing else; -1 otherwise.
int parse_number(const std::string& text) {
    const std::string t = trimmed(text);
    // Six digits at most keep atoi() within int; a sign fails the digit check below.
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

}  // namespace

void Sysfs::reset(bool has_export) {
    lines_.clear();
    has_export_ = has_export;
}

Sysfs::Node Sysfs::lookup(const std::string& path, int* gpio) const {
    // A path shorter than the root compares unequal too, so substr() below starts within the
    // string.
    if (path.compare(0, kRoot.size(), kRoot) != 0) {
        return Node::None;
    }
    const std::string rest = path.substr(kRoot.size());
    if (rest == "export") {
        return has_export_ ? Node::Export : Node::None;
    }
    if (rest == "unexport") {
        return has_export_ ? Node::Unexport : Node::None;
    }
    if (rest.compare(0, 4, "gpio") != 0) {
        return Node::None;
    }
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) {
        return Node::None;
    }
    // A name such as "gpiochip0" leaves "chip0" here, which is no number.
    const int n = parse_number(rest.substr(4, slash - 4));
    if (n < 0 || !exported(n)) {
        return Node::None;
    }
    // "gpio" followed by digits only, no leading zeros: the kernel's name.
    if (std::to_string(n) != rest.substr(4, slash - 4)) {
        // parse_number() takes 017 as 17, so the number is written out again and compared.
        return Node::None;
    }
    *gpio = n;
    const std::string leaf = rest.substr(slash + 1);
    if (leaf == "direction") {
        return Node::Direction;
    }
    if (leaf == "value") {
        return Node::Value;
    }
    return Node::None;
}

std::string Sysfs::contents(Node node, int gpio) const {
    auto it = lines_.find(gpio);
    if (it == lines_.end()) {
        return "";
    }
    if (node == Node::Direction) {
        return it->second.out ? "out\n" : "in\n";
    }
    if (node == Node::Value) {
        return it->second.level ? "1\n" : "0\n";
    }
    return "";
}

int Sysfs::store(Node node, int gpio, const std::string& text) {
    switch (node) {
        case Node::Export: {
            const int n = parse_number(text);
            if (n < 0 || n > kMaxGpio) {
                return EINVAL;
            }
            // Without this check the assignment below would wipe the direction and level of a line
            // in use.
            if (exported(n)) {
                return EBUSY;
            }
            lines_[n] = Line();  // a fresh line is an input
            return 0;
        }
        case Node::Unexport: {
            const int n = parse_number(text);
            if (n < 0 || !exported(n)) {
                return EINVAL;
            }
            lines_.erase(n);
            // Called after the erase, so that the bridge no longer finds the line.
            board_.bridge.update_power();
            return 0;
        }
        case Node::Direction: {
            auto it = lines_.find(gpio);
            if (it == lines_.end()) {
                return ENODEV;
            }
            const std::string t = trimmed(text);
            Line& line = it->second;
            if (t == "in") {
                // The level is kept: level() still reports it, while output_level() gives -1 for
                // an input.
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
            board_.bridge.update_power();
            return 0;
        }
        case Node::Value: {
            auto it = lines_.find(gpio);
            if (it == lines_.end()) {
                return ENODEV;
            }
            if (!it->second.out) {
                return EPERM;
            }
            const int n = parse_number(text);
            if (n < 0) {
                return EINVAL;
            }
            // Any number but zero counts as high, so 5 is stored as 1.
            it->second.level = n != 0 ? 1 : 0;
            board_.host_line_written(gpio, it->second.level);
            return 0;
        }
        case Node::None:
            break;
    }
    // The other cases return by themselves, so just Node::None gets here.
    return EINVAL;
}

std::string Sysfs::direction(int gpio) const {
    auto it = lines_.find(gpio);
    if (it == lines_.end()) {
        return "";
    }
    return it->second.out ? "out" : "in";
}

int Sysfs::level(int gpio) const {
    auto it = lines_.find(gpio);
    return it == lines_.end() ? -1 : it->second.level;
}

int Sysfs::output_level(int gpio) const {
    auto it = lines_.find(gpio);
    return (it == lines_.end() || !it->second.out) ? -1 : it->second.level;
}

void Sysfs::preset(int gpio, bool out, int level) {
    // Makes the line if it is not exported yet. A preset tells the bridge but does not call
    // host_line_written(), unlike a value write.
    Line& line = lines_[gpio];
    line.out = out;
    line.level = level ? 1 : 0;
    board_.bridge.update_power();
}

}  // namespace vornsim
