// The tool's commands run on the simulated board: what they print, what
// they send to the modem, and their exit statuses.
#include "cli/run.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "cli/options.h"
#include "tests/support/board_fixture.h"

namespace {

using vorn_cli::Cmd;
using vorn_cli::Invocation;

struct Result {
    int status;
    std::string out;
    std::string err;
};

std::string slurp(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    std::fclose(f);
    return s;
}

Invocation parsed(const std::vector<std::string>& args) {
    const vorn_cli::Parsed p = vorn_cli::parse(args);
    EXPECT_EQ(p.kind, vorn_cli::Parsed::Run) << p.error;
    return p.inv;
}

Result run(const std::vector<std::string>& args) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    const int status =
        vorn_cli::run(parsed(args), vorn_cli::Io{out, err, vornsim::board().platform()});
    return Result{status, slurp(out), slurp(err)};
}

bool sent(const std::string& command) {
    for (const std::string& c : vornsim::modem().commands()) {
        if (c == command)
            return true;
    }
    return false;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(text.substr(start, nl - start));
    }
    return lines;
}

class CliRun : public vorn_test::BoardTest {};

TEST_F(CliRun, StatusPrintsTheThreeIndicators) {
    const Result r = run({"status"});
    EXPECT_EQ(r.status, vorn_cli::EXIT_OK) << r.err;
    EXPECT_EQ(r.out, "ind2: 3\nind3: 1\nind7: 1\n");
    EXPECT_TRUE(sent("at+cind?"));
}

TEST_F(CliRun, StatusAsJson) {
    const Result r = run({"--json", "status"});
    EXPECT_EQ(r.status, vorn_cli::EXIT_OK);
    EXPECT_EQ(r.out, "{\"command\":\"status\",\"ind2\":3,\"ind3\":1,\"ind7\":1}\n");
}

TEST_F(CliRun, EdrxSetsTheNextTableCycleAndPrintsTheSettingReadBack) {
    const Result r = run({"edrx", "20.49", "5.12"});
    EXPECT_EQ(r.status, vorn_cli::EXIT_OK) << r.err;
    EXPECT_TRUE(sent("AT+CEDRXS=1,4,\"0011\",\"0011\""));
    EXPECT_EQ(r.out, "eDRX: on, cycle 40.96 s, paging time window 5.12 s\n");
}

TEST_F(CliRun, EdrxOffAndRead) {
    Result r = run({"edrx", "off"});
    EXPECT_EQ(r.status, vorn_cli::EXIT_OK) << r.err;
    EXPECT_TRUE(sent("AT+CEDRXS=0"));
    EXPECT_EQ(r.out, "eDRX: off\n");
}

TEST_F(CliRun, PsmSetAndReadBackInSeconds) {
    const Result r = run({"psm", "252000", "30"});
    EXPECT_EQ(r.status, vorn_cli::EXIT_OK) << r.err;
    EXPECT_TRUE(sent("AT+CPSMS=1,,,\"01000111\",\"00001111\""));
    EXPECT_EQ(r.out, "PSM: on, periodic update 252000 s, active time 30 s\n");
}

TEST_F(CliRun, ApnPrintsALinePerStepInOrder) {
    const Result r = run({"apn", "iot.example", "--type", "ip"});
    ASSERT_EQ(r.status, vorn_cli::EXIT_OK) << r.err;
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 15u) << r.out;
    for (int step = 1; step <= 14; ++step) {
        EXPECT_EQ(lines[step - 1].rfind("step " + std::to_string(step) + "/14: ", 0), 0u)
            << lines[step - 1];
    }
    EXPECT_EQ(lines[14], "APN \"iot.example\" provisioned (PDP type of context 2: IP)");
    EXPECT_TRUE(sent("AT+CGDCONT=2,\"IP\",\"iot.example\""));
}

TEST_F(CliRun, ApnStepThatFailsIsNamedWithItsResultCode) {
    vornsim::modem().on("AT+CGAUTH=1", {"ERROR"});
    const Result r = run({"apn", "iot.example"});
    EXPECT_EQ(r.status, vorn_cli::EXIT_MODEM);
    EXPECT_EQ(lines_of(r.out).size(), 2u) << r.out;  // steps 1 and 2 began
    EXPECT_EQ(r.err.rfind("vorn: apn: step 2 (switch authentication of context 1 off) failed: "
                          "ERR_FAIL (",
                          0),
              0u)
        << r.err;
    EXPECT_EQ(lines_of(r.err).size(), 1u);
}

TEST_F(CliRun, GnssPrintsFixesAndSwitchesReportingOff) {
    const Result r = run({"gnss", "--count", "2"});
    EXPECT_EQ(r.status, vorn_cli::EXIT_OK) << r.err;
    // The first report of the track has no position and is skipped.
    EXPECT_EQ(r.out,
              "35.652073 139.761315 2024-01-01T03:15:01Z\n"
              "35.652090 139.761315 2024-01-01T03:15:02Z\n");
    EXPECT_EQ(vornsim::modem().commands().back(), "at+klbs=0");
}

TEST_F(CliRun, GnssWithoutAFixIsAModemErrorAfterTheTimeout) {
    vornsim::modem().set_gnss_track({});
    const int64_t t0 = vornsim::board().now_us();
    const Result r = run({"gnss", "--timeout", "5"});
    EXPECT_EQ(r.status, vorn_cli::EXIT_MODEM);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("no fix within 5 s: ERR_TIMEOUT"), std::string::npos) << r.err;
    EXPECT_GE(vornsim::board().now_us() - t0, 5 * 1000000);
    EXPECT_TRUE(sent("at+klbs=0"));
}

struct ControlCase {
    std::vector<std::string> args;
    const char* command;  // the line the modem must receive
    const char* printed;
};

