/*
 * Plays a track of NMEA bursts out on UART2, one a second, as a chain of ticks that each schedule
 * the next. Starting sets the reporting flag in the shared settings and takes a new chain number;
 * stopping clears the flag and advances the number again. A tick carries the number it was born
 * with and ends its chain when that is out of date.
 */
#include "sim/modem/gnss.h"

#include <cstdio>

namespace vornsim {
namespace {

constexpr int64_t kSecondUs = 1000 * 1000;

// An NMEA sentence: "$", the body, "*" and the XOR of the body's bytes in hex.
std::string nmea(const std::string& body) {
    unsigned sum = 0;
    for (char c : body) {
        // The cast keeps a char above 0x7F from sign-extending into the high bits. "GPGSV,1,1,00"
        // gives 0x79, so the sentence ends in "*79".
        sum ^= static_cast<unsigned char>(c);
    }
    char tail[8];
    std::snprintf(tail, sizeof(tail), "*%02X", sum & 0xFFu);
    return "$" + body + tail;
}

// Five seconds of a receiver that has no fix in the first second and then
// holds one, creeping north.  Each second: a recommended-minimum sentence,
// a fix-data sentence and a satellites-in-view sentence.
ModemGnss::Track default_track() {
    ModemGnss::Track track;
    char body[160];
    for (int s = 0; s < 5; ++s) {
        std::vector<std::string> second;
        char utc[16];
        std::snprintf(utc, sizeof(utc), "0315%02d.00", s);
        if (s == 0) {
            std::snprintf(body, sizeof(body), "GNRMC,%s,V,,,,,,,010124,,,N", utc);
            second.push_back(nmea(body));
            std::snprintf(body, sizeof(body), "GNGGA,%s,,,,,0,00,99.99,,,,,,", utc);
            second.push_back(nmea(body));
            second.push_back(nmea("GPGSV,1,1,00"));
        } else {
            char lat[16];
            // In units of 1/10000 minute: 3539.1244 at second 1, 3539.1274 at second 4.
            std::snprintf(lat, sizeof(lat), "3539.%04d", 1234 + 10 * s);
            std::snprintf(body, sizeof(body), "GNRMC,%s,A,%s,N,13945.6789,E,0.012,,010124,,,A", utc,
                          lat);
            second.push_back(nmea(body));
            std::snprintf(body, sizeof(body),
                          "GNGGA,%s,%s,N,13945.6789,E,1,08,1.01,40.0,M,39.4,M,,", utc, lat);
            second.push_back(nmea(body));
            second.push_back(
                nmea("GPGSV,2,1,08,01,40,083,46,02,17,308,41,12,07,344,39,14,22,228,45"));
        }
        track.push_back(second);
    }
    return track;
}

}  // namespace

ModemGnss::ModemGnss(ModemCore& core) : core_(core), track_(default_track()) {}

void ModemGnss::reset() {
    track_ = default_track();
    next_ = 0;
}

void ModemGnss::set_track(const Track& seconds) {
    track_ = seconds;
    next_ = 0;
}

void ModemGnss::start() {
    // A second chain beside the running one would double the bursts.
    if (core_.settings.gnss_on) {
        return;
    }
    core_.settings.gnss_on = true;
    next_ = 0;
    const uint64_t gnss = ++gnss_run_;
    core_.later(
        core_.answer_delay_us() + kSecondUs, [this, gnss] { tick(gnss); }, true);
}

void ModemGnss::stop() {
    core_.settings.gnss_on = false;
    ++gnss_run_;
}

void ModemGnss::tick(uint64_t gnss) {
    if (gnss != gnss_run_ || !core_.settings.gnss_on) {
        return;
    }
    if (!track_.empty()) {
        // With five entries, ticks 1 to 5 send entries 0 to 4 and tick 6 sends entry 0 again. An
        // empty track skips the modulo by zero, yet the chain keeps ticking.
        ++next_;
        core_.send(2, modem_text::frame_all(track_[(next_ - 1) % track_.size()]));
    }
    core_.later(
        kSecondUs, [this, gnss] { tick(gnss); }, true);
}

}  // namespace vornsim
