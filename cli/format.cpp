/*
 * Turns values into the text the tool prints: JSON fields and strings, base64, and decimal
 * hundredths; it also maps eDRX readings to table entries. The field setters of JsonObject end in
 * raw(), which appends to one shared body_, so fields appear in call order. json_string() and
 * valid_utf8() run the same decoder with different callbacks, so the bytes one replaces are the
 * bytes the other rejects. The eDRX functions return whole hundredths, which hundredths_text()
 * prints without floating-point residue.
 */
#include "format.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace vorn_cli {

namespace {

constexpr uint32_t kReplacement = 0xFFFD;

// Picks the length by the size of `cp`, then stores six bits in each byte after the first: U+00E9
// becomes C3 A9. It checks neither surrogates nor the upper limit; json_string() passes it only
// what decode_utf8() emits, which holds neither.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Decodes `bytes` as the WHATWG UTF-8 decoder does, calling `emit` with
// each code point (U+FFFD for each maximal invalid subpart).  Returns
// whether every byte belonged to a valid sequence.
template <typename Emit>
bool decode_utf8(const std::string& bytes, Emit emit) {
    bool valid = true;
    uint32_t cp = 0;
    int needed = 0, seen = 0;
    // The range the next continuation byte must lie in. Only the first one after E0, ED, F0 or F4
    // has a narrower range, so both bounds go back to 80..BF once a byte is accepted or a sequence
    // is dropped.
    unsigned lower = 0x80, upper = 0xBF;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (needed == 0) {
            if (b < 0x80) {
                emit(b);
            } else if (b >= 0xC2 && b <= 0xDF) {
                needed = 1;
                cp = b & 0x1Fu;
            } else if (b >= 0xE0 && b <= 0xEF) {
                lower = b == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
                upper = b == 0xED ? 0x9F : 0xBF;  // no surrogates
                needed = 2;
                cp = b & 0x0Fu;
            } else if (b >= 0xF0 && b <= 0xF4) {
                lower = b == 0xF0 ? 0x90 : 0x80;
                upper = b == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
                needed = 3;
                cp = b & 0x07u;
            } else {
                valid = false;
                emit(kReplacement);
            }
            continue;
        }
        if (b < lower || b > upper) {
            // The sequence ends before this byte, which starts afresh.
            valid = false;
            needed = seen = 0;
            lower = 0x80;
            upper = 0xBF;
            emit(kReplacement);
            // Cancels the loop's ++i, so the same byte is read again as a possible first byte. As
            // `needed` is now 0, it cannot come back here a second time. E2 82 41 gives one U+FFFD
            // and then 'A'.
            --i;
            continue;
        }
        lower = 0x80;
        upper = 0xBF;
        cp = (cp << 6) | (b & 0x3Fu);
        if (++seen == needed) {
            emit(cp);
            needed = seen = 0;
        }
    }
    // The input ended inside a sequence; its bytes together give a single U+FFFD.
    if (needed != 0) {
        valid = false;
        emit(kReplacement);
    }
    return valid;
}

// The eDRX cycles of the setting's table, in hundredths of a second.
constexpr long long kCycles[] = {512,   1024,  2048,  4096,  6144,  8192,   10240,
                                 12288, 14336, 16384, 32768, 65536, 131072, 262144};
constexpr long long kPtwStep = 128;  // 1.28 s
constexpr int kPtwSteps = 16;
// Within this of an entry, a reading stands for it (single precision is off
// by less than 0.0002 s at 2621.44 s).
constexpr double kMatch = 0.005;

}  // namespace

// The key is escaped here but `value` goes in verbatim, so callers must pass finished JSON.
// Repeated keys are not detected.
JsonObject& JsonObject::raw(const std::string& key, const std::string& value) {
    if (!body_.empty())
        body_ += ",";
    body_ += json_string(key) + ":" + value;
    return *this;
}

JsonObject& JsonObject::str(const char* key, const std::string& value) {
    return raw(key, json_string(value));
}

