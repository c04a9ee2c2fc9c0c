// The simulated board's platform table with descriptors numbered as the
// kernel numbers them for a process started with standard input, output and
// error closed (as a service may be): each open gets the lowest free number,
// from 0.  The board's own table starts far above, so code that takes a
// descriptor 0 for a failure shows only on this one.
#pragma once

#include "platform/vorn_platform.h"

namespace vornsim {

// Forgets the descriptors of an earlier run; call after Board::reset.
void low_fds_reset();
const vorn_platform* low_fd_platform();
// How many of its descriptors are open now.
int low_fds_open();

}  // namespace vornsim
