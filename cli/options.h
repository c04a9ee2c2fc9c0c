// The command line of the `vorn` tool: what the user asked for, checked
// before anything touches the board.  Pure: no I/O, no driver calls.
#pragma once

#include <string>
#include <vector>

namespace vorn_cli {

enum class Cmd {
    None,
    Status,
    Edrx,
    Psm,
    Apn,
    Gnss,
    Send,
    Reset,
    Shutdown,
    FactoryReset,
    Rtc,
};

// Exit statuses of the tool.
enum Exit {
    EXIT_OK = 0,
    EXIT_USAGE = 2,   // bad command line; the board was not touched
    EXIT_BOARD = 3,   // the board did not come up (rtc: the bus or the clock cannot be used)
    EXIT_MODEM = 4,   // the modem refused, failed or did not answer
    EXIT_OUTPUT = 5,  // standard output could not be written (a full disk, a closed pipe)
    // rtc: the board's clock does not vouch for its time; rtc --from-system:
    // the system clock is not known to be synchronised, and nothing was written.
    EXIT_CLOCK = 6,
    // A command stopped by SIGINT (130) or SIGTERM (143) exits with 128 + the
    // signal's number (stop.h).
};

// How a read-or-set command (edrx, psm) was given.
enum class Setting { Read, Off, On };

struct Invocation {
    Cmd cmd = Cmd::None;
    bool sim = false;   // run on the simulated board, in real time
    bool json = false;  // one JSON object per result on standard output

    Setting setting = Setting::Read;
    double cycle_s = 0;     // edrx
    double ptw_s = 0;       // edrx
    unsigned tau_s = 0;     // psm
    unsigned active_s = 0;  // psm

    std::string apn;  // apn
    std::string pdp_type = "IPV4V6";

    int count = 1;         // gnss: fixes to print
    double timeout_s = 0;  // gnss, send: how long to wait

    std::string host;  // send
    int port = 0;
    std::string text;  // send: the words joined by blanks, with a line feed
    int lines = 1;     // send: reply lines to print, 0 for no limit

    bool from_system = false;  // rtc: write the board's clock from the system clock
};

struct Parsed {
    enum Kind { Run, Help, Version, Usage } kind = Usage;
    // inv.json is set for every kind when --json came before any "--", so
    // that help, the version and a usage error are JSON too.
    Invocation inv;
    Cmd help_for = Cmd::None;  // Help: the command asked about, None for the whole tool
    std::string error;         // Usage: one line saying what is wrong
};

// `args` are the arguments after the program name.
Parsed parse(const std::vector<std::string>& args);

const char* command_name(Cmd cmd);
// The help text of one command, or of the whole tool for Cmd::None.
std::string help_text(Cmd cmd);
// The one-line usage of a command (or of the tool).
std::string usage_line(Cmd cmd);

// Checks, also used by parse; each returns an empty text or what is wrong.
std::string check_host(const std::string& host);
std::string check_apn(const std::string& apn);

}  // namespace vorn_cli
