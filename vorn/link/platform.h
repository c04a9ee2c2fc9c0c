// The driver's view of the platform seam: every system call of the driver
// goes through plat(), which is the POSIX table unless a simulated board was
// attached with vorn_platform_attach.
#pragma once

#include "../../platform/vorn_platform.h"

namespace vorn {

const vorn_platform& plat();

}  // namespace vorn
