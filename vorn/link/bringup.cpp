// Bring-up and shutdown: from an unpowered board to a modem that answers
// "OK", and back to a stopped receive thread.
#include "bringup.h"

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
#include "rings.h"
#include "rx_thread.h"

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

// Which of bring-up and shutdown runs (Device::lifecycle).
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
Result run_pin_steps(Device& dev, const PinStep (&steps)[N]) {
    for (const PinStep& step : steps) {
        if (gpio_set(dev, step.pin, step.value) != Result::ok) {
            return Result::fail;
        }
        if (step.pause_us != 0) {
            dev.plat().usleep(step.pause_us);
        }
    }
    return Result::ok;
}

// Pauses `ms` milliseconds in slices; false when lte_close asked bring-up
// to stop.
bool pause_unless_stopped(Device& dev, int ms) {
    for (int left = ms; left > 0; left -= PAUSE_SLICE_MS) {
        if (dev.stop_requested) {
            return false;
        }
        const int slice = left < PAUSE_SLICE_MS ? left : PAUSE_SLICE_MS;
        dev.plat().usleep(static_cast<useconds_t>(slice) * 1000);
    }
    return !dev.stop_requested;
}

// What the steps before the handshake came to: `result` is ok, or fail
// when the bus or a pin cannot be used, timeout when the modem never left
// its boot, state when lte_close stopped it (the driver is then marked
// failed).  `pin` is fail when the connection pin could not be set
// (bring-up goes on).
struct PowerUp {
    Result result;
    Result pin;
};

// Waits for the modem to clear its status bit, a read a second.  A failed
// register read gives 0xFF, which counts as still booting.
Result wait_for_boot(Device& dev) {
    for (int reads = 0;; ++reads) {
        if (reads == STATUS_READS_MAX) {
            return Result::timeout;
        }
        if (!pause_unless_stopped(dev, ATTEMPT_PAUSE_MS)) {
            return Result::state;
        }
        uint8_t status = 0xFF;
        i2c_lock_take(dev);
        const Result selected = _i2c_read_byte(dev, UART2, REG_GPIO_DATA, status);
        i2c_lock_give(dev);
        if (selected != Result::ok) {
            return Result::fail;
        }
        if ((status & STATUS_BUSY_BIT) == 0) {
            return Result::ok;
        }
    }
}

