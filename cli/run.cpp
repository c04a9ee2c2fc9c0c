#include "run.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <string>

#include "platform/vorn_platform.h"
#include "vorn/lte.h"

namespace vorn_cli {

namespace {

// Provisioning steps as the driver numbers them (SetupAPNState).
constexpr int kApnSteps = 14;
const char* const kApnStepNames[kApnSteps] = {
    "define packet data context 1",
    "switch authentication of context 1 off",
    "define packet data context 2",
    "switch authentication of context 2 off",
    "restart the modem",
    "wait for the modem to answer",
    "set the modem's communication mode (AT+KCOMSET)",
    "switch eDRX on (cycle 20.48 s, paging time window 5.12 s)",
    "switch PSM off",
    "set the modem's serial rate to 9600 (AT+KNIPR)",
    "set the serial rate to 9600 (AT+IPR)",
    "set the modem's data parameters (AT+KXCFGNP)",
    "restart the modem",
    "wait for the modem to answer",
};

const char* meaning(int code) {
    switch (code) {
        case ERR_NONE:
            return "no error";
        case ERR_FAIL:
            return "the modem answered ERROR or a hardware step failed";
        case ERR_INVALID:
            return "the modem refused the request";
        case ERR_CONNECTED:
            return "a connection is already open";
        case ERR_NOT_CONNECTED:
            return "no connection is open";
        case ERR_NOCARRIER_0:
        case ERR_NOCARRIER_1:
        case ERR_NOCARRIER_2:
        case ERR_NOCARRIER_3:
            return "the modem could not open the connection";
        case ERR_STATE:
            return "the driver is busy or the board is not up";
        case ERR_TIMEOUT:
            return "no answer within the time limit";
        default:
            return "unknown result";
    }
}

const char* hint(int code, Cmd cmd) {
    switch (code) {
        case ERR_NOCARRIER_0:
        case ERR_NOCARRIER_1:
        case ERR_NOCARRIER_2:
        case ERR_NOCARRIER_3:
        case ERR_INVALID:
            if (cmd == Cmd::Send) {
                return "check the host and port, that the server is listening, and the network "
                       "registration (vorn status)";
            }
            return "check the values given and that the modem supports the setting";
        case ERR_FAIL:
            return "check the SIM card, the network registration (vorn status) and that the "
                   "modem supports the command";
        case ERR_STATE:
            return "check that no other program is using the board";
        case ERR_TIMEOUT:
            return "check that the modem is powered and that no other program is using the board";
        default:
            return "check the board";
    }
}

// --- output ---------------------------------------------------------------

std::string json_string(const std::string& text) {
    std::string s = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                s += "\\\"";
                break;
            case '\\':
                s += "\\\\";
                break;
            case '\n':
                s += "\\n";
                break;
            case '\r':
                s += "\\r";
                break;
            case '\t':
                s += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    s += buf;
                } else {
                    s += static_cast<char>(c);
                }
        }
    }
    return s + "\"";
}

// One JSON object, built field by field.
class Obj {
  public:
    explicit Obj(Cmd cmd) { str("command", command_name(cmd)); }
    Obj& str(const char* key, const std::string& v) { return raw(key, json_string(v)); }
    Obj& num(const char* key, long long v) { return raw(key, std::to_string(v)); }
    Obj& real(const char* key, double v, int decimals) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
        return raw(key, buf);
    }
    Obj& flag(const char* key, bool v) { return raw(key, v ? "true" : "false"); }
    void print(std::FILE* out) const {
        std::fprintf(out, "{%s}\n", body_.c_str());
        std::fflush(out);
    }

  private:
    Obj& raw(const char* key, const std::string& v) {
        if (!body_.empty())
            body_ += ",";
        body_ += json_string(key) + ":" + v;
        return *this;
    }
    std::string body_;
};

void text_line(const Io& io, const std::string& line) {
    std::fprintf(io.out, "%s\n", line.c_str());
    std::fflush(io.out);
}

