/*
 * Turns the command-line words into a Parsed: a command to run, a request for help or the version,
 * or a usage error. parse_args() first sorts the words into flags, option values and positional
 * arguments, then checks them against the chosen command and fills an Invocation. The checking
 * helpers share one convention: an empty string means the input is good, anything else is the
 * message for the user. kCommands supplies the names, usage lines and help, so lookup and help
 * text draw on the same rows. parse() wraps all this to settle whether the answer is in JSON, even
 * after an error.
 */
#include "options.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <map>

namespace vorn_cli {

namespace {

// One row for each command. The texts are string literals, so pointers to a row or its name stay
// valid for the whole run.
struct CommandInfo {
    Cmd cmd;
    const char* name;
    const char* usage;  // after "vorn [--sim] [--json] "
    const char* help;   // what it does and its options
    // In this code it only chooses the closing paragraph of the command's help.
    bool bring_up;      // the board (and with it the modem) is brought up first
};

// The general help lists the commands in this order. A new command needs a row here to be
// recognised and a case in the switch of parse_args() to have its arguments checked; the usage
// text starts with the command's own name because usage_line() adds only what precedes it.
const CommandInfo kCommands[] = {
    {Cmd::Status, "status", "status",
     "Prints the modem's 2nd, 3rd and 7th indicator (ind2, ind3, ind7) of its\n"
     "indicator report (at+cind?).\n",
     true},
    {Cmd::Edrx, "edrx", "edrx [off | CYCLE_S PTW_S]",
     "Without a value, prints the modem's eDRX setting.  \"off\" switches eDRX off;\n"
     "CYCLE_S and PTW_S switch it on with a cycle of at least CYCLE_S seconds\n"
     "(5.12 to 2621.44, rounded up to the next cycle of the eDRX table: 5.12,\n"
     "10.24, 20.48, 40.96, 61.44, 81.92, 102.4, 122.88, 143.36, 163.84, 327.68,\n"
     "655.36, 1310.72, 2621.44) and a paging time window of about PTW_S seconds\n"
     "(1.28 to 20.48, in steps of 1.28).  The setting is read back and printed with\n"
     "the exact values of the eDRX table (20.48, not 20.479999).\n",
     true},
    {Cmd::Psm, "psm", "psm [off | TAU_S ACTIVE_S]",
     "Without a value, prints the modem's PSM setting.  \"off\" switches PSM off;\n"
     "TAU_S and ACTIVE_S switch it on with a periodic-update timer of TAU_S\n"
     "seconds (0 to 35712000) and an active time of ACTIVE_S seconds (0 to 11160),\n"
     "each rounded down to what the timer's units can hold.  The setting is read\n"
     "back and printed.\n",
     true},
    {Cmd::Apn, "apn", "apn APN [--type IP|IPV6|IPV4V6] [--auth none]",
     "Provisions the modem for the operator's network in fourteen steps, printing\n"
     "a line as each step begins: defines packet data contexts 1 (IPV4V6) and 2\n"
     "(--type, default IPV4V6) with APN, switches their authentication off\n"
     "(--auth none is the only choice), restarts the modem, sets eDRX on, PSM off,\n"
     "the serial rate 9600 and the modem's own parameters, and restarts it again.\n"
     "It takes a minute or more.  APN holds letters, digits, '.', '-' and '_', and\n"
     "is not empty.  Stopped by a signal, it reports the step under way (its\n"
     "command was sent whole) and the steps completed; run it again to finish.\n",
     true},
    {Cmd::Gnss, "gnss", "gnss [--count N] [--timeout S]",
     "Switches GNSS reporting on and prints each fix as it comes (latitude and\n"
     "longitude in degrees, without hemisphere sign, and the fix's UTC time),\n"
     "until N fixes were printed (default 1) or S seconds have passed (default\n"
     "60), then switches reporting off.  Reports without a position (the receiver\n"
     "still searching) are skipped; no fix within S seconds is an error.\n",
     true},
    {Cmd::Send, "send", "send HOST PORT TEXT... [--lines N] [--timeout S]",
     "Connects to HOST (a dotted IPv4 address or a host name) on PORT (1 to\n"
     "65535), sends the words of TEXT joined by blanks and ended by a line feed,\n"
     "and prints the server's reply lines until N lines came (default 1; 0: no\n"
     "limit), the server hangs up, or S seconds have passed since the text was\n"
     "sent (default 10).  Put \"--\" before a TEXT that begins with \"-\".  The\n"
     "connection gets 30 s to open.  With --json, a reply line that is not valid\n"
     "UTF-8 has U+FFFD in \"line\" for what cannot be decoded and its exact bytes in\n"
     "\"line_base64\".\n",
     true},
    {Cmd::Reset, "reset", "reset",
     "Restarts the modem (AT+CFUN=6,0); returns when the modem has accepted it.\n", true},
    {Cmd::Shutdown, "shutdown", "shutdown",
     "Powers the modem down (AT+CFUN=9,0).  The next command powers it up again.\n", true},
    {Cmd::FactoryReset, "factory-reset", "factory-reset --yes",
     "Returns the modem to its factory settings with its master reset, erasing\n"
     "the APN, eDRX and PSM settings.  --yes is required.\n",
     true},
    {Cmd::Rtc, "rtc", "rtc [--from-system]",
     "Prints the time the board's real-time clock holds (local time, as nelo-init\n"
     "and --from-system write it) and whether the clock vouches for it: it does\n"
     "when its supply has not dropped since it was set (integrity flag clear), it\n"
     "is running, its registers hold a date and that date is 2025 or later.  A\n"
     "clock that does not vouch for its time is printed with the reason, and the\n"
     "exit status is 6.\n"
     "\n"
     "--from-system writes the system clock's local time into the board's clock,\n"
     "only when the kernel says the system clock is synchronised to a time source\n"
     "(adjtimex); otherwise nothing is written and the exit status is 6.  The clock\n"
     "is read back after the write.  Run it once time is synchronised, so that the\n"
     "next boot starts from a good time.\n",
     false},
};

const CommandInfo* find_command(const std::string& name) {
    for (const CommandInfo& c : kCommands) {
        if (name == c.name)
            return &c;
    }
    return nullptr;
}

// Returns null for a value without a row, such as Cmd::None; callers take that to mean the tool as
// a whole.
const CommandInfo* info(Cmd cmd) {
    for (const CommandInfo& c : kCommands) {
        if (c.cmd == cmd)
            return &c;
    }
    return nullptr;
}

// A positional argument may begin with '-' when it is a number ("-1"), so
// that a negative value is reported as such rather than as an option.
bool looks_like_option(const std::string& arg) {
    // A lone "-" is therefore a positional argument. So is "-.5", because a dot after the sign
    // counts as the start of a number.
    if (arg.size() < 2 || arg[0] != '-')
        return false;
    const char c = arg[1];
    return !((c >= '0' && c <= '9') || c == '.');
}

// Accepts decimal text with an optional sign, fraction and exponent. `*out` is written only on
// success.
bool parse_real(const std::string& text, double* out) {
    if (text.empty())
        return false;
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // strtod reports a value out of range through errno, which is why errno is cleared first. Text
    // left over after the number, as in "5s", and the words "inf" and "nan" are refused here as
    // well.
    if (errno != 0 || *end != '\0' || !std::isfinite(v))
        return false;
    // strtod alone would take "0x10" as 16 and skip blanks in front of a number; this pass over
    // the characters refuses both.
    for (char c : text) {  // no hexadecimal, no blanks
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) {
            return false;
        }
    }
    *out = v;
    return true;
}

// Accepts an optional sign and decimal digits, nothing else. The digits are checked before the
// conversion, so strtoll has no leftover text to report, and errno can only mean that the value
// does not fit a long long. `*out` is written only on success.
bool parse_integer(const std::string& text, long long* out) {
    if (text.empty())
        return false;
    size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (i == text.size())
        return false;
    for (size_t k = i; k < text.size(); ++k) {
        if (text[k] < '0' || text[k] > '9')
            return false;
    }
    errno = 0;
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (errno != 0)
        return false;
    *out = v;
    return true;
}

// A time in seconds, not negative.
std::string get_seconds(const std::string& what, const std::string& text, double* out) {
    // Returns the message, or an empty string when the value is good. Zero passes, and there is no
    // upper limit here: callers set their own.
    if (!parse_real(text, out))
        return what + " '" + text + "' is not a number of seconds";
    if (*out < 0)
        return what + " must not be negative (got " + text + ")";
    return "";
}

// Both limits are inclusive. `*out` already holds the parsed number when a range error is
// returned, so callers must look at the message before using it.
std::string get_count(const std::string& what, const std::string& text, long long low,
                      long long high, long long* out) {
    if (!parse_integer(text, out))
        return what + " '" + text + "' is not a whole number";
    // A negative number gets its own wording when the range holds none, so "--lines -1" is told
    // that it must not be negative rather than shown the range 0..1000000.
    if (*out < 0 && low >= 0)
        return what + " must not be negative (got " + text + ")";
    if (*out < low || *out > high) {
        return what + " must lie in " + std::to_string(low) + ".." + std::to_string(high) +
               " (got " + text + ")";
    }
    return "";
}

// Takes an unsigned char so that bytes from 80 hex up compare as large values; a signed char would
// make them negative.
bool printable_ascii(unsigned char c) {
    return c >= 0x20 && c < 0x7f;
}

// Builds a fresh Invocation that holds only the command, so half-filled settings never leave with
// an error. The --json flag is lost with them, and parse() puts it back.
Parsed usage(const std::string& error, Cmd cmd = Cmd::None) {
    Parsed p;
    p.kind = Parsed::Usage;
    p.error = error;
    p.inv.cmd = cmd;
    return p;
}

// Limits of the eDRX table and of the PSM timers, as the driver applies them.
constexpr float kCycleMin = 5.12f, kCycleMax = 2621.44f;
constexpr float kPtwMin = 1.28f, kPtwMax = 20.48f;
constexpr long long kTauMax = 35712000, kActiveMax = 11160;
constexpr double kTimeoutMax = 1000000;  // about 11.6 days

// No argument leaves the setting as the Invocation was created, which is the request to read it.
// "off" must be in lower case. The values are checked against the limits only; rounding to an
// entry of the table is not done here.
std::string parse_edrx(const std::vector<std::string>& pos, Invocation* inv) {
    if (pos.empty())
        return "";
    if (pos.size() == 1 && pos[0] == "off") {
        inv->setting = Setting::Off;
        return "";
    }
    if (pos.size() != 2)
        return "edrx takes no value, \"off\", or CYCLE_S and PTW_S";
    // The values go straight into `inv`, even when a later check fails. That does no harm, because
    // parse_args() answers an error through usage(), which drops this Invocation.
    std::string e = get_seconds("the eDRX cycle", pos[0], &inv->cycle_s);
    if (e.empty())
        e = get_seconds("the paging time window", pos[1], &inv->ptw_s);
    if (!e.empty())
        return e;
    // Compared in single precision, like the limits. 20.48 as a float is about 20.4799995, so the
    // double 20.48 would be greater than kPtwMax and the top of the range would be refused.
    const float cycle = static_cast<float>(inv->cycle_s), ptw = static_cast<float>(inv->ptw_s);
    if (cycle < kCycleMin || cycle > kCycleMax) {
        return "the eDRX cycle " + pos[0] + " s is outside the eDRX table (5.12 to 2621.44 s)";
    }
    if (ptw < kPtwMin || ptw > kPtwMax) {
        return "the paging time window " + pos[1] + " s is outside 1.28 to 20.48 s";
    }
    inv->setting = Setting::On;
    return "";
}

// Same three forms as parse_edrx(), but the timers are whole seconds: "3600.5" is refused.
std::string parse_psm(const std::vector<std::string>& pos, Invocation* inv) {
    if (pos.empty())
        return "";
    if (pos.size() == 1 && pos[0] == "off") {
        inv->setting = Setting::Off;
        return "";
    }
    if (pos.size() != 2)
        return "psm takes no value, \"off\", or TAU_S and ACTIVE_S";
    long long tau = 0, active = 0;
    std::string e = get_count("the periodic-update timer", pos[0], 0, kTauMax, &tau);
    if (e.empty())
        e = get_count("the active time", pos[1], 0, kActiveMax, &active);
    if (!e.empty())
        return e;
    // Both values were checked to be at least 0 and at most 35712000 and 11160, so the casts lose
    // nothing.
    inv->tau_s = static_cast<unsigned>(tau);
    inv->active_s = static_cast<unsigned>(active);
    inv->setting = Setting::On;
    return "";
}

}  // namespace

