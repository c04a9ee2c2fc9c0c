// The AT command exchange on the command channel.
#pragma once

#include "../link/rings.h"

namespace vorn {

constexpr int LINE_SIZE = 256;  // response line size of the exchanges

int _rxLine(RINGBUF* ring, char* line, int size, int limit_ms);
int ex_cmd_once(const char* command);
int ex_cmd(const char* command, int attempts);
int wait_for_ready();
int _lte_reset();

// The start of a query into a caller's record: refuses with ERR_STATE unless
// the driver is ready and with ERR_INVALID when `record` is null (false,
// nothing sent); otherwise marks the driver busy, writes `command` and
// returns true.
bool begin_query(const void* record, const char* command);

}  // namespace vorn
