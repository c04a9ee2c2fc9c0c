// The board's platform table with low descriptor numbers (see board/low_fds.h).
#pragma once

#include "board/low_fds.h"