// Returns an empty string for a usable host of 1 to 63 characters. This checks characters and
// length only, not whether the name is well formed or exists.
std::string check_host(const std::string& host) {
    if (host.empty())
        return "the host is empty";
    if (host.size() > 63)
        return "the host is longer than 63 characters";
    for (unsigned char c : host) {
        // Tested before the character set, because the message below quotes the character: a
        // control character must not reach the terminal that way.
        if (!printable_ascii(c))
            return "the host holds a control character or a non-ASCII byte";
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                        (c >= 'A' && c <= 'Z') || c == '.' || c == '-' || c == '_' || c == ':';
        if (!ok)
            return std::string("the host holds '") + static_cast<char>(c) +
                   "', which no host name or address holds";
    }
    return "";
}

// Same pattern as check_host(), with a limit of 100 characters and without ':'. Blanks and quotes
// are printable but outside the set, so they are refused with the character quoted.
std::string check_apn(const std::string& apn) {
    if (apn.empty())
        return "the APN is empty; an APN holds letters, digits, '.', '-' and '_'";
    if (apn.size() > 100)
        return "the APN is longer than 100 characters";
    for (unsigned char c : apn) {
        if (!printable_ascii(c))
            return "the APN holds a control character or a non-ASCII byte";
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                        (c >= 'A' && c <= 'Z') || c == '.' || c == '-' || c == '_';
        if (!ok)
            return std::string("the APN holds '") + static_cast<char>(c) +
                   "'; an APN holds letters, digits, '.', '-' and '_'";
    }
    return "";
}

