// Power saving mode: the periodic-update timer and the active time, in
// seconds for the caller and as timer octets (eight binary digits) on the
// wire.
#include <cstdio>
#include <cstring>

#include "fields.h"
#include "operations.h"
#include "procedures.h"
#include "settings.h"

namespace vorn {
namespace {

constexpr int QUERY_READ_MS = 1000;       // each reply line of the query
constexpr int32_t QUERY_LIMIT_MS = 2999;  // the whole query; quiet reads do not end it

// One timer unit: requests up to `upto_s` seconds use `unit_s` seconds per
// step and the three unit bits `bits`.
struct TimerUnit {
    unsigned upto_s;
    unsigned unit_s;
    uint8_t bits;
};

// Periodic-update timer units, tried in order; each range ends before the
// value would pass 31.
constexpr TimerUnit TAU_UNITS[] = {
    {63, 2, 0x3},
    {959, 30, 0x4},
    {1919, 60, 0x5},
    {19199, 600, 0x0},
    {115199, 3600, 0x1},
    {1151999, 36000, 0x2},
    {PSM_TAU_MAX_S, 1152000, 0x6},
};

constexpr TimerUnit ACTIVE_UNITS[] = {
    {63, 2, 0x0},
    {1919, 60, 0x1},
    {PSM_ACTIVE_MAX_S, 360, 0x2},
};

constexpr uint8_t UNIT_DEACTIVATED = 0x7;

// Seconds per step of each unit pattern of a reported octet (0: deactivated).
constexpr int32_t TAU_UNIT_S[8] = {600, 3600, 36000, 2, 30, 60, 1152000, 0};
// Patterns the active time does not define count in minutes.
constexpr int32_t ACTIVE_UNIT_S[8] = {2, 60, 360, 60, 60, 60, 60, 0};

template <size_t N>
uint8_t encode(const TimerUnit (&units)[N], unsigned seconds) {
    for (const TimerUnit& unit : units) {
        if (seconds <= unit.upto_s) {
            return static_cast<uint8_t>((unit.bits << 5) | (seconds / unit.unit_s));
        }
    }
    // Beyond the last unit: the caller has refused such a request already.
    return static_cast<uint8_t>(UNIT_DEACTIVATED << 5);
}

// The octet of a text of eight binary digits, optionally in double quotes
// and surrounded by blanks; -1 for any other text.
int read_octet(const char* text) {
    const char* p = text;
    while (*p == ' ') {
        ++p;
    }
    const bool quoted = *p == '"';
    if (quoted) {
        ++p;
    }
    int octet = 0;
    for (int i = 0; i < 8; ++i, ++p) {
        if (*p != '0' && *p != '1') {
            return -1;
        }
        octet = octet * 2 + (*p - '0');
    }
    if (quoted) {
        if (*p != '"') {
            return -1;
        }
        ++p;
    }
    while (*p == ' ') {
        ++p;
    }
    return *p == '\0' ? octet : -1;
}

int32_t decode(const int32_t (&unit_s)[8], const char* text) {
    const int octet = read_octet(text);
    if (octet < 0 || unit_s[octet >> 5] == 0) {
        return -1;
    }
    return unit_s[octet >> 5] * (octet & 0x1F);
}

}  // namespace

uint8_t psm_tau_octet(unsigned tau_s) {
    return encode(TAU_UNITS, tau_s);
}

uint8_t psm_active_octet(unsigned active_s) {
    return encode(ACTIVE_UNITS, active_s);
}

int32_t psm_tau_seconds(const char* text) {
    return decode(TAU_UNIT_S, text);
}

int32_t psm_active_seconds(const char* text) {
    return decode(ACTIVE_UNIT_S, text);
}

int parse_cpsms(char* line, PSMINFO* info) {
    // Mode, periodic routing-area update, GPRS ready timer, periodic-update
    // timer, active time; a sixth comma ends the scan.
    char* values[7];
    const int commas = split_fields(line + 7, values, 7) - 1;  // just after "+CPSMS:"
    if (commas == 0) {
        info->enabled = 0;
        info->tau = 0;
        info->active_time = 0;
        return PARSE_CLEARED;
    }
    if (commas != 4) {
        return PARSE_NOTHING;
    }
    info->enabled = read_decimal(values[0]) == 1 ? 1 : 0;
    info->tau = psm_tau_seconds(values[3]);
    info->active_time = psm_active_seconds(values[4]);
    return PARSE_STORED;
}

namespace {

constexpr char kCpsmsPrefix[] = "+CPSMS:";

// +CPSMS: lines fill the record; an "OK" counts only after one of them.
constexpr Query kPsmQuery = record_query(LINE_SIZE, QUERY_READ_MS, QUERY_LIMIT_MS, OnQuiet::Skip,
                                         record_lines<PSMINFO, parse_cpsms, kCpsmsPrefix>);

}  // namespace

Result set_psm(Device& dev, int enable, unsigned int tau, unsigned int active_time) {
    char line[64];
    const char* command = line;
    if (enable == 0) {
        snprintf(line, sizeof line, "AT+CPSMS=0\r");
    } else if (active_time <= PSM_ACTIVE_MAX_S && tau <= PSM_TAU_MAX_S) {
        char tau_bits[9];
        char active_bits[9];
        bits_text(psm_tau_octet(tau), 8, tau_bits);
        bits_text(psm_active_octet(active_time), 8, active_bits);
        snprintf(line, sizeof line, "AT+CPSMS=1,,,\"%s\",\"%s\"\r", tau_bits, active_bits);
    } else {
        command = nullptr;  // refused once the driver is found ready
    }
    return run_query(dev, kSetQuery, command, nullptr);
}

Result get_psm(Device& dev, PSMINFO* info) {
    return run_query(dev, kPsmQuery, "AT+CPSMS?\r", info);
}

}  // namespace vorn
