// Opening and closing the transparent data connection.
#include "connect.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../at/exchange.h"
#include "../link/bridge.h"
#include "../link/pins.h"
#include "../link/platform.h"
#include "../link/rings.h"
#include "../link/state.h"

namespace vorn {
namespace {

constexpr useconds_t PIN_SETTLE_US = 30000;
constexpr int RESPONSE_LINE_SIZE = 256;
constexpr int ADDRESS_FIELDS = 4;
constexpr long ADDRESS_FIELD_MAX = 255;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Maps the cause number of a failed connect to its result code.
int nocarrier_error(long cause) {
    switch (cause) {
        case 0:
            return ERR_NOCARRIER_0;
        case 1:
            return ERR_NOCARRIER_1;
        case 2:
            return ERR_NOCARRIER_2;
        case 3:
        case 4:
            return ERR_NOCARRIER_3;
        default:
            return ERR_FAIL;
    }
}

constexpr char CONNECT_WORD[] = "CONNECT";
constexpr char ERROR_WORD[] = "ERROR";
constexpr char NOCARRIER_WORD[] = "NO CARRIER4NP:";

// Answers are recognised by the start of a line, letter case significant.
template <size_t N>
bool begins_with(const char* line, const char (&word)[N]) {
    return strncmp(line, word, N - 1) == 0;
}

}  // namespace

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

}  // namespace vorn

using namespace vorn;

int lte_connect(const char* host, int port, int timeout_ms) {
    const uint32_t start = getmsec();
    const bool limited = timeout_ms >= 0;
    const uint32_t limit_ms = limited ? static_cast<uint32_t>(timeout_ms) : 0;

    if (StateConnected != 0) {
        Vorn_error = ERR_CONNECTED;
        return 0;
    }
    if (Vorn_State == ST_FAILED) {
        Vorn_error = ERR_FAIL;
        return 0;
    }

    // A host that could end or split the command line, or that does not fit
    // the buffer, is refused before anything reaches the board.
    char buffer[CONNECT_BUFFER_SIZE];
    if (!host_is_safe(host) || format_connect_command(buffer, sizeof buffer, host, port) < 0) {
        Vorn_error = ERR_INVALID;
        return 0;
    }

    if (gpio_set(U1_GPIO0, 0) <= 0) {
        Vorn_error = ERR_FAIL;
        return 0;
    }
    plat().usleep(PIN_SETTLE_US);
    _lte_flush(UART1);
    _lte_flush(UART2);
    txLine(buffer);

    uint32_t elapsed = elapsed_ms(start);
    if (limited && elapsed > limit_ms) {
        Vorn_error = ERR_TIMEOUT;
        return 0;
    }
    Vorn_error = ERR_TIMEOUT;

    for (;;) {
        const int left_ms = limited ? static_cast<int>(limit_ms - elapsed) : -1;
        if (_rxLine(&ring_uart2, buffer, RESPONSE_LINE_SIZE, left_ms) == 0) {
            return 0;
        }
        if (begins_with(buffer, CONNECT_WORD)) {
            Vorn_error = ERR_NONE;
            break;
        }
        if (begins_with(buffer, ERROR_WORD)) {
            Vorn_error = ERR_INVALID;
            return 0;
        }
        if (begins_with(buffer, NOCARRIER_WORD)) {
            Vorn_error = nocarrier_error(strtol(buffer + sizeof NOCARRIER_WORD - 1, nullptr, 10));
            return 0;
        }
        // Empty lines, echoes, "OK" and unsolicited reports are passed over.
        elapsed = elapsed_ms(start);
        if (limited && elapsed > limit_ms) {
            Vorn_error = ERR_TIMEOUT;
            return 0;
        }
    }

    // The connection starts with nothing left over from before it.
    _lte_flush(UART1);
    StateConnected = 1;
    return 1;
}

int lte_disconnect(void) {
    if (StateConnected == 0) {
        return 0;
    }
    if (gpio_set(U1_GPIO0, 1) <= 0) {
        Vorn_error = ERR_FAIL;
    }
    StateConnected = 0;
    return 1;
}

int lte_is_connected(void) {
    return StateConnected;
}