JsonObject& JsonObject::bytes(const char* key, const std::string& value) {
    str(key, value);
    if (!valid_utf8(value))
        raw(std::string(key) + "_base64", "\"" + base64(value) + "\"");
    return *this;
}

JsonObject& JsonObject::num(const char* key, long long value) {
    return raw(key, std::to_string(value));
}

JsonObject& JsonObject::number_text(const char* key, const std::string& text) {
    return raw(key, text);
}

JsonObject& JsonObject::real(const char* key, double value, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return raw(key, buf);
}

JsonObject& JsonObject::flag(const char* key, bool value) {
    return raw(key, value ? "true" : "false");
}

JsonObject& JsonObject::null(const char* key) {
    return raw(key, "null");
}

std::string json_string(const std::string& bytes) {
    std::string s = "\"";
    decode_utf8(bytes, [&s](uint32_t cp) {
        switch (cp) {
            case '"':
                s += "\\\"";
                return;
            case '\\':
                s += "\\\\";
                return;
            case '\n':
                s += "\\n";
                return;
            case '\r':
                s += "\\r";
                return;
            case '\t':
                s += "\\t";
                return;
            default:
                break;
        }
        // JSON does not require 7F to be escaped, but it is a control character too. Six
        // characters and the terminator fit in `buf`, since `cp` is below 80 hex here.
        if (cp < 0x20 || cp == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
            s += buf;
        } else {
            append_utf8(s, cp);
        }
    });
    return s + "\"";
}

bool valid_utf8(const std::string& bytes) {
    return decode_utf8(bytes, [](uint32_t) {});
}

std::string base64(const std::string& bytes) {
    static const char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // The last group may hold one or two bytes; the missing ones count as zero bits and their
        // digits become '='. The single byte 4D gives the group 4D0000, digits 19 and 16, hence
        // "TQ==".
        const size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
        uint32_t group = 0;
        for (size_t k = 0; k < 3; ++k) {
            group <<= 8;
            if (k < n)
                group |= static_cast<unsigned char>(bytes[i + k]);
        }
        out += kDigits[(group >> 18) & 0x3F];
        out += kDigits[(group >> 12) & 0x3F];
        out += n > 1 ? kDigits[(group >> 6) & 0x3F] : '=';
        out += n > 2 ? kDigits[group & 0x3F] : '=';
    }
    return out;
}

std::string hundredths_text(long long hundredths) {
    const bool negative = hundredths < 0;
    // Negating in unsigned arithmetic keeps the most negative long long well defined, which a
    // signed negation would not.
    const unsigned long long h =
        negative ? 0ULL - static_cast<unsigned long long>(hundredths) : hundredths;
    std::string t = (negative ? "-" : "") + std::to_string(h / 100);
    const unsigned long long fraction = h % 100;
    if (fraction != 0) {
        t += '.';
        // The tens digit is written even when it is 0, the units digit only when it is not: 105
        // gives "1.05", 150 gives "1.5".
        t += static_cast<char>('0' + fraction / 10);
        if (fraction % 10 != 0)
            t += static_cast<char>('0' + fraction % 10);
    }
    return t;
}

long long edrx_cycle_hundredths(double seconds) {
    // The entries lie much further apart than twice kMatch, so at most one can match: 20.479999
    // gives 2048, while 20.3 matches none and gives 2030.
    for (long long entry : kCycles) {
        if (std::fabs(seconds - static_cast<double>(entry) / 100.0) < kMatch)
            return entry;
    }
    return std::llround(seconds * 100.0);
}

long long edrx_ptw_hundredths(double seconds) {
    // Finds the nearest multiple first, then checks that it is in the table and close enough.
    // 2.5599999 gives step 2 and 256; 3.0 is also nearest to step 2 but 0.44 s away, so it gives
    // 300.
    const long long steps = std::llround(seconds / 1.28);
    if (steps >= 1 && steps <= kPtwSteps &&
        std::fabs(seconds - static_cast<double>(steps * kPtwStep) / 100.0) < kMatch) {
        return steps * kPtwStep;
    }
    return std::llround(seconds * 100.0);
}

}  // namespace vorn_cli