TEST_F(CliRun, ModuleControlCommands) {
    const ControlCase cases[] = {
        {{"reset"}, "AT+CFUN=6,0", "modem restarting\n"},
        {{"shutdown"}, "AT+CFUN=9,0", "modem powered down\n"},
        {{"factory-reset", "--yes"}, nullptr, "modem reset to its factory settings\n"},
    };
    for (const ControlCase& c : cases) {
        vornsim::modem().clear_commands();
        const Result r = run(c.args);
        EXPECT_EQ(r.status, vorn_cli::EXIT_OK) << c.args[0] << ": " << r.err;
        EXPECT_EQ(r.out, c.printed);
        if (c.command) {
            EXPECT_TRUE(sent(c.command)) << c.args[0];
        }
    }
    EXPECT_EQ(vornsim::modem().settings().factory_resets, 1);
}

TEST_F(CliRun, ModemErrorExitsWithItsStatusAndAOneLineMessage) {
    vornsim::modem().on("AT+CFUN=6", {"ERROR"});
    const Result r = run({"reset"});
    EXPECT_EQ(r.status, vorn_cli::EXIT_MODEM);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "vorn: reset: could not restart the modem: ERR_FAIL (the modem answered ERROR or a "
              "hardware step failed); check the SIM card, the network registration (vorn "
              "status) and that the modem supports the command\n");
}

TEST_F(CliRun, ModemErrorAsJson) {
    vornsim::modem().silence("at+cind?");
    const Result r = run({"status", "--json"});
    EXPECT_EQ(r.status, vorn_cli::EXIT_MODEM);
    EXPECT_EQ(r.out,
              "{\"command\":\"status\",\"ok\":false,\"error\":\"ERR_TIMEOUT\",\"message\":\"could "
              "not read the indicators\",\"exit\":4}\n");
}

class CliRunWithoutBus : public vorn_test::BoardTest {
  protected:
    vornsim::BoardOptions options() const override {
        vornsim::BoardOptions o;
        o.i2c_device = false;
        return o;
    }
};

TEST_F(CliRunWithoutBus, BoardThatDoesNotComeUpHasItsOwnStatus) {
    const Result r = run({"status"});
    EXPECT_EQ(r.status, vorn_cli::EXIT_BOARD);
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(lines_of(r.err).size(), 1u) << r.err;
    EXPECT_EQ(r.err.rfind("vorn: status: the board did not come up: ERR_", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("/dev/i2c-1"), std::string::npos);
    EXPECT_NE(r.err.find("nelo-init"), std::string::npos);
}

// A loopback server on a thread of its own: reads one line, answers with
// `reply`, then closes the connection or keeps it open.
class LoopbackServer {
  public:
    LoopbackServer(std::string reply, bool hang_up) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 1);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this, reply, hang_up] {
            const int c = accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            char ch;
            while (read(c, &ch, 1) == 1) {
                received_ += ch;
                if (ch == '\n')
                    break;
            }
            if (write(c, reply.data(), reply.size()) < 0)
                return;
            if (!hang_up) {
                while (read(c, &ch, 1) == 1) {
                }
            }
            close(c);
        });
    }
    ~LoopbackServer() {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    int port() const { return port_; }
    const std::string& received() const { return received_; }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::string received_;
    std::thread thread_;
};

// Real peers: the board runs on the wall clock.
class CliRunRealTime : public vorn_test::BoardTest {
  protected:
    vornsim::BoardOptions options() const override {
        vornsim::BoardOptions o;
        o.time = vornsim::TimeMode::Real;
        return o;
    }
};

TEST_F(CliRunRealTime, SendPrintsTheReplyLine) {
    LoopbackServer server("hello back\r\nsecond\n", false);
    const Result r = run({"send", "127.0.0.1", std::to_string(server.port()), "hello", "there"});
    EXPECT_EQ(r.status, vorn_cli::EXIT_OK) << r.err;
    EXPECT_EQ(r.out, "hello back\n");  // one line by default
    EXPECT_EQ(server.received(), "hello there\n");
}

TEST_F(CliRunRealTime, SendPrintsEveryLineUntilTheServerHangsUp) {
    LoopbackServer server("one\ntwo\nthree without end", true);
    const Result r =
        run({"--json", "send", "127.0.0.1", std::to_string(server.port()), "hi", "--lines", "0"});
    EXPECT_EQ(r.status, vorn_cli::EXIT_OK) << r.err;
    EXPECT_EQ(r.out,
              "{\"command\":\"send\",\"line\":\"one\"}\n"
              "{\"command\":\"send\",\"line\":\"two\"}\n"
              "{\"command\":\"send\",\"line\":\"three without end\"}\n"
              "{\"command\":\"send\",\"ok\":true,\"host\":\"127.0.0.1\",\"port\":" +
                  std::to_string(server.port()) + ",\"sent\":3,\"lines\":3,\"hung_up\":true}\n");
}

TEST_F(CliRunRealTime, SendToAServerThatIsNotThereIsAModemError) {
    int port;
    {
        LoopbackServer gone("", true);
        port = gone.port();
        // Connect once so the server thread ends, then the port is free.
        const int c = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            if (write(c, "\n", 1) < 0)
                ADD_FAILURE();
        }
        close(c);
    }
    const Result r = run({"send", "127.0.0.1", std::to_string(port), "hi"});
    EXPECT_EQ(r.status, vorn_cli::EXIT_MODEM);
    EXPECT_EQ(r.err.rfind("vorn: send: could not connect to 127.0.0.1:" + std::to_string(port) +
                              ": ERR_NOCARRIER_",
                          0),
              0u)
        << r.err;
}

}  // namespace
