// The eDRX reply parser, on "+CEDRXS:" followed by any bytes.  Checks the
// outcome against the line's comma count, and that a stored record lies in
// the documented ranges: enabled 0 or 1, a cycle from the table, a paging
// window of (m + 1) x 1.28 s for the reported m.
#include <cmath>
#include <cstring>

#include "check.h"
#include "vorn/testing.h"

namespace {

constexpr char PREFIX[] = "+CEDRXS:";
constexpr double SENTINEL = -12345.0;

// A binary value from the second character on, as many digits as there are.
long binary_after_quote(const char* value, int* digits) {
    *digits = 0;
    if (value[0] == '\0') {
        return 0;
    }
    long v = 0;
    for (const char* p = value + 1; *p == '0' || *p == '1'; ++p) {
        ++*digits;
        if (v < 0x10000) {
            v = v * 2 + (*p - '0');
        }
    }
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t room = vorn::LINE_SIZE - (sizeof PREFIX - 1);
    if (size > room) {
        size = room;
    }
    fuzz::HeapText line(data, size, PREFIX);
    fuzz::HeapText copy(data, size, PREFIX);  // the parser cuts its line in place

    // Reference: the values after the colon, up to a carriage return or the end.
    const char* body = copy.text + (sizeof PREFIX - 1);
    size_t span = strcspn(body, "\r");
    int commas = 0;
    const char* value[3] = {body, nullptr, nullptr};
    for (size_t i = 0; i < span && commas < 2; ++i) {
        if (body[i] == ',') {
            copy.text[(sizeof PREFIX - 1) + i] = '\0';
            value[++commas] = body + i + 1;
        }
    }

    EDRXINFO info{-7, SENTINEL, SENTINEL};
    const int result = vorn::parse_cedrxs(line.text, &info);
    switch (commas) {
        case 0:
            FUZZ_CHECK(result == vorn::PARSE_CLEARED, "a line without a comma clears the record");
            FUZZ_CHECK(info.enabled == 0 && info.cycle == 0.0 && info.ptw == 0.0, "cleared record");
            return 0;
        case 1:
            FUZZ_CHECK(result == vorn::PARSE_NOTHING, "one comma stores nothing");
            FUZZ_CHECK(info.enabled == -7 && info.cycle == SENTINEL && info.ptw == SENTINEL,
                       "the record is untouched");
            return 0;
        default:
            break;
    }
    FUZZ_CHECK(result == vorn::PARSE_STORED || result == vorn::PARSE_BAD_CODE,
               "two commas store or refuse the cycle code");
    FUZZ_CHECK(info.enabled == 0 || info.enabled == 1, "enabled is 0 or 1");
    FUZZ_CHECK(info.enabled == (fuzz::reference_decimal(value[0]) == 4 ? 1 : 0),
               "enabled follows the access technology");
    int cycle_digits = 0;
    const long code = binary_after_quote(value[1], &cycle_digits);
    if (result == vorn::PARSE_BAD_CODE) {
        FUZZ_CHECK(code >= vorn::EDRX_CODES, "only a code outside the table is refused");
        FUZZ_CHECK(info.cycle == SENTINEL && info.ptw == SENTINEL,
                   "a refused code stores no times");
        return 0;
    }
    FUZZ_CHECK(code < vorn::EDRX_CODES, "a code outside the table is refused");
    FUZZ_CHECK(info.cycle == static_cast<double>(vorn::PS_eDRX[code].seconds),
               "the cycle is the table's length for the code");
    FUZZ_CHECK(info.cycle >= 5.12f && info.cycle <= 2621.44f,
               "the cycle is within 5.12..2621.44 s");
    int window_digits = 0;
    const long m = binary_after_quote(value[2], &window_digits);
    FUZZ_CHECK(std::isfinite(info.ptw) && info.ptw >= static_cast<double>(1.28f),
               "the window is at least 1.28 s");
    FUZZ_CHECK(info.ptw == static_cast<double>(1.28f + static_cast<float>(m) * 1.28f),
               "the window is (m + 1) x 1.28 s");
    if (window_digits <= 4) {
        FUZZ_CHECK(info.ptw <= static_cast<double>(20.48f), "a 4-bit window is at most 20.48 s");
    }
    return 0;
}