const char* command_name(Cmd cmd) {
    const CommandInfo* c = info(cmd);
    return c ? c->name : "vorn";
}

// With Cmd::None it gives the general form, so an error found before any command was recognised
// still has a usage line to print.
std::string usage_line(Cmd cmd) {
    const CommandInfo* c = info(cmd);
    return std::string("usage: vorn [--sim] [--json] ") + (c ? c->usage : "COMMAND [ARGS...]");
}

std::string help_text(Cmd cmd) {
    // A command with a row gets its own help; Cmd::None falls through to the general text.
    if (const CommandInfo* c = info(cmd)) {
        return usage_line(cmd) + "\n\n" + c->help +
               (c->bring_up ? "\nThe board is brought up first: that resets and powers the modem.\n"
                            : "\nThe modem is not brought up: only /dev/i2c-1 is opened, for the "
                              "clock at 0x51.\n");
    }
    std::string t =
        "usage: vorn [--sim] [--json] COMMAND [ARGS...]\n"
        "       vorn --help | --version | COMMAND --help\n"
        "\n"
        "Asks the LTE-M board's modem for its state and settings, talks to a server\n"
        "through it, and reads or sets the board's real-time clock.\n"
        "\n"
        "Commands:\n";
    for (const CommandInfo& c : kCommands) {
        t += "  ";
        t += c.usage;
        t += "\n";
    }
    t += "\n"
         "Options:\n"
         "  --sim       run on the simulated board (real time; only loopback servers)\n"
         "  --json      print JSON on standard output, one object per line: records as\n"
         "              they come (apn steps, gnss fixes, send reply lines), then one\n"
         "              result with \"ok\": true, or false with \"error\", \"message\" and\n"
         "              \"exit\"; help, the version and usage errors too\n"
         "  --help      print this help, or a command's help after its name\n"
         "  --version   print the version\n"
         "\n"
         "rtc opens only /dev/i2c-1.  Every other command first brings the board up,\n"
         "which resets and powers the modem: it takes the board from any other program\n"
         "using it.  On a real board, run nelo-init first (at boot) and run as a user who\n"
         "can read and write /dev/i2c-1 and /sys/class/gpio.\n"
         "\n"
         "SIGINT (Ctrl-C) and SIGTERM stop the command at its next safe point: a driver\n"
         "call waiting on the modem is ended, a connection is hung up, GNSS reporting is\n"
         "switched off, the board is closed, and the result says \"interrupted\".  A\n"
         "second signal ends the tool at once, without closing the board.\n"
         "\n"
         "Exit status: 0 success, 2 bad usage (the board was not touched), 3 the board\n"
         "did not come up (rtc: /dev/i2c-1 cannot be opened or the clock does not\n"
         "answer), 4 the modem refused, failed or did not answer, 5 standard output\n"
         "could not be written (a full disk, a closed pipe), 6 the time is not vouched\n"
         "for (rtc: the board's clock does not vouch for its time; rtc --from-system:\n"
         "the system clock is not synchronised, and nothing was written), 130 stopped\n"
         "by SIGINT, 143 stopped by SIGTERM.\n";
    return t;
}

