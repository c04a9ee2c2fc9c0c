// What the host's kernel offers the board, and what to tell the user when it
// differs from what the board needs.
//
// Current kernels number sysfs GPIO lines per controller: a line's number is
// its controller's base plus its offset, and the header's controller may
// start at 0, 512, 571 or elsewhere.  find_header_chip() lists the
// controllers under /sys/class/gpio and picks the one that carries the
// 40-pin header, so that BCM number N is used as base + N.
//
// This source is compiled into both the driver and nelo-init (which links
// nothing of the driver); its only dependency is the platform table, and it
// allocates nothing.
#pragma once

#include "../../platform/vorn_platform.h"

namespace vorn {

constexpr int GPIO_LABEL_SIZE = 64;

struct HeaderChip {
    int base;                     // sysfs number of the header's line 0
    int ngpio;                    // lines of that controller; 0 when none was found
    bool found;                   // a controller with a known header label was listed
    char label[GPIO_LABEL_SIZE];  // its label, "" when none was found
};

// Lists /sys/class/gpio/gpiochip* and picks the controller whose label is
// one of the header controllers (pinctrl-bcm2835, pinctrl-bcm2711,
// pinctrl-rp1; the lowest base if several are).  No controller listed at all
// (an older kernel, or a table without the listing): base 0.  Controllers
// listed but none known: base 0, and one line on standard error naming the
// controllers found with their labels and bases.
HeaderChip find_header_chip(const vorn_platform& p);

// Steps of the retry of a sysfs file that a fresh export left refusing
// writes: udev hands a new line's files to the gpio group some tens of
// milliseconds after the export, so a write open in that window fails with
// EACCES.  Up to about a second in all.
constexpr int EXPORT_SETTLE_STEP_US = 10000;
constexpr int EXPORT_SETTLE_STEPS = 100;

// Opens a sysfs file of a line exported moments ago; an open refused with
// EACCES is tried again in short steps for up to about a second.  The
// result and errno of the last attempt, as open gives them.
int open_after_export(const vorn_platform& p, const char* path, int flags);

// One line on standard error saying what is wrong and what to do,
// after a failed open of /dev/i2c-1 with errno `err`.
void explain_i2c_open(int err);

// The same for a sysfs GPIO file `path` that failed to open with errno
// `err`.  `export_err` is the errno of the export just written for that line
// (0 when it was accepted or none was written), `sysfs_number` the number
// written.  Prints nothing where errno says it all.
void explain_gpio_open(const char* path, int err, int export_err, int sysfs_number);

}  // namespace vorn
