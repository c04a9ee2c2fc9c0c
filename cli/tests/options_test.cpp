// The tool's command line: what it accepts and what it refuses before the
// board is touched.
#include "cli/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vorn_cli::Cmd;
using vorn_cli::Parsed;
using vorn_cli::Setting;

// A command line and a piece of the message it must be refused with. Only a piece is matched, so
// the rest of the wording can change without touching the table.
struct Refusal {
    std::vector<std::string> args;
    const char* message_part;
};

TEST(CliOptions, RefusedCommandLines) {
    // Many rows sit just past a limit, so that a bound moved by one shows up: 5.11 and 2621.45
    // around the eDRX cycles, 35712001 and 11161 for psm, 0 and 65536 for the port, 64 characters
    // for a host. Negative numbers such as "-1" must reach the value checks and be called
    // negative, whereas "-x" is refused as an unknown option. An unknown command is refused even
    // next to --help.
    const Refusal cases[] = {
        {{}, "no command given"},
        {{"stat"}, "unknown command 'stat'"},
        {{"status", "--frobnicate"}, "unknown option '--frobnicate'"},
        {{"-x"}, "unknown option '-x'"},
        {{"status", "extra"}, "status takes no argument"},
        {{"edrx", "5.11", "1.28"}, "outside the eDRX table"},
        {{"edrx", "2621.45", "1.28"}, "outside the eDRX table"},
        {{"edrx", "-20.48", "5.12"}, "must not be negative"},
        {{"edrx", "20.48", "21"}, "paging time window 21 s is outside"},
        {{"edrx", "20.48", "1.27"}, "outside 1.28 to 20.48"},
        {{"edrx", "20.48"}, "edrx takes no value"},
        {{"edrx", "0x10", "5.12"}, "not a number"},
        {{"edrx", "nan", "5.12"}, "not a number"},
        {{"psm", "-1", "30"}, "must not be negative"},
        {{"psm", "35712001", "30"}, "must lie in 0..35712000"},
        {{"psm", "252000", "11161"}, "must lie in 0..11160"},
        {{"psm", "2.5", "30"}, "not a whole number"},
        {{"apn"}, "apn takes one APN"},
        {{"apn", ""}, "the APN is empty"},
        {{"help", "bogus"}, "unknown command 'bogus'"},
        {{"--help", "bogus"}, "unknown command 'bogus'"},
        {{"bogus", "--help"}, "unknown command 'bogus'"},
        {{"apn", "a\"b"}, "the APN holds '\"'"},
        {{"apn", "a\rb"}, "control character"},
        {{"apn", "x", "--type", "PPP"}, "--type must be IP, IPV6 or IPV4V6"},
        {{"apn", "x", "--auth", "pap"}, "only --auth none"},
        {{"gnss", "--count", "0"}, "--count must lie in 1.."},
        {{"gnss", "--timeout", "-5"}, "must not be negative"},
        {{"gnss", "--timeout"}, "option --timeout needs a value"},
        {{"gnss", "--timeout", "1000001"}, "--timeout must be at most 1000000 s"},
        {{"send", "127.0.0.1", "8501"}, "send needs HOST, PORT and a TEXT"},
        {{"send", "127.0.0.1", "0", "x"}, "the port must lie in 1..65535"},
        {{"send", "127.0.0.1", "65536", "x"}, "the port must lie in 1..65535"},
        {{"send", "127.0.0.1", "-1", "x"}, "must not be negative"},
        {{"send", "127.0.0.1", "80x", "x"}, "not a whole number"},
        {{"send", "host\ninjected", "80", "x"}, "control character"},
        {{"send", "a,b", "80", "x"}, "the host holds ','"},
        {{"send", "a\"b", "80", "x"}, "the host holds '\"'"},
        {{"send", "", "80", "x"}, "the host is empty"},
        {{"send", std::string(64, 'a'), "80", "x"}, "longer than 63"},
        {{"send", "h", "80", "x", "--lines", "-1"}, "must not be negative"},
        {{"factory-reset"}, "confirm with --yes"},
        {{"reset", "--yes"}, "reset takes no option --yes"},
        {{"status", "--count", "2"}, "status takes no option --count"},
        {{"rtc", "now"}, "rtc takes no argument"},
        {{"rtc", "--timeout", "3"}, "rtc takes no option --timeout"},
        {{"rtc", "--yes"}, "rtc takes no option --yes"},
        {{"status", "--from-system"}, "status takes no option --from-system"},
    };
    for (const Refusal& c : cases) {
        const Parsed p = vorn_cli::parse(c.args);
        // Brackets around each argument keep empty ones and those with spaces visible in a
        // failure: {"apn", ""} shows as [apn][].
        std::string shown;
        for (const std::string& a : c.args)
            shown += "[" + a + "]";
        EXPECT_EQ(p.kind, Parsed::Usage) << shown;
        // The kind alone would not do: a line refused for a different reason than the row intends
        // would pass unnoticed.
        EXPECT_NE(p.error.find(c.message_part), std::string::npos) << shown << ": " << p.error;
    }
}

