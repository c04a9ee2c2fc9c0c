// The modem of this process's board.  The board owns the wiring, so the
// modem model itself never reaches for the board: programs that build their
// own Modem on a host of their own do not pull the board in.
#pragma once

#include "sim/modem/modem.h"

namespace vornsim {

// Installed on board() on the first call.
Modem& modem();

}  // namespace vornsim
