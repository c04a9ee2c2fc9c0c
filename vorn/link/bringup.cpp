// Bring-up and shutdown: from an unpowered board to a modem that answers
// "OK", and back to a stopped receive thread.
#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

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

// The pause between handshake attempts and between status reads.
constexpr int ATTEMPT_PAUSE_MS = 1000;
// Pauses are taken in slices this long, so that a shutdown asked for
// meanwhile is seen soon.
constexpr int PAUSE_SLICE_MS = 100;
// How often a shutdown looks again whether a bring-up has stopped.
constexpr useconds_t LIFECYCLE_POLL_US = 10000;

// Which of bring-up and shutdown runs (Driver::lifecycle).
enum Lifecycle : int { IDLE = 0, OPENING = 1, CLOSING = 2 };

const char kProbe[] = "at\r";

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

// Pauses `ms` milliseconds in slices; false when lte_close asked bring-up
// to stop.
bool pause_unless_stopped(int ms) {
    for (int left = ms; left > 0; left -= PAUSE_SLICE_MS) {
        if (driver.stop_requested) {
            return false;
        }
        const int slice = left < PAUSE_SLICE_MS ? left : PAUSE_SLICE_MS;
        plat().usleep(static_cast<useconds_t>(slice) * 1000);
    }
    return !driver.stop_requested;
}

// Steps of bring-up that can fail before the handshake; false when the
// driver is to be marked failed, with the reason in `error`: ERR_FAIL when
// the bus or a pin cannot be used, ERR_TIMEOUT when the modem never left
// its boot, ERR_STATE when lte_close stopped it.  `pin_error` is ERR_FAIL
// when the connection pin could not be set (bring-up goes on).
bool power_up_and_configure(int& error, int& pin_error) {
    error = ERR_FAIL;
    pin_error = ERR_NONE;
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
        return false;
    }
    if (!_i2c_write_byte(UART1, REG_GPIO_DIR, 0x01) ||
        !_i2c_write_byte(UART2, REG_GPIO_DIR, 0x00)) {
        return false;
    }
    // The key's pulse is never cut short: a key held down too long would
    // switch a running modem off.
    if (!run_pin_steps(kPowerKey)) {
        return false;
    }

    // Wait for the modem to clear its status bit.  A failed register read
    // gives 0xFF, which counts as still booting.
    for (int reads = 0;; ++reads) {
        if (reads == STATUS_READS_MAX) {
            error = ERR_TIMEOUT;
            return false;
        }
        if (!pause_unless_stopped(ATTEMPT_PAUSE_MS)) {
            error = ERR_STATE;
            return false;
        }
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
        pin_error = ERR_FAIL;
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

// The handshake: "at\r" about once a second until a line beginning with
// "OK" answers, within HANDSHAKE_WINDOW_MS.  Its attempts are alike, so an
// answer to any of them will do; the answers still on their way when it
// ends are owed (begin_exchange, end_exchange).  Each attempt reads lines
// for HANDSHAKE_READ_MS after its write: an echo, a bare line end (the
// modem frames its answer as "\r\nOK\r\n") and unsolicited lines are
// passed over, a final result other than "OK" ends the attempt.  True when
// the modem answered; false when the window closed or lte_close asked it to
// stop.
bool handshake() {
    AnswerFilter filter(begin_exchange(kProbe));
    const LineWaiter waiting;
    int writes = 0;
    int finals = 0;
    bool answered = false;
    const uint32_t start = monotonic_ms();
    while (!answered && elapsed_ms(start) <= HANDSHAKE_WINDOW_MS && !driver.stop_requested) {
        // A write that fails is answered by nobody; the attempt reads on as usual.
        if (txLine(kProbe, HANDSHAKE_READ_MS) == TX_SENT) {
            ++writes;
        }
        const uint32_t sent = monotonic_ms();
        for (;;) {
            const int32_t left = HANDSHAKE_READ_MS - static_cast<int32_t>(elapsed_ms(sent));
            char line[HANDSHAKE_LINE_SIZE + 1];
            if (left < 0 || read_line(&ring_uart2, line, HANDSHAKE_LINE_SIZE, left) == 0) {
                break;
            }
            const int n = static_cast<int>(strlen(line));
            if (filter.passes_over(line)) {
                continue;
            }
            const bool final = is_final_result(line);
            finals += final ? 1 : 0;
            if (n > 2 && line[0] == 'O' && line[1] == 'K') {
                answered = true;
                break;
            }
            if (final) {
                break;
            }
        }
        if (!answered && !pause_unless_stopped(ATTEMPT_PAUSE_MS)) {
            break;
        }
    }
    end_exchange(kProbe, writes, finals);
    return answered;
}

// Bring-up, from the bus to the handshake; the call's result code.
int open_driver() {
    // A receive thread of an earlier call is stopped first, so that at most
    // one ever runs and none polls the bridge while it is reset.  The earlier
    // descriptor of the bus is closed before the bus is opened again.
    reset_driver(Reset::ReceiveThread);
    if (i2c_fd >= 0) {
        plat().close(i2c_fd);
        i2c_fd = -1;
    }

    // Not ready while bring-up runs; a bring-up that fails leaves it failed.
    // An open connection is over: the bridge is reset under it.
    Vorn_State = ST_CLOSED;
    if (StateConnected != 0) {
        ConnectionEnd = ERR_STATE;
    }
    int step_error = ERR_NONE;
    int pin_error = ERR_NONE;
    const bool powered = power_up_and_configure(step_error, pin_error);

    StateLocating = 0;
    StateConnected = 0;

    // The handshake runs on every path, failed or not.
    const bool answered = handshake();
    if (answered && powered && pin_error == ERR_NONE) {
        Vorn_State = ST_READY;
        return ERR_NONE;
    }
    // The failed step's reason stands over the handshake's; a modem that
    // never answered is a timeout, a bring-up that lte_close stopped is not
    // allowed any more.
    Vorn_State = ST_FAILED;
    if (!powered) {
        return step_error;
    }
    if (pin_error != ERR_NONE) {
        return pin_error;
    }
    return driver.stop_requested ? ERR_STATE : ERR_TIMEOUT;
}

}  // namespace
}  // namespace vorn

