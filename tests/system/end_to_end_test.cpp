// The whole road of one request: bring-up from power-off, a connection to a
// TCP echo server on loopback, a line sent and its echo received, and the
// server closing the connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include "sim/board.h"
#include "sim/modem.h"
#include "tests/support/board_fixture.h"
#include "vorn/lte.h"

namespace {

using vornsim::board;

// Accepts one connection on 127.0.0.1, echoes the first line it receives
// and closes the connection once told to.
class EchoServer {
  public:
    EchoServer() {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        socklen_t len = sizeof addr;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            listen(listener_, 1) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            return;
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    ~EchoServer() {
        close_now();
        if (thread_.joinable()) {
            thread_.join();
        }
        if (listener_ >= 0) {
            ::close(listener_);
        }
    }

    int port() const { return port_; }
    // Lets the server close its side of the connection.
    void close_now() {
        if (!closed_) {
            closed_ = true;
            close_.set_value();
        }
    }
    std::string received() { return received_.get(); }

  private:
    void serve() {
        const int conn = accept(listener_, nullptr, nullptr);
        std::string line;
        if (conn >= 0) {
            char c = 0;
            while (line.find('\n') == std::string::npos && recv(conn, &c, 1, 0) == 1) {
                line.push_back(c);
            }
            send(conn, line.data(), line.size(), 0);
        }
        received_promise_.set_value(line);
        close_.get_future().wait();
        if (conn >= 0) {
            ::close(conn);
        }
    }

    int listener_ = -1;
    int port_ = 0;
    bool closed_ = false;
    std::promise<void> close_;
    std::promise<std::string> received_promise_;
    std::future<std::string> received_ = received_promise_.get_future();
    std::thread thread_;
};

class EndToEndTest : public vorn_test::BoardTest {
  protected:
    // A real peer answers, so the board keeps real time.
    vornsim::BoardOptions options() const override {
        vornsim::BoardOptions o = BoardTest::options();
        o.time = vornsim::TimeMode::Real;
        return o;
    }
};

TEST_F(EndToEndTest, LineToAnEchoServerAndBack) {
    EchoServer server;
    ASSERT_GT(server.port(), 0);

    ASSERT_EQ(lte_open(), 1);
    ASSERT_EQ(lte_connect("127.0.0.1", server.port(), 4000), 1);
    EXPECT_EQ(lte_is_connected(), 1);

    const std::string line = "hello over the air\n";
    EXPECT_EQ(lte_send(line.data(), static_cast<int>(line.size()), 1000),
              static_cast<int>(line.size()));
    EXPECT_EQ(server.received(), line);

    ASSERT_TRUE(board().sem_wait_for(&sem_recv, 5000000));
    char received[1024];
    EXPECT_EQ(lte_receive_line_ch1(received, sizeof received), static_cast<int>(line.size()) + 1);
    EXPECT_EQ(std::string(received), line);

    // The server hangs up: the modem reports the loss of the carrier, the
    // receive thread marks the connection closed and wakes a receive.
    server.close_now();
    ASSERT_TRUE(board().sem_wait_for(&sem_recv, 5000000));
    EXPECT_EQ(lte_is_connected(), 0);
    EXPECT_EQ(lte_receive_line_ch1(received, sizeof received), 1);

    lte_close();
    EXPECT_EQ(lte_is_connected(), 0);
}

}  // namespace
