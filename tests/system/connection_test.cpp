// The connection's bytes and its ends: every byte after the modem's
// "CONNECT" is the connection's (a server may speak first), a connect that
// fails or gives up leaves nothing open behind it, an operation that
// restarts the modem ends the connection and says so, and the README's
// receive pattern (one wait, one line) gets every line.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sim/board.h"
#include "sim/modem.h"
#include "tests/support/board_fixture.h"
#include "vorn/lte.h"

namespace {

using vornsim::board;
using vornsim::Ev;
using vornsim::modem;

constexpr int kData = vorn::UART1;
constexpr int64_t kMs = 1000;

// A TCP listener on 127.0.0.1 that the simulated modem can connect to.
// With `banner`, a thread accepts every connection and writes the banner
// at once, before anything is read.
class Listener {
  public:
    explicit Listener(std::string banner = "") : banner_(std::move(banner)) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            listen(fd_, 16) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            return;
        }
        port_ = ntohs(addr.sin_port);
        if (!banner_.empty()) {
            thread_ = std::thread([this] { serve(); });
        }
    }
    ~Listener() {
        if (fd_ >= 0) {
            shutdown(fd_, SHUT_RDWR);
            ::close(fd_);
        }
        if (thread_.joinable()) {
            thread_.join();
        }
        for (int conn : accepted_) {
            ::close(conn);
        }
    }
    int port() const { return port_; }

  private:
    void serve() {
        for (;;) {
            const int conn = accept(fd_, nullptr, nullptr);
            if (conn < 0) {
                return;
            }
            send(conn, banner_.data(), banner_.size(), MSG_NOSIGNAL);
            accepted_.push_back(conn);
        }
    }

    std::string banner_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::vector<int> accepted_;
};

// Levels given to the connection pin since the log was cleared.
std::vector<long> pin_levels() {
    std::vector<long> levels;
    for (const vornsim::LogEntry& e : board().log()) {
        if (e.kind == Ev::BridgePin && e.addr == kData && e.reg == 0) {
            levels.push_back(e.result);
        }
    }
    return levels;
}

// The connection's bytes as they come, `length` of them within `limit_ms`.
std::string receive(int length, int limit_ms) {
    std::string bytes(static_cast<size_t>(length), '\0');
    const int n = lte_receive_ch1(&bytes[0], length, limit_ms);
    bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return bytes;
}

class ConnectionTest : public vorn_test::ReadyBoardTest {};

// The server's first bytes reach the data channel around the modem's
// "CONNECT": before the driver has read it, with it, or after.  All of them
// are the connection's.
TEST_F(ConnectionTest, TheServersFirstBytesAreKept) {
    struct Case {
        const char* name;
        int data_ms;  // after the call; its command is written about 30 ms in
    };
    // "CONNECT" comes about 90 ms after the call.
    const Case cases[] = {
        {"well before the answer", 60},
        {"with the answer", 88},
        {"after the answer", 120},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        modem().clear_rules();
        modem().on("at+kdnp", {"CONNECT"}, 50);
        modem().emit_data("HELLO from the server\n", c.data_ms);
        const unsigned long dropped = lte_rx_dropped();
        ASSERT_EQ(lte_connect("127.0.0.1", 9000, 1000), 1);
        EXPECT_EQ(receive(22, 200), "HELLO from the server\n");
        EXPECT_EQ(lte_rx_dropped(), dropped);
        lte_disconnect();
    }
}

