// For tests that read local time: the process runs in a time zone of the
// test's choosing while a TimeZone lives, and gets its own back after.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

namespace vorn_test {

class TimeZone {
  public:
    explicit TimeZone(const char* tz) {
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        if (had_) {
            saved_ = old;
        }
        set(tz);
    }
    ~TimeZone() {
        if (had_) {
            setenv("TZ", saved_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    TimeZone(const TimeZone&) = delete;
    TimeZone& operator=(const TimeZone&) = delete;

    // Changes the zone; the one saved at construction still comes back.
    static void set(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }

  private:
    bool had_ = false;
    std::string saved_;
};

}  // namespace vorn_test
