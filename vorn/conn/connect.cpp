// Opening and closing the transparent data connection.
#include "connect.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../at/chat.h"
#include "../link/bridge.h"
#include "../link/pins.h"
#include "../link/rings.h"
#include "../link/rx_thread.h"

namespace vorn {
namespace {

constexpr useconds_t PIN_SETTLE_US = 30000;
constexpr int RESPONSE_LINE_SIZE = 256;
constexpr int ADDRESS_FIELDS = 4;
constexpr long ADDRESS_FIELD_MAX = 255;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

constexpr char CONNECT_WORD[] = "CONNECT";
constexpr char ERROR_WORD[] = "ERROR";
constexpr char NOCARRIER_WORD[] = "NO CARRIER4NP:";
constexpr useconds_t DRAIN_POLL_US = 10000;
// Longest carrier-loss line the receive thread files (its staging buffer),
// and the words in front of its colon.
constexpr int CARRIER_LINE_MAX = 256;
constexpr int CARRIER_WORDS_LENGTH = 10;

// Answers are recognised by the start of a line, letter case significant.
template <size_t N>
bool begins_with(const char* line, const char (&word)[N]) {
    return strncmp(line, word, N - 1) == 0;
}

// Waits until the data channel's transmit FIFO is empty or DRAIN_LIMIT_MS
// pass.  A level read the bus refuses says nothing about the FIFO, which
// goes on draining: the wait goes on too.  The bus lock is taken for each
// level read only.
void drain_data_fifo(Device& dev) {
    const uint32_t start = monotonic_ms(dev);
    for (;;) {
        i2c_lock_take(dev);
        int level = -1;
        const Result read = tx_level_locked(dev, UART1, level);
        i2c_lock_give(dev);
        if ((read == Result::ok && level == 0) || elapsed_ms(dev, start) >= DRAIN_LIMIT_MS) {
            return;
        }
        dev.plat().usleep(DRAIN_POLL_US);
    }
}

// Drives the connection pin high and marks the connection closed, ended
// with `cause`; ok, or fail when the pin cannot be set.
Result hang_up(Device& dev, Result cause) {
    const Result result = gpio_set(dev, U1_GPIO0, 1);
    dev.ConnectionEnd = code_of(cause);
    dev.StateConnected = 0;
    // A wait for data ends: nothing more comes on this connection.
    wake_data_waiters(dev);
    return result;
}

// A connect that fails or gives up after the pin went low: the pin goes
// high again, so that a connection the modem is still making (or makes
// late) is ended at once instead of being left open with nobody to end it.
Result give_up(Device& dev, Result result) {
    gpio_set(dev, U1_GPIO0, 1);
    return result;
}

// Whether an answer line to the connect command decides it, and how:
// "CONNECT", "ERROR" (the modem refused) or the "NO CARRIER" of a failed
// attempt with its cause.
bool connect_verdict(const char* line, Result& result) {
    if (begins_with(line, CONNECT_WORD)) {
        result = Result::ok;
    } else if (begins_with(line, ERROR_WORD)) {
        result = Result::invalid;
    } else if (begins_with(line, NOCARRIER_WORD)) {
        result = nocarrier_error(strtol(line + sizeof NOCARRIER_WORD - 1, nullptr, 10));
    } else {
        return false;
    }
    return true;
}

// Reads answer lines into `buffer` until one decides, the limit passes
// (`elapsed` of it already) or, without a limit, lte_close stops the
// receive thread; `finals` counts the final results of its own it read.
Result await_connect(Device& dev, AnswerFilter& filter, char* buffer, uint32_t start,
                     uint32_t elapsed, bool limited, uint32_t limit_ms, int& finals) {
    const LineWaiter waiting(dev);
    for (;;) {
        const int left_ms = limited ? static_cast<int>(limit_ms - elapsed) : -1;
        if (_rxLine(dev, dev.ring_uart2, buffer, RESPONSE_LINE_SIZE, left_ms) == 0) {
            return !limited && !rx_thread_running(dev) ? Result::state : Result::timeout;
        }
        // The modem's echo of the command and an earlier command's answer
        // are passed over; so are empty lines, "OK" and unsolicited reports.
        if (!filter.passes_over(buffer)) {
            finals += is_final_result(buffer) ? 1 : 0;
            Result result = Result::timeout;
            if (connect_verdict(buffer, result)) {
                return result;
            }
        }
        elapsed = elapsed_ms(dev, start);
        if (limited && elapsed > limit_ms) {
            return Result::timeout;
        }
    }
}

// The connect proper, once the host and port passed.
Result connect_to(Device& dev, char* buffer, uint32_t start, bool limited, uint32_t limit_ms) {
    // The answers an earlier exchange still owes are taken before the
    // channel is flushed, within half the call's limit (the modem needs the
    // rest to connect); what is still owed then is passed over in order.
    // The fence follows the flushes, just before the write.
    AnswerFilter filter(dev,
                        claim_answers(dev, buffer, limited ? static_cast<int>(limit_ms / 2) : -1));
    if (gpio_set(dev, U1_GPIO0, 0) != Result::ok) {
        return Result::fail;
    }
    dev.plat().usleep(PIN_SETTLE_US);
    // Only here is the data channel flushed: every byte after "CONNECT" is
    // the connection's (a server may speak first).
    _lte_flush(dev, UART1);
    _lte_flush(dev, UART2);
    fence_answers(dev);
    char command[CONNECT_BUFFER_SIZE];
    memcpy(command, buffer, sizeof command);
    const Result sent =
        send_command(dev, command, limited ? static_cast<int>(limit_ms) : TX_LINE_LIMIT_MS);
    if (sent != Result::ok) {
        return give_up(dev, sent);
    }
    const uint32_t elapsed = elapsed_ms(dev, start);
    if (limited && elapsed > limit_ms) {
        end_exchange(dev, command, 1, 0);
        return give_up(dev, Result::timeout);
    }
    int finals = 0;
    const Result result =
        await_connect(dev, filter, buffer, start, elapsed, limited, limit_ms, finals);
    end_exchange(dev, command, 1, finals);
    if (result != Result::ok) {
        return give_up(dev, result);
    }
    dev.ConnectionEnd = ERR_NOT_CONNECTED;
    dev.StateConnected = 1;
    return Result::ok;
}

}  // namespace

// Maps the cause number of a failed connect to its result code.
Result nocarrier_error(long cause) {
    switch (cause) {
        case 0:
            return Result::nocarrier_0;
        case 1:
            return Result::nocarrier_1;
        case 2:
            return Result::nocarrier_2;
        case 3:
        case 4:
            return Result::nocarrier_3;
        default:
            return Result::fail;
    }
}

bool lost_carrier(Device& dev, Result cause) {
    if (dev.StateConnected == 0) {
        return false;
    }
    hang_up(dev, cause);
    return true;
}

bool host_is_address(const char* host) {
    const char* field = host;
    for (int i = 0; i < ADDRESS_FIELDS; ++i) {
        if (!is_digit(*field)) {
            return false;
        }
        long value = 0;
        for (const char* p = field; is_digit(*p); ++p) {
            value = value * 10 + (*p - '0');
            if (value > ADDRESS_FIELD_MAX) {
                return false;
            }
        }
        if (i + 1 < ADDRESS_FIELDS) {
            field = strchr(field, '.');
            if (field == nullptr) {
                return false;
            }
            ++field;
        }
    }
    return true;
}

bool host_is_safe(const char* host) {
    if (host == nullptr) {
        return false;
    }
    for (const char* p = host; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F || c == ',' || c == '"' || c == ';') {
            return false;
        }
    }
    return true;
}