using namespace vorn;

VORN_C_API int lte_open(void) {
    OperationMark mark;
    if (!mark.held()) {
        return report(ERR_STATE);
    }
    // A shutdown in progress excludes a bring-up.  A stop asked of an
    // earlier bring-up is forgotten before this one begins.
    driver.stop_requested = false;
    int idle = IDLE;
    if (!driver.lifecycle.compare_exchange_strong(idle, OPENING)) {
        return report(ERR_STATE);
    }
    driver.stopped = false;
    const int code = open_driver();
    driver.lifecycle = IDLE;
    return report(code);
}

VORN_C_API void lte_close(void) {
    // One shutdown at a time, never beside a bring-up: a bring-up in
    // progress is asked to stop, and waited for.
    for (;;) {
        int idle = IDLE;
        if (driver.lifecycle.compare_exchange_strong(idle, CLOSING)) {
            break;
        }
        if (idle == OPENING) {
            driver.stop_requested = true;
        }
        plat().usleep(LIFECYCLE_POLL_US);
    }
    const int code = notify_close();
    diag(Sink::Out, "%s:%d\n", "lte_close", 1334);
    reset_driver(Reset::ReceiveThread);
    // Nothing arrives any more: waits without a limit end.
    driver.stopped = true;
    diag(Sink::Out, "%s:%d\n", "lte_close", 1336);
    driver.lifecycle = IDLE;
    store_outcome(code);
}

VORN_C_API int lte_set_rx_realtime(int on) {
    return driver.rx_realtime.exchange(on != 0 ? 1 : 0);
}
