// `vorn rtc`: the board's real-time clock, read and judged, or written from
// a synchronised system clock.  Only /dev/i2c-1 is opened, through the
// platform table given: the modem is not brought up, no pin is touched and
// no thread is started.
#pragma once

#include <string>

#include "format.h"

struct vorn_platform;

namespace vorn_cli {

struct RtcOutcome {
    int status = 0;      // an Exit value
    std::string text;    // the result in text: one line without its line feed, or empty
    JsonObject json;     // the result as the one JSON object, "command" and "ok" first
    std::string report;  // the failure line for standard error ("vorn: rtc: ..."), or empty
};

// Reads the clock (from_system false) or writes it from the system clock
// (true) through `p`.
RtcOutcome run_rtc(const vorn_platform& p, bool from_system);

}  // namespace vorn_cli
