/*
 * Simulates the board's modem: control lines switch it on and off, commands arrive on channel 2,
 * and connection data passes over channel 1 to and from a loopback TCP server. Command bytes are
 * collected into a line, which is tried against the test's rules first and the built-in commands
 * second. Answers go through the host's schedule and are dropped if the modem has been reset or
 * restarted by then. The state is shared by the host's events, the socket reader and test calls,
 * which is why they meet on the host's lock. Until attach has been called nothing is sent, noted
 * or scheduled.
 */
#include "modem.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "modem_tcp.h"

namespace vornsim {

namespace {

// Host GPIO lines the modem watches.
constexpr int kGpioBoardPower = 26;  // PCB_PWRON
constexpr int kGpioPowerKey = 27;    // PXN_PWRON, active low
constexpr int kGpioReset = 20;       // PXN_RESET_N, active low

// A press of the power key shorter than this is ignored; a press at least
// kPowerKeyOffUs long switches a running modem off.  The on press is short
// enough for the boot program's 100 ms pulse, so a board it has brought up
// has a running modem; the off press is longer than the driver's 1 s pulse,
// so bringing up a board whose modem already runs leaves it running.
constexpr int64_t kPowerKeyOnUs = 100 * 1000;
constexpr int64_t kPowerKeyOffUs = 2500 * 1000;

// After "OK" to a restart or power-down command the modem goes down this
// much later, once the answer is on its way.
constexpr int64_t kGoDownUs = 10 * 1000;
// Real-time limit of one TCP connect on loopback.
constexpr int kConnectTimeoutMs = 1000;
// Time one byte takes on the UART at the board's default 115200 baud, and the
// margin after the last data byte before the modem reports a closed
// connection, so that the host has the server's last bytes before the report.
constexpr int64_t kUsPerUartByte = 87;
constexpr int64_t kCarrierLossMarginUs = 50 * 1000;
// Command lines longer than this are cut (the rest of the line is dropped).
constexpr size_t kMaxCommandLine = 2048;

// These defaults are applied twice, in the initialisers of Modem::Impl and in reset_all, so that a
// new modem and a reset one start alike.
const char* const kDefaultMasterCode = "Tq9Lvb";
constexpr int kDefaultBootMs = 2000;
constexpr int kDefaultAnswerDelayMs = 5;
constexpr int kDefaultFailureCause = 3;

std::string upper(const std::string& s) {
    std::string out = s;
    for (char& c : out) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

bool starts_with(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

std::string frame(const std::string& text) {
    return "\r\n" + text + "\r\n";
}

// A whole decimal integer, optionally signed, nothing else around it.
bool parse_int(const std::string& text, int* out) {
    // strtol on an empty string returns 0 with end already at the terminator, which the check
    // below would take for a valid number.
    if (text.empty()) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < -2147483647L || v > 2147483647L) {
        return false;
    }
    *out = static_cast<int>(v);
    return true;
}

// Keeps empty fields, so "1,,2" gives "1", "" and "2", and an empty text gives one empty field.
// Callers can therefore read the first field without checking the size. Quotes do not protect a
// comma.
std::vector<std::string> split_commas(const std::string& text) {
    std::vector<std::string> fields;
    size_t begin = 0;
    for (;;) {
        size_t comma = text.find(',', begin);
        if (comma == std::string::npos) {
            fields.push_back(text.substr(begin));
            return fields;
        }
        fields.push_back(text.substr(begin, comma - begin));
        begin = comma + 1;
    }
}

std::string unquote(const std::string& text) {
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        return text.substr(1, text.size() - 2);
    }
    return text;
}

bool binary_digits(const std::string& text, size_t count) {
    return text.size() == count &&
           std::all_of(text.begin(), text.end(), [](char c) { return c == '0' || c == '1'; });
}

// An NMEA sentence: "$", the body, "*" and the XOR of the body's bytes in hex.
std::string nmea(const std::string& body) {
    unsigned sum = 0;
    for (char c : body) {
        // For the body "AB" this is 0x41 ^ 0x42 = 0x03, and the sentence becomes "$AB*03". The
        // dollar sign and the star stay out of the sum.
        sum ^= static_cast<unsigned char>(c);
    }
    char tail[8];
    std::snprintf(tail, sizeof(tail), "*%02X", sum & 0xFFu);
    return "$" + body + tail;
}

// Five seconds of a receiver that has no fix in the first second and then
// holds one, creeping north.  Each second: a recommended-minimum sentence,
// a fix-data sentence and a satellites-in-view sentence.
std::vector<std::vector<std::string>> default_track() {
    std::vector<std::vector<std::string>> track;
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

// One scripted reply set by a test. apply_rule sends its bytes in place of the built-in answer to
// a command that begins with the prefix. Lines and Raw are sent alike; they differ only in who did
// the framing.
struct Rule {
    enum class Kind { Lines, Raw, Silence };
    std::string prefix;  // upper case
    Kind kind = Kind::Lines;
    std::string bytes;  // what is sent, framing included
    int delay_ms = 0;
    // Uses left: a positive count goes down with each match and the rule is removed at zero, a
    // negative one never runs out, and a rule added with 0 never matches.
    int times = -1;
};

// Holds the modem's state and the work on it. Delayed work is tied to counters copied when it is
// scheduled: epoch for whole resets, run for power cycles and gnss_run for position reports.
// Bumping a counter cancels the work without having to find it in the host's schedule.
struct Modem::Impl {
    enum class Power { Off, Booting, Ready };

    ModemHost* host = nullptr;
    // Lives as long as this object; scheduled events hold a weak reference
    // so that an event that outlives the modem does nothing.
    std::shared_ptr<int> alive = std::make_shared<int>(0);

    int boot_ms = kDefaultBootMs;
    int answer_delay_ms = kDefaultAnswerDelayMs;
    bool echo = false;
    int failure_cause = kDefaultFailureCause;
    std::string master_code = kDefaultMasterCode;
    ModemSettings settings;
    std::vector<Rule> rules;
    std::vector<std::string> commands;
    std::vector<std::vector<std::string>> track = default_track();

    Power power = Power::Off;
    bool switched_on = false;  // by the power key; the reset line can still hold it down
    // Time of the first low of the current press, or -1 while no press is under way.
    int64_t key_down_us = -1;
    int key_level = -1;  // last level seen on the power key line
    // Bumped by reset(): every event scheduled before is dropped.
    uint64_t epoch = 0;
    // Bumped whenever the modem goes down or restarts: answers, reports and
    // connects scheduled in an earlier run are dropped.
    uint64_t run = 0;

    // The command received so far, without its carriage return. boot and go_down clear it so that
    // half a command does not run into the next start.
    std::string line;

    uint64_t gnss_run = 0;
    size_t gnss_next = 0;

    // Can still be set while connected is false: after the server closes, the object stays until
    // end_connection removes it.
    std::unique_ptr<ModemTcp> link;
    bool connecting = false;
    bool connected = false;
    int connect_attempts = 0;
    int64_t uart1_busy_until_us = 0;
    bool send_loss_noted = false;

    // --- Scheduling and output -------------------------------------------

    int64_t now() const { return host->now_us(); }

    // Runs `fn` `delay_us` from now unless the modem has been reset by then,
    // or, for `this_run_only`, has gone down or restarted.
    void later(int64_t delay_us, std::function<void()> fn, bool this_run_only) {
        if (host == nullptr) {
            return;
        }
        // The callback tests the token first, because the other tests read members that are gone
        // once the modem is deleted. The counters are copied now, so boot has to bump run before
        // it calls this.
        std::weak_ptr<int> token = alive;
        const uint64_t e = epoch;
        const uint64_t r = run;
        host->schedule(now() + delay_us, [this, token, e, r, this_run_only, fn] {
            if (token.expired() || e != epoch || (this_run_only && r != run)) {
                return;
            }
            fn();
        });
    }

    // Sends at once. Empty text is dropped, so a rule without bytes acts like silence.
    void send(int channel, const std::string& bytes) {
        if (host != nullptr && !bytes.empty()) {
            host->to_host(channel, bytes.data(), bytes.size());
        }
    }

    void note(const std::string& text) {
        if (host != nullptr) {
            host->note("modem: " + text);
        }
    }

    int64_t answer_delay_us() const { return static_cast<int64_t>(answer_delay_ms) * 1000; }

    // The delay counts from the call: with the default 5 ms and an extra_us of 200000 the bytes
    // leave after 205 ms. They are dropped if the modem goes down or restarts first.
    void answer_bytes(const std::string& bytes, int64_t extra_us = 0) {
        later(
            answer_delay_us() + extra_us, [this, bytes] { send(2, bytes); }, true);
    }

    void answer(const std::vector<std::string>& lines) {
        std::string bytes;
        for (const std::string& l : lines) {
            // Joined into one text so that the lines leave in a single call; "+CFUN: 1" and "OK"
            // become "\r\n+CFUN: 1\r\n\r\nOK\r\n".
            bytes += frame(l);
        }
        answer_bytes(bytes);
    }

    void ok() { answer({"OK"}); }
    void error() { answer({"ERROR"}); }

    // --- Power -------------------------------------------------------------

    bool board_powered() const { return host != nullptr && host->host_line(kGpioBoardPower) == 1; }
    bool held_in_reset() const { return host != nullptr && host->host_line(kGpioReset) == 0; }

    void set_status(int level) {
        if (host != nullptr) {
            host->set_status(level);
        }
    }

    // Starts a new run from any state, also from a running modem on a commanded restart. The
    // status line is 1 while booting and goes to 0 on ready. restart_report adds the report that
    // follows a commanded restart only.
    void boot(bool restart_report) {
        end_connection();
        // The tick chain dies with the old run, so the flag must go too; left on, gnss_start would
        // return early and no new chain would begin.
        settings.gnss_on = false;
        ++run;
        power = Power::Booting;
        line.clear();
        set_status(1);
        later(
            static_cast<int64_t>(boot_ms) * 1000,
            [this, restart_report] {
                power = Power::Ready;
                set_status(0);
                note("ready");
                if (restart_report) {
                    send(2, frame("+KEDRXR: 0"));
                }
            },
            true);
    }

    // Leaves switched_on alone, because the callers differ: the reset line keeps it so that its
    // release boots the modem again, while the power key, board power and the power-down command
    // clear it first.
    void go_down(const char* why) {
        end_connection();
        settings.gnss_on = false;
        ++run;
        if (power != Power::Off) {
            note(std::string("off: ") + why);
        }
        power = Power::Off;
        line.clear();
        set_status(1);
    }

    // Lines may be written again with the level they already have: a press
    // begins at the first low and ends at the first high after it.  A rise
    // with no low seen before (the line was exported low without a write)
    // counts as a press long enough to switch the modem on, never off.
    void on_power_key(int level) {
        const int before = key_level;
        key_level = level;
        if (level == 0) {
            // A repeated low must not move the start of the press, or the hold would be measured
            // too short.
            if (key_down_us < 0) {
                key_down_us = now();
            }
            return;
        }
        if (level != 1 || before == 1) {
            return;
        }
        const bool press_seen = key_down_us >= 0;
        const int64_t held_us = press_seen ? now() - key_down_us : 0;
        key_down_us = -1;
        if (!board_powered()) {
            return;
        }
        // A 100 ms press gives held_us = 100000 and switches an off modem on; a 1 s press on a
        // running one gives 1000000, below 2500000, and does nothing. A press made while reset is
        // low is remembered in switched_on, and on_reset_line boots when the line rises.
        if (!switched_on && (!press_seen || held_us >= kPowerKeyOnUs)) {
            switched_on = true;
            note("power key: on");
            if (!held_in_reset()) {
                boot(false);
            }
        } else if (switched_on && press_seen && held_us >= kPowerKeyOffUs) {
            switched_on = false;
            go_down("power key");
        }
    }

    // Losing power switches the modem off; power coming back does not start it, which takes a new
    // press of the power key.
    void on_board_power(int level) {
        if (level != 1) {
            switched_on = false;
            go_down("board power");
        }
    }

    void on_reset_line(int level) {
        if (level == 0) {
            if (switched_on) {
                go_down("reset");
            }
        } else if (level == 1 && switched_on && board_powered() && power == Power::Off) {
            // Reached only from Off, so a high written again does not restart a modem that is
            // already booting or running.
            boot(false);
        }
    }

    // --- Data connection ---------------------------------------------------

    void end_connection() {
        if (link) {
            link->close();
            link.reset();
        }
        connecting = false;
        connected = false;
    }

    void connect_now(const sockaddr_storage& addr, socklen_t len, const std::string& host_text,
                     int port) {
        connecting = false;
        ++connect_attempts;
        auto tcp = std::make_unique<ModemTcp>();
        const int err = tcp->connect_to(addr, len, kConnectTimeoutMs);
        if (err != 0) {
            note("connect to " + host_text + ":" + std::to_string(port) +
                 " failed: " + std::strerror(err));
            // Sent directly, without another answer delay, because command_connect already waited
            // that long before this ran.
            send(2, frame("NO CARRIER4NP: " + std::to_string(failure_cause)));
            return;
        }
        link = std::move(tcp);
        connected = true;
        send_loss_noted = false;
        uart1_busy_until_us = now();
        note("connected to " + host_text + ":" + std::to_string(port));
        send(2, frame("CONNECT"));
        // Copied so that a close reported after a restart or power-down is told apart from one in
        // the current run and ignored.
        const uint64_t this_run = run;
        link->start(
            &host->lock(),
            [this](const uint8_t* bytes, size_t count) {
                host->to_host(1, bytes, count);
                // Bytes queue behind those still in transfer: 1000 bytes on an idle line at time t
                // set this to t + 87000, and 100 more at the same moment to t + 95700.
                uart1_busy_until_us = std::max(uart1_busy_until_us, now()) +
                                      static_cast<int64_t>(count) * kUsPerUartByte;
            },
            [this, this_run] {
                if (this_run != run) {
                    return;
                }
                // The reader thread has ended; the socket is closed when the
                // next connection is made or the modem goes down.
                connected = false;
                note("connection closed by the server");
                // A close right after 1000 bytes on an idle line waits 87000 + 50000 us, and
                // answer_bytes adds its default 5000, so the report leaves after 142 ms.
                const int64_t wait_us =
                    std::max<int64_t>(0, uart1_busy_until_us - now()) + kCarrierLossMarginUs;
                answer_bytes(frame("NO CARRIER4NP: 0"), wait_us);
            });
    }

    void command_connect(const std::string& args) {
        const std::vector<std::string> f = split_commas(args);
        int port = 0;
        if (f.size() < 3 || !parse_int(f[2], &port) || port < 1 || port > 65535) {
            error();
            return;
        }
        // "AT+KDNP=,h,5000" leaves the first field empty, so the second, h, is the host.
        const std::string host_text = !f[0].empty() ? f[0] : f[1];
        if (host_text.empty() || connecting || connected) {
            error();
            return;
        }
        sockaddr_storage addr{};
        socklen_t len = 0;
        // A host that loopback_address turns down gets the same failure line as a failed connect,
        // and connect_attempts does not go up.
        if (!loopback_address(host_text, port, &addr, &len)) {
            note("connect to " + host_text + " refused: not a loopback address");
            answer({"NO CARRIER4NP: " + std::to_string(failure_cause)});
            return;
        }
        end_connection();  // a connection the server closed earlier
        // Makes a second connect command during the wait fail with ERROR. No OK is sent for this
        // one: its answer is the CONNECT or NO CARRIER4NP line from connect_now.
        connecting = true;
        later(
            answer_delay_us(),
            [this, addr, len, host_text, port] { connect_now(addr, len, host_text, port); }, true);
    }

    void from_host_data(uint8_t byte) {
        if (connected && link && !link->send_byte(byte) && !send_loss_noted) {
            // Said once per connection: the log shows where the data went.
            send_loss_noted = true;
            note("server not reading: data toward it lost");
        }
    }

    // --- GNSS --------------------------------------------------------------

    void gnss_tick(uint64_t gnss) {
        // Turning reports off and on again within a second would leave the old chain running
        // beside the new one; its number no longer matches, so it ends here.
        if (gnss != gnss_run || !settings.gnss_on) {
            return;
        }
        if (!track.empty()) {
            std::string bytes;
            // The track repeats: with the default five seconds the sixth tick, gnss_next = 5,
            // sends the first second again.
            for (const std::string& sentence : track[gnss_next % track.size()]) {
                bytes += frame(sentence);
            }
            ++gnss_next;
            send(2, bytes);
        }
        later(
            1000 * 1000, [this, gnss] { gnss_tick(gnss); }, true);
    }

    void gnss_start() {
        if (settings.gnss_on) {
            return;
        }
        settings.gnss_on = true;
        gnss_next = 0;
        // The first tick comes a second after the answer, 1005 ms from the command by default, so
        // OK goes ahead of the sentences.
        const uint64_t gnss = ++gnss_run;
        later(
            answer_delay_us() + 1000 * 1000, [this, gnss] { gnss_tick(gnss); }, true);
    }

    // --- Commands ----------------------------------------------------------

    void on_uart2(uint8_t byte) {
        if (power != Power::Ready) {
            return;
        }
        if (echo) {
            send(2, std::string(1, static_cast<char>(byte)));
        }
        // A carriage return alone ends a command, so "AT\r\n" and "AT\r" both give AT. With echo
        // on, the line feed has already been sent back.
        if (byte == '\n') {
            return;
        }
        if (byte != '\r') {
            if (line.size() < kMaxCommandLine) {
                line.push_back(static_cast<char>(byte));
            }
            return;
        }
        std::string command;
        command.swap(line);
        if (command.empty()) {
            return;
        }
        // Recorded as sent and before the rules are tried, so silenced commands are in the list
        // too.
        commands.push_back(command);
        if (!apply_rule(command)) {
            builtin(command);
        }
    }

    // Returns true when a rule took the command, also for Silence; the built-in command then does
    // not run and changes no setting. The search goes from the back, so a newer rule wins over an
    // older one that also matches.
    bool apply_rule(const std::string& command) {
        const std::string u = upper(command);
        for (size_t i = rules.size(); i-- > 0;) {
            Rule& rule = rules[i];
            if (rule.times == 0 || !starts_with(u, rule.prefix)) {
                continue;
            }
            // A copy, because the erase below destroys the rule that the reference names.
            const Rule used = rule;
            if (rule.times > 0 && --rule.times == 0) {
                rules.erase(rules.begin() + static_cast<std::ptrdiff_t>(i));
            }
            if (used.kind != Rule::Kind::Silence) {
                answer_bytes(used.bytes, static_cast<int64_t>(used.delay_ms) * 1000);
            }
            return true;
        }
        return false;
    }

    // Stores the text after "cid," under the context number.
    void command_per_context(std::map<int, std::string>* table, const std::string& args) {
        // Without a comma, substr takes the whole text as the number. "1" removes context 1, while
        // "1," keeps it with an empty text.
        const size_t comma = args.find(',');
        int cid = 0;
        if (!parse_int(args.substr(0, comma), &cid) || cid < 0) {
            error();
            return;
        }
        if (comma == std::string::npos) {
            table->erase(cid);  // the bare number undefines the context
        } else {
            (*table)[cid] = args.substr(comma + 1);
        }
        ok();
    }

    void list_per_context(const char* name, const std::map<int, std::string>& table) {
        std::vector<std::string> lines;
        for (const auto& entry : table) {
            lines.push_back(std::string(name) + ": " + std::to_string(entry.first) + "," +
                            entry.second);
        }
        lines.push_back("OK");
        answer(lines);
    }

    void command_cfun(const std::string& args) {
        const std::vector<std::string> f = split_commas(args);
        int fun = 0;
        int rst = 0;
        if (!parse_int(f[0], &fun) || f.size() > 2 || (f.size() == 2 && !parse_int(f[1], &rst))) {
            error();
            return;
        }
        switch (fun) {
            case 0:
            case 1:
            case 4:
                settings.cfun = fun;
                ok();
                return;
            case 6:
                // By default the answer leaves after 5 ms and the restart follows at 15 ms. The
                // gap is needed because boot bumps run, which would drop an OK still waiting.
                ok();
                later(
                    answer_delay_us() + kGoDownUs,
                    [this] {
                        settings.cfun = 1;
                        note("restart");
                        boot(true);
                    },
                    true);
                return;
            case 9:
                ok();
                later(
                    answer_delay_us() + kGoDownUs,
                    [this] {
                        // Cleared first so that a rise on the reset line does not boot the modem
                        // again; that now takes the power key.
                        switched_on = false;
                        go_down("power-down command");
                    },
                    true);
                return;
            default:
                error();
        }
    }

    void command_cmar(const std::string& code) {
        if (code != master_code) {
            note("master reset refused");
            error();
            return;
        }
        // Saved across the assignment, which puts every other setting back to its default,
        // contexts included. Echo and the rules are not part of the settings and stay, and the
        // modem keeps running.
        const int resets = settings.factory_resets + 1;
        settings = ModemSettings();
        settings.factory_resets = resets;
        note("master reset: settings restored");
        ok();
    }

    void command_cedrxs(const std::string& args) {
        const std::vector<std::string> f = split_commas(args);
        int mode = 0;
        if (!args.empty() && !parse_int(f[0], &mode)) {
            error();
            return;
        }
        if (mode == 0) {
            settings.edrx_mode = 0;
            ok();
            return;
        }
        if (mode == 3) {  // off, and back to the default values
            const ModemSettings defaults;
            settings.edrx_mode = 0;
            settings.edrx_act = defaults.edrx_act;
            settings.edrx_value = defaults.edrx_value;
            settings.edrx_ptw = defaults.edrx_ptw;
            ok();
            return;
        }
        // Worked on in copies that start from the stored values, so missing fields keep their
        // setting and an error changes nothing. The arguments 1,4,"0101" set edrx_act to 4 and
        // edrx_value to 0101 and leave edrx_ptw as it was.
        int act = settings.edrx_act;
        std::string value = settings.edrx_value;
        std::string ptw = settings.edrx_ptw;
        if ((mode != 1 && mode != 2) || f.size() > 4 || (f.size() > 1 && !parse_int(f[1], &act))) {
            error();
            return;
        }
        if (f.size() > 2) {
            value = unquote(f[2]);
        }
        if (f.size() > 3) {
            ptw = unquote(f[3]);
        }
        if (!binary_digits(value, 4) || !binary_digits(ptw, 4)) {
            error();
            return;
        }
        settings.edrx_mode = mode;
        settings.edrx_act = act;
        settings.edrx_value = value;
        settings.edrx_ptw = ptw;
        ok();
    }

    void query_cedrxs() {
        // With eDRX off no access technology uses it: the line carries
        // access technology 0 alone.
        if (settings.edrx_mode == 0) {
            answer({"+CEDRXS: 0", "OK"});
            return;
        }
        answer({"+CEDRXS: " + std::to_string(settings.edrx_act) + ",\"" + settings.edrx_value +
                    "\",\"" + settings.edrx_ptw + "\"",
                "OK"});
    }

    void command_cpsms(const std::string& args) {
        const std::vector<std::string> f = split_commas(args);
        int mode = 0;
        if ((!args.empty() && !parse_int(f[0], &mode)) || mode < 0 || mode > 2 || f.size() > 5) {
            error();
            return;
        }
        if (mode == 2) {  // off, and back to the default timers
            const ModemSettings defaults;
            settings.psm_mode = 0;
            settings.psm_tau = defaults.psm_tau;
            settings.psm_active = defaults.psm_active;
            ok();
            return;
        }
        std::string tau = settings.psm_tau;
        std::string active = settings.psm_active;
        // An empty field keeps the stored timer, unlike in command_cedrxs, so 1,,,,"00100100"
        // changes psm_active alone. The second and third fields are accepted but not read.
        if (f.size() > 3 && !f[3].empty()) {
            tau = unquote(f[3]);
        }
        if (f.size() > 4 && !f[4].empty()) {
            active = unquote(f[4]);
        }
        if (!binary_digits(tau, 8) || !binary_digits(active, 8)) {
            error();
            return;
        }
        settings.psm_mode = mode;
        settings.psm_tau = tau;
        settings.psm_active = active;
        ok();
    }

    void store_int(int* target, const std::string& args) {
        int v = 0;
        if (!parse_int(args, &v)) {
            error();
            return;
        }
        *target = v;
        ok();
    }

    // Compares names in upper case but cuts arguments from the text as sent; both have the same
    // length, so one offset fits both. The number given to args must equal the length of the name
    // compared: "AT+CFUN=" has 8 characters, so "AT+CFUN=6,1" gives "6,1". A command that matches
    // nothing gets ERROR.
    void builtin(const std::string& command) {
        const std::string u = upper(command);
        // The argument text after a command name of `n` characters, in the
        // case it was sent.
        auto args = [&command](size_t n) { return command.substr(n); };

        if (u == "AT") {
            ok();
        } else if (u == "ATE0" || u == "ATE1") {
            echo = u == "ATE1";
            ok();
        } else if (starts_with(u, "AT+CFUN=")) {
            command_cfun(args(8));
        } else if (u == "AT+CFUN?") {
            answer({"+CFUN: " + std::to_string(settings.cfun), "OK"});
        } else if (starts_with(u, "AT+CMAR=")) {
            command_cmar(args(8));
        } else if (starts_with(u, "AT+KSLCM=")) {
            store_int(&settings.kslcm, args(9));
        } else if (starts_with(u, "AT+CGDCONT=")) {
            command_per_context(&settings.contexts, args(11));
        } else if (u == "AT+CGDCONT?") {
            list_per_context("+CGDCONT", settings.contexts);
        } else if (starts_with(u, "AT+CGAUTH=")) {
            command_per_context(&settings.auth, args(10));
        } else if (u == "AT+CGAUTH?") {
            list_per_context("+CGAUTH", settings.auth);
        } else if (starts_with(u, "AT+KCOMSET=")) {
            settings.kcomset = args(11);
            ok();
        } else if (starts_with(u, "AT+KXCFGNP=")) {
            settings.kxcfgnp = args(11);
            ok();
        } else if (starts_with(u, "AT+KNIPR=")) {
            store_int(&settings.knipr, args(9));
        } else if (starts_with(u, "AT+IPR=")) {
            store_int(&settings.ipr, args(7));
        } else if (u == "AT+IPR?") {
            answer({"+IPR: " + std::to_string(settings.ipr), "OK"});
        } else if (starts_with(u, "AT+CEDRXS=")) {
            command_cedrxs(args(10));
        } else if (u == "AT+CEDRXS?") {
            query_cedrxs();
        } else if (starts_with(u, "AT+CPSMS=")) {
            command_cpsms(args(9));
        } else if (u == "AT+CPSMS?") {
            answer({"+CPSMS: " + std::to_string(settings.psm_mode) + ",,,\"" + settings.psm_tau +
                        "\",\"" + settings.psm_active + "\"",
                    "OK"});
        } else if (u == "AT+CIND?") {
            answer({"+CIND: " + settings.cind, "OK"});
        } else if (u == "AT+KLBS=1") {
            gnss_start();
            ok();
        } else if (u == "AT+KLBS=0") {
            settings.gnss_on = false;
            ++gnss_run;
            ok();
        } else if (starts_with(u, "AT+KDNP=")) {
            command_connect(args(8));
        } else {
            error();
        }
    }

    // --- Whole resets --------------------------------------------------------

    void reset_all() {
        end_connection();
        // Also drops what emit_line, emit_raw and emit_data have scheduled, which a change of run
        // does not touch. gnss_run can stay as it is, since old ticks fall to the epoch.
        ++epoch;
        ++run;
        boot_ms = kDefaultBootMs;
        answer_delay_ms = kDefaultAnswerDelayMs;
        echo = false;
        failure_cause = kDefaultFailureCause;
        master_code = kDefaultMasterCode;
        settings = ModemSettings();
        rules.clear();
        commands.clear();
        track = default_track();
        power = Power::Off;
        switched_on = false;
        key_down_us = -1;
        key_level = -1;
        line.clear();
        gnss_next = 0;
        connect_attempts = 0;
        uart1_busy_until_us = 0;
        set_status(1);
    }

    // Holds the board lock for calls from tests, which may run beside the
    // board's own event thread and the socket reader.
    std::unique_lock<std::recursive_mutex> guard() const {
        // Lets a test set the modem up before it is attached: without a host there is no lock to
        // take, and the caller gets an empty one. The mutex is recursive, so a thread that already
        // holds it can call in again.
        if (host == nullptr) {
            return std::unique_lock<std::recursive_mutex>();
        }
        return std::unique_lock<std::recursive_mutex>(host->lock());
    }
};

Modem::Modem() : impl_(new Impl) {}

Modem::~Modem() {
    // The link goes first, since its callbacks reach the Impl through a raw pointer. Deleting the
    // Impl expires alive, and events still in the host's schedule then do nothing.
    impl_->end_connection();
    delete impl_;
}

void Modem::attach(ModemHost* host) {
    impl_->host = host;
    impl_->set_status(1);
}

// The host stays attached. Like from_host and the two line handlers, this takes no lock itself, so
// the caller must hold it while other threads are at work.
void Modem::reset() {
    impl_->reset_all();
}

void Modem::from_host(int channel, uint8_t byte) {
    if (channel == 2) {
        impl_->on_uart2(byte);
    } else if (channel == 1) {
        impl_->from_host_data(byte);
    }
}

void Modem::on_host_line(int gpio, int level) {
    switch (gpio) {
        case kGpioBoardPower:
            impl_->on_board_power(level);
            break;
        case kGpioPowerKey:
            impl_->on_power_key(level);
            break;
        case kGpioReset:
            impl_->on_reset_line(level);
            break;
        default:
            break;
    }
}

void Modem::on_bridge_output(int channel, int bit, int level) {
    // The host ends a connection by driving UART1's GPIO 0 high.
    if (channel == 1 && bit == 0 && level == 1 && (impl_->connected || impl_->link)) {
        // Also reached after the server has closed, when connected is false but link is still
        // there.
        impl_->note("connection ended by the host");
        impl_->end_connection();
    }
}

void Modem::set_boot_ms(int ms) {
    auto g = impl_->guard();
    impl_->boot_ms = ms;
}

void Modem::set_answer_delay_ms(int ms) {
    auto g = impl_->guard();
    impl_->answer_delay_ms = ms;
}

bool Modem::powered() const {
    auto g = impl_->guard();
    return impl_->power != Impl::Power::Off;
}

bool Modem::ready() const {
    auto g = impl_->guard();
    return impl_->power == Impl::Power::Ready;
}

void Modem::set_echo(bool on) {
    auto g = impl_->guard();
    impl_->echo = on;
}

namespace {

void add_rule(std::vector<Rule>* rules, const std::string& prefix, Rule::Kind kind,
              const std::string& bytes, int delay_ms, int times) {
    Rule rule;
    // apply_rule compares with a command in upper case, so a prefix kept in lower case would never
    // match.
    rule.prefix = upper(prefix);
    rule.kind = kind;
    rule.bytes = bytes;
    rule.delay_ms = delay_ms;
    rule.times = times;
    rules->push_back(rule);
}

}  // namespace

// Frames each line here and stores the finished bytes. With no lines the rule still takes the
// command but sends nothing.
void Modem::on(const std::string& prefix, const std::vector<std::string>& lines, int delay_ms,
               int times) {
    auto g = impl_->guard();
    std::string bytes;
    for (const std::string& l : lines) {
        bytes += frame(l);
    }
    add_rule(&impl_->rules, prefix, Rule::Kind::Lines, bytes, delay_ms, times);
}

void Modem::on_raw(const std::string& prefix, const std::string& bytes, int delay_ms, int times) {
    auto g = impl_->guard();
    add_rule(&impl_->rules, prefix, Rule::Kind::Raw, bytes, delay_ms, times);
}

void Modem::silence(const std::string& prefix, int times) {
    auto g = impl_->guard();
    add_rule(&impl_->rules, prefix, Rule::Kind::Silence, std::string(), 0, times);
}

void Modem::clear_rules() {
    auto g = impl_->guard();
    impl_->rules.clear();
}

void Modem::emit_line(const std::string& line, int delay_ms) {
    emit_raw(frame(line), delay_ms);
}

void Modem::emit_raw(const std::string& bytes, int delay_ms) {
    auto g = impl_->guard();
    Impl* m = impl_;
    // Passing false lets the bytes out even if the modem is off or has restarted by then; a whole
    // reset still drops them. The answer delay is not added.
    m->later(
        static_cast<int64_t>(delay_ms) * 1000, [m, bytes] { m->send(2, bytes); }, false);
}

void Modem::emit_data(const std::string& bytes, int delay_ms) {
    auto g = impl_->guard();
    Impl* m = impl_;
    m->later(
        static_cast<int64_t>(delay_ms) * 1000, [m, bytes] { m->send(1, bytes); }, false);
}

std::vector<std::string> Modem::commands() const {
    auto g = impl_->guard();
    return impl_->commands;
}

void Modem::clear_commands() {
    auto g = impl_->guard();
    impl_->commands.clear();
}

bool Modem::connected() const {
    auto g = impl_->guard();
    return impl_->connected;
}

// Counts connects that were tried since the last reset, failed ones included; commands turned down
// in command_connect are not in it.
int Modem::connect_attempts() const {
    auto g = impl_->guard();
    return impl_->connect_attempts;
}

void Modem::set_connect_failure_cause(int cause) {
    auto g = impl_->guard();
    impl_->failure_cause = cause;
}

const ModemSettings& Modem::settings() const {
    return impl_->settings;
}

// A change made through this reference is seen by the next command that reads the setting. The
// values are not checked as they are in the commands.
ModemSettings& Modem::settings() {
    return impl_->settings;
}

void Modem::set_gnss_track(const std::vector<std::vector<std::string>>& seconds) {
    auto g = impl_->guard();
    impl_->track = seconds;
    // The new track starts from its first second at the next tick, even when reports are already
    // running.
    impl_->gnss_next = 0;
}

void Modem::set_master_code(const std::string& code) {
    auto g = impl_->guard();
    impl_->master_code = code;
}

}  // namespace vornsim
