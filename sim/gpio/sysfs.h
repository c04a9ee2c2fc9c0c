// The simulated sysfs GPIO tree under /sys/class/gpio, with the kernel's
// answers: exporting a line twice fails with EBUSY, exporting a number that
// is no line of the header's controller fails with EINVAL, writing the value
// of an input fails with EPERM, a direction other than in/out/high/low fails
// with EINVAL.
//
// The kernel numbers lines per controller: header line N (its BCM number)
// is gpio<base + N> in sysfs.  Lines are kept here by N, which is also how
// the bridge, the modem and the Board interface name them.  With a label
// set, the tree lists the header's controller and the other controllers as
// gpiochip<base> directories holding label, base and ngpio.  For a while
// after an export the new line's direction and value files refuse write
// opens with EACCES, as they do until udev has handed them to the gpio
// group.
//
// Every write to an output's value file is told to the listener as a value
// written, even when the level stays the same.  Any other change of the
// lines (an export, a direction, a preset) is told as lines changed: the
// kernel drives a new output low without a value write.  Used with the
// board lock held.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vornsim {

class Clock;

// A GPIO controller as the sysfs tree lists it (gpiochip<base>).
struct GpioChip {
    int base = 0;
    int ngpio = 0;
    std::string label;
};

// The tree's shape, set at reset.
struct SysfsLayout {
    bool present = true;                // false: no tree at all, export file included
    int base = 0;                       // sysfs number of header line 0 (>= 0)
    int ngpio = 54;                     // lines of the header's controller (>= 1)
    std::string label;                  // its label; empty: no gpiochip entries are listed
    std::vector<GpioChip> other_chips;  // listed beside it when label is set
    int64_t udev_us = 0;                // write opens of a fresh line's files refused this long
};

// Who hears of the lines' changes.
class SysfsListener {
  public:
    virtual ~SysfsListener() = default;
    // A line's direction, level or export changed without a value write.
    virtual void lines_changed() = 0;
    // The value file of output `line` was written with `level` (0 or 1).
    virtual void value_written(int line, int level) = 0;
};

class Sysfs {
  public:
    enum class Node {
        None,
        Export,
        Unexport,
        Direction,
        Value,
        ChipLabel,
        ChipBase,
        ChipNgpio,
    };
    enum class Kind { Missing, Directory, File };

    Sysfs(const Clock& clock, SysfsListener& listener) : clock_(clock), listener_(listener) {}

    void reset(const SysfsLayout& layout);

    // Which file a path names, if it exists now (`id` set to the header line
    // for line files, to the chip's place in the listing for chip files).
    Node lookup(const std::string& path, int* id) const;
    // 0 when the file may be opened so, else the errno of the refusal.
    int open_error(Node node, int id, bool readable, bool writable) const;
    // Contents of a readable file into `text`; 0 or an errno value.
    int read(Node node, int id, std::string* text) const;
    // Applies a write; 0 or an errno value.
    int store(Node node, int id, const std::string& text);

    // What a path is (following the chip links, as stat does).
    Kind kind(const std::string& path) const;
    // Names in a directory, "." and ".." first; false when it does not exist.
    bool list(const std::string& path, std::vector<std::string>* names) const;

    bool exported(int line) const { return lines_.count(line) != 0; }
    std::string direction(int line) const;
    int level(int line) const;         // exported line's level, else -1
    int output_level(int line) const;  // exported output's level, else -1
    void preset(int line, bool out, int level);

  private:
    struct Line {
        bool out = false;
        int level = 0;
        int64_t writable_at_us = 0;  // write opens refused before this board time
    };

    // Header line of a sysfs number, or -1 when it is none of the header's.
    int line_of(int number) const;
    int chip_at(int base) const;  // place in chips_, or -1

    const Clock& clock_;
    SysfsListener& listener_;
    std::map<int, Line> lines_;
    bool has_tree_ = true;
    int base_ = 0;
    int ngpio_ = 54;
    int64_t udev_us_ = 0;
    std::vector<GpioChip> chips_;  // the header's controller first
};

}  // namespace vornsim
