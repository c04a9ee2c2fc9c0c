// eDRX: the cycle and paging window of access technology 4, in seconds for
// the caller and as 4-bit codes on the wire.
#include <cstdio>
#include <cstring>

#include "fields.h"
#include "operations.h"
#include "procedures.h"
#include "settings.h"

namespace vorn {

const EDRXROW PS_eDRX[EDRX_CODES] = {
    {0, 5.12f},    {1, 10.24f},   {2, 20.48f},    {3, 40.96f},    {4, 61.44f},
    {5, 81.92f},   {6, 102.4f},   {7, 122.88f},   {8, 143.36f},   {9, 163.84f},
    {10, 327.68f}, {11, 655.36f}, {12, 1310.72f}, {13, 2621.44f},
};

namespace {

constexpr float CYCLE_MIN_S = 5.12f;
constexpr float CYCLE_MAX_S = 2621.44f;
constexpr float PTW_STEP_S = 1.28f;
constexpr float PTW_MAX_S = 20.48f;

constexpr int QUERY_READ_MS = 100;        // each reply line of the query
constexpr int32_t QUERY_LIMIT_MS = 2999;  // the whole query

// A binary number from the start of `text`, up to the first character that
// is not a binary digit.  Saturates well above any code.
int32_t read_binary(const char* text) {
    int32_t value = 0;
    for (; *text == '0' || *text == '1'; ++text) {
        if (value < 0x10000) {
            value = value * 2 + (*text - '0');
        }
    }
    return value;
}

// A reported code value: its first character (the opening quote) is skipped,
// unless the value is empty.
int32_t read_code(const char* value) {
    return value[0] ? read_binary(value + 1) : 0;
}

}  // namespace

void bits_text(unsigned value, int width, char* out) {
    for (int i = 0; i < width; ++i) {
        out[i] = (value >> (width - 1 - i)) & 1u ? '1' : '0';
    }
    out[width] = '\0';
}

bool edrx_in_range(float cycle, float ptw) {
    // Written so that a value that is not a number is out of range as well.
    return cycle >= CYCLE_MIN_S && cycle <= CYCLE_MAX_S && ptw >= PTW_STEP_S && ptw <= PTW_MAX_S;
}

int edrx_cycle_code(float cycle) {
    // Requests round up to the next cycle the modem offers.
    for (int n = 0; n < EDRX_CODES; ++n) {
        if (cycle <= PS_eDRX[n].seconds) {
            return n;
        }
    }
    return -1;
}

int edrx_ptw_code(float ptw) {
    const float steps = ptw / PTW_STEP_S + 0.5f;
    return static_cast<int>(steps) - 1;
}

int parse_cedrxs(char* line, EDRXINFO* info) {
    // Access technology, cycle code, paging window (running to the line's end).
    char* values[3];
    const int commas = split_fields(line + 8, values, 3) - 1;  // just after "+CEDRXS:"
    if (commas == 0) {
        // Only an access technology, or nothing: eDRX is not in use.
        info->enabled = 0;
        info->cycle = 0.0;
        info->ptw = 0.0;
        return PARSE_CLEARED;
    }
    if (commas == 1) {
        return PARSE_NOTHING;
    }
    info->enabled = read_decimal(values[0]) == 4 ? 1 : 0;
    const int32_t code = read_code(values[1]);
    if (code < 0 || code >= EDRX_CODES) {
        return PARSE_BAD_CODE;
    }
    info->cycle = static_cast<double>(PS_eDRX[code].seconds);
    // The window value runs to the end of the line; reading stops at its closing quote.
    const float ptw = PTW_STEP_S + static_cast<float>(read_code(values[2])) * PTW_STEP_S;
    info->ptw = static_cast<double>(ptw);
    return PARSE_STORED;
}

namespace {

// One "+CEDRXS:" line per access technology, the last one deciding; an "OK"
// counts only after one of them.  A cycle code outside the table fails.
LineVerdict cedrxs_answer(char* line, void* record, bool& seen) {
    bool is_record = false;
    const LineVerdict verdict = record_answer(line, "+CEDRXS:", seen, is_record);
    if (is_record && parse_cedrxs(line, static_cast<EDRXINFO*>(record)) == PARSE_BAD_CODE) {
        return {Verdict::Fail, Result::fail};
    }
    return verdict;
}

constexpr Query kEdrxQuery =
    record_query(LINE_SIZE, QUERY_READ_MS, QUERY_LIMIT_MS, OnQuiet::End, cedrxs_answer);

}  // namespace

Result set_edrx(Device& dev, int enable, float cycle, float ptw) {
    char line[64];
    const char* command = line;
    if (enable == 0) {
        snprintf(line, sizeof line, "AT+CEDRXS=0\r");
    } else if (edrx_in_range(cycle, ptw)) {
        char cycle_bits[5];
        char ptw_bits[5];
        bits_text(static_cast<unsigned>(edrx_cycle_code(cycle)), 4, cycle_bits);
        bits_text(static_cast<unsigned>(edrx_ptw_code(ptw)), 4, ptw_bits);
        snprintf(line, sizeof line, "AT+CEDRXS=1,4,\"%s\",\"%s\"\r", cycle_bits, ptw_bits);
    } else {
        command = nullptr;  // refused once the driver is found ready
    }
    return run_query(dev, kSetQuery, command, nullptr);
}

Result get_edrx(Device& dev, EDRXINFO* info) {
    return run_query(dev, kEdrxQuery, "AT+CEDRXS?\r", info);
}

}  // namespace vorn
