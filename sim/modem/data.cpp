#include "sim/modem/data.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace vornsim {
namespace {

// Real-time limit of one TCP connect on loopback.
constexpr int kConnectTimeoutMs = 1000;
// Time one byte takes on the UART at the board's default 115200 baud, and the
// margin after the last data byte before the modem reports a closed
// connection, so that the host has the server's last bytes before the report.
constexpr int64_t kUsPerUartByte = 87;
constexpr int64_t kCarrierLossMarginUs = 50 * 1000;
// Server bytes on their way over UART1 at the most before the modem stops
// taking more from the socket (TCP then holds the server back).
constexpr size_t kMaxPendingToHost = 64 * 1024;

}  // namespace

void ModemData::reset() {
    end();
    failure_cause = kDefaultFailureCause;
    attempts_ = 0;
    uart1_busy_until_us_ = 0;
}

void ModemData::end() {
    if (link_) {
        link_->close();
        link_.reset();
    }
    ++ends_;
    connecting_ = false;
    connected_ = false;
}

void ModemData::end_by_host() {
    if (connecting_) {
        // The host gave up on the connect: it is not made, and the connect
        // command is answered "NO CARRIER".
        core_.note("connect cancelled by the host");
        ++connect_tries_;
        connecting_ = false;
        core_.answer({"NO CARRIER"});
        return;
    }
    if (open()) {
        core_.note("connection ended by the host");
        end();
    }
}

void ModemData::connect_now(const sockaddr_storage& addr, socklen_t len,
                            const std::string& host_text, int port) {
    connecting_ = false;
    ++attempts_;
    auto tcp = std::make_unique<ModemTcp>();
    const int err = tcp->connect_to(addr, len, kConnectTimeoutMs);
    if (err != 0) {
        core_.note("connect to " + host_text + ":" + std::to_string(port) +
                   " failed: " + std::strerror(err));
        core_.send(2, modem_text::frame("NO CARRIER4NP: " + std::to_string(failure_cause)));
        return;
    }
    link_ = std::move(tcp);
    connected_ = true;
    send_loss_noted_ = false;
    uart1_busy_until_us_ = core_.now();
    core_.note("connected to " + host_text + ":" + std::to_string(port));
    core_.send(2, modem_text::frame("CONNECT"));
    const uint64_t this_run = core_.run;
    link_->start(
        &core_.host->lock(),
        [this](const uint8_t* bytes, size_t count) {
            core_.host->to_host(1, bytes, count);
            uart1_busy_until_us_ = std::max(uart1_busy_until_us_, core_.now()) +
                                   static_cast<int64_t>(count) * kUsPerUartByte;
        },
        [this, this_run] {
            if (this_run != core_.run) {
                return;
            }
            // The reader thread has ended; the socket is closed when the
            // next connection is made or the modem goes down.
            connected_ = false;
            core_.note("connection closed by the server");
            const int64_t wait_us =
                std::max<int64_t>(0, uart1_busy_until_us_ - core_.now()) + kCarrierLossMarginUs;
            const uint64_t this_connection = ends_;
            core_.later(
                wait_us,
                [this, this_connection] {
                    if (this_connection == ends_) {
                        core_.answer_bytes(modem_text::frame("NO CARRIER4NP: 0"));
                    }
                },
                true);
        },
        [this] { return core_.host->pending_to_host(1) < kMaxPendingToHost; });
}

void ModemData::command_connect(const std::string& args) {
    const std::vector<std::string> f = modem_text::split_commas(args);
    int port = 0;
    if (f.size() < 3 || !modem_text::parse_int(f[2], &port) || port < 1 || port > 65535) {
        core_.error();
        return;
    }
    const std::string host_text = !f[0].empty() ? f[0] : f[1];
    if (host_text.empty() || connecting_ || connected_) {
        core_.error();
        return;
    }
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (!loopback_address(host_text, port, &addr, &len)) {
        core_.note("connect to " + host_text + " refused: not a loopback address");
        core_.answer({"NO CARRIER4NP: " + std::to_string(failure_cause)});
        return;
    }
    end();  // a connection the server closed earlier
    connecting_ = true;
    const uint64_t this_try = ++connect_tries_;
    core_.later(
        core_.answer_slot_us(core_.answer_delay_us()),
        [this, addr, len, host_text, port, this_try] {
            if (this_try == connect_tries_) {
                connect_now(addr, len, host_text, port);
            }
        },
        true);
}

void ModemData::from_host(uint8_t byte) {
    if (connected_ && link_ && !link_->send_byte(byte) && !send_loss_noted_) {
        // Said once per connection: the log shows where the data went.
        send_loss_noted_ = true;
        core_.note("server not reading: data toward it lost");
    }
}

}  // namespace vornsim
