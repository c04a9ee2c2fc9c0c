// Bring-up and shutdown: from an unpowered board to a modem that answers
// "OK", and back to a stopped receive thread.
#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "bridge.h"
#include "channel.h"
#include "diag.h"
#include "hooks.h"
#include "host_kernel.h"
#include "pins.h"
#include "platform.h"
#include "rings.h"
#include "rx_thread.h"
#include "state.h"

namespace vorn {
namespace {

// The modem holds its status line (bit 1 of the UART2 GPIO register) at 1
// while it boots.  A modem that never lets go of it would keep bring-up
// waiting for ever, so the wait gives up after this many reads, one a second:
// about a minute, well beyond any healthy boot.  Bring-up then counts as
// failed and goes straight to the handshake.
constexpr int STATUS_READS_MAX = 60;

// The handshake writes "at\r" while no more than this many milliseconds have
// passed since it began.
constexpr uint32_t HANDSHAKE_WINDOW_MS = 29999;

// Line size of a handshake answer.
constexpr int HANDSHAKE_LINE_SIZE = 32;
constexpr int HANDSHAKE_READ_MS = 100;

constexpr uint8_t STATUS_BUSY_BIT = 0x02;

struct ConfigWrite {
    int channel;
    uint8_t reg;
    uint8_t value;
};

// The bridge configuration, written in this order once the modem is up.
// Both channels get the same settings; rows 15 to 18 reset the FIFOs.
constexpr ConfigWrite kConfigTable[20] = {
    {UART2, 0x1A, 0x84}, {UART1, 0x1A, 0x84}, {UART2, 0x1B, 0x01}, {UART1, 0x1B, 0x01},
    {UART2, 0x1C, 0x71}, {UART2, 0x1D, 0x02}, {UART1, 0x1C, 0x71}, {UART1, 0x1D, 0x02},
    {UART2, 0x1E, 0x86}, {UART1, 0x1E, 0x86}, {UART2, 0x0B, 0x03}, {UART1, 0x0B, 0x03},
    {UART2, 0x01, 0x68}, {UART1, 0x01, 0x68}, {UART2, 0x0A, 0x02}, {UART2, 0x0A, 0x00},
    {UART1, 0x0A, 0x02}, {UART1, 0x0A, 0x00}, {UART2, 0x10, 0x11}, {UART1, 0x10, 0x11},
};

struct PinStep {
    int pin;
    int value;
    useconds_t pause_us;  // pause after the write; 0 for none
};

// Board power and bridge reset.
constexpr PinStep kPowerSequence[6] = {
    {PCB_PWRON, 1, 0},       {INIT_OFF, 1, 1000}, {INIT_OFF, 0, 0},
    {MAX_RESET_N, 0, 10000}, {MAX_RESET_N, 1, 0}, {PXN_RESET_N, 1, 10000},
};

// The modem's power key: a 1 s low pulse, then PSM kept off.
constexpr PinStep kPowerKey[3] = {
    {PXN_PWRON, 0, 1000000},
    {PXN_PWRON, 1, 0},
    {PSM_DISABLE, 1, 0},
};

// Runs pin writes in order; false at the first one that fails (the pins
// after it keep their levels).
template <size_t N>
bool run_pin_steps(const PinStep (&steps)[N]) {
    for (const PinStep& step : steps) {
        if (gpio_set(step.pin, step.value) <= 0) {
            return false;
        }
        if (step.pause_us != 0) {
            plat().usleep(step.pause_us);
        }
    }
    return true;
}

// Steps of bring-up that can fail before the handshake; false when the
// driver is to be marked failed, with the reason in `error`: ERR_FAIL when
// the bus or a pin cannot be used, ERR_TIMEOUT when the modem never left
// its boot.
bool power_up_and_configure(int& error) {
    error = ERR_FAIL;
    // Descriptor 0 is a valid one: a daemon may have closed its standard input.
    i2c_fd = plat().open("/dev/i2c-1", O_RDWR);
    if (i2c_fd < 0) {
        explain_i2c_open(errno);  // once; the handshake then reports each attempt
        return false;
    }
    if (!gpio_init_bcm()) {
        return false;
    }
    if (!run_pin_steps(kPowerSequence)) {
        Vorn_error = ERR_FAIL;
        return false;
    }
    if (!_i2c_write_byte(UART1, REG_GPIO_DIR, 0x01) ||
        !_i2c_write_byte(UART2, REG_GPIO_DIR, 0x00)) {
        return false;
    }
    if (!run_pin_steps(kPowerKey)) {
        Vorn_error = ERR_FAIL;
        return false;
    }

    // Wait for the modem to clear its status bit.  A failed register read
    // gives 0xFF, which counts as still booting.
    for (int reads = 0;; ++reads) {
        if (reads == STATUS_READS_MAX) {
            error = ERR_TIMEOUT;
            return false;
        }
        plat().sleep(1);
        uint8_t status = 0xFF;
        i2c_lock_take();
        const int selected = _i2c_read_byte(UART2, REG_GPIO_DATA, &status);
        i2c_lock_give();
        if (!selected) {
            return false;
        }
        if ((status & STATUS_BUSY_BIT) == 0) {
            break;
        }
    }

    if (gpio_set(U1_GPIO0, 1) <= 0) {
        Vorn_error = ERR_FAIL;
    }

    _ring_empty(&ring_uart1);
    _ring_empty(&ring_uart2);
    _ring_empty(&ring_uart2_loc);

    // A failed write cuts the table short; bring-up goes on regardless.
    for (const ConfigWrite& row : kConfigTable) {
        if (!_i2c_write_byte(row.channel, row.reg, row.value)) {
            break;
        }
    }

    // Without a receive thread the handshake finds no answer and fails.
    // The semaphores it posts are ready before it starts.
    init_semaphores();
    do_rx_thread = 1;
    if (plat().thread_create(&th_rx_thread, rx_thread, nullptr) == 0) {
        rx_thread_started = true;
        apply_rx_priority();
    }
    return true;
}

}  // namespace
}  // namespace vorn

