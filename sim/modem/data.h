// The modem's data connection: the connect command, a real TCP connection
// on loopback behind UART1 (any other address is refused before any
// network access), the server's close reported as "NO CARRIER4NP: 0" once
// its last bytes have crossed the UART, and the host ending it by driving
// UART1's GPIO 0 high.  A rise of that line while the modem is still making
// the connection cancels it: no connection is made and the connect command
// is answered "NO CARRIER".  While 64 KiB of the server's bytes are still on
// their way to the host, the modem takes no more from the socket, so a
// server that sends faster than the host reads is held back by TCP.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sim/modem/core.h"
#include "sim/modem/tcp.h"

namespace vornsim {

class ModemData {
  public:
    static constexpr int kDefaultFailureCause = 3;

    explicit ModemData(ModemCore& core) : core_(core) {}
    ~ModemData() { end(); }

    void reset();
    // The arguments of at+kdnp: "<host>,,<port>,..." or ",<host>,<port>,...".
    void command_connect(const std::string& args);
    // A byte from the host on UART1.
    void from_host(uint8_t byte);
    // The host ended the connection (its end line went high).
    void end_by_host();
    // Closes the socket and forgets the connection, quietly.
    void end();

    bool connected() const { return connected_; }
    bool open() const { return connected_ || link_ != nullptr; }
    int attempts() const { return attempts_; }
    int failure_cause = kDefaultFailureCause;

  private:
    void connect_now(const sockaddr_storage& addr, socklen_t len, const std::string& host_text,
                     int port);

    ModemCore& core_;
    std::unique_ptr<ModemTcp> link_;
    bool connecting_ = false;
    bool connected_ = false;
    // Counts the connections ended: a carrier-loss report still due for one
    // the host has hung up (or replaced) meanwhile is not made.
    uint64_t ends_ = 0;
    int attempts_ = 0;
    uint64_t connect_tries_ = 0;  // a scheduled connect runs only if still the newest
    int64_t uart1_busy_until_us_ = 0;
    bool send_loss_noted_ = false;
};

}  // namespace vornsim