// Help is answered before a command's values are checked, and help_for names the command wherever
// it stands: before --help, after -h or after the word help. Without a command it is Cmd::None,
// the general help. The command name itself must still be known, as the refusals above show.
TEST(CliOptions, HelpAndVersionWinOverEverythingElse) {
    EXPECT_EQ(vorn_cli::parse({"--help"}).kind, Parsed::Help);
    EXPECT_EQ(vorn_cli::parse({"--help"}).help_for, Cmd::None);
    EXPECT_EQ(vorn_cli::parse({"send", "--help"}).help_for, Cmd::Send);
    EXPECT_EQ(vorn_cli::parse({"help", "psm"}).help_for, Cmd::Psm);
    EXPECT_EQ(vorn_cli::parse({"edrx", "1", "--help"}).kind,
              Parsed::Help);  // bad value, still help
    EXPECT_EQ(vorn_cli::parse({"--version"}).kind, Parsed::Version);
    EXPECT_EQ(vorn_cli::parse({"-h", "gnss"}).help_for, Cmd::Gnss);
}

// The warning has to be in the general help as well as in that of single commands, since a user
// may read only one of them.
TEST(CliOptions, HelpSaysBringUpResetsThePoweredModem) {
    for (Cmd c : {Cmd::None, Cmd::Status, Cmd::Send}) {
        EXPECT_NE(vorn_cli::help_text(c).find("resets and powers the modem"), std::string::npos)
            << vorn_cli::command_name(c);
    }
    // rtc alone leaves the modem alone, and says so.
    const std::string rtc = vorn_cli::help_text(Cmd::Rtc);
    EXPECT_EQ(rtc.find("resets and powers the modem"), std::string::npos);
    EXPECT_NE(rtc.find("The modem is not brought up"), std::string::npos);
}

