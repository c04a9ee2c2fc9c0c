// Measures, on the simulated board in real time, what the driver costs
// beyond the waits its bring-up is made of:
//  - how long lte_open takes beyond its own sleeps (power key pulse, status
//    poll, handshake pauses);
//  - how many bridge transactions per second an idle receive thread makes;
//  - how many heap allocations the driver makes after load (bring-up,
//    a command exchange, an idle receive thread, shutdown).
//
// Heap allocations are counted by interposing malloc and friends; only
// allocations made by driver code count: on the thread that calls the driver
// while it is inside a driver call, and on the receive thread, but never
// inside a platform call (the simulator allocates freely there).
#include <dlfcn.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/vorn_platform.h"
#include "sim/board.h"
#include "sim/modem.h"
#include "vorn/lte.h"

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* __libc_memalign(size_t, size_t);

namespace {

thread_local bool t_driver_thread = false;  // the caller inside an lte_ call, or the receive thread
thread_local int t_in_platform = 0;         // depth of platform calls on this thread
std::atomic<long> g_driver_allocations{0};

void note_allocation() {
    if (t_driver_thread && t_in_platform == 0) {
        g_driver_allocations.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace

extern "C" void* malloc(size_t n) {
    note_allocation();
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t m) {
    note_allocation();
    return __libc_calloc(n, m);
}
extern "C" void* realloc(void* p, size_t n) {
    note_allocation();
    return __libc_realloc(p, n);
}
extern "C" int posix_memalign(void** out, size_t align, size_t n) {
    note_allocation();
    *out = __libc_memalign(align, n);
    return *out ? 0 : ENOMEM;
}

namespace {

// A platform table that wraps the simulator's, marking platform calls and
// the receive thread.
const vorn_platform* g_sim = nullptr;

struct InPlatform {
    InPlatform() { ++t_in_platform; }
    ~InPlatform() { --t_in_platform; }
};

struct ThreadStart {
    void* (*start)(void*);
    void* arg;
};

void* driver_thread_main(void* p) {
    ThreadStart s = *static_cast<ThreadStart*>(p);
    {
        InPlatform in;
        delete static_cast<ThreadStart*>(p);
    }
    t_driver_thread = true;
    return s.start(s.arg);
}

vorn_platform make_counting_platform() {
    vorn_platform p{};
    p.open = [](const char* path, int flags) {
        InPlatform in;
        return g_sim->open(path, flags);
    };
    p.read = [](int fd, void* b, size_t n) {
        InPlatform in;
        return g_sim->read(fd, b, n);
    };
    p.write = [](int fd, const void* b, size_t n) {
        InPlatform in;
        return g_sim->write(fd, b, n);
    };
    p.close = [](int fd) {
        InPlatform in;
        return g_sim->close(fd);
    };
    p.ioctl = [](int fd, unsigned long r, unsigned long a) {
        InPlatform in;
        return g_sim->ioctl(fd, r, a);
    };
    p.gettimeofday = [](struct timeval* tv) {
        InPlatform in;
        return g_sim->gettimeofday(tv);
    };
    p.time = [](time_t* t) {
        InPlatform in;
        return g_sim->time(t);
    };
    p.usleep = [](useconds_t us) {
        InPlatform in;
        return g_sim->usleep(us);
    };
    p.sleep = [](unsigned int s) {
        InPlatform in;
        return g_sim->sleep(s);
    };
    p.thread_create = [](pthread_t* th, void* (*start)(void*), void* arg) {
        InPlatform in;
        return g_sim->thread_create(th, driver_thread_main, new ThreadStart{start, arg});
    };
    p.thread_join = [](pthread_t th, void** r) {
        InPlatform in;
        return g_sim->thread_join(th, r);
    };
    p.mutex_lock = [](pthread_mutex_t* m) {
        InPlatform in;
        return g_sim->mutex_lock(m);
    };
    p.mutex_unlock = [](pthread_mutex_t* m) {
        InPlatform in;
        return g_sim->mutex_unlock(m);
    };
    p.sem_wait = [](sem_t* s) {
        InPlatform in;
        return g_sim->sem_wait(s);
    };
    p.sem_post = [](sem_t* s) {
        InPlatform in;
        return g_sim->sem_post(s);
    };
    // The driver's limits and timed waits on the board's monotonic clock,
    // as on a real board (without these it would measure on gettimeofday and
    // let its waits take their whole time).
    p.sem_timedwait = [](sem_t* s, unsigned int usec) {
        InPlatform in;
        return g_sim->sem_timedwait(s, usec);
    };
    p.clock_monotonic = [](struct timespec* ts) {
        InPlatform in;
        return g_sim->clock_monotonic(ts);
    };
    return p;
}

template <typename F>
auto driver_call(F f) {
    t_driver_thread = true;
    auto r = f();
    t_driver_thread = false;
    return r;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    static const char usage[] = "usage: vorn-figures [--help | --version]\n";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::printf(
                "%s\nMeasures on the simulated board in real time: bring-up time beyond its own\n"
                "sleeps, the idle receive thread's bridge load and the driver's heap use.\n",
                usage);
            return 0;
        }
        if (arg == "--version") {
            std::printf("vorn-figures %s\n", VORN_VERSION);
            return 0;
        }
        std::fprintf(stderr, "vorn-figures: unknown argument '%s'\n%s", argv[i], usage);
        return 2;
    }

    vornsim::BoardOptions options;
    options.time = vornsim::TimeMode::Real;
    vornsim::modem();
    vornsim::board().reset(options);
    vornsim::modem().set_boot_ms(0);
    g_sim = vornsim::board().platform();
    static const vorn_platform counting = make_counting_platform();
    vorn_platform_attach(&counting);

    // Bring-up, timed against the sleeps it asked for on its own thread.
    auto t0 = std::chrono::steady_clock::now();
    int opened = driver_call([] { return lte_open(); });
    double open_s = seconds_since(t0);
    int caller = -1;
    long slept_us = 0;
    for (const vornsim::LogEntry& e : vornsim::board().log()) {
        if (caller < 0)
            caller = e.thread;
        if (e.kind == vornsim::Ev::Sleep && e.thread == caller)
            slept_us += e.result;
    }
    std::printf("lte_open -> %d in %.3f s; its own sleeps %.3f s; beyond them %.1f ms\n", opened,
                open_s, static_cast<double>(slept_us) / 1e6,
                (open_s - static_cast<double>(slept_us) / 1e6) * 1000.0);

    // An idle receive thread: bridge transactions per second.
    vornsim::board().clear_log();
    auto t1 = std::chrono::steady_clock::now();
    struct timespec two_s = {2, 0};
    nanosleep(&two_s, nullptr);
    double idle_s = seconds_since(t1);
    long transfers = 0, selects = 0;
    for (const vornsim::LogEntry& e : vornsim::board().log()) {
        if (e.kind == vornsim::Ev::Select)
            ++selects;
        if (e.kind == vornsim::Ev::SmbusRead || e.kind == vornsim::Ev::SmbusWrite)
            ++transfers;
    }
    std::printf("idle receive thread: %.0f level reads/s (%.0f selections/s) over %.2f s\n",
                static_cast<double>(transfers) / idle_s, static_cast<double>(selects) / idle_s,
                idle_s);

    // A command exchange, then shutdown.
    NETSTATUS st{};
    int status = driver_call([&] { return lte_get_status(&st); });
    driver_call([] {
        lte_close();
        return 0;
    });
    std::printf("lte_get_status -> %d (ind2 %d ind3 %d ind7 %d)\n", status, st.ind2, st.ind3,
                st.ind7);
    std::printf("heap allocations by the driver after load: %ld\n", g_driver_allocations.load());
    return 0;
}
