/*
 * Turns the host's bytes on UART2 into command lines and gives each its reply. A finished line is
 * recorded, then offered to the scripted rules, and goes to the built-in table only when no rule
 * takes it. A handler changes the shared settings in core_ at once, or calls on the power, GNSS or
 * data part, while its reply is queued through core_ and leaves later, in command order. Echoed
 * bytes skip that queue.
 */
#include "sim/modem/commands.h"

#include <map>

namespace vornsim {

using modem_text::binary_digits;
using modem_text::parse_int;
using modem_text::split_commas;
using modem_text::starts_with;
using modem_text::unquote;
using modem_text::upper;

namespace {

// Command lines longer than this are cut (the rest of the line is dropped).
constexpr size_t kMaxCommandLine = 2048;

}  // namespace

// Every command the modem knows; anything else is answered "ERROR".
const ModemCommands::Row ModemCommands::kTable[] = {
    {"AT", true, &ModemCommands::at},
    {"ATE0", true, &ModemCommands::echo_off},
    {"ATE1", true, &ModemCommands::echo_on},
    {"AT+CFUN=", false, &ModemCommands::cfun},
    {"AT+CFUN?", true, &ModemCommands::cfun_query},
    {"AT+CMAR=", false, &ModemCommands::cmar},
    {"AT+KSLCM=", false, &ModemCommands::kslcm},
    {"AT+CGDCONT=", false, &ModemCommands::cgdcont},
    {"AT+CGDCONT?", true, &ModemCommands::cgdcont_query},
    {"AT+CGAUTH=", false, &ModemCommands::cgauth},
    {"AT+CGAUTH?", true, &ModemCommands::cgauth_query},
    {"AT+KCOMSET=", false, &ModemCommands::kcomset},
    {"AT+KXCFGNP=", false, &ModemCommands::kxcfgnp},
    {"AT+KNIPR=", false, &ModemCommands::knipr},
    {"AT+IPR=", false, &ModemCommands::ipr},
    {"AT+IPR?", true, &ModemCommands::ipr_query},
    {"AT+CEDRXS=", false, &ModemCommands::cedrxs},
    {"AT+CEDRXS?", true, &ModemCommands::cedrxs_query},
    {"AT+CPSMS=", false, &ModemCommands::cpsms},
    {"AT+CPSMS?", true, &ModemCommands::cpsms_query},
    {"AT+CIND?", true, &ModemCommands::cind_query},
    {"AT+KLBS=1", true, &ModemCommands::klbs_on},
    {"AT+KLBS=0", true, &ModemCommands::klbs_off},
    {"AT+KDNP=", false, &ModemCommands::kdnp},
};

void ModemCommands::reset() {
    echo = false;
    rules_.clear();
    recorded_.clear();
    line_.clear();
}

void ModemCommands::from_host(uint8_t byte) {
    // Echo comes before the line is looked at, so the byte that ends a command is echoed too: with
    // echo on, "ATE0\r" comes back whole and silence starts with the next byte.
    if (echo) {
        core_.send(2, std::string(1, static_cast<char>(byte)));
    }
    if (byte == '\n') {
        return;
    }
    if (byte != '\r') {
        // A full line swallows further bytes until "\r", and the 2048 bytes kept are then run as
        // the command.
        if (line_.size() < kMaxCommandLine) {
            line_.push_back(static_cast<char>(byte));
        }
        return;
    }
    std::string command;
    command.swap(line_);
    if (command.empty()) {
        return;
    }
    // Recorded before any rule is tried, so silenced and unknown commands appear too, in the
    // letter case they were sent.
    recorded_.push_back(command);
    if (recorded_.size() > kMaxRecorded) {
        recorded_.pop_front();
    }
    if (!apply_rule(command)) {
        builtin(command);
    }
}

std::vector<std::string> ModemCommands::recorded() const {
    return std::vector<std::string>(recorded_.begin(), recorded_.end());
}

// A rule with times 0 matches nothing, and a negative one has no limit. The prefix is upper-cased
// because apply_rule() compares it with the upper-cased command.
void ModemCommands::add_rule(const std::string& prefix, RuleKind kind, const std::string& bytes,
                             int delay_ms, int times) {
    Rule rule;
    rule.prefix = upper(prefix);
    rule.kind = kind;
    rule.bytes = bytes;
    rule.delay_ms = delay_ms;
    rule.times = times;
    rules_.push_back(rule);
}

bool ModemCommands::apply_rule(const std::string& command) {
    const std::string u = upper(command);
    // Newest rule first, so a later rule overrides an earlier one with the same prefix until it is
    // used up.
    for (size_t i = rules_.size(); i-- > 0;) {
        Rule& rule = rules_[i];
        if (rule.times == 0 || !starts_with(u, rule.prefix)) {
            continue;
        }
        // The copy outlives the erase below, which would leave the reference dangling. With times
        // 2, the first match leaves 1 and the second reaches 0 and removes the rule.
        const Rule used = rule;
        if (rule.times > 0 && --rule.times == 0) {
            rules_.erase(rules_.begin() + static_cast<std::ptrdiff_t>(i));
        }
        // A silent rule still counts as handled, so the command gets no answer at all. Otherwise a
        // delay_ms of 20 adds 20000 us to the normal answer delay.
        if (used.kind != RuleKind::Silence) {
            core_.answer_bytes(used.bytes, static_cast<int64_t>(used.delay_ms) * 1000);
        }
        return true;
    }
    return false;
}

void ModemCommands::builtin(const std::string& command) {
    const std::string u = upper(command);
    for (const Row& row : kTable) {
        const std::string name = row.name;
        // "AT" has to be exact: as a prefix, its row, the first, would take every other command of
        // the table. For "AT+CFUN=1" the handler gets "1".
        if (row.exact ? u == name : starts_with(u, name)) {
            // The arguments in the case they were sent.
            (this->*row.run)(command.substr(name.size()));
            return;
        }
    }
    core_.error();
}

// --- Handlers ----------------------------------------------------------------

void ModemCommands::echo_off(const std::string&) {
    echo = false;
    core_.ok();
}

void ModemCommands::echo_on(const std::string&) {
    echo = true;
    core_.ok();
}

void ModemCommands::store_int(int* target, const std::string& args) {
    int v = 0;
    if (!parse_int(args, &v)) {
        core_.error();
        return;
    }
    *target = v;
    core_.ok();
}

void ModemCommands::store_text(std::string* target, const std::string& args) {
    *target = args;
    core_.ok();
}

// Without a comma, substr takes the whole text as the number. "1,abc" stores "abc" under 1, "1,"
// stores an empty text, and "1" removes the entry; removing one that does not exist is also
// answered OK.
void ModemCommands::per_context(std::map<int, std::string>* table, const std::string& args) {
    const size_t comma = args.find(',');
    int cid = 0;
    if (!parse_int(args.substr(0, comma), &cid) || cid < 0) {
        core_.error();
        return;
    }
    if (comma == std::string::npos) {
        table->erase(cid);  // the bare number undefines the context
    } else {
        (*table)[cid] = args.substr(comma + 1);
    }
    core_.ok();
}

void ModemCommands::list_contexts(const char* name, const std::map<int, std::string>& table) {
    std::vector<std::string> lines;
    // The map yields the contexts in ascending number; an empty table gives just "OK".
    for (const auto& entry : table) {
        lines.push_back(std::string(name) + ": " + std::to_string(entry.first) + "," +
                        entry.second);
    }
    lines.push_back("OK");
    core_.answer(lines);
}

void ModemCommands::cfun(const std::string& args) {
    const std::vector<std::string> f = split_commas(args);
    int fun = 0;
    int rst = 0;
    // split_commas() returns at least one field, so f[0] exists even for empty arguments, which
    // then fail to parse.
    if (!parse_int(f[0], &fun) || f.size() > 2 || (f.size() == 2 && !parse_int(f[1], &rst))) {
        core_.error();
        return;
    }
    switch (fun) {
        case 0:
        case 1:
        case 4:
            core_.settings.cfun = fun;
            core_.ok();
            return;
        // Here and for 9, the OK is queued before the power change is requested: an answer belongs
        // to the run it was queued in and is dropped if that run ends before it is due.
        case 6:
            core_.ok();
            power_.restart_after_answer();
            return;
        case 9:
            core_.ok();
            power_.power_down_after_answer();
            return;
        default:
            core_.error();
    }
}

void ModemCommands::cfun_query(const std::string&) {
    core_.answer({"+CFUN: " + std::to_string(core_.settings.cfun), "OK"});
}

void ModemCommands::cmar(const std::string& code) {
    if (code != master_code) {
        core_.note("master reset refused");
        core_.error();
        return;
    }
    // The count is carried over the assignment that puts the other settings back to their
    // defaults: after 2 resets, this one makes it 3.
    const int resets = core_.settings.factory_resets + 1;
    core_.settings = ModemSettings();
    core_.settings.factory_resets = resets;
    core_.note("master reset: settings restored");
    core_.ok();
}

void ModemCommands::ipr_query(const std::string&) {
    core_.answer({"+IPR: " + std::to_string(core_.settings.ipr), "OK"});
}

void ModemCommands::cedrxs(const std::string& args) {
    ModemSettings& s = core_.settings;
    const std::vector<std::string> f = split_commas(args);
    int mode = 0;
    // Empty arguments leave mode at 0, which turns eDRX off but keeps the stored values.
    if (!args.empty() && !parse_int(f[0], &mode)) {
        core_.error();
        return;
    }
    if (mode == 0) {
        s.edrx_mode = 0;
        core_.ok();
        return;
    }
    if (mode == 3) {  // off, and back to the default values
        const ModemSettings defaults;
        s.edrx_mode = 0;
        s.edrx_act = defaults.edrx_act;
        s.edrx_value = defaults.edrx_value;
        s.edrx_ptw = defaults.edrx_ptw;
        core_.ok();
        return;
    }
    // Fields left out keep their stored values, and nothing is written until all have passed, so
    // an error changes no setting. "2,5" changes only the mode and act; "2,5," fails because an
    // empty value is not four binary digits.
    int act = s.edrx_act;
    std::string value = s.edrx_value;
    std::string ptw = s.edrx_ptw;
    if ((mode != 1 && mode != 2) || f.size() > 4 || (f.size() > 1 && !parse_int(f[1], &act))) {
        core_.error();
        return;
    }
    if (f.size() > 2) {
        value = unquote(f[2]);
    }
    if (f.size() > 3) {
        ptw = unquote(f[3]);
    }
    if (!binary_digits(value, 4) || !binary_digits(ptw, 4)) {
        core_.error();
        return;
    }
    s.edrx_mode = mode;
    s.edrx_act = act;
    s.edrx_value = value;
    s.edrx_ptw = ptw;
    core_.ok();
}

void ModemCommands::cedrxs_query(const std::string&) {
    const ModemSettings& s = core_.settings;
    // With eDRX off no access technology uses it: the line carries access
    // technology 0 alone.
    if (s.edrx_mode == 0) {
        core_.answer({"+CEDRXS: 0", "OK"});
        return;
    }
    core_.answer({"+CEDRXS: " + std::to_string(s.edrx_act) + ",\"" + s.edrx_value + "\",\"" +
                      s.edrx_ptw + "\"",
                  "OK"});
}

void ModemCommands::cpsms(const std::string& args) {
    ModemSettings& s = core_.settings;
    const std::vector<std::string> f = split_commas(args);
    int mode = 0;
    if ((!args.empty() && !parse_int(f[0], &mode)) || mode < 0 || mode > 2 || f.size() > 5) {
        core_.error();
        return;
    }
    if (mode == 2) {  // off, and back to the default timers
        const ModemSettings defaults;
        s.psm_mode = 0;
        s.psm_tau = defaults.psm_tau;
        s.psm_active = defaults.psm_active;
        core_.ok();
        return;
    }
    std::string tau = s.psm_tau;
    std::string active = s.psm_active;
    // An empty or absent timer keeps the stored one, unlike an empty value in cedrxs(). With
    // 1,,,,"00000011" the first four fields are the mode and three empty ones, so only mode and
    // active change.
    if (f.size() > 3 && !f[3].empty()) {
        tau = unquote(f[3]);
    }
    if (f.size() > 4 && !f[4].empty()) {
        active = unquote(f[4]);
    }
    if (!binary_digits(tau, 8) || !binary_digits(active, 8)) {
        core_.error();
        return;
    }
    s.psm_mode = mode;
    s.psm_tau = tau;
    s.psm_active = active;
    core_.ok();
}

void ModemCommands::cpsms_query(const std::string&) {
    const ModemSettings& s = core_.settings;
    // The three commas put the timers where cpsms() reads them, at f[3] and f[4].
    core_.answer({"+CPSMS: " + std::to_string(s.psm_mode) + ",,,\"" + s.psm_tau + "\",\"" +
                      s.psm_active + "\"",
                  "OK"});
}

void ModemCommands::cind_query(const std::string&) {
    core_.answer({"+CIND: " + core_.settings.cind, "OK"});
}

void ModemCommands::klbs_on(const std::string&) {
    gnss_.start();
    core_.ok();
}

void ModemCommands::klbs_off(const std::string&) {
    gnss_.stop();
    core_.ok();
}

}  // namespace vornsim
