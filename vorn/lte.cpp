// The exported C interface (lte.h): a thin edge over one device, made when
// the library loads and wired there with the connection layer's hooks and
// the exported words.  Each function checks what it can of its arguments,
// calls into the device's layers and stores the result, once, at its end:
// in Vorn_error and in the calling thread's own code.  Nothing below the
// edge stores a code.
#include "lte.h"

#include <new>

#include "at/operations.h"
#include "conn/connect.h"
#include "link/bringup.h"
#include "link/device.h"
#include "link/diag.h"
#include "link/rings.h"
#include "link/rx_thread.h"
#include "platform/vorn_platform.h"

extern "C" {

VORN_API std::atomic<int> Vorn_error{0};
VORN_API std::atomic<int> SetupAPNState{0};
VORN_API sem_t sem_recv;
VORN_API sem_t sem_send;

}  // extern "C"

namespace vorn {
namespace {

// The result code of this thread's last exported call that stored one.
thread_local int thread_last_error = ERR_NONE;

DeviceSetup process_setup(const vorn_platform* platform) {
    DeviceSetup setup;
    setup.platform = platform;
    setup.hooks = &connection_hooks();
    setup.line_posts = &sem_recv;
    setup.apn_progress = &SetupAPNState;
    return setup;
}

// sem_send is reset with sem_recv; nothing posts or waits on it.
bool init_sem_send() {
    if (sem_init(&sem_send, 0, 0) != 0) {
        diag_errno("sem_init");
    }
    return true;
}

// Made when the library is loaded, before any code of its users can start
// a thread that waits on its semaphores: a later sem_init would pull a
// semaphore from under such a waiter.
Device process_device_object{process_setup(nullptr)};
[[maybe_unused]] const bool sem_send_ready = init_sem_send();

Device& dev() {
    return process_device_object;
}

// Stores the outcome of an exported call: in Vorn_error, which every thread
// shares, and in the calling thread's own code that lte_last_error() reads.
Result store(Result result) {
    Vorn_error = code_of(result);
    thread_last_error = code_of(result);
    return result;
}

// store(result), then 1 for ok and 0 for anything else.
int report(Result result) {
    return store(result) == Result::ok ? 1 : 0;
}

// Every entry of a platform table is required but the listing of the GPIO
// tree, which comes whole or not at all.
bool complete(const vorn_platform& p) {
    const int listing = !!p.opendir + !!p.readdir + !!p.closedir + !!p.stat;
    return p.open && p.read && p.write && p.close && p.ioctl && p.gettimeofday && p.time &&
           p.usleep && p.sleep && p.thread_create && p.thread_join && p.mutex_lock &&
           p.mutex_unlock && p.sem_wait && p.sem_post && (listing == 0 || listing == 4);
}

}  // namespace

Device& process_device() {
    return dev();
}

void remake_process_device(const vorn_platform* platform) {
    stop_rx_thread(dev());
    // The bus descriptor is forgotten, not closed: it belongs to the board
    // the device was made on.
    dev().~Device();
    new (&process_device_object) Device(process_setup(platform));
    init_sem_send();
    Vorn_error = ERR_NONE;
    thread_last_error = ERR_NONE;
}

}  // namespace vorn

using vorn::dev;
using vorn::report;
using vorn::Result;

