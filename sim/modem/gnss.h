// The modem's GNSS receiver: while location reporting is on, one burst of
// NMEA sentences a second on UART2, taken in turn from a track (by default
// five seconds of a receiver that has no fix in the first second and then
// holds one).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/modem/core.h"

namespace vornsim {

class ModemGnss {
  public:
    using Track = std::vector<std::vector<std::string>>;

    explicit ModemGnss(ModemCore& core);

    void reset();
    // Reporting on (the first burst a second after the answer); already on:
    // nothing changes.
    void start();
    void stop();
    void set_track(const Track& seconds);

  private:
    void tick(uint64_t gnss);

    ModemCore& core_;
    Track track_;
    uint64_t gnss_run_ = 0;
    size_t next_ = 0;
};

}  // namespace vornsim