std::string fmt(const char* format, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

// The failure message of the running command.  It is printed after the
// driver has been closed, so that it is the last line the user sees.
std::string g_failure;

// A failed driver call: one line naming the result code and what to check,
// and, with --json, an object saying so.
int fail(const Invocation& inv, const Io& io, const std::string& what, int exit_status,
         const char* check = nullptr) {
    const int code = Vorn_error;
    char line[1024];
    std::snprintf(line, sizeof line, "vorn: %s: %s: %s (%s); %s\n", command_name(inv.cmd),
                  what.c_str(), error_name(code),
                  code == ERR_NONE ? "the driver left no other result code" : meaning(code),
                  check ? check : hint(code, inv.cmd));
    g_failure = line;
    if (inv.json) {
        Obj(inv.cmd)
            .flag("ok", false)
            .str("error", error_name(code))
            .str("message", what)
            .num("exit", exit_status)
            .print(io.out);
    }
    return exit_status;
}

void ok_result(const Invocation& inv, const Io& io, const std::string& text) {
    if (inv.json) {
        Obj(inv.cmd).flag("ok", true).print(io.out);
    } else {
        text_line(io, text);
    }
}

// --- the tool's own waits and threads -----------------------------------

void nap_ms(const Io& io, int ms) {
    const auto us = static_cast<useconds_t>(ms) * 1000;
    if (io.platform) {
        io.platform->usleep(us);
    } else {
        usleep(us);
    }
}

uint32_t since_ms(uint32_t start) {
    return getmsec() - start;
}

uint32_t limit_ms(double seconds) {
    return static_cast<uint32_t>(seconds * 1000.0 + 0.5);
}

// --- commands -------------------------------------------------------------

int cmd_status(const Invocation& inv, const Io& io) {
    NETSTATUS st{};
    if (!lte_get_status(&st))
        return fail(inv, io, "could not read the indicators", EXIT_MODEM);
    if (inv.json) {
        Obj(inv.cmd).num("ind2", st.ind2).num("ind3", st.ind3).num("ind7", st.ind7).print(io.out);
    } else {
        text_line(io, "ind2: " + std::to_string(st.ind2));
        text_line(io, "ind3: " + std::to_string(st.ind3));
        text_line(io, "ind7: " + std::to_string(st.ind7));
    }
    return EXIT_OK;
}

int cmd_edrx(const Invocation& inv, const Io& io) {
    if (inv.setting != Setting::Read) {
        const bool on = inv.setting == Setting::On;
        if (!lte_set_edrx(on ? 1 : 0, static_cast<float>(inv.cycle_s),
                          static_cast<float>(inv.ptw_s))) {
            return fail(inv, io, on ? "could not switch eDRX on" : "could not switch eDRX off",
                        EXIT_MODEM);
        }
    }
    EDRXINFO e{};
    if (!lte_get_edrx(&e))
        return fail(inv, io, "could not read the eDRX setting", EXIT_MODEM);
    if (inv.json) {
        Obj(inv.cmd)
            .flag("enabled", e.enabled != 0)
            .real("cycle", e.cycle, 2)
            .real("ptw", e.ptw, 2)
            .print(io.out);
    } else if (e.enabled) {
        text_line(io, "eDRX: on, cycle " + fmt("%.2f", e.cycle) + " s, paging time window " +
                          fmt("%.2f", e.ptw) + " s");
    } else {
        text_line(io, "eDRX: off");
    }
    return EXIT_OK;
}

std::string timer_text(int32_t seconds) {
    return seconds < 0 ? std::string("deactivated") : std::to_string(seconds) + " s";
}

int cmd_psm(const Invocation& inv, const Io& io) {
    if (inv.setting != Setting::Read) {
        const bool on = inv.setting == Setting::On;
        if (!lte_set_psm(on ? 1 : 0, inv.tau_s, inv.active_s)) {
            return fail(inv, io, on ? "could not switch PSM on" : "could not switch PSM off",
                        EXIT_MODEM);
        }
    }
    PSMINFO p{};
    if (!lte_get_psm(&p))
        return fail(inv, io, "could not read the PSM setting", EXIT_MODEM);
    if (inv.json) {
        Obj(inv.cmd)
            .flag("enabled", p.enabled != 0)
            .num("tau", p.tau)
            .num("active_time", p.active_time)
            .print(io.out);
    } else {
        text_line(io, std::string("PSM: ") + (p.enabled ? "on" : "off") + ", periodic update " +
                          timer_text(p.tau) + ", active time " + timer_text(p.active_time));
    }
    return EXIT_OK;
}

// Prints the provisioning steps as they begin, from a thread of its own
// while lte_setupAPN blocks the caller.
struct ApnProgress {
    const Invocation* inv;
    const Io* io;
    std::atomic<bool> done{false};
    int shown = 0;  // steps printed so far

    void show_through(int step) {
        for (; shown < step && shown < kApnSteps; ++shown) {
            const int n = shown + 1;
            if (inv->json) {
                Obj(inv->cmd)
                    .num("step", n)
                    .num("of", kApnSteps)
                    .str("action", kApnStepNames[n - 1])
                    .print(io->out);
            } else {
                text_line(*io, "step " + std::to_string(n) + "/" + std::to_string(kApnSteps) +
                                   ": " + kApnStepNames[n - 1]);
            }
        }
    }

    static void* watch(void* arg) {
        auto* self = static_cast<ApnProgress*>(arg);
        while (!self->done.load()) {
            const int state = SetupAPNState;
            if (state >= 1 && state <= kApnSteps)
                self->show_through(state);
            nap_ms(*self->io, 10);
        }
        return nullptr;
    }
};

int cmd_apn(const Invocation& inv, const Io& io) {
    ApnProgress progress;
    progress.inv = &inv;
    progress.io = &io;
    pthread_t watcher;
    const int started = io.platform
                            ? io.platform->thread_create(&watcher, ApnProgress::watch, &progress)
                            : pthread_create(&watcher, nullptr, ApnProgress::watch, &progress);
    const APNINFO info{inv.pdp_type.c_str(), inv.apn.c_str()};
    const int ok = lte_setupAPN(&info);
    const int code = Vorn_error;
    progress.done = true;
    if (started == 0) {
        if (io.platform) {
            io.platform->thread_join(watcher, nullptr);
        } else {
            pthread_join(watcher, nullptr);
        }
    }
    Vorn_error = code;
    const int final_state = SetupAPNState;  // k + 1 when step k failed, 15 when all ran
    progress.show_through(final_state - 1);
    if (!ok) {
        if (final_state >= 2 && final_state <= kApnSteps) {
            const int step = final_state - 1;
            return fail(
                inv, io,
                "step " + std::to_string(step) + " (" + kApnStepNames[step - 1] + ") failed",
                EXIT_MODEM);
        }
        if (final_state == kApnSteps + 1) {
            return fail(inv, io, "the modem did not answer after its final restart", EXIT_MODEM);
        }
        return fail(inv, io, "the provisioning did not start", EXIT_MODEM);
    }
    if (inv.json) {
        Obj(inv.cmd)
            .flag("ok", true)
            .str("apn", inv.apn)
            .str("pdp_type", inv.pdp_type)
            .print(io.out);
    } else {
        text_line(io, "APN \"" + inv.apn +
                          "\" provisioned (PDP type of context 2: " + inv.pdp_type + ")");
    }
    return EXIT_OK;
}

std::string utc_text(double seconds) {
    const auto t = static_cast<time_t>(seconds);
    struct tm tm {};
    char buf[32] = "?";
    if (gmtime_r(&t, &tm) != nullptr)
        std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

int cmd_gnss(const Invocation& inv, const Io& io) {
    if (!lte_loc_start())
        return fail(inv, io, "could not switch GNSS reporting on", EXIT_MODEM);
    const uint32_t start = getmsec();
    const uint32_t limit = limit_ms(inv.timeout_s);
    int fixes = 0;
    while (fixes < inv.count && since_ms(start) < limit) {
        LOCINFO loc{};
        if (!lte_loc_receive(&loc))
            continue;  // waits up to 300 ms for a sentence
        // A sentence without a fix (receiver still searching) reads as 0, 0.
        if (loc.latitude == 0.0 && loc.longitude == 0.0)
            continue;
        ++fixes;
        if (inv.json) {
            Obj(inv.cmd)
                .real("latitude", loc.latitude, 6)
                .real("longitude", loc.longitude, 6)
                .real("time", loc.time, 0)
                .str("utc", utc_text(loc.time))
                .print(io.out);
        } else {
            text_line(io, fmt("%.6f", loc.latitude) + " " + fmt("%.6f", loc.longitude) + " " +
                              utc_text(loc.time));
        }
    }
    const int stopped = lte_loc_stop();
    if (fixes == 0) {
        Vorn_error = ERR_TIMEOUT;
        return fail(inv, io, "no fix within " + fmt("%g", inv.timeout_s) + " s", EXIT_MODEM);
    }
    if (!stopped)
        return fail(inv, io, "could not switch GNSS reporting off", EXIT_MODEM);
    return EXIT_OK;
}

void reply_line(const Invocation& inv, const Io& io, std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    if (inv.json) {
        Obj(inv.cmd).str("line", line).print(io.out);
    } else {
        text_line(io, line);
    }
}

constexpr int kConnectLimitMs = 30000;
constexpr int kSendLimitMs = 10000;

int cmd_send(const Invocation& inv, const Io& io) {
    const std::string where = inv.host + ":" + std::to_string(inv.port);
    if (!lte_connect(inv.host.c_str(), inv.port, kConnectLimitMs)) {
        return fail(inv, io, "could not connect to " + where, EXIT_MODEM);
    }
    const int length = static_cast<int>(inv.text.size());
    const int sent = lte_send(inv.text.data(), length, kSendLimitMs);
    if (sent != length) {
        if (Vorn_error == ERR_NONE)
            Vorn_error = ERR_TIMEOUT;
        lte_disconnect();
        return fail(
            inv, io,
            "sent " + std::to_string(sent) + " of " + std::to_string(length) + " bytes to " + where,
            EXIT_MODEM);
    }

    const uint32_t start = getmsec();
    const uint32_t limit = limit_ms(inv.timeout_s);
    std::string partial;
    int printed = 0;
    bool hung_up = false, drained_after_hang_up = false;
    while (inv.lines == 0 || printed < inv.lines) {
        char chunk[1025];
        const int n = lte_receive_line_ch1(chunk, sizeof chunk);  // never waits
        if (n > 1) {
            partial.append(chunk, static_cast<size_t>(n - 1));
            if (partial.back() == '\n') {
                reply_line(inv, io, partial);
                partial.clear();
                ++printed;
            }
            continue;
        }
        if (!lte_is_connected()) {
            // Bytes that came just before the end are read once more.
            if (drained_after_hang_up) {
                hung_up = true;
                break;
            }
            drained_after_hang_up = true;
            continue;
        }
        if (since_ms(start) >= limit)
            break;
        nap_ms(io, 10);
    }
    if (!partial.empty()) {  // a last line without its line feed
        reply_line(inv, io, partial);
        ++printed;
    }
    lte_disconnect();
    if (inv.json) {
        Obj(inv.cmd)
            .flag("ok", true)
            .str("host", inv.host)
            .num("port", inv.port)
            .num("sent", sent)
            .num("lines", printed)
            .flag("hung_up", hung_up)
            .print(io.out);
    } else if (printed == 0) {
        std::fprintf(
            io.err, "vorn: send: no reply from %s %s\n", where.c_str(),
            hung_up ? "before it hung up" : ("within " + fmt("%g", inv.timeout_s) + " s").c_str());
    }
    return EXIT_OK;
}

int dispatch(const Invocation& inv, const Io& io) {
    switch (inv.cmd) {
        case Cmd::Status:
            return cmd_status(inv, io);
        case Cmd::Edrx:
            return cmd_edrx(inv, io);
        case Cmd::Psm:
            return cmd_psm(inv, io);
        case Cmd::Apn:
            return cmd_apn(inv, io);
        case Cmd::Gnss:
            return cmd_gnss(inv, io);
        case Cmd::Send:
            return cmd_send(inv, io);
        case Cmd::Reset:
            if (!lte_reset())
                return fail(inv, io, "could not restart the modem", EXIT_MODEM);
            ok_result(inv, io, "modem restarting");
            return EXIT_OK;
        case Cmd::Shutdown:
            if (!lte_shutdown())
                return fail(inv, io, "could not power the modem down", EXIT_MODEM);
            ok_result(inv, io, "modem powered down");
            return EXIT_OK;
        case Cmd::FactoryReset:
            if (!lte_factory_reset()) {
                return fail(inv, io, "could not reset the modem to its factory settings",
                            EXIT_MODEM);
            }
            ok_result(inv, io, "modem reset to its factory settings");
            return EXIT_OK;
        case Cmd::None:
            break;
    }
    return EXIT_USAGE;
}

}  // namespace

const char* error_name(int code) {
    static const char* const names[] = {
        "ERR_NONE",          "ERR_FAIL",        "ERR_INVALID",     "ERR_CONNECTED",
        "ERR_NOT_CONNECTED", "ERR_NOCARRIER_0", "ERR_NOCARRIER_1", "ERR_NOCARRIER_2",
        "ERR_NOCARRIER_3",   "ERR_STATE",       "ERR_TIMEOUT",
    };
    if (code < 0 || code >= static_cast<int>(sizeof names / sizeof names[0]))
        return "ERR_?";
    return names[code];
}

int run(const Invocation& inv, const Io& io) {
    g_failure.clear();
    int status;
    if (lte_open()) {
        status = dispatch(inv, io);
    } else {
        status = fail(inv, io, "the board did not come up", EXIT_BOARD,
                      "check that nelo-init has run (board GPIOs exported, board powered), that "
                      "/dev/i2c-1 exists (I2C enabled) and that this user may read and write it "
                      "and /sys/class/gpio (groups i2c and gpio)");
    }
    lte_close();
    std::fflush(stdout);  // the driver's own lines
    if (!g_failure.empty()) {
        std::fputs(g_failure.c_str(), io.err);
        std::fflush(io.err);
    }
    return status;
}

}  // namespace vorn_cli