extern "C" {

VORN_API uint32_t getmsec(void) {
    return vorn::wall_ms(dev());
}

VORN_API void memDump(uint32_t address, const void* data, int length) {
    vorn::hex_dump(address, data, length);
}

VORN_API unsigned long lte_rx_dropped(void) {
    return dev().rx_dropped_bytes.load();
}

VORN_API unsigned long lte_rx_overruns(void) {
    return dev().rx_overrun_readings.load();
}

VORN_API int lte_last_error(void) {
    return vorn::thread_last_error;
}

VORN_API void lte_set_diag_handler(lte_diag_handler handler, void* arg) {
    vorn::set_diag_route(handler, arg);
}

VORN_API int vorn_platform_attach(const struct vorn_platform* platform) {
    // A running receive thread would see the table change under its feet.
    if (dev().rx_thread_started) {
        return 0;
    }
    if (platform != nullptr && !vorn::complete(*platform)) {
        return 0;
    }
    dev().platform.store(platform);
    return 1;
}

VORN_API int lte_open(void) {
    return report(vorn::open_device(dev()));
}

VORN_API void lte_close(void) {
    vorn::store(vorn::close_device(dev()));
}

VORN_API int lte_set_rx_realtime(int on) {
    return dev().rx_realtime.exchange(on != 0 ? 1 : 0);
}

VORN_API int lte_reset(void) {
    return report(vorn::reset_modem(dev()));
}

VORN_API int lte_factory_reset(void) {
    return report(vorn::factory_reset(dev()));
}

VORN_API int lte_shutdown(void) {
    return report(vorn::shutdown_modem(dev()));
}

VORN_API int lte_module_init(void) {
    return report(vorn::module_init(dev()));
}

VORN_API int lte_set_loc_mode(int mode) {
    return report(vorn::set_loc_mode(dev(), mode));
}

VORN_API int lte_setupAPN(const APNINFO* info) {
    return report(vorn::setup_apn(dev(), info));
}

VORN_API int getSetupApnState(void) {
    return vorn::apn_state(dev());
}

VORN_API int lte_set_edrx(int enable, float cycle, float ptw) {
    return report(vorn::set_edrx(dev(), enable, cycle, ptw));
}

VORN_API int lte_get_edrx(EDRXINFO* info) {
    return report(vorn::get_edrx(dev(), info));
}

VORN_API int lte_set_psm(int enable, unsigned int tau, unsigned int active_time) {
    return report(vorn::set_psm(dev(), enable, tau, active_time));
}

VORN_API int lte_get_psm(PSMINFO* info) {
    return report(vorn::get_psm(dev(), info));
}

VORN_API int lte_get_status(NETSTATUS* status) {
    return report(vorn::get_status(dev(), status));
}

VORN_API int lte_loc_start(void) {
    return report(vorn::loc_start(dev()));
}

VORN_API int lte_loc_stop(void) {
    return report(vorn::loc_stop(dev()));
}

VORN_API int lte_loc_receive(LOCINFO* loc) {
    if (loc == nullptr) {
        return report(Result::invalid);
    }
    return report(vorn::loc_receive(dev(), loc));
}

VORN_API int lte_connect(const char* host, int port, int timeout_ms) {
    return report(vorn::connect(dev(), host, port, timeout_ms));
}

VORN_API int lte_disconnect(void) {
    bool was_open = false;
    vorn::store(vorn::disconnect(dev(), was_open));
    return was_open ? 1 : 0;
}

VORN_API int lte_is_connected(void) {
    return dev().StateConnected;
}

VORN_API int lte_connection_end(void) {
    return dev().StateConnected != 0 ? ERR_NONE : dev().ConnectionEnd.load();
}

VORN_API int lte_send(const void* payload, int length, int timeout_ms) {
    int sent = 0;
    vorn::store(vorn::send(dev(), payload, length, timeout_ms, sent));
    return sent;
}

VORN_API int lte_receive(void* dest, int length, int timeout_ms) {
    return vorn::_lte_receive(dev(), dev().ring_uart2, static_cast<uint8_t*>(dest), length,
                              timeout_ms);
}

VORN_API int lte_receive_ch1(void* dest, int length, int timeout_ms) {
    return vorn::_lte_receive(dev(), dev().ring_uart1, static_cast<uint8_t*>(dest), length,
                              timeout_ms);
}

VORN_API int lte_receive_line_ch1(char* line, int size) {
    if (line == nullptr || size < 1) {
        return 0;
    }
    return vorn::receive_line(dev(), line, size);
}

VORN_API int lte_wait_data(int timeout_ms) {
    switch (vorn::wait_for_data(dev(), timeout_ms)) {
        case vorn::DataWait::Waiting:
            return LTE_DATA_WAITING;
        case vorn::DataWait::Ended:
            return LTE_DATA_ENDED;
        case vorn::DataWait::Stopped:
            return LTE_DATA_STOPPED;
        case vorn::DataWait::TimedOut:
            break;
    }
    return LTE_DATA_TIMEOUT;
}

VORN_API int lte_read_data(void* dest, int length) {
    if (dest == nullptr || length <= 0) {
        return 0;
    }
    return vorn::_ring_take(dev(), dev().ring_uart1, static_cast<uint8_t*>(dest), length);
}

}  // extern "C"
