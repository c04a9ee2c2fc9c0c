// The AT command exchange on the command channel.
#pragma once

#include "../link/rings.h"

namespace vorn {

constexpr int LINE_SIZE = 256;  // response line size of the exchanges

// What one response line says to a command attempt: "OK" anywhere in it,
// without regard to letter case, is success, tested before "ERROR";
// anything else is passed over.
enum Answer : int { ANSWER_NONE = 0, ANSWER_OK = 1, ANSWER_ERROR = 2 };
Answer classify_answer(const char* line);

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
