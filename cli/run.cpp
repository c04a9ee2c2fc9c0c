#include "run.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>

#include "format.h"
#include "platform/vorn_platform.h"
#include "rtc.h"
#include "stop.h"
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

// The driver's result code of the call just made.  Read right after each
// call, in this one place.
int last_code() {
    return lte_last_error();
}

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

std::string fmt(const char* format, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

// --- one run --------------------------------------------------------------

// What the main thread, the watcher thread and the signal thread share
// while a command runs.
struct Session {
    Session(const Invocation& i, const Io& o) : inv(i), io(o), out(*o.out) {}
    const Invocation& inv;
    const Io& io;
    Output& out;
    // The failure message of the command.  It is printed after the driver
    // has been closed, so that it is the last line the user sees.
    std::string failure;
    // The command's final result has been printed (or is being printed).
    std::atomic<bool> finished{false};
    // lte_close is never run twice at once (the watcher and the main
    // thread both close the board).
    std::mutex board;
};

// The running session, for the signal thread's forced stop.
std::mutex g_session_mutex;
Session* g_session = nullptr;

bool stop_wanted(const Session& s) {
    return stop_signal() != 0 || s.out.failed();
}

void close_board(Session& s) {
    const std::lock_guard<std::mutex> hold(s.board);
    lte_close();
}

JsonObject object(Cmd cmd) {
    JsonObject o;
    o.str("command", command_name(cmd));
    return o;
}

// A record that comes before the result (a step, a fix, a reply line).
void record(Session& s, const JsonObject& o) {
    s.out.write(o.line());
}

void text_line(Session& s, const std::string& line) {
    s.out.write(line + "\n");
}

// The command's one final result.
void result(Session& s, const JsonObject& o) {
    if (!s.finished.exchange(true))
        s.out.write(o.line());
}

// A failed driver call: one line naming the result code and what to check,
// and, with --json, an object saying so.
int fail(Session& s, const std::string& what, int exit_status, int code,
         const char* check = nullptr) {
    char line[1024];
    std::snprintf(line, sizeof line, "vorn: %s: %s: %s (%s); %s\n", command_name(s.inv.cmd),
                  what.c_str(), error_name(code),
                  code == ERR_NONE ? "the driver left no other result code" : meaning(code),
                  check ? check : hint(code, s.inv.cmd));
    s.failure = line;
    if (s.inv.json) {
        result(s, object(s.inv.cmd)
                      .flag("ok", false)
                      .str("error", error_name(code))
                      .str("message", what)
                      .num("exit", exit_status));
    } else {
        s.finished = true;
    }
    return exit_status;
}

JsonObject interrupted_object(Cmd cmd, int signo, const std::string& message) {
    return object(cmd)
        .flag("ok", false)
        .str("error", "interrupted")
        .str("signal", signal_name(signo))
        .str("message", message)
        .num("exit", signal_exit_status(signo));
}

// The command stops at a safe point because a stop was requested or
// standard output failed; `what` says how far it got.
int stopped(Session& s, const std::string& what) {
    const int signo = stop_signal();
    const std::string name = command_name(s.inv.cmd);
    if (signo == 0) {
        // Standard output failed: nothing more can be printed there.
        s.failure =
            "vorn: " + name + ": stopped: standard output could not be written; " + what + "\n";
        s.finished = true;
        return EXIT_OUTPUT;
    }
    const std::string message = std::string("interrupted by ") + signal_name(signo) + "; " + what;
    s.failure = "vorn: " + name + ": " + message + "\n";
    if (s.inv.json) {
        result(s, interrupted_object(s.inv.cmd, signo, message));
    } else {
        s.finished = true;
    }
    return signal_exit_status(signo);
}

int succeeded(Session& s, const std::string& text) {
    if (s.inv.json) {
        result(s, object(s.inv.cmd).flag("ok", true));
    } else {
        text_line(s, text);
        s.finished = true;
    }
    return EXIT_OK;
}

// --- the tool's own waits and threads -----------------------------------

void nap_ms(const Io& io, int ms) {
    io.platform->usleep(static_cast<unsigned int>(ms) * 1000u);
}

// Milliseconds on the monotonic clock of the tool's platform table (its
// clock_monotonic entry; CLOCK_MONOTONIC where the table has none), which no
// setting of the system time moves: the tool's own limits are measured on
// it, so that a time daemon stepping the wall clock neither ends a wait
// early nor holds it.
int64_t monotonic_ms(const Io& io) {
    const vorn_platform& p = *io.platform;
    timespec ts{};
    if (p.clock_monotonic == nullptr || p.clock_monotonic(&ts) != 0) {
        clock_gettime(CLOCK_MONOTONIC, &ts);
    }
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t since_ms(const Io& io, int64_t start) {
    return monotonic_ms(io) - start;
}

int64_t limit_ms(double seconds) {
    return static_cast<int64_t>(seconds * 1000.0 + 0.5);
}

// Runs beside a driver call that may block for long on the main thread.
// Every 10 ms it shows the provisioning's progress (for apn), and when a
// stop is wanted or the call's own limit has passed, it closes the board:
// that ends the call (the driver's waits end when its receive thread is
// stopped), after the command line under way was written whole.
class Watcher {
  public:
    enum class Closed { No, Stop, Limit };

    // `limit` 0: no limit of the tool's own.  `progress`: print the
    // provisioning steps as they begin.
    Watcher(Session& s, int64_t limit, bool progress)
        : s_(s), limit_(limit), progress_(progress), start_(monotonic_ms(s.io)) {
        running_ = s.io.platform->thread_create(&thread_, &Watcher::main, this) == 0;
    }
    ~Watcher() { finish(); }
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // False when its thread could not be started: the call then runs
    // without it.
    bool running() const { return running_; }

    // Stops the thread; afterwards closed() is final.
    void finish() {
        if (!running_)
            return;
        done_ = true;
        s_.io.platform->thread_join(thread_, nullptr);
        running_ = false;
    }

    Closed closed() const { return closed_.load(); }

    // Prints the provisioning steps up to `step` that were not printed yet.
    void show_steps_through(int step) {
        for (; shown_ < step && shown_ < kApnSteps; ++shown_) {
            const int n = shown_ + 1;
            if (s_.inv.json) {
                record(s_, object(s_.inv.cmd)
                               .num("step", n)
                               .num("of", kApnSteps)
                               .str("action", kApnStepNames[n - 1]));
            } else {
                text_line(s_, "step " + std::to_string(n) + "/" + std::to_string(kApnSteps) + ": " +
                                  kApnStepNames[n - 1]);
            }
        }
    }

  private:
    static void* main(void* arg) {
        auto* self = static_cast<Watcher*>(arg);
        while (!self->done_.load()) {
            if (self->progress_) {
                const int state = SetupAPNState;
                if (state >= 1 && state <= kApnSteps)
                    self->show_steps_through(state);
            }
            if (self->closed_.load() == Closed::No) {
                Closed why = Closed::No;
                if (stop_wanted(self->s_)) {
                    why = Closed::Stop;
                } else if (self->limit_ != 0 &&
                           since_ms(self->s_.io, self->start_) >= self->limit_) {
                    why = Closed::Limit;
                }
                if (why != Closed::No) {
                    self->closed_ = why;
                    close_board(self->s_);
                }
            }
            nap_ms(self->s_.io, 10);
        }
        return nullptr;
    }

    Session& s_;
    const int64_t limit_;
    const bool progress_;
    const int64_t start_;
    pthread_t thread_{};
    bool running_ = false;
    std::atomic<bool> done_{false};
    std::atomic<Closed> closed_{Closed::No};
    int shown_ = 0;  // provisioning steps printed so far
};

// --- commands -------------------------------------------------------------

int cmd_status(Session& s) {
    NETSTATUS st{};
    if (!lte_get_status(&st))
        return fail(s, "could not read the indicators", EXIT_MODEM, last_code());
    if (s.inv.json) {
        result(s, object(s.inv.cmd)
                      .flag("ok", true)
                      .num("ind2", st.ind2)
                      .num("ind3", st.ind3)
                      .num("ind7", st.ind7));
    } else {
        text_line(s, "ind2: " + std::to_string(st.ind2));
        text_line(s, "ind3: " + std::to_string(st.ind3));
        text_line(s, "ind7: " + std::to_string(st.ind7));
    }
    return EXIT_OK;
}

int cmd_edrx(Session& s) {
    const Invocation& inv = s.inv;
    if (inv.setting != Setting::Read) {
        const bool on = inv.setting == Setting::On;
        if (!lte_set_edrx(on ? 1 : 0, static_cast<float>(inv.cycle_s),
                          static_cast<float>(inv.ptw_s))) {
            return fail(s, on ? "could not switch eDRX on" : "could not switch eDRX off",
                        EXIT_MODEM, last_code());
        }
        if (stop_wanted(s)) {
            return stopped(s, std::string("eDRX was switched ") + (on ? "on" : "off") +
                                  "; the setting was not read back");
        }
    }
    EDRXINFO e{};
    if (!lte_get_edrx(&e))
        return fail(s, "could not read the eDRX setting", EXIT_MODEM, last_code());
    // The driver reports the table's values in a double that carries the
    // residue of single precision (20.479999542236328); each is mapped to
    // the entry of the eDRX table it stands for and printed exactly.
    const std::string cycle = hundredths_text(edrx_cycle_hundredths(e.cycle));
    const std::string ptw = hundredths_text(edrx_ptw_hundredths(e.ptw));
    if (inv.json) {
        result(s, object(inv.cmd)
                      .flag("ok", true)
                      .flag("enabled", e.enabled != 0)
                      .number_text("cycle", cycle)
                      .number_text("ptw", ptw));
    } else if (e.enabled) {
        text_line(s, "eDRX: on, cycle " + cycle + " s, paging time window " + ptw + " s");
    } else {
        text_line(s, "eDRX: off");
    }
    return EXIT_OK;
}

std::string timer_text(int32_t seconds) {
    return seconds < 0 ? std::string("deactivated") : std::to_string(seconds) + " s";
}

int cmd_psm(Session& s) {
    const Invocation& inv = s.inv;
    if (inv.setting != Setting::Read) {
        const bool on = inv.setting == Setting::On;
        if (!lte_set_psm(on ? 1 : 0, inv.tau_s, inv.active_s)) {
            return fail(s, on ? "could not switch PSM on" : "could not switch PSM off", EXIT_MODEM,
                        last_code());
        }
        if (stop_wanted(s)) {
            return stopped(s, std::string("PSM was switched ") + (on ? "on" : "off") +
                                  "; the setting was not read back");
        }
    }
    PSMINFO p{};
    if (!lte_get_psm(&p))
        return fail(s, "could not read the PSM setting", EXIT_MODEM, last_code());
    if (inv.json) {
        result(s, object(inv.cmd)
                      .flag("ok", true)
                      .flag("enabled", p.enabled != 0)
                      .num("tau", p.tau)
                      .num("active_time", p.active_time));
    } else {
        text_line(s, std::string("PSM: ") + (p.enabled ? "on" : "off") + ", periodic update " +
                         timer_text(p.tau) + ", active time " + timer_text(p.active_time));
    }
    return EXIT_OK;
}

std::string step_text(int step) {
    return "step " + std::to_string(step) + " (" + kApnStepNames[step - 1] + ")";
}

int cmd_apn(Session& s) {
    const Invocation& inv = s.inv;
    const APNINFO info{inv.pdp_type.c_str(), inv.apn.c_str()};
    Watcher watcher(s, 0, true);
    const int ok = lte_setupAPN(&info);
    const int code = last_code();
    watcher.finish();
    const int final_state = SetupAPNState;  // k + 1 when step k failed, 15 when all ran
    watcher.show_steps_through(final_state - 1);
    if (!ok && watcher.closed() == Watcher::Closed::Stop) {
        if (final_state >= 2 && final_state <= kApnSteps + 1) {
            const int step = final_state - 1;
            const std::string done =
                step == 1 ? std::string("no step was completed")
                          : "steps 1 to " + std::to_string(step - 1) + " were completed";
            return stopped(s, "stopped during " + step_text(step) + ", whose command was sent; " +
                                  done + "; the provisioning is incomplete: run vorn apn again");
        }
        return stopped(s, "the provisioning did not start");
    }
    if (!ok) {
        if (final_state >= 2 && final_state <= kApnSteps) {
            return fail(s, step_text(final_state - 1) + " failed", EXIT_MODEM, code);
        }
        if (final_state == kApnSteps + 1) {
            return fail(s, "the modem did not answer after its final restart", EXIT_MODEM, code);
        }
        return fail(s, "the provisioning did not start", EXIT_MODEM, code);
    }
    if (inv.json) {
        result(s,
               object(inv.cmd).flag("ok", true).str("apn", inv.apn).str("pdp_type", inv.pdp_type));
    } else {
        text_line(
            s, "APN \"" + inv.apn + "\" provisioned (PDP type of context 2: " + inv.pdp_type + ")");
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

std::string count_text(int n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

int cmd_gnss(Session& s) {
    const Invocation& inv = s.inv;
    if (!lte_loc_start())
        return fail(s, "could not switch GNSS reporting on", EXIT_MODEM, last_code());
    const int64_t start = monotonic_ms(s.io);
    const int64_t limit = limit_ms(inv.timeout_s);
    int fixes = 0;
    // A stop is looked at between sentences (each read waits at most 300 ms).
    while (fixes < inv.count && since_ms(s.io, start) < limit && !stop_wanted(s)) {
        LOCINFO loc{};
        if (!lte_loc_receive(&loc))
            continue;
        // A sentence without a fix (receiver still searching) reads as 0, 0.
        if (loc.latitude == 0.0 && loc.longitude == 0.0)
            continue;
        ++fixes;
        if (inv.json) {
            record(s, object(inv.cmd)
                          .real("latitude", loc.latitude, 6)
                          .real("longitude", loc.longitude, 6)
                          .real("time", loc.time, 0)
                          .str("utc", utc_text(loc.time)));
        } else {
            text_line(s, fmt("%.6f", loc.latitude) + " " + fmt("%.6f", loc.longitude) + " " +
                             utc_text(loc.time));
        }
    }
    const int stopped_reporting = lte_loc_stop();
    const int stop_code = last_code();
    if (fixes < inv.count && stop_wanted(s)) {
        return stopped(s, "after " + count_text(fixes, "fix", "fixes") + "; GNSS reporting was " +
                              (stopped_reporting ? "switched off" : "not switched off"));
    }
    if (fixes == 0) {
        return fail(s, "no fix within " + fmt("%g", inv.timeout_s) + " s", EXIT_MODEM, ERR_TIMEOUT);
    }
    if (!stopped_reporting)
        return fail(s, "could not switch GNSS reporting off", EXIT_MODEM, stop_code);
    if (inv.json) {
        result(s, object(inv.cmd).flag("ok", true).num("fixes", fixes));
    } else {
        s.finished = true;
    }
    return EXIT_OK;
}

void reply_line(Session& s, std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    if (s.inv.json) {
        record(s, object(s.inv.cmd).bytes("line", line));
    } else {
        text_line(s, line);
    }
}

constexpr int64_t kConnectLimitMs = 30000;
constexpr int kSendLimitMs = 10000;

// Runs `call` with a watcher beside it (limit 0: none of the tool's own);
// when the watcher could not start, `fallback` runs instead.
int watched(Session& s, int64_t limit, const std::function<int()>& call,
            const std::function<int()>& fallback, Watcher::Closed* closed, int* code) {
    Watcher watcher(s, limit, false);
    if (!watcher.running()) {
        const int r = fallback();
        *code = last_code();
        *closed = Watcher::Closed::No;
        return r;
    }
    const int r = call();
    *code = last_code();
    watcher.finish();
    *closed = watcher.closed();
    return r;
}

int cmd_send(Session& s) {
    const Invocation& inv = s.inv;
    const std::string where = inv.host + ":" + std::to_string(inv.port);
    Watcher::Closed closed = Watcher::Closed::No;
    int code = ERR_NONE;

    // The connect waits without a limit of its own: the watcher ends it on
    // a stop, or after the tool's limit, by closing the board.
    const int connected = watched(
        s, kConnectLimitMs, [&] { return lte_connect(inv.host.c_str(), inv.port, -1); },
        [&] { return lte_connect(inv.host.c_str(), inv.port, static_cast<int>(kConnectLimitMs)); },
        &closed, &code);
    if (closed != Watcher::Closed::No) {
        if (connected)
            lte_disconnect();
        if (closed == Watcher::Closed::Stop)
            return stopped(s, "stopped while connecting to " + where + "; nothing was sent");
        return fail(s,
                    "could not connect to " + where + " within " +
                        std::to_string(kConnectLimitMs / 1000) + " s",
                    EXIT_MODEM, ERR_TIMEOUT);
    }
    if (!connected)
        return fail(s, "could not connect to " + where, EXIT_MODEM, code);
    if (stop_wanted(s)) {
        lte_disconnect();
        return stopped(s, "connected to " + where + ", then hung up; nothing was sent");
    }

    const int length = static_cast<int>(inv.text.size());
    const int sent = watched(
        s, 0, [&] { return lte_send(inv.text.data(), length, kSendLimitMs); },
        [&] { return lte_send(inv.text.data(), length, kSendLimitMs); }, &closed, &code);
    const std::string sent_text =
        "sent " + std::to_string(sent) + " of " + std::to_string(length) + " bytes to " + where;
    if (closed == Watcher::Closed::Stop)
        return stopped(s, sent_text + "; the connection was closed");
    if (sent != length) {
        lte_disconnect();
        return fail(s, sent_text, EXIT_MODEM, code == ERR_NONE ? ERR_TIMEOUT : code);
    }

    const int64_t start = monotonic_ms(s.io);
    const int64_t limit = limit_ms(inv.timeout_s);
    std::string partial;
    int printed = 0;
    bool hung_up = false, drained_after_hang_up = false, stopping = false;
    // A stop is looked at between polls of the received lines (every 10 ms).
    while (inv.lines == 0 || printed < inv.lines) {
        if (stop_wanted(s)) {
            stopping = true;
            break;
        }
        char chunk[1025];
        const int n = lte_receive_line_ch1(chunk, sizeof chunk);  // never waits
        if (n > 1) {
            partial.append(chunk, static_cast<size_t>(n - 1));
            if (partial.back() == '\n') {
                reply_line(s, partial);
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
        if (since_ms(s.io, start) >= limit)
            break;
        nap_ms(s.io, 10);
    }
    if (!partial.empty()) {  // a last line without its line feed
        reply_line(s, partial);
        ++printed;
    }
    lte_disconnect();
    if (stopping) {
        return stopped(s, sent_text + " and printed " +
                              count_text(printed, "reply line", "reply lines") +
                              "; the connection was closed");
    }
    if (inv.json) {
        result(s, object(inv.cmd)
                      .flag("ok", true)
                      .str("host", inv.host)
                      .num("port", inv.port)
                      .num("sent", sent)
                      .num("lines", printed)
                      .flag("hung_up", hung_up));
    } else {
        s.finished = true;
        if (printed == 0) {
            std::fprintf(s.io.err, "vorn: send: no reply from %s %s\n", where.c_str(),
                         hung_up ? "before it hung up"
                                 : ("within " + fmt("%g", inv.timeout_s) + " s").c_str());
        }
    }
    return EXIT_OK;
}

// The board's clock on the bus alone: no bring-up, so nothing of the driver
// runs and there is nothing to close.
int cmd_rtc(Session& s) {
    const RtcOutcome o = run_rtc(*s.io.platform, s.inv.from_system);
    if (s.inv.json) {
        result(s, o.json);
    } else {
        if (!o.text.empty())
            text_line(s, o.text);
        s.finished = true;
    }
    s.failure = o.report;
    return o.status;
}

int dispatch(Session& s) {
    switch (s.inv.cmd) {
        case Cmd::Status:
            return cmd_status(s);
        case Cmd::Edrx:
            return cmd_edrx(s);
        case Cmd::Psm:
            return cmd_psm(s);
        case Cmd::Apn:
            return cmd_apn(s);
        case Cmd::Gnss:
            return cmd_gnss(s);
        case Cmd::Send:
            return cmd_send(s);
        case Cmd::Reset:
            if (!lte_reset())
                return fail(s, "could not restart the modem", EXIT_MODEM, last_code());
            return succeeded(s, "modem restarting");
        case Cmd::Shutdown:
            if (!lte_shutdown())
                return fail(s, "could not power the modem down", EXIT_MODEM, last_code());
            return succeeded(s, "modem powered down");
        case Cmd::FactoryReset:
            if (!lte_factory_reset()) {
                return fail(s, "could not reset the modem to its factory settings", EXIT_MODEM,
                            last_code());
            }
            return succeeded(s, "modem reset to its factory settings");
        case Cmd::Rtc:  // run without bring-up
        case Cmd::None:
            break;
    }
    return EXIT_USAGE;
}

bool is_signal_status(int status) {
    return status > 128;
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

int with_output_status(int status, Output& out, std::FILE* err) {
    if (!out.failed() || is_signal_status(status))
        return status;
    if (out.take_failure_report()) {
        std::fprintf(err, "vorn: standard output: %s; the results were not all written\n",
                     std::strerror(out.error()));
        std::fflush(err);
    }
    return EXIT_OUTPUT;
}

int report_early_failure(const Invocation& inv, Output& out, Cmd cmd, const std::string& error,
                         const std::string& message, int exit_status) {
    if (inv.json) {
        out.write(object(cmd)
                      .flag("ok", false)
                      .str("error", error)
                      .str("message", message)
                      .num("exit", exit_status)
                      .line());
    }
    return exit_status;
}

void report_forced_stop(int signo) {
    std::unique_lock<std::mutex> hold(g_session_mutex, std::try_to_lock);
    Session* s = hold.owns_lock() ? g_session : nullptr;
    if (s != nullptr && s->inv.json && !s->finished.exchange(true)) {
        s->out.try_write(interrupted_object(s->inv.cmd, signo,
                                            std::string("interrupted by ") + signal_name(signo) +
                                                "; stopped at once by a second signal, without "
                                                "closing the board")
                             .line());
    }
    std::fprintf(stderr, "vorn: stopped at once by a second %s, without closing the board\n",
                 signal_name(signo));
    std::fflush(stderr);
}

int run(const Invocation& inv, const Io& io) {
    Session s(inv, io);
    {
        const std::lock_guard<std::mutex> hold(g_session_mutex);
        g_session = &s;
    }
    const bool bring_up = inv.cmd != Cmd::Rtc;
    int status;
    if (stop_wanted(s)) {
        status = stopped(s, bring_up ? "before bring-up; the board was not touched"
                                     : "the board was not touched");
    } else if (!bring_up) {
        status = cmd_rtc(s);
    } else if (lte_open()) {
        if (stop_wanted(s)) {
            status = stopped(s, "after bring-up; nothing was asked of the modem");
        } else {
            status = dispatch(s);
        }
    } else {
        status = fail(s, "the board did not come up", EXIT_BOARD, last_code(),
                      "check that nelo-init has run (board GPIOs exported, board powered), that "
                      "/dev/i2c-1 exists (I2C enabled) and that this user may read and write it "
                      "and /sys/class/gpio (groups i2c and gpio)");
    }
    if (bring_up)
        close_board(s);
    std::fflush(stdout);  // the driver's own lines
    if (!s.failure.empty()) {
        std::fputs(s.failure.c_str(), io.err);
        std::fflush(io.err);
    }
    status = with_output_status(status, *io.out, io.err);
    {
        const std::lock_guard<std::mutex> hold(g_session_mutex);
        g_session = nullptr;
    }
    return status;
}

}  // namespace vorn_cli
