// The testing interface (testing.h).
#include "testing.h"

#include <ostream>

#include "link/bridge.h"
#include "link/rings.h"
#include "link/rx_thread.h"

namespace vorn {
namespace testing {

// The device is looked up only after the remake, so the reference returned is to the device as
// remade.
Device& fresh_device(const vorn_platform* platform) {
    remake_process_device(platform);
    return process_device();
}

void clear_state() {
    Device& dev = device();
    // The state words and the bus descriptor below are written without a lock, so a receive thread
    // still working on them would race with this reset.
    VORN_ASSERT(!dev.rx_thread_started);
    dev.Vorn_State = ST_CLOSED;
    dev.StateConnected = 0;
    dev.StateLocating = 0;
    dev.apn_progress->store(0);
    Vorn_error = ERR_NONE;
    _ring_empty(dev, dev.ring_uart1);
    _ring_empty(dev, dev.ring_uart2);
    _ring_empty(dev, dev.ring_uart2_loc);
    // The descriptor is only overwritten, so closing it stays with whoever opened it.
    dev.i2c_fd = 0;
}

Device& device() {
    return process_device();
}

const vorn_platform& platform() {
    return device().plat();
}

RINGBUF& data_ring() {
    return device().ring_uart1;
}

RINGBUF& command_ring() {
    return device().ring_uart2;
}

RINGBUF& location_ring() {
    return device().ring_uart2_loc;
}

// Pointer and length are passed on, so zero bytes inside the string go into the ring like any
// others.
void ring_fill(RINGBUF& ring, const std::string& bytes) {
    _ring_put(device(), ring, reinterpret_cast<const uint8_t*>(bytes.data()),
              static_cast<int>(bytes.size()));
}

std::string ring_contents(RINGBUF& ring) {
    // Read without the ring's mutex, so that a test's log of lock holds
    // shows only the driver's; tests read rings no thread is filling.
    std::string bytes;
    // Neither rpos nor count is changed, so the bytes stay in the ring. The index wraps: with rpos
    // at RING_SIZE - 2 and count 3 it reads the last two slots, then slot 0.
    for (int i = 0; i < ring.count; ++i) {
        bytes.push_back(static_cast<char>(ring.buf[(ring.rpos + i) % RING_SIZE]));
    }
    return bytes;
}

void ring_empty(RINGBUF& ring) {
    _ring_empty(device(), ring);
}

// `pos` must not be negative; RING_SIZE itself wraps to 0. After placing at RING_SIZE - 1, the
// first byte put goes into the last slot and the second into slot 0.
void ring_place(RINGBUF& ring, int pos) {
    Device& dev = device();
    dev.plat().mutex_lock(&ring.mutex);
    ring.count = 0;
    ring.wpos = pos % RING_SIZE;
    ring.rpos = pos % RING_SIZE;
    // Placing drops whatever the ring held, so it is counted as an emptying.
    ++ring.emptied;
    dev.plat().mutex_unlock(&ring.mutex);
}

int ring_count(RINGBUF& ring) {
    return _ring_count(device(), ring);
}

// Stricter than a count of 0: after ring_place(ring, 5) the ring is empty, yet this is false.
bool ring_at_start(RINGBUF& ring) {
    return ring.count == 0 && ring.wpos == 0 && ring.rpos == 0;
}

int state() {
    return device().Vorn_State;
}

void set_state(int state) {
    device().Vorn_State = state;
}

bool connected() {
    return device().StateConnected != 0;
}

void set_connected(bool open) {
    device().StateConnected = open ? 1 : 0;
}

bool locating() {
    return device().StateLocating != 0;
}

void set_locating(bool on) {
    device().StateLocating = on ? 1 : 0;
}

// The mark is an atomic pointer, null while nobody holds it; the answer can be out of date once
// returned.
bool operation_held() {
    return device().operation.load() != nullptr;
}

void set_apn_complete(bool complete) {
    device().apn_complete = complete;
}

bool receive_thread_started() {
    return device().rx_thread_started;
}

bool receive_thread_running() {
    return rx_thread_running(device());
}

pthread_t receive_thread() {
    return device().th_rx_thread;
}

Result start_receive_thread() {
    return start_rx_thread(device());
}

void stop_receive_thread() {
    stop_rx_thread(device());
}

// Takes over a descriptor the caller has already opened; the remembered transmit levels are
// dropped so that none carries over from an earlier bus.
void open_bus(int fd) {
    device().i2c_fd = fd;
    forget_tx_levels(device());
}

int bus_fd() {
    return device().i2c_fd;
}

pthread_mutex_t* bus_lock() {
    return &device().i2c_lock;
}

int gpio_base() {
    return device().host_lines.base;
}

void set_gpio_base(int base) {
    device().host_lines.base = base;
}

const HostLines& host_lines() {
    return device().host_lines;
}

unsigned long dropped() {
    return device().rx_dropped_bytes;
}

unsigned long overruns() {
    return device().rx_overrun_readings;
}

}  // namespace testing

void PrintTo(Result result, std::ostream* os) {
    // Indexed by the result's numeric code, so the order must follow those codes: 0 prints
    // Result::ok and 10 Result::timeout, while 11 or -1 falls through to the bare number, as in
    // Result(11).
    static const char* const kNames[] = {
        "ok",          "fail",        "invalid",     "connected", "not_connected", "nocarrier_0",
        "nocarrier_1", "nocarrier_2", "nocarrier_3", "state",     "timeout",
    };
    const int code = code_of(result);
    if (code >= 0 && code < static_cast<int>(sizeof kNames / sizeof kNames[0])) {
        *os << "Result::" << kNames[code];
    } else {
        *os << "Result(" << code << ")";
    }
}

}  // namespace vorn
