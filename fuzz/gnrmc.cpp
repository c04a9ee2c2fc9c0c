// The recommended-minimum sentence parser, on "$GNRMC" followed by any
// bytes.  A sentence is used only with at least twelve commas before its
// carriage return; then latitude and longitude are finite, never negative
// for a field of digits and a point, and exact for a well-formed
// "ddmm.mmmm"; the time is the fix's UTC time for a well-formed date and
// time, and 0 when either field is too short.
#include <cmath>
#include <cstring>
#include <string>

#include "check.h"
#include "vorn/testing.h"

namespace {

constexpr char PREFIX[] = "$GNRMC";
constexpr double UNTOUCHED = -777.0;

bool digits_only(const std::string& text, size_t from, size_t count) {
    if (text.size() < from + count) {
        return false;
    }
    for (size_t i = from; i < from + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    return true;
}

int pair(const std::string& text, size_t at) {
    return (text[at] - '0') * 10 + (text[at + 1] - '0');
}

// Days since 1970-01-01 of a civil date.
long days_from_civil(long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3u : 9u)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long>(doe) - 719468;
}

// Checks one position field: "d..dmm.mmmm" with minutes below 60.
void check_degrees(const std::string& field, double degrees) {
    FUZZ_CHECK(std::isfinite(degrees), "a position is finite");
    if (field.find_first_not_of("0123456789.") == std::string::npos) {
        FUZZ_CHECK(degrees >= 0.0, "a position of digits is never negative");
    }
    const size_t point = field.find('.');
    const size_t whole = point == std::string::npos ? field.size() : point;
    if (whole < 4 || whole > 5 || field.find_first_not_of("0123456789.") != std::string::npos ||
        field.find('.', whole + 1) != std::string::npos || field.size() > 12) {
        return;
    }
    const double d = std::stod(field.substr(0, whole - 2));
    const double minutes = std::stod(field.substr(whole - 2));
    if (minutes >= 60.0) {
        return;
    }
    FUZZ_CHECK(std::fabs(degrees - (d + minutes / 60.0)) < 1e-9, "degrees and minutes");
    FUZZ_CHECK(degrees >= d && degrees < d + 1.0, "minutes stay within their degree");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t room = vorn::LINE_SIZE - (sizeof PREFIX - 1);
    if (size > room) {
        size = room;
    }
    fuzz::HeapText line(data, size, PREFIX);

    // Reference: fields from the first character, cut at commas, up to a
    // carriage return, the end, or the fifteenth comma.
    std::string fields[16];
    int commas = 0;
    for (const char* p = line.text; *p != '\0' && *p != '\r'; ++p) {
        if (*p == ',') {
            if (++commas == 15) {
                break;
            }
        } else {
            fields[commas] += *p;
        }
    }

    LOCINFO loc{UNTOUCHED, UNTOUCHED, UNTOUCHED};
    const int result = vorn::parse_gnrmc(line.text, &loc);
    if (commas < 12) {
        FUZZ_CHECK(result == 0, "fewer than thirteen fields are not used");
        FUZZ_CHECK(loc.latitude == UNTOUCHED && loc.longitude == UNTOUCHED && loc.time == UNTOUCHED,
                   "the record is untouched");
        return 0;
    }
    FUZZ_CHECK(result == 1, "thirteen fields are used");
    check_degrees(fields[3], loc.latitude);
    check_degrees(fields[5], loc.longitude);

    FUZZ_CHECK(std::isfinite(loc.time), "the time is finite");
    const std::string& date = fields[9];
    const std::string& utc = fields[1];
    if (date.size() < 6 || utc.size() < 6) {
        FUZZ_CHECK(loc.time == 0.0, "a short date or time gives 0");
        return 0;
    }
    if (date.size() == 6 && digits_only(date, 0, 6) && digits_only(utc, 0, 6)) {
        const int day = pair(date, 0);
        const int month = pair(date, 2);
        const int year = 2000 + pair(date, 4);
        const int hour = pair(utc, 0);
        const int minute = pair(utc, 2);
        const int second = pair(utc, 4);
        if (day >= 1 && day <= 28 && month >= 1 && month <= 12 && hour < 24 && minute < 60 &&
            second < 60) {
            const double expected =
                static_cast<double>(days_from_civil(year, static_cast<unsigned>(month),
                                                    static_cast<unsigned>(day))) *
                    86400.0 +
                hour * 3600.0 + minute * 60.0 + second;
            FUZZ_CHECK(loc.time == expected, "the fix's UTC time");
        }
    }
    return 0;
}
