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

}  // namespace vorn