namespace {

// Works in two passes. The loop only collects, because options may stand before or after the
// command and its arguments; what the command allows can be judged only once all words are read.
// Unknown commands, unknown options and missing values end the first pass at once.
Parsed parse_args(const std::vector<std::string>& args) {
    Invocation inv;
    bool help = false, version = false, options_done = false, yes = false, from_system = false;
    const CommandInfo* command = nullptr;
    std::vector<std::string> pos;
    std::map<std::string, std::string> values;  // command options with a value

    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // After "--" every word is positional, even one that begins with '-'. The first positional
        // word names the command and the rest are its arguments.
        if (options_done || !looks_like_option(a)) {
            if (command == nullptr) {
                // "help" counts as a request only in the command's place: "help edrx" gives the
                // help of edrx, while in "send h 7 help" it is part of the text.
                if (a == "help" && !options_done) {
                    help = true;
                    continue;
                }
                command = find_command(a);
                if (command == nullptr)
                    return usage("unknown command '" + a + "'");
            } else {
                pos.push_back(a);
            }
            continue;
        }
        // Only the first "--" is dropped. A second one comes after options_done is set and is kept
        // as an argument.
        if (a == "--") {
            options_done = true;
        } else if (a == "--sim") {
            inv.sim = true;
        } else if (a == "--json") {
            inv.json = true;
        } else if (a == "--help" || a == "-h") {
            help = true;
        } else if (a == "--version") {
            version = true;
        } else if (a == "--yes") {
            yes = true;
        } else if (a == "--from-system") {
            from_system = true;
        } else {
            // Takes both "--count 3" and "--count=3". A flag with a value, such as "--sim=1", also
            // arrives here and is refused as an unknown option.
            std::string name = a, value;
            const size_t eq = a.find('=');
            const bool inline_value = eq != std::string::npos;
            if (inline_value) {
                name = a.substr(0, eq);
                value = a.substr(eq + 1);
            }
            if (name != "--type" && name != "--auth" && name != "--count" && name != "--timeout" &&
                name != "--lines") {
                // Names the command only if it stood before the bad option; otherwise the general
                // usage line is shown.
                return usage("unknown option '" + name + "'", command ? command->cmd : Cmd::None);
            }
            if (!inline_value) {
                if (i + 1 >= args.size()) {
                    return usage("option " + name + " needs a value",
                                 command ? command->cmd : Cmd::None);
                }
                // The next word is taken whatever it looks like, and ++i keeps the loop from
                // reading it again. "--count --sim" therefore makes "--sim" the count, which
                // get_count() then refuses.
                value = args[++i];
            }
            // A repeated option overrides the earlier one: "--count 2 --count 5" counts to 5.
            values[name] = value;
        }
    }