TEST(CliOptions, AcceptedCommandLines) {
    // General options are taken on either side of the command: --sim comes before it here and
    // --json after its values.
    Parsed p = vorn_cli::parse({"--sim", "edrx", "20.48", "5.12", "--json"});
    ASSERT_EQ(p.kind, Parsed::Run) << p.error;
    EXPECT_TRUE(p.inv.sim);
    EXPECT_TRUE(p.inv.json);
    EXPECT_EQ(p.inv.setting, Setting::On);
    EXPECT_DOUBLE_EQ(p.inv.cycle_s, 20.48);

    p = vorn_cli::parse({"edrx", "2621.44", "20.48"});  // both table ends
    EXPECT_EQ(p.kind, Parsed::Run) << p.error;
    p = vorn_cli::parse({"psm", "off"});
    EXPECT_EQ(p.inv.setting, Setting::Off);
    // Without values the command reads the setting; "off" and a pair of numbers are the two ways
    // to change it.
    p = vorn_cli::parse({"psm"});
    EXPECT_EQ(p.inv.setting, Setting::Read);
    // Both limits are themselves allowed; one more on either is refused in RefusedCommandLines.
    p = vorn_cli::parse({"psm", "35712000", "11160"});
    ASSERT_EQ(p.kind, Parsed::Run) << p.error;
    EXPECT_EQ(p.inv.tau_s, 35712000u);

    // An option's value may follow "=" or be the next argument, and a type given in lower case is
    // stored in upper case.
    p = vorn_cli::parse({"apn", "iot.example", "--type=ipv6", "--auth", "none"});
    ASSERT_EQ(p.kind, Parsed::Run) << p.error;
    EXPECT_EQ(p.inv.apn, "iot.example");
    EXPECT_EQ(p.inv.pdp_type, "IPV6");

    // After "--" nothing is an option, so --json and -x become part of the text and json stays
    // false. The "--" itself is dropped, the remaining words are joined with single spaces and a
    // newline is added: a, b, --json, -x gives "a b --json -x\n". The colons of an IPv6 address
    // are accepted in the host.
    p = vorn_cli::parse({"send", "::1", "65535", "a", "b", "--", "--json", "-x"});
    ASSERT_EQ(p.kind, Parsed::Run) << p.error;
    EXPECT_EQ(p.inv.host, "::1");
    EXPECT_EQ(p.inv.port, 65535);
    EXPECT_FALSE(p.inv.json);
    EXPECT_EQ(p.inv.text, "a b --json -x\n");
    // Neither option was given, so these are the defaults for send: one line and 10 s.
    EXPECT_EQ(p.inv.lines, 1);
    EXPECT_DOUBLE_EQ(p.inv.timeout_s, 10);

    p = vorn_cli::parse({"rtc"});
    ASSERT_EQ(p.kind, Parsed::Run) << p.error;
    EXPECT_EQ(p.inv.cmd, Cmd::Rtc);
    EXPECT_FALSE(p.inv.from_system);
    // An option that belongs to one command may come before it, so whether it fits can only be
    // judged once the command is known.
    p = vorn_cli::parse({"--from-system", "rtc"});
    ASSERT_EQ(p.kind, Parsed::Run) << p.error;
    EXPECT_TRUE(p.inv.from_system);

    // Zero is a valid timeout although it is refused as a count.
    p = vorn_cli::parse({"gnss", "--count", "3", "--timeout", "0"});
    ASSERT_EQ(p.kind, Parsed::Run) << p.error;
    EXPECT_EQ(p.inv.count, 3);
    EXPECT_DOUBLE_EQ(p.inv.timeout_s, 0);
}

// --json anywhere before "--" makes every answer JSON, a usage error that
// comes before it too.
TEST(CliOptions, JsonIsKnownWhateverElseTheCommandLineHolds) {
    struct Case {
        std::vector<std::string> args;
        Parsed::Kind kind;
        bool json;
    };
    // In the first two rows the error comes before --json, so parsing must not stop looking for
    // the flag at the first mistake; the caller needs it to choose the form of its error report.
    // In the last row --json follows "--" and is plain text.
    const Case cases[] = {
        {{"--bogus", "--json"}, Parsed::Usage, true},
        {{"apn", "", "--json"}, Parsed::Usage, true},
        {{"--json", "--help"}, Parsed::Help, true},
        {{"--version", "--json"}, Parsed::Version, true},
        {{"--bogus"}, Parsed::Usage, false},
        {{"send", "h", "80", "--", "--json"}, Parsed::Run, false},
    };
    for (const Case& c : cases) {
        const Parsed p = vorn_cli::parse(c.args);
        // The first argument serves as the label, so each row needs at least one.
        EXPECT_EQ(p.kind, c.kind) << c.args[0];
        EXPECT_EQ(p.inv.json, c.json) << c.args[0];
    }
}

}  // namespace
