// The simulated board's interface (see board/board.h).
#pragma once

#include "board/board.h"
