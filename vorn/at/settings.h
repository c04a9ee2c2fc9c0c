// Encoders, decoders and reply parsers of the modem settings.  They are pure
// functions over caller buffers, kept apart from the exchanges so that each
// conversion can be checked on its own.
#pragma once

#include <cstdint>

#include "records.h"

namespace vorn {

// One eDRX cycle length: its 4-bit code and its length in seconds.
struct EDRXROW {
    int32_t code;
    float seconds;
};

constexpr int EDRX_CODES = 14;  // codes 14 and 15 are not used
// The eDRX cycle lengths, indexed by code.
extern const EDRXROW PS_eDRX[EDRX_CODES];

// Writes the `width` low bits of `value` as "0"/"1" characters, most
// significant first, followed by a NUL (`out` holds width + 1 bytes).
void bits_text(unsigned value, int width, char* out);

// The smallest cycle code whose length is at least `cycle` seconds, or -1
// when `cycle` is above the longest cycle (or not a number).
int edrx_cycle_code(float cycle);
// The paging-window code of `ptw` seconds: the nearest multiple of 1.28 s,
// halves upward, minus one step.  The caller keeps `ptw` within 1.28..20.48.
int edrx_ptw_code(float ptw);
// True when both values lie in the ranges the set command accepts.
bool edrx_in_range(float cycle, float ptw);

// Timer octets of the power saving mode: three unit bits, then five value
// bits.  The periodic-update timer takes at most 35712000 s, the active time
// at most 11160 s; the caller checks the bounds.
constexpr unsigned PSM_TAU_MAX_S = 35712000;
constexpr unsigned PSM_ACTIVE_MAX_S = 11160;
uint8_t psm_tau_octet(unsigned tau_s);
uint8_t psm_active_octet(unsigned active_s);
// The timer in seconds of a reported octet text: eight binary digits,
// optionally in double quotes.  -1 for a deactivated timer or a text of
// another form.
int32_t psm_tau_seconds(const char* text);
int32_t psm_active_seconds(const char* text);

// A decimal number: leading blanks skipped, digits up to the first other
// character, no digits giving 0.  Saturates instead of overflowing.
int32_t read_decimal(const char* text);

// What a reply parser did with the caller's record.
enum ParseResult : int {
    PARSE_NOTHING = 0,   // the record is as it was
    PARSE_CLEARED = 1,   // the record was set to zeros
    PARSE_STORED = 2,    // values were stored
    PARSE_BAD_CODE = 3,  // eDRX: the cycle code is not in the table (enabled was stored)
};

// Each parser takes a line that begins with its prefix ("+CEDRXS:",
// "+CPSMS:", "+CIND:"), cuts it into values in place and never reads past
// its NUL.
int parse_cedrxs(char* line, EDRXINFO* info);
int parse_cpsms(char* line, PSMINFO* info);
int parse_cind(char* line, NETSTATUS* status);

// Takes a line that begins with "$GNRMC"; returns 1 with `loc` filled when
// the sentence has enough fields, 0 (record untouched) otherwise.
int parse_gnrmc(char* line, LOCINFO* loc);

// Bounds of the provisioning texts, so that every command line fits its
// 260-byte buffer.
constexpr int APN_MAX = LTE_APN_MAX;
constexpr int APN_TEXTS_MAX = LTE_APN_TEXTS_MAX;  // apn and pdp_type together
// True when both texts exist, fit the bounds and hold nothing that would
// break out of the double quotes of a command line (a quote, a control byte
// or DEL).
bool apn_texts_ok(const char* pdp_type, const char* apn);

}  // namespace vorn
