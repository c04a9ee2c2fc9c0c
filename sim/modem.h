// The simulated modem's interface (see modem/modem.h) and the modem of this
// process's board (board/modem_instance.h).
#pragma once

#include "board/modem_instance.h"
#include "modem/modem.h"