// A connect that fails or gives up drives the connection pin high again: a
// connection the modem was still making is not made (or ended at once), and
// the next connect succeeds.
TEST_F(ConnectionTest, AConnectThatFailsLeavesNothingOpen) {
    Listener server;
    ASSERT_GT(server.port(), 0);
    struct Case {
        const char* name;
        std::function<void()> setup;
        int limit_ms;
        int error;
    };
    const Case cases[] = {
        // The modem makes the connection 3 s after the command: too late.
        {"gives up before the modem connects", [] { modem().set_answer_delay_ms(3000); }, 1000,
         ERR_TIMEOUT},
        {"the modem refuses", [] { modem().on("at+kdnp", {"ERROR"}, 0, 1); }, 1000, ERR_INVALID},
        {"no carrier", [] { modem().on("at+kdnp", {"NO CARRIER4NP: 1"}, 0, 1); }, 1000,
         ERR_NOCARRIER_1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.setup();
        board().clear_log();
        EXPECT_EQ(lte_connect("127.0.0.1", server.port(), c.limit_ms), 0);
        EXPECT_EQ(Vorn_error, c.error);
        EXPECT_EQ(pin_levels(), (std::vector<long>{0, 1}));
        EXPECT_EQ(lte_is_connected(), 0);
        // Within 2 s nothing is open at the modem.
        board().sleep_us(2000 * kMs);
        EXPECT_FALSE(modem().connected());
        modem().set_answer_delay_ms(5);

        EXPECT_EQ(lte_connect("127.0.0.1", server.port(), 4000), 1);
        EXPECT_EQ(Vorn_error, ERR_NONE);
        EXPECT_TRUE(modem().connected());
        EXPECT_EQ(lte_disconnect(), 1);
        EXPECT_FALSE(modem().connected());
    }
}

// A connect right after a command that timed out: whether that command's
// answer never comes or comes late, the connect gets in step within half its
// limit and still connects within it.
TEST_F(ConnectionTest, AConnectAfterATimedOutCommandConnectsWithinItsLimit) {
    Listener server;
    ASSERT_GT(server.port(), 0);
    struct Case {
        const char* name;
        std::function<void()> setup;
    };
    const Case cases[] = {
        {"the answer never comes", [] { modem().silence("AT+CFUN=1", 1); }},
        {"a refusal comes late", [] { modem().on("AT+CFUN=1", {"ERROR"}, 11000, 1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.setup();
        EXPECT_EQ(lte_module_init(), 0);
        EXPECT_EQ(Vorn_error, ERR_TIMEOUT);
        restart_watch();
        EXPECT_EQ(lte_connect("127.0.0.1", server.port(), 4000), 1);
        EXPECT_EQ(Vorn_error, ERR_NONE);
        EXPECT_LT(elapsed_ms(), 4000);
        EXPECT_EQ(lte_disconnect(), 1);
        board().sleep_us(5000 * kMs);
    }
}

// An operation that restarts, resets or powers the modem down ends an open
// connection: the driver no longer counts it open and a later send says a
// driver operation ended it.  A refused restart ends nothing.
TEST_F(ConnectionTest, AnOperationThatRestartsTheModemEndsTheConnection) {
    Listener server;
    ASSERT_GT(server.port(), 0);
    static const APNINFO apn = {"IPV4V6", "iot.example"};
    struct Case {
        const char* name;
        std::function<int()> call;
        bool refused;
    };
    const Case cases[] = {
        {"lte_reset", [] { return lte_reset(); }, false},
        {"lte_shutdown", [] { return lte_shutdown(); }, false},
        {"lte_factory_reset", [] { return lte_factory_reset(); }, false},
        {"lte_setupAPN", [] { return lte_setupAPN(&apn); }, false},
        {"lte_open", [] { return lte_open(); }, false},
        {"a refused lte_reset", [] { return lte_reset(); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        modem().clear_rules();
        ASSERT_EQ(lte_connect("127.0.0.1", server.port(), 4000), 1);
        if (c.refused) {
            modem().on("AT+CFUN=6", {"ERROR"});
        }
        board().clear_log();
        EXPECT_EQ(c.call(), c.refused ? 0 : 1);
        if (c.refused) {
            EXPECT_EQ(lte_is_connected(), 1);
            EXPECT_EQ(lte_send("x", 1, 100), 1);
            EXPECT_EQ(lte_disconnect(), 1);
            continue;
        }
        EXPECT_EQ(lte_is_connected(), 0);
        ASSERT_FALSE(pin_levels().empty());
        EXPECT_EQ(pin_levels().back(), 1);
        EXPECT_FALSE(modem().connected());
        EXPECT_EQ(lte_send("x", 1, 100), 0);
        EXPECT_EQ(Vorn_error, ERR_STATE);
        // Let a restart finish; a shut-down modem comes back with a new
        // bring-up.
        board().sleep_us(1000 * kMs);
        if (!modem().ready()) {
            ASSERT_EQ(lte_open(), 1);
        }
    }
}

// The README's receive pattern, as it is written: one wait on sem_recv, then
// one line, for each line.  Two lines that arrive together are both had.
TEST_F(ConnectionTest, TheReadmePatternGetsEveryLine) {
    modem().on("at+kdnp", {"CONNECT"});
    ASSERT_EQ(lte_connect("127.0.0.1", 9000, 4000), 1);
    modem().emit_data("first\nsecond\n", 10);
    for (const char* expected : {"first\n", "second\n"}) {
        SCOPED_TRACE(expected);
        // sem_wait(&sem_recv), through the board so that its clock moves.
        ASSERT_TRUE(board().sem_wait_for(&sem_recv, 1000 * kMs));
        char line[1024];
        lte_receive_line_ch1(line, sizeof line);
        EXPECT_EQ(std::string(line), expected);
    }
    // One post per line: none is left over to wake a wait with nothing.
    EXPECT_FALSE(board().sem_wait_for(&sem_recv, 100 * kMs));
}

// A server that speaks first, against a real peer on loopback: its banner
// comes through whole, connection after connection.
class ConnectionRealTimeTest : public vorn_test::BoardTest {
  protected:
    vornsim::BoardOptions options() const override {
        vornsim::BoardOptions o = BoardTest::options();
        o.time = vornsim::TimeMode::Real;
        return o;
    }
};

TEST_F(ConnectionRealTimeTest, ABannerOnAcceptComesThroughWhole) {
    const std::string banner = "220 greetings from the server\n";
    Listener server(banner);
    ASSERT_GT(server.port(), 0);
    ASSERT_EQ(lte_open(), 1);
    for (int run = 0; run < 10; ++run) {
        SCOPED_TRACE(run);
        ASSERT_EQ(lte_connect("127.0.0.1", server.port(), 4000), 1);
        EXPECT_EQ(receive(static_cast<int>(banner.size()), 2000), banner);
        EXPECT_EQ(lte_rx_dropped(), 0u);
        EXPECT_EQ(lte_disconnect(), 1);
    }
    lte_close();
}

}  // namespace
