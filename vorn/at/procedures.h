// The procedures built on the chat (chat.h): one command attempt, repeated
// attempts, the readiness poll, the modem's restart, and the frame of every
// modem operation (the mark, the state checks, the busy state).
#pragma once

#include "chat.h"

namespace vorn {

// The command exchange.  Each returns ok when the modem answered "OK" (for
// _lte_reset: came back), else fail or timeout (or the result of a write
// that failed), or state when lte_close ended it.
Result ex_cmd_once(Device& dev, const char* command);
Result ex_cmd(Device& dev, const char* command, int attempts);
Result wait_for_ready(Device& dev);
Result _lte_reset(Device& dev);

// The whole operation: mark, checks, busy state, exchange.  A null
// `command` stands for arguments that cannot be sent: refused with invalid
// once the state checks have passed.
Result run_query(Device& dev, const Query& query, const char* command, void* record);

}  // namespace vorn
