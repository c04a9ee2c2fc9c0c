// Location: GNSS reports switched on and off with at+klbs, and positions
// taken from the recommended-minimum sentences the receive thread files
// into ring_uart2_loc.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fields.h"
#include "operations.h"
#include "procedures.h"
#include "settings.h"

namespace vorn {
namespace {

constexpr int KLBS_READ_MS = 1000;  // each reply line of at+klbs
constexpr int SENTENCE_READ_MS = 300;
constexpr int GNRMC_MAX_COMMAS = 15;
constexpr int GNRMC_MIN_FIELDS = 13;

enum : int { F_TIME = 1, F_LATITUDE = 3, F_LONGITUDE = 5, F_DATE = 9 };

// A decimal number with an optional fraction ("ddmm.mmmm"); anything else
// ends it, and an empty text reads as 0.  The digits are gathered as an
// integer and scaled once, so that short fields convert exactly rounded.
double read_real(const char* text) {
    while (*text == ' ') {
        ++text;
    }
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+') {
        ++text;
    }
    double digits = 0.0;
    int fraction = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        digits = digits * 10.0 + (*text - '0');
    }
    if (*text == '.') {
        for (++text; *text >= '0' && *text <= '9'; ++text) {
            digits = digits * 10.0 + (*text - '0');
            ++fraction;
        }
    }
    double scale = 1.0;
    for (int i = 0; i < fraction; ++i) {
        scale *= 10.0;
    }
    const double value = digits / scale;
    return negative ? -value : value;
}

// Degrees of a "d...dmm.mmmm" field.
double degrees(const char* field) {
    const double v = read_real(field);
    const double d = std::floor(v / 100.0);
    return d + (v - 100.0 * d) / 60.0;
}

// A two-digit pair starting at `pos` of the joined date and time texts.
int pair_at(const char* date, size_t date_length, const char* utc, int pos) {
    char pair[3];
    for (int i = 0; i < 2; ++i) {
        const size_t at = static_cast<size_t>(pos) + static_cast<size_t>(i);
        pair[i] = at < date_length ? date[at] : utc[at - date_length];
    }
    pair[2] = '\0';
    return read_decimal(pair);
}

// Days from 1970-01-01 to `day` (1 = the first) of `month` (1..12) of
// `year` in the Gregorian calendar.
int64_t days_since_1970(int64_t year, int64_t month, int64_t day) {
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t year_of_era = year - era * 400;
    const int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const int64_t day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

// The fix's UTC time in seconds since 1970, from "ddmmyy" and "hhmmss.ss";
// 0 when either field is too short for its three pairs.  Counted here
// rather than with timegm(): the two-digit years reach 2099, past the end
// of a 32-bit time_t (32-bit ARM) in 2038.  Fields out of their range
// carry over as timegm() would carry them (day 0 is the month's eve).
double fix_time(const char* date, const char* utc) {
    const size_t date_length = strlen(date);
    if (date_length < 6 || strnlen(utc, 6) < 6) {
        return 0.0;
    }
    const int64_t day = pair_at(date, date_length, utc, 0);
    int64_t month0 = pair_at(date, date_length, utc, 2) - 1;  // -1 for "00"
    int64_t year = 2000 + pair_at(date, date_length, utc, 4);
    const int64_t hour = pair_at(date, date_length, utc, 6);
    const int64_t minute = pair_at(date, date_length, utc, 8);
    const int64_t second = pair_at(date, date_length, utc, 10);
    year += month0 < 0 ? -1 : month0 / 12;
    month0 = month0 < 0 ? 11 : month0 % 12;
    const int64_t seconds = (days_since_1970(year, month0 + 1, 1) + day - 1) * 86400 + hour * 3600 +
                            minute * 60 + second;
    return static_cast<double>(seconds);
}

// The answer to at+klbs: a line beginning with "OK" succeeds, one beginning
// with "ERROR" is the modem refusing location reports (invalid).
LineVerdict klbs_answer(char* line, void* /*record*/, bool& /*seen*/) {
    if (strncmp(line, "OK", 2) == 0) {
        return {Verdict::Success, Result::ok};
    }
    if (strncmp(line, "ERROR", 5) == 0) {
        return {Verdict::Fail, Result::invalid};
    }
    return {Verdict::Continue, Result::ok};
}

Result not_locating(Device& dev) {
    return dev.StateLocating != 0 ? Result::state : Result::ok;
}

Result locating(Device& dev) {
    return dev.StateLocating == 0 ? Result::state : Result::ok;
}

void started(Device& dev, Result result) {
    if (result == Result::ok) {
        dev.StateLocating = 1;
    }
}

// Reports count as off whatever the modem answered.
void stopped(Device& dev, Result /*result*/) {
    dev.StateLocating = 0;
}

// Reads until a line decides, or timeout when none has within the limit
// (the whole answer's: unsolicited lines do not extend it).
constexpr Query kStartQuery{
    0,           TX_LINE_LIMIT_MS, LINE_SIZE, KLBS_READ_MS, KLBS_READ_MS, OnQuiet::End,
    klbs_answer, not_locating,     started};
constexpr Query kStopQuery{
    0,           TX_LINE_LIMIT_MS, LINE_SIZE, KLBS_READ_MS, KLBS_READ_MS, OnQuiet::End,
    klbs_answer, locating,         stopped};

}  // namespace

int parse_gnrmc(char* line, LOCINFO* loc) {
    char* fields[GNRMC_MAX_COMMAS + 1];
    const int commas = split_fields(line, fields, GNRMC_MAX_COMMAS + 1) - 1;
    if (commas + 1 < GNRMC_MIN_FIELDS) {
        return 0;
    }
    // No sign for the hemisphere: southern and western positions come out positive.
    loc->latitude = degrees(fields[F_LATITUDE]);
    loc->longitude = degrees(fields[F_LONGITUDE]);
    loc->time = fix_time(fields[F_DATE], fields[F_TIME]);
    return 1;
}

Result loc_start(Device& dev) {
    return run_query(dev, kStartQuery, "at+klbs=1\r", nullptr);
}

Result loc_stop(Device& dev) {
    return run_query(dev, kStopQuery, "at+klbs=0\r", nullptr);
}

Result loc_receive(Device& dev, LOCINFO* loc) {
    char line[LINE_SIZE + 1];
    for (;;) {
        // Each line gets its own limit; other sentences are passed over.
        if (_rxLine(dev, dev.ring_uart2_loc, line, LINE_SIZE, SENTENCE_READ_MS) == 0) {
            return Result::timeout;
        }
        if (strncmp(line, "$GNRMC", 6) == 0 && parse_gnrmc(line, loc)) {
            return Result::ok;
        }
    }
}

}  // namespace vorn
