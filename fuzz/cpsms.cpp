// The PSM reply parser, on "+CPSMS:" followed by any bytes.  Checks the
// outcome against the line's comma count, and that stored timers are the
// reported octets in seconds (or -1 for a deactivated or malformed timer):
// at most 31 x 320 h for the periodic-update timer and 31 x 6 min for the
// active time.
#include <cstring>
#include <string>

#include "check.h"
#include "vorn/testing.h"

namespace {

constexpr char PREFIX[] = "+CPSMS:";
constexpr int32_t UNTOUCHED = -99;

// The octet of "  \"01010101\"  " (quotes and blanks optional), -1 otherwise.
int reference_octet(std::string text) {
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) {
        return -1;
    }
    text = text.substr(first, text.find_last_not_of(' ') - first + 1);
    if (text.size() == 10 && text.front() == '"' && text.back() == '"') {
        text = text.substr(1, 8);
    }
    if (text.size() != 8 || text.find_first_not_of("01") != std::string::npos) {
        return -1;
    }
    return static_cast<int>(std::stoi(text, nullptr, 2));
}

int32_t reference_seconds(const std::string& text, const int32_t (&unit_s)[8]) {
    const int octet = reference_octet(text);
    if (octet < 0 || unit_s[octet >> 5] == 0) {
        return -1;
    }
    return unit_s[octet >> 5] * (octet & 31);
}

// Seconds per step of each unit pattern; 0 marks the deactivated timer.
constexpr int32_t TAU_UNITS[8] = {600, 3600, 36000, 2, 30, 60, 1152000, 0};
constexpr int32_t ACTIVE_UNITS[8] = {2, 60, 360, 60, 60, 60, 60, 0};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t room = vorn::LINE_SIZE - (sizeof PREFIX - 1);
    if (size > room) {
        size = room;
    }
    fuzz::HeapText line(data, size, PREFIX);

    // Reference: the values up to a carriage return, the end, or a sixth comma.
    const char* body = line.text + (sizeof PREFIX - 1);
    std::string rest(body, strcspn(body, "\r"));
    std::string values[7];
    int commas = 0;
    for (char c : rest) {
        if (c == ',') {
            if (++commas == 6) {
                break;
            }
        } else {
            values[commas] += c;
        }
    }

    PSMINFO info{UNTOUCHED, UNTOUCHED, UNTOUCHED};
    const int result = vorn::parse_cpsms(line.text, &info);
    if (commas == 0) {
        FUZZ_CHECK(result == vorn::PARSE_CLEARED, "a line without a comma clears the record");
        FUZZ_CHECK(info.enabled == 0 && info.tau == 0 && info.active_time == 0, "cleared record");
        return 0;
    }
    if (commas != 4) {
        FUZZ_CHECK(result == vorn::PARSE_NOTHING, "only four commas store values");
        FUZZ_CHECK(
            info.enabled == UNTOUCHED && info.tau == UNTOUCHED && info.active_time == UNTOUCHED,
            "the record is untouched");
        return 0;
    }
    FUZZ_CHECK(result == vorn::PARSE_STORED, "four commas store the record");
    FUZZ_CHECK(info.enabled == (fuzz::reference_decimal(values[0]) == 1 ? 1 : 0),
               "enabled follows the mode");
    FUZZ_CHECK(info.tau == -1 || (info.tau >= 0 && info.tau <= 35712000),
               "the periodic-update timer is -1 or within 0..35712000 s");
    FUZZ_CHECK(info.active_time == -1 || (info.active_time >= 0 && info.active_time <= 11160),
               "the active time is -1 or within 0..11160 s");
    FUZZ_CHECK(info.tau == reference_seconds(values[3], TAU_UNITS),
               "the periodic-update timer is its octet in seconds");
    FUZZ_CHECK(info.active_time == reference_seconds(values[4], ACTIVE_UNITS),
               "the active time is its octet in seconds");
    return 0;
}
