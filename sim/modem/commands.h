// The modem's AT dialogue on UART2: command lines assembled from the bytes
// the host sends (ended by "\r"; "\n" is ignored; echo when on), the record
// of every command received, the scripted answers of tests, and the table
// of built-in commands, one row per command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "sim/modem/core.h"
#include "sim/modem/data.h"
#include "sim/modem/gnss.h"
#include "sim/modem/power.h"

namespace vornsim {

class ModemCommands {
  public:
    // Commands kept for commands(); older ones are dropped beyond this.
    static constexpr size_t kMaxRecorded = 100000;

    ModemCommands(ModemCore& core, ModemPower& power, ModemData& data, ModemGnss& gnss)
        : core_(core), power_(power), data_(data), gnss_(gnss) {}

    void reset();
    // A byte from the host on UART2 (while the modem answers).
    void from_host(uint8_t byte);
    // Drops a half-received line (the modem went down or restarted).
    void drop_line() { line_.clear(); }

    // Scripted answers (see Modem::on).
    enum class RuleKind { Lines, Raw, Silence };
    void add_rule(const std::string& prefix, RuleKind kind, const std::string& bytes, int delay_ms,
                  int times);
    void clear_rules() { rules_.clear(); }

    std::vector<std::string> recorded() const;
    void clear_recorded() { recorded_.clear(); }

    bool echo = false;
    std::string master_code;

    // One built-in command: its name as the host sends it (any letter case),
    // whether the name is the whole line (else the arguments follow it), and
    // what it does with the arguments.
    struct Row {
        const char* name;
        bool exact;
        void (ModemCommands::*run)(const std::string& args);
    };

  private:
    struct Rule {
        std::string prefix;  // upper case
        RuleKind kind = RuleKind::Lines;
        std::string bytes;  // what is sent, framing included
        int delay_ms = 0;
        int times = -1;
    };

    static const Row kTable[];

    bool apply_rule(const std::string& command);
    void builtin(const std::string& command);

    // The handlers of the table.
    void at(const std::string&) { core_.ok(); }
    void echo_off(const std::string&);
    void echo_on(const std::string&);
    void cfun(const std::string& args);
    void cfun_query(const std::string&);
    void cmar(const std::string& code);
    void kslcm(const std::string& args) { store_int(&core_.settings.kslcm, args); }
    void cgdcont(const std::string& args) { per_context(&core_.settings.contexts, args); }
    void cgdcont_query(const std::string&) { list_contexts("+CGDCONT", core_.settings.contexts); }
    void cgauth(const std::string& args) { per_context(&core_.settings.auth, args); }
    void cgauth_query(const std::string&) { list_contexts("+CGAUTH", core_.settings.auth); }
    void kcomset(const std::string& args) { store_text(&core_.settings.kcomset, args); }
    void kxcfgnp(const std::string& args) { store_text(&core_.settings.kxcfgnp, args); }
    void knipr(const std::string& args) { store_int(&core_.settings.knipr, args); }
    void ipr(const std::string& args) { store_int(&core_.settings.ipr, args); }
    void ipr_query(const std::string&);
    void cedrxs(const std::string& args);
    void cedrxs_query(const std::string&);
    void cpsms(const std::string& args);
    void cpsms_query(const std::string&);
    void cind_query(const std::string&);
    void klbs_on(const std::string&);
    void klbs_off(const std::string&);
    void kdnp(const std::string& args) { data_.command_connect(args); }

    void store_int(int* target, const std::string& args);
    void store_text(std::string* target, const std::string& args);
    // Stores the text after "cid," under the context number.
    void per_context(std::map<int, std::string>* table, const std::string& args);
    void list_contexts(const char* name, const std::map<int, std::string>& table);

    ModemCore& core_;
    ModemPower& power_;
    ModemData& data_;
    ModemGnss& gnss_;
    std::string line_;
    std::deque<std::string> recorded_;
    std::vector<Rule> rules_;
};

}  // namespace vornsim
