// The indicator reply parser, on "+CIND:" followed by any bytes (a line of
// up to 512 characters).  The three values are stored only when the line
// holds seven commas before its carriage return, and then they are the
// decimal readings of values 1, 2 and 6 (blanks in front skipped, digits
// up to the first other character), never negative, as a reference reader
// of the target's own reads them.
#include <cstring>
#include <string>

#include "check.h"
#include "vorn/testing.h"

namespace {

constexpr char PREFIX[] = "+CIND:";
constexpr size_t LINE_MAX = 512;
constexpr int32_t UNTOUCHED = -99;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t room = LINE_MAX - (sizeof PREFIX - 1);
    if (size > room) {
        size = room;
    }
    fuzz::HeapText line(data, size, PREFIX);

    // Reference: the values begin one character after the colon.
    std::string values[8];
    int commas = 0;
    const size_t full = strlen(line.text);
    if (full >= 8) {
        for (const char* p = line.text + 7; *p != '\0' && *p != '\r' && commas < 7; ++p) {
            if (*p == ',') {
                ++commas;
            } else {
                values[commas] += *p;
            }
        }
    }

    NETSTATUS status{UNTOUCHED, UNTOUCHED, UNTOUCHED};
    const int result = vorn::parse_cind(line.text, &status);
    if (commas < 7) {
        FUZZ_CHECK(result == vorn::PARSE_NOTHING, "fewer than eight values store nothing");
        FUZZ_CHECK(status.ind2 == UNTOUCHED && status.ind3 == UNTOUCHED && status.ind7 == UNTOUCHED,
                   "the record is untouched");
        return 0;
    }
    FUZZ_CHECK(result == vorn::PARSE_STORED, "eight values store the record");
    FUZZ_CHECK(status.ind2 >= 0 && status.ind3 >= 0 && status.ind7 >= 0,
               "indicator values are never negative");
    FUZZ_CHECK(status.ind2 == fuzz::reference_decimal(values[1]) &&
                   status.ind3 == fuzz::reference_decimal(values[2]) &&
                   status.ind7 == fuzz::reference_decimal(values[6]),
               "the values are the decimal readings of indicators 2, 3 and 7");
    return 0;
}
