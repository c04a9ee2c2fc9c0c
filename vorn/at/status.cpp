// Network status: three of the modem's indicator values, taken by their
// position in the "+CIND:" line.
#include <cstring>

#include "fields.h"
#include "operations.h"
#include "procedures.h"
#include "settings.h"

namespace vorn {
namespace {

constexpr int STATUS_LINE_SIZE = 512;
constexpr int STATUS_READ_MS = 3000;  // the whole reply, from the query's write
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
    char* values[8];
    if (split_fields(line + 7, values, 8) == 8) {
        // Only the first eight values matter; the rest is not examined.
        status->ind2 = read_decimal(values[1]);
        status->ind3 = read_decimal(values[2]);
        status->ind7 = read_decimal(values[6]);
        return PARSE_STORED;
    }
    // A line that ends before its eighth value stores nothing.
    return PARSE_NOTHING;
}

namespace {

constexpr char kCindPrefix[] = "+CIND:";

// +CIND: lines fill the record; an "OK" counts only after one of them.
// The limit is the whole query's: unsolicited lines do not extend it.
constexpr Query kStatusQuery =
    record_query(STATUS_LINE_SIZE, STATUS_READ_MS, STATUS_READ_MS, OnQuiet::End,
                 record_lines<NETSTATUS, parse_cind, kCindPrefix>);

}  // namespace

Result get_status(Device& dev, NETSTATUS* status) {
    return run_query(dev, kStatusQuery, "at+cind?\r\n", status);
}

}  // namespace vorn
