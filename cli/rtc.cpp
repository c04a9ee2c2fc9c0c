/*
 * Reads the board's clock over I2C, or sets it from the system clock, and returns the outcome as a
 * status, a text, a report and a JSON object without printing anything. run_rtc checks the system
 * clock first when it is to write, then opens the bus, hands the descriptor to the read or the
 * write path and closes it. A write is framed by two reads: one for the report, one to prove that
 * the clock kept the time. Failures from every step are built by failure(), so their report and
 * JSON agree.
 */
#include "rtc.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "nelo-init/board_clock.h"
#include "options.h"
#include "platform/vorn_platform.h"

namespace vorn_cli {

namespace {

using vorn::board_clock::Reading;
using vorn::board_clock::SyncState;
using vorn::board_clock::Trust;

// A read back that differs from the time written by more than this did not
// keep it (the chip counts whole seconds, and the write takes a moment).
constexpr long long kReadBackSlackS = 2;

// These words go into the JSON result as "trust" and "previous_trust", so changing one changes
// what scripts see. The "?" is reached only by a value outside the cases listed.
const char* trust_name(Trust trust) {
    switch (trust) {
        case Trust::Good:
            return "good";
        case Trust::Unreadable:
            return "unreadable";
        case Trust::LostPower:
            return "lost_power";
        case Trust::Stopped:
            return "stopped";
        case Trust::NotADate:
            return "not_a_date";
        case Trust::TooEarly:
            return "too_early";
    }
    return "?";
}

// A clock that lost power, stopped or reads too early still holds fields that form a date: they
// can be shown, though not relied on. Trust::Good is therefore a stricter test than this one.
bool has_date(const Reading& r) {
    return r.trust != Trust::Unreadable && r.trust != Trust::NotADate;
}

// What the clock's fields stand for in seconds since 1970, whether or not
// it vouches for them; -1 when they hold no date.
long long reading_epoch(const Reading& r) {
    if (!has_date(r))
        return -1;
    // mktime may normalise the struct it is given, so it works on a copy. It takes the fields as
    // local time.
    struct tm fields = r.local;
    return static_cast<long long>(mktime(&fields));
}

std::string reading_text(const Reading& r) {
    char text[64];
    vorn::board_clock::format_reading(r, text, sizeof text);
    return text;
}

std::string registers_text(const Reading& r) {
    std::string t;
    for (int i = 0; i < vorn::board_clock::TIME_REGS; ++i) {
        // Room for a blank, two hex digits and the terminating NUL: registers 0x05 and 0x12 come
        // out as "05 12".
        char hex[4];
        std::snprintf(hex, sizeof hex, "%s%02x", i == 0 ? "" : " ", r.regs[i]);
        t += hex;
    }
    return t;
}

std::string local_text(time_t t) {
    struct tm local {};
    // The "?" remains when localtime_r cannot convert the time.
    char text[32] = "?";
    if (localtime_r(&t, &local) != nullptr)
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

std::string errno_text(int err) {
    return std::string(std::strerror(err)) + " (errno " + std::to_string(err) + ")";
}

// The fields of a reading in a JSON result.
void reading_fields(JsonObject& o, const Reading& r) {
    if (has_date(r)) {
        o.str("time", reading_text(r));
    } else {
        o.null("time");
    }
    const long long epoch = reading_epoch(r);
    // Negative covers a reading without a date and a failed mktime, which both give -1; JSON then
    // says null rather than a misleading number.
    if (epoch >= 0) {
        o.num("epoch", epoch);
    } else {
        o.null("epoch");
    }
    o.flag("vouches", r.trust == Trust::Good)
        .str("trust", trust_name(r.trust))
        .str("reason", vorn::board_clock::trust_text(r.trust))
        .str("registers", registers_text(r));
}

// Builds a failed outcome: `error` is the fixed key for scripts, `message` the explanation for
// people. `check`, the advice on what to do, goes only into the report, not into the JSON. The
// text is left unset, and a caller with a reading to show adds it afterwards.
RtcOutcome failure(const char* error, const std::string& message, const std::string& check,
                   int status) {
    RtcOutcome o;
    o.status = status;
    o.json.str("command", "rtc")
        .flag("ok", false)
        .str("error", error)
        .str("message", message)
        .num("exit", status);
    o.report = "vorn: rtc: " + message + "; " + check + "\n";
    return o;
}

// What to do about a bus that does not open.
const char* open_check(int err) {
    switch (err) {
        case ENOENT:
            return "I2C is not enabled: enable it with 'sudo raspi-config nonint do_i2c 0' or "
                   "'dtparam=i2c_arm=on' in the boot config (/boot/firmware/config.txt), then "
                   "reboot";
        // Both mean that permission was refused, so they share one piece of advice.
        case EACCES:
        case EPERM:
            return "run as root or as a member of the i2c group ('sudo usermod -aG i2c $USER', "
                   "then log in again)";
        default:
            return "check the I2C bus (ls -l /dev/i2c-1)";
    }
}

constexpr const char* kNotAnswering =
    "check that the board is fitted and powered (nelo-init runs at boot)";

// Opens the bus; on failure `*out` holds the outcome.
int open_bus(const vorn_platform& p, RtcOutcome* out) {
    // The caller owns the descriptor and must close it; a negative one means that `*out` is filled
    // in.
    const int fd = p.open("/dev/i2c-1", O_RDWR);
    if (fd < 0) {
        // Saved at once, because building the message makes calls that may change errno.
        const int err = errno;
        *out = failure("board", "cannot open /dev/i2c-1: " + errno_text(err), open_check(err),
                       EXIT_BOARD);
    }
    return fd;
}

// An unreadable clock ends with EXIT_BOARD and no reading fields. One that answers but does not
// vouch for its time ends with EXIT_CLOCK, yet still carries the text and the fields, so the user
// can see what it holds.
RtcOutcome read_board_clock(const vorn_platform& p, int fd) {
    const Reading r = vorn::board_clock::read_clock(p, fd);
    if (r.trust == Trust::Unreadable) {
        return failure("clock_unreadable",
                       "cannot read the board's clock at 0x51: " + errno_text(r.err), kNotAnswering,
                       EXIT_BOARD);
    }
    const char* reason = vorn::board_clock::trust_text(r.trust);
    const std::string time =
        has_date(r) ? reading_text(r) + " (local time)" : "no date (" + reading_text(r) + ")";
    RtcOutcome o;
    if (r.trust == Trust::Good) {
        o.json.str("command", "rtc").flag("ok", true);
        o.text = time + "; the clock vouches for it: " + reason;
    } else {
        // This replaces the whole outcome, so the text has to be set after it and the reading
        // fields appended last.
        o = failure("clock_not_vouched",
                    std::string("the board's clock does not vouch for its time: ") + reason,
                    "set it with 'vorn rtc --from-system' once the system clock is synchronised",
                    EXIT_CLOCK);
        o.text = time + "; the clock does not vouch for it: " + reason;
    }
    reading_fields(o.json, r);
    return o;
}

// What the clock held before it was written, for the report.
std::string before_text(const Reading& r) {
    switch (r.trust) {
        case Trust::Good:
            return "before, it read " + reading_text(r);
        case Trust::Unreadable:
            return "before, it could not be read (" + std::string(std::strerror(r.err)) + ")";
        case Trust::NotADate:
            return "before, it held no date (" + reading_text(r) + ")";
        default:
            return "before, it read " + reading_text(r) + " and did not vouch for it (" +
                   vorn::board_clock::trust_text(r.trust) + ")";
    }
}

// Sets the clock and proves it by reading it back. The caller must already have checked that the
// system clock is synchronised, as nothing here tests it.
RtcOutcome write_board_clock(const vorn_platform& p, int fd) {
    // Only for the report: a clock that cannot be read here does not stop the write.
    const Reading before = vorn::board_clock::read_clock(p, fd);
    time_t now = 0;
    // Taken after the first read, so that the time spent on that bus traffic does not make the
    // written time stale.
    p.time(&now);
    const std::string written = local_text(now);
    int err = 0;
    const int failed = vorn::board_clock::write_time(p, fd, now, &err);
    // A nonzero count means that some of the writes may have gone through, hence the advice that
    // the clock may hold part of the new time.
    if (failed != 0) {
        return failure("clock_write",
                       std::to_string(failed) + " of " +
                           std::to_string(vorn::board_clock::SET_WRITES) +
                           " writes to the board's clock at 0x51 failed: " + errno_text(err),
                       "it may hold part of the new time; check that the board is fitted and "
                       "powered, then run 'vorn rtc --from-system' again",
                       EXIT_BOARD);
    }
    const Reading after = vorn::board_clock::read_clock(p, fd);
    if (after.trust == Trust::Unreadable) {
        return failure("clock_unreadable",
                       "the board's clock was set to " + written +
                           " but cannot be read back: " + errno_text(after.err),
                       kNotAnswering, EXIT_BOARD);
    }
    // Seconds the clock is ahead of the time written. With 1000 written, a read back of 1001 gives
    // 1 and passes, while 1003 gives 3 and is refused. A reading without a date counts as -1 here,
    // but its trust already fails the test below.
    const long long drift = reading_epoch(after) - static_cast<long long>(now);
    if (after.trust != Trust::Good || drift < -kReadBackSlackS || drift > kReadBackSlackS) {
        const std::string got =
            has_date(after) ? reading_text(after) : "no date (" + reading_text(after) + ")";
        // The trust text is added only when the clock does not vouch for itself; with good trust
        // the two times in the message already show the mismatch.
        return failure("clock_write",
                       "the board's clock was set to " + written + " but reads back " + got +
                           (after.trust == Trust::Good
                                ? std::string()
                                : std::string(": ") + vorn::board_clock::trust_text(after.trust)),
                       "it does not keep the time written; check the clock and its battery",
                       EXIT_BOARD);
    }
    RtcOutcome o;
    o.text = "board clock set to " + written +
             " (local time) from the synchronised system clock; " + before_text(before);
    // "epoch" is the time written, not the one read back, which may differ by up to
    // kReadBackSlackS.
    o.json.str("command", "rtc")
        .flag("ok", true)
        .str("written", written)
        .num("epoch", static_cast<long long>(now));
    // Null stands for both an unreadable clock and one without a date; "previous_trust" tells them
    // apart.
    if (has_date(before)) {
        o.json.str("previous", reading_text(before));
    } else {
        o.json.null("previous");
    }
    o.json.str("previous_trust", trust_name(before.trust));
    return o;
}

// Whether the system clock may be written into the board's clock; on a
// refusal `*out` holds the outcome.
bool system_clock_usable(const vorn_platform& p, RtcOutcome* out) {
    // Anything but a definite yes refuses the write, so an unknown state counts as a no. The two
    // refusals share EXIT_CLOCK and differ in their "error" key.
    const vorn::board_clock::Sync sync = vorn::board_clock::system_clock_sync(p);
    if (sync.state == SyncState::Synchronised)
        return true;
    if (sync.state == SyncState::NotSynchronised) {
        *out = failure("not_synchronised",
                       "the system clock is not synchronised to a time source (adjtimex: "
                       "TIME_ERROR); nothing was written to the board's clock",
                       "run it again once a time daemon has synchronised the system clock "
                       "('timedatectl' says \"System clock synchronized: yes\"), or from a unit "
                       "ordered after time-sync.target",
                       EXIT_CLOCK);
    } else {
        *out = failure("sync_unknown",
                       "cannot tell whether the system clock is synchronised (adjtimex: " +
                           errno_text(sync.err) + "); nothing was written to the board's clock",
                       "run it again once 'timedatectl' says \"System clock synchronized: yes\"",
                       EXIT_CLOCK);
    }
    return false;
}

}  // namespace

// The synchronisation check comes before the bus is opened, so a refusal leaves the board
// untouched. After a successful open both paths return here even when they fail, which lets the
// single close below serve them all.
RtcOutcome run_rtc(const vorn_platform& p, bool from_system) {
    RtcOutcome o;
    if (from_system && !system_clock_usable(p, &o))
        return o;  // the bus was not opened
    const int fd = open_bus(p, &o);
    if (fd < 0)
        return o;
    o = from_system ? write_board_clock(p, fd) : read_board_clock(p, fd);
    p.close(fd);
    return o;
}

}  // namespace vorn_cli
