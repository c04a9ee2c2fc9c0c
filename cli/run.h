// Runs one checked invocation of the `vorn` tool over the driver's C
// interface: brings the board up, runs the command, closes the driver.
#pragma once

#include <cstdio>

#include "options.h"

struct vorn_platform;

namespace vorn_cli {

struct Io {
    std::FILE* out;  // results (text, or one JSON object per line)
    std::FILE* err;  // one-line messages
    // The platform table the driver was attached to, or null for the real
    // board.  The tool's own waits and its progress thread go through it, so
    // that they keep step with the board's clock.
    const vorn_platform* platform;
};

// Returns the exit status (Exit).
int run(const Invocation& inv, const Io& io);

// The name of a driver result code ("ERR_TIMEOUT").
const char* error_name(int code);

}  // namespace vorn_cli