PowerUp power_up_and_configure(Device& dev) {
    PowerUp up{Result::fail, Result::ok};
    // Descriptor 0 is a valid one: a daemon may have closed its standard input.
    dev.i2c_fd = dev.plat().open("/dev/i2c-1", O_RDWR);
    forget_tx_levels(dev);
    if (dev.i2c_fd < 0) {
        explain_i2c_open(errno);  // once; the handshake then reports each attempt
        return up;
    }
    if (gpio_init_bcm(dev) != Result::ok || run_pin_steps(dev, kPowerSequence) != Result::ok) {
        return up;
    }
    if (_i2c_write_byte(dev, UART1, REG_GPIO_DIR, 0x01) != Result::ok ||
        _i2c_write_byte(dev, UART2, REG_GPIO_DIR, 0x00) != Result::ok) {
        return up;
    }
    // The key's pulse is never cut short: a key held down too long would
    // switch a running modem off.
    if (run_pin_steps(dev, kPowerKey) != Result::ok) {
        return up;
    }
    up.result = wait_for_boot(dev);
    if (up.result != Result::ok) {
        return up;
    }
    up.pin = gpio_set(dev, U1_GPIO0, 1);

    _ring_empty(dev, dev.ring_uart1);
    _ring_empty(dev, dev.ring_uart2);
    _ring_empty(dev, dev.ring_uart2_loc);

    // A failed write cuts the table short; bring-up goes on regardless.
    for (const ConfigWrite& row : kConfigTable) {
        if (_i2c_write_byte(dev, row.channel, row.reg, row.value) != Result::ok) {
            break;
        }
    }

    // Without a receive thread the handshake finds no answer and fails.
    start_rx_thread(dev);
    return up;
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
bool handshake(Device& dev) {
    AnswerFilter filter(dev, begin_exchange(dev, kProbe));
    const LineWaiter waiting(dev);
    int writes = 0;
    int finals = 0;
    bool answered = false;
    const uint32_t start = monotonic_ms(dev);
    while (!answered && elapsed_ms(dev, start) <= HANDSHAKE_WINDOW_MS && !dev.stop_requested) {
        // A write that fails is answered by nobody; the attempt reads on as usual.
        if (txLine(dev, kProbe, HANDSHAKE_READ_MS) == Result::ok) {
            ++writes;
        }
        const uint32_t sent = monotonic_ms(dev);
        for (;;) {
            const int32_t left = HANDSHAKE_READ_MS - static_cast<int32_t>(elapsed_ms(dev, sent));
            char line[HANDSHAKE_LINE_SIZE + 1];
            if (left < 0 || read_line(dev, dev.ring_uart2, line, HANDSHAKE_LINE_SIZE, left) == 0) {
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
        if (!answered && !pause_unless_stopped(dev, ATTEMPT_PAUSE_MS)) {
            break;
        }
    }
    end_exchange(dev, kProbe, writes, finals);
    return answered;
}

// Bring-up, from the bus to the handshake.
Result bring_up(Device& dev) {
    // A receive thread of an earlier call is stopped first, so that at most
    // one ever runs and none polls the bridge while it is reset.  The earlier
    // descriptor of the bus is closed before the bus is opened again.
    stop_rx_thread(dev);
    if (dev.i2c_fd >= 0) {
        dev.plat().close(dev.i2c_fd);
        dev.i2c_fd = -1;
    }

    // Not ready while bring-up runs; a bring-up that fails leaves it failed.
    // An open connection is over: the bridge is reset under it.
    dev.Vorn_State = ST_CLOSED;
    if (dev.StateConnected != 0) {
        dev.ConnectionEnd = ERR_STATE;
    }
    const PowerUp up = power_up_and_configure(dev);

    dev.StateLocating = 0;
    dev.StateConnected = 0;

    // The handshake runs on every path, failed or not.
    const bool answered = handshake(dev);
    if (answered && up.result == Result::ok && up.pin == Result::ok) {
        dev.Vorn_State = ST_READY;
        return Result::ok;
    }
    // The failed step's reason stands over the handshake's; a modem that
    // never answered is a timeout, a bring-up that lte_close stopped is not
    // allowed any more.
    dev.Vorn_State = ST_FAILED;
    if (up.result != Result::ok) {
        return up.result;
    }
    if (up.pin != Result::ok) {
        return up.pin;
    }
    return dev.stop_requested ? Result::state : Result::timeout;
}

}  // namespace

Result open_device(Device& dev) {
    OperationMark mark(dev);
    if (!mark.held()) {
        return Result::state;
    }
    // A shutdown in progress excludes a bring-up.  A stop asked of an
    // earlier bring-up is forgotten before this one begins.
    dev.stop_requested = false;
    int idle = IDLE;
    if (!dev.lifecycle.compare_exchange_strong(idle, OPENING)) {
        return Result::state;
    }
    dev.stopped = false;
    const Result result = bring_up(dev);
    dev.lifecycle = IDLE;
    return result;
}

Result close_device(Device& dev) {
    // One shutdown at a time, never beside a bring-up: a bring-up in
    // progress is asked to stop, and waited for.
    for (;;) {
        int idle = IDLE;
        if (dev.lifecycle.compare_exchange_strong(idle, CLOSING)) {
            break;
        }
        if (idle == OPENING) {
            dev.stop_requested = true;
        }
        dev.plat().usleep(LIFECYCLE_POLL_US);
    }
    const Result result = notify_close(dev);
    // The two markers keep their historical text, a routine name and a
    // number, which logs and tools search for.
    diag(Sink::Out, "%s:%d\n", "lte_close", 1334);
    stop_rx_thread(dev);
    // Nothing arrives any more: waits without a limit end.
    dev.stopped = true;
    wake_data_waiters(dev);
    diag(Sink::Out, "%s:%d\n", "lte_close", 1336);
    dev.lifecycle = IDLE;
    return result;
}

}  // namespace vorn
