// Network status: three of the modem's indicator values, taken by their
// position in the "+CIND:" line.
#include <cstring>

#include "../link/bridge.h"
#include "../link/state.h"
#include "exchange.h"
#include "settings.h"

namespace vorn {
namespace {

constexpr int STATUS_LINE_SIZE = 512;
constexpr int STATUS_READ_MS = 3000;  // each reply line
constexpr int32_t DECIMAL_CAP = 100000000;

}  // namespace

int32_t read_decimal(const char* text) {
    while (*text == ' ' || *text == '\t') {
        ++text;
    }
    int32_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        if (value < DECIMAL_CAP) {
            value = value * 10 + (*text - '0');
        }
    }
    return value;
}

int parse_cind(char* line, NETSTATUS* status) {
    // The values begin after "+CIND:" and the one character that follows it.
    if (line[6] == '\0' || line[7] == '\0') {
        return PARSE_NOTHING;
    }
    char* p = line + 7;
    char* values[8] = {p};
    int commas = 0;
    for (; *p != '\0' && *p != '\r'; ++p) {
        if (*p == ',') {
            *p = '\0';
            values[++commas] = p + 1;
            if (commas == 7) {
                // Only the first eight values matter; the rest is not examined.
                status->ind2 = read_decimal(values[1]);
                status->ind3 = read_decimal(values[2]);
                status->ind7 = read_decimal(values[6]);
                return PARSE_STORED;
            }
        }
    }
    // A line that ends before its eighth value stores nothing.
    *p = '\0';
    return PARSE_NOTHING;
}

}  // namespace vorn

using namespace vorn;

VORN_C_API int lte_get_status(NETSTATUS* status) {
    OperationMark mark;
    if (!mark.held()) {
        return 0;
    }
    if (!begin_query(status, "at+cind?\r\n")) {
        return 0;
    }
    Vorn_error = ERR_TIMEOUT;
    bool seen = false;
    char line[STATUS_LINE_SIZE + 1];
    // Each line may take up to the read limit; there is no overall limit.
    while (_rxLine(&ring_uart2, line, STATUS_LINE_SIZE, STATUS_READ_MS) > 0) {
        if (strncmp(line, "+CIND:", 6) == 0) {
            seen = true;
            parse_cind(line, status);
        } else if (seen && strncmp(line, "OK", 2) == 0) {
            Vorn_error = ERR_NONE;
            Vorn_State = ST_READY;
            return 1;
        } else if (strncmp(line, "ERROR", 5) == 0) {
            Vorn_error = ERR_FAIL;
            Vorn_State = ST_READY;
            return 0;
        }
    }
    Vorn_State = ST_READY;
    return Vorn_error == ERR_NONE ? 1 : 0;
}
