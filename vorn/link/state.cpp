// The driver's shared words, the millisecond clock and the hex dump.
#include "state.h"

#include <semaphore.h>

#include <cstdio>
#include <mutex>

#include "diag.h"
#include "hooks.h"
#include "platform.h"

namespace vorn {
namespace {
// The result code of this thread's last exported call that stored one.
thread_local int thread_last_error = ERR_NONE;
}  // namespace
}  // namespace vorn

extern "C" {

VORN_API std::atomic<int> Vorn_error{0};
VORN_API std::atomic<int> SetupAPNState{0};
VORN_API sem_t sem_recv;
VORN_API sem_t sem_send;

VORN_API uint32_t getmsec(void) {
    struct timeval tv {};
    vorn::plat().gettimeofday(&tv);
    // Unsigned arithmetic reduces the reading modulo 2^32 without overflow.
    const uint64_t ms =
        static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u;
    return static_cast<uint32_t>(ms);
}

}  // extern "C"

namespace vorn {
namespace {

// Without a monotonic clock in the table: the wall clock's forward moves
// added up, a step back counted as no time passed.  Two readers racing may
// count the same millisecond twice; the sum never goes back.
std::atomic<int64_t> fallback_last_wall_ms{0};
std::atomic<int64_t> fallback_ms{0};

uint32_t fallback_monotonic_ms() {
    struct timeval tv {};
    plat().gettimeofday(&tv);
    const int64_t wall_ms =
        static_cast<int64_t>(tv.tv_sec) * 1000 + static_cast<int64_t>(tv.tv_usec) / 1000;
    const int64_t before = fallback_last_wall_ms.exchange(wall_ms);
    if (wall_ms > before) {
        return static_cast<uint32_t>(fallback_ms.fetch_add(wall_ms - before) + (wall_ms - before));
    }
    return static_cast<uint32_t>(fallback_ms.load());
}

}  // namespace

uint32_t monotonic_ms() {
    const vorn_platform& p = plat();
    struct timespec ts {};
    if (p.clock_monotonic == nullptr || p.clock_monotonic(&ts) != 0) {
        return fallback_monotonic_ms();
    }
    // Unsigned arithmetic reduces the reading modulo 2^32 without overflow.
    const uint64_t ms =
        static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

}  // namespace vorn

extern "C" {

VORN_API void memDump(uint32_t address, const void* data, int length) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (length > 0) {
        const int n = length < 16 ? length : 16;
        // One line: label, 16 hex columns, 16 characters.
        char text[8 + 3 + 16 * 3 + 16 + 1];
        int at = snprintf(text, sizeof text, "%.8x : ", address);
        for (int i = 0; i < n; ++i) {
            at += snprintf(text + at, sizeof text - static_cast<size_t>(at), "%.2x%c", bytes[i],
                           i == 7 ? '-' : ' ');
        }
        // Pad a short last line so that its characters line up with the others.
        for (int i = n; i < 16; ++i) {
            at += snprintf(text + at, sizeof text - static_cast<size_t>(at), "   ");
        }
        for (int i = 0; i < n; ++i) {
            const unsigned char c = bytes[i];
            text[at++] = c >= 0x20 && c <= 0x7A ? static_cast<char>(c) : '.';
        }
        text[at] = '\0';
        vorn::diag(vorn::Sink::Out, "%s\n", text);
        bytes += n;
        address += static_cast<uint32_t>(n);
        length -= n;
    }
}

VORN_API unsigned long lte_rx_dropped(void) {
    return vorn::rx_dropped_bytes.load();
}

VORN_API int lte_last_error(void) {
    return vorn::thread_last_error;
}

}  // extern "C"

