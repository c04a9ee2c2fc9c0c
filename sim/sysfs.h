// The simulated sysfs GPIO tree under /sys/class/gpio, with the kernel's
// answers: exporting a line twice fails with EBUSY, writing the value of an
// input fails with EPERM, a direction other than in/out/high/low fails with
// EINVAL.
//
// Every write to an output's value file is a Pin entry in the log and is
// told to the bridge and the modem, even when the level stays the same.
// A direction write (the kernel drives a new output low) makes no Pin entry
// and is not told to the modem, which reads such levels with
// ModemHost::host_line; the bridge's power follows the lines either way.
#pragma once

#include <map>
#include <string>

#include "board.h"

namespace vornsim {

class Sysfs {
  public:
    enum class Node { None, Export, Unexport, Direction, Value };

    explicit Sysfs(Board::Impl& board) : board_(board) {}

    void reset(bool has_export);

    // Which file a path names, if it exists now (`gpio` set for line files).
    Node lookup(const std::string& path, int* gpio) const;
    // Contents of a readable file.
    std::string contents(Node node, int gpio) const;
    // Applies a write; 0 or an errno value.
    int store(Node node, int gpio, const std::string& text);

    bool exported(int gpio) const { return lines_.count(gpio) != 0; }
    std::string direction(int gpio) const;
    int level(int gpio) const;         // exported line's level, else -1
    int output_level(int gpio) const;  // exported output's level, else -1
    void preset(int gpio, bool out, int level);

  private:
    struct Line {
        bool out = false;
        int level = 0;
    };

    Board::Impl& board_;
    std::map<int, Line> lines_;
    bool has_export_ = true;
};

}  // namespace vornsim