    const Cmd cmd = command ? command->cmd : Cmd::None;
    // Help comes before every check of arguments, so "edrx --help" works without values and "send
    // --help" without a host. It also wins over --version. The command travels in the third field
    // here, not in `inv.cmd`.
    if (help)
        return Parsed{Parsed::Help, inv, cmd, ""};
    if (version)
        return Parsed{Parsed::Version, inv, cmd, ""};
    // Past this point `command` is not null, which allowed() and the switch below rely on.
    if (command == nullptr)
        return usage("no command given");
    inv.cmd = cmd;

    // Which options each command takes.
    auto allowed = [&](std::initializer_list<const char*> names) -> std::string {
        // Refuses collected options that the command does not list: "status --count 3" gives
        // "status takes no option --count". The map is sorted by name, so with several wrong
        // options the first in that order is reported, not the first typed.
        for (const auto& kv : values) {
            bool ok = false;
            for (const char* n : names)
                ok = ok || kv.first == n;
            if (!ok)
                return std::string(command->name) + " takes no option " + kv.first;
        }
        // --yes and --from-system carry no value and are not in `values`, so they need checks of
        // their own.
        if (yes && cmd != Cmd::FactoryReset) {
            return std::string(command->name) + " takes no option --yes";
        }
        if (from_system && cmd != Cmd::Rtc) {
            return std::string(command->name) + " takes no option --from-system";
        }
        return "";
    };
    // Holds the first error found. Each later check runs only while it is empty, which also guards
    // the uses of `pos`: an element is read only after the number of arguments was checked.
    std::string e;
    switch (cmd) {
        case Cmd::Status:
        case Cmd::Reset:
        case Cmd::Shutdown:
        case Cmd::FactoryReset:
            e = allowed({});
            if (e.empty() && !pos.empty())
                e = std::string(command->name) + " takes no argument";
            // The confirmation is asked for last, after stray options and arguments have been
            // refused.
            if (e.empty() && cmd == Cmd::FactoryReset && !yes) {
                e = "factory-reset erases the modem's settings: confirm with --yes";
            }
            break;
        case Cmd::Edrx:
            e = allowed({});
            if (e.empty())
                e = parse_edrx(pos, &inv);
            break;
        case Cmd::Psm:
            e = allowed({});
            if (e.empty())
                e = parse_psm(pos, &inv);
            break;
        case Cmd::Apn:
            e = allowed({"--type", "--auth"});
            if (e.empty() && pos.size() != 1)
                e = "apn takes one APN";
            if (e.empty()) {
                inv.apn = pos[0];
                e = check_apn(inv.apn);
            }
            if (e.empty() && values.count("--type")) {
                // Works on a copy, so that "ipv6" is accepted and stored as "IPV6" while the
                // message still quotes what the user typed.
                std::string t = values["--type"];
                for (char& c : t)
                    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                if (t != "IP" && t != "IPV6" && t != "IPV4V6") {
                    e = "--type must be IP, IPV6 or IPV4V6 (got '" + values["--type"] + "')";
                }
                inv.pdp_type = t;
            }
            // count() is asked first because operator[] would add an empty entry for an option
            // that was not given. Without --auth nothing is checked, as "none" is the only choice.
            if (e.empty() && values.count("--auth") && values["--auth"] != "none") {
                e = "the provisioning switches authentication off: only --auth none is available";
            }
            break;
        case Cmd::Gnss: {
            e = allowed({"--count", "--timeout"});
            if (e.empty() && !pos.empty())
                e = "gnss takes no argument";
            // The default, kept when --count is absent. Given values must lie in 1..1000000, so an
            // accepted one fits an int.
            long long count = 1;
            if (e.empty() && values.count("--count")) {
                e = get_count("--count", values["--count"], 1, 1000000, &count);
            }
            // Also runs after an error, when `count` may be out of range; the result is then
            // thrown away with `inv`.
            inv.count = static_cast<int>(count);
            inv.timeout_s = 60;
            if (e.empty() && values.count("--timeout")) {
                e = get_seconds("--timeout", values["--timeout"], &inv.timeout_s);
            }
            break;
        }
        case Cmd::Send: {
            e = allowed({"--lines", "--timeout"});
            // Three words are the least: host, port and one word of text.
            if (e.empty() && pos.size() < 3)
                e = "send needs HOST, PORT and a TEXT";
            if (e.empty()) {
                inv.host = pos[0];
                e = check_host(inv.host);
            }
            // Stays 0 when an earlier check failed; a port that passes lies in 1..65535.
            long long port = 0;
            if (e.empty())
                e = get_count("the port", pos[1], 1, 65535, &port);
            inv.port = static_cast<int>(port);
            long long lines = 1;
            if (e.empty() && values.count("--lines")) {
                // Unlike --count, 0 is allowed here: the help gives it the meaning of no limit.
                e = get_count("--lines", values["--lines"], 0, 1000000, &lines);
            }
            inv.lines = static_cast<int>(lines);
            inv.timeout_s = 10;
            if (e.empty() && values.count("--timeout")) {
                e = get_seconds("--timeout", values["--timeout"], &inv.timeout_s);
            }
            // Joins the words with single blanks and ends the line: "send h 7 a b" sends "a b" and
            // a line feed. An empty word still gets its blank, so "a", "" and "b" are joined with
            // two blanks.
            if (e.empty()) {
                for (size_t k = 2; k < pos.size(); ++k) {
                    if (k > 2)
                        inv.text += ' ';
                    inv.text += pos[k];
                }
                inv.text += '\n';
            }
            break;
        }
        case Cmd::Rtc:
            e = allowed({});
            if (e.empty() && !pos.empty())
                e = "rtc takes no argument";
            // Without the flag the command only prints the clock, so reading is the default and
            // writing has to be asked for.
            inv.from_system = from_system;
            break;
        // Not reached: `command` points into kCommands, which has no row for Cmd::None.
        case Cmd::None:
            break;
    }
    // One upper limit for the timeouts of gnss and send, tested after the switch so that it covers
    // both. Exactly 1000000 s passes. The cast keeps the decimals that std::to_string would print
    // for a double out of the message.
    if (e.empty() && inv.timeout_s > kTimeoutMax) {
        e = "--timeout must be at most " + std::to_string(static_cast<int>(kTimeoutMax)) + " s";
    }
    if (!e.empty()) {
        return usage(e, cmd);
    }
    // The command to run is in `inv.cmd`; the Cmd::None here only fills the field used for help.
    return Parsed{Parsed::Run, inv, Cmd::None, ""};
}

}  // namespace

// Reads the words a second time for --json, since parse_args() stops at the first error and
// usage() starts from a fresh Invocation. "bogus --json" is thus still answered in JSON although
// the flag was never reached. The scan stops at "--", so a --json inside the text of send does not
// count.
Parsed parse(const std::vector<std::string>& args) {
    Parsed p = parse_args(args);
    for (const std::string& a : args) {
        if (a == "--")
            break;
        p.inv.json = p.inv.json || a == "--json";
    }
    return p;
}

}  // namespace vorn_cli