namespace vorn {

Driver driver;

namespace {
std::once_flag semaphores_once;

void empty_ring(RINGBUF& ring) {
    plat().mutex_lock(&ring.mutex);
    ring.count = 0;
    ring.wpos = 0;
    ring.rpos = 0;
    plat().mutex_unlock(&ring.mutex);
}

}  // namespace

void reset_driver(Reset what) {
    driver.rx_run = 0;
    // Whoever clears the flag joins: a thread is joined once.
    if (driver.rx_started.exchange(false)) {
        plat().thread_join(driver.rx_handle, nullptr);
    }
    if (what == Reset::ReceiveThread) {
        return;
    }
    driver.state = ST_CLOSED;
    driver.connected = 0;
    driver.locating = 0;
    driver.connection_end = ERR_NOT_CONNECTED;
    driver.operation = 0;
    driver.apn_complete = false;
    driver.lifecycle = 0;
    driver.stop_requested = false;
    driver.stopped = false;
    driver.command_fence = 0;
    driver.owed_answers = 0;
    driver.owed_hash = 0;
    driver.owed_until_ms = 0;
    driver.i2c_fd = -1;
    empty_ring(driver.ring_uart1);
    empty_ring(driver.ring_uart2);
    empty_ring(driver.ring_uart2_loc);
    driver.dropped = 0;
    driver.drop_reported = false;
    driver.gpio_base = 0;
    driver.fresh_lines = 0;
    driver.line_waiters = 0;
    driver.rx_sleeping = false;
    driver.reply_hints = 0;
    driver.reply_hint_ms = 0;
    driver.reply_served = 0;
    driver.rx_realtime = 1;
    driver.priority_reported = false;
    Vorn_error = ERR_NONE;
    thread_last_error = ERR_NONE;
    SetupAPNState = 0;
    // No thread runs that could post or wait on them now.
    init_semaphores();
    sem_init(&sem_recv, 0, 0);
    sem_init(&sem_send, 0, 0);
    sem_init(&driver.line_event, 0, 0);
    sem_init(&driver.rx_wake, 0, 0);
}

int store_outcome(int code) {
    Vorn_error = code;
    thread_last_error = code;
    return code;
}

void count_dropped(int bytes) {
    if (bytes <= 0) {
        return;
    }
    rx_dropped_bytes.fetch_add(static_cast<unsigned long>(bytes));
    if (!driver.drop_reported.exchange(true)) {
        diag(Sink::Out, "rx data dropped: %d bytes; lte_rx_dropped() counts every byte lost\n",
             bytes);
    }
}

void init_semaphores() {
    std::call_once(semaphores_once, [] {
        if (sem_init(&sem_recv, 0, 0) != 0 || sem_init(&sem_send, 0, 0) != 0 ||
            sem_init(&driver.line_event, 0, 0) != 0 || sem_init(&driver.rx_wake, 0, 0) != 0) {
            diag_errno("sem_init");
        }
    });
}

namespace {
// The semaphores are set up when the library is loaded, before any code of
// its users can start a thread that waits on them: a later sem_init would
// pull a semaphore from under such a waiter, whose wake-ups would then be
// lost.
[[maybe_unused]] const bool semaphores_at_load = (init_semaphores(), true);
}  // namespace

}  // namespace vorn

namespace vorn {
namespace {
std::atomic<const ConnectionHooks*> connection_hooks{nullptr};
}  // namespace

void set_connection_hooks(const ConnectionHooks* hooks) {
    connection_hooks.store(hooks);
}

void notify_carrier_lost(const uint8_t* line, int length) {
    const ConnectionHooks* hooks = connection_hooks.load();
    if (hooks != nullptr && hooks->carrier_lost != nullptr) {
        hooks->carrier_lost(line, length);
    }
}

int notify_close() {
    const ConnectionHooks* hooks = connection_hooks.load();
    if (hooks != nullptr && hooks->close != nullptr) {
        return hooks->close();
    }
    return ERR_NONE;
}

void notify_modem_restarted(int cause) {
    const ConnectionHooks* hooks = connection_hooks.load();
    if (hooks != nullptr && hooks->modem_restarted != nullptr) {
        hooks->modem_restarted(cause);
    }
}

}  // namespace vorn