using namespace vorn;

VORN_C_API int lte_open(void) {
    // A receive thread of an earlier call is stopped first, so that at most
    // one ever runs and none polls the bridge while it is reset.  The earlier
    // descriptor of the bus is closed before the bus is opened again.
    OperationMark mark;
    if (!mark.held()) {
        return 0;
    }
    reset_driver(Reset::ReceiveThread);
    if (i2c_fd >= 0) {
        plat().close(i2c_fd);
        i2c_fd = -1;
    }

    // Not ready while bring-up runs; a bring-up that fails leaves it failed.
    Vorn_State = ST_CLOSED;
    Vorn_error = ERR_NONE;
    int step_error = ERR_NONE;
    const bool powered = power_up_and_configure(step_error);
    if (!powered) {
        Vorn_State = ST_FAILED;
    }

    StateLocating = 0;
    StateConnected = 0;

    // The handshake runs on every path, failed or not.
    const uint32_t start = monotonic_ms();
    while (elapsed_ms(start) <= HANDSHAKE_WINDOW_MS) {
        // A write that fails is answered by nobody; the attempt reads on as usual.
        txLine("at\r", HANDSHAKE_READ_MS);
        char line[HANDSHAKE_LINE_SIZE + 1];
        // The modem frames its answer as "\r\nOK\r\n": the bare line end in
        // front of it is not an answer, so the attempt reads on.  Otherwise
        // the attempt would fail on it, the next "at" would be answered after
        // bring-up returned, and that stray "OK" would be taken as the answer
        // to the caller's first command.
        int n = 0;
        const LineWaiter waiting;
        do {
            n = read_line(&ring_uart2, line, HANDSHAKE_LINE_SIZE, HANDSHAKE_READ_MS);
        } while (n == 2 && line[0] == '\r' && line[1] == '\n' &&
                 elapsed_ms(start) <= HANDSHAKE_WINDOW_MS);
        if (n > 2 && line[0] == 'O' && line[1] == 'K') {
            if (!powered || Vorn_error != ERR_NONE) {
                break;
            }
            Vorn_State = ST_READY;
            return 1;
        }
        plat().sleep(1);
    }
    // The failed step's reason stands over what the handshake's reads left;
    // a modem that never answered is a timeout.
    Vorn_State = ST_FAILED;
    if (!powered) {
        Vorn_error = step_error;
    } else if (Vorn_error == ERR_NONE) {
        Vorn_error = ERR_TIMEOUT;
    }
    return 0;
}

VORN_C_API void lte_close(void) {
    notify_close();
    diag(Sink::Out, "%s:%d\n", "lte_close", 1334);
    reset_driver(Reset::ReceiveThread);
    diag(Sink::Out, "%s:%d\n", "lte_close", 1336);
}

VORN_C_API int lte_set_rx_realtime(int on) {
    return driver.rx_realtime.exchange(on != 0 ? 1 : 0);
}