int format_connect_command(char* buffer, size_t size, const char* host, int port) {
    const char* format = host_is_address(host) ? "at+kdnp=%s,,%d,1,\r\n" : "at+kdnp=,%s,%d,1,\r\n";
    const int length = snprintf(buffer, size, format, host, port);
    if (length < 0 || static_cast<size_t>(length) >= size) {
        return -1;
    }
    return length;
}

Result connect(Device& dev, const char* host, int port, int timeout_ms) {
    const uint32_t start = monotonic_ms(dev);
    const bool limited = timeout_ms >= 0;
    const uint32_t limit_ms = limited ? static_cast<uint32_t>(timeout_ms) : 0;

    OperationMark mark(dev);
    if (!mark.held()) {
        return Result::state;
    }
    if (dev.StateConnected != 0) {
        return Result::connected;
    }
    if (dev.Vorn_State == ST_FAILED) {
        return Result::fail;
    }
    if (!modem_reachable(dev)) {
        return Result::state;
    }

    // An empty or overlong host, one that could end or split the command
    // line, and a port no server can listen on are refused before anything
    // reaches the board.
    char buffer[CONNECT_BUFFER_SIZE];
    if (!host_is_safe(host) || host[0] == '\0' || strnlen(host, HOST_MAX + 1) > HOST_MAX ||
        port < PORT_MIN || port > PORT_MAX ||
        format_connect_command(buffer, sizeof buffer, host, port) < 0) {
        return Result::invalid;
    }
    return connect_to(dev, buffer, start, limited, limit_ms);
}

Result disconnect(Device& dev, bool& was_open) {
    was_open = dev.StateConnected != 0;
    if (!was_open) {
        return Result::not_connected;
    }
    // What is still queued for the server goes out before the hang-up.
    // The connection is marked closed even when the pin cannot be set.
    drain_data_fifo(dev);
    return hang_up(dev, Result::not_connected);
}

namespace {

// A carrier-loss line: "NO CARRIER", a colon within the next five bytes and
// the cause number after it.  The connection ends with the cause's result.
// The receive thread is no caller's: its results are stored nowhere.
void on_carrier_lost(Device& dev, const uint8_t* line, int length) {
    char text[CARRIER_LINE_MAX + 1];
    const int n = length < CARRIER_LINE_MAX ? length : CARRIER_LINE_MAX;
    memcpy(text, line, static_cast<size_t>(n));
    text[n] = '\0';
    const char* colon = strchr(text + CARRIER_WORDS_LENGTH, ':');
    lost_carrier(dev,
                 colon != nullptr ? nocarrier_error(strtol(colon + 1, nullptr, 10)) : Result::fail);
}

// lte_close ends an open connection as lte_disconnect does.
Result on_close(Device& dev) {
    if (dev.StateConnected == 0) {
        return Result::ok;
    }
    drain_data_fifo(dev);
    return hang_up(dev, Result::not_connected);
}

// The modem goes down on the driver's command: nothing queued can reach the
// server any more, so the pin goes high at once.
void on_modem_restarted(Device& dev, Result cause) {
    if (dev.StateConnected != 0) {
        hang_up(dev, cause);
    }
}

constexpr ConnectionHooks kHooks{on_carrier_lost, on_close, on_modem_restarted};

}  // namespace

const ConnectionHooks& connection_hooks() {
    return kHooks;
}

}  // namespace vorn
