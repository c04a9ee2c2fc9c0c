// Latency and throughput of the driver on the simulated board, in real time,
// with both UARTs at 115200 baud and the modem answering without delay of
// its own (no boot time, no answer or connect delay), so that what is left
// is the driver's own cost:
//  - bring-up time beyond the sleeps lte_open asks for;
//  - bridge transactions per second and CPU share of an idle receive thread;
//  - downlink loss: the far end sends lines toward the host at 90 to 125 %
//    of the line rate with receive flow control off, so that a receive FIFO
//    that is not emptied in time overruns and loses bytes, as on a board;
//    the consumer takes lines as fast as the driver hands them out (a wait
//    on sem_recv, then lte_receive_line_ch1 until the ring is empty);
//  - the same with a busy-loop thread on every core competing for the CPU;
//  - the round trip of a 16-byte line through the C interface: lte_send,
//    a loopback echo server, the reply read back.
// It prints a table and, with --json, writes the figures to a file.  The
// round trip through Vorn.node is measured by roundtrip_node.js beside it.
#include <linux/i2c-dev.h>
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/realtime.h"
#include "platform/vorn_platform.h"
#include "sim/board.h"
#include "sim/modem.h"
#include "vorn/lte.h"
#include "vorn/testing.h"

#ifndef VORN_LATENCY_VERSION
#define VORN_LATENCY_VERSION "0"
#endif

namespace {

constexpr int kUart1 = 0x6C;
constexpr int kBaud = 115200;
constexpr double kLineRate = kBaud / 10.0;  // bytes per second: 10 bit times a byte
const int kDownlinkPercents[] = {90, 100, 105, 110, 125};

using vorn_bench::Clock;
using vorn_bench::downlink_bytes;
using vorn_bench::drain_recv_signals;
using vorn_bench::kRoundTripBytes;
using vorn_bench::Peer;
using vorn_bench::RoundTrip;
using vorn_bench::seconds_since;
using vorn_bench::sleep_s;
using vorn_bench::take_lines;
using vorn_bench::wait_recv;

// --- Options ----------------------------------------------------------------

struct Options {
    bool quick = false;
    std::string json;
};

const char kUsage[] = "usage: vorn-latency [--quick] [--json FILE] [--help] [--version]\n";

void print_help() {
    std::printf(
        "%s\n"
        "Measures the driver on the simulated board in real time (UART 115200 baud,\n"
        "no modem delays): bring-up time beyond its fixed waits, the idle receive\n"
        "thread's bus transactions and CPU share, downlink loss at 90 to 125 %% of\n"
        "the line rate (idle and with a busy thread on every core), and the round\n"
        "trip of a 16-byte line through the C interface.  Prints a table.\n"
        "\n"
        "  --quick       short runs (about 10 s in all instead of about 35 s)\n"
        "  --json FILE   also write the figures to FILE as JSON\n"
        "  --help        this text\n"
        "  --version     the program's version\n",
        kUsage);
}

// 0: go on; otherwise the exit status + 1.
int parse_options(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            print_help();
            return 1;
        }
        if (a == "--version") {
            std::printf("vorn-latency %s\n", VORN_LATENCY_VERSION);
            return 1;
        }
        if (a == "--quick") {
            o->quick = true;
        } else if (a == "--json" && i + 1 < argc) {
            o->json = argv[++i];
        } else if (a.rfind("--json=", 0) == 0 && a.size() > 7) {
            o->json = a.substr(7);
        } else {
            std::fprintf(stderr, "vorn-latency: unknown argument '%s'\n%s", argv[i], kUsage);
            return 3;
        }
    }
    return 0;
}

// --- A platform table around the simulator's -----------------------------
//
// Counts bus transfers and selections, sums the sleeps of the thread that
// calls lte_open, and keeps the handle of the thread the driver starts (its
// receive thread), so that its CPU time can be read.

const vorn_platform* g_sim = nullptr;
std::atomic<long> g_transfers{0};
std::atomic<long> g_selections{0};
std::atomic<long> g_caller_fixed_sleep_us{0};
std::atomic<long> g_caller_poll_sleep_us{0};
pthread_t g_caller;
std::atomic<bool> g_rx_thread_known{false};
pthread_t g_rx_thread;

// Bring-up's fixed waits are its reset timing and power-key pulse (before
// the receive thread starts) and its whole-second pauses; shorter sleeps
// after the receive thread has started are waits for an answer, which count
// toward the time beyond the fixed waits.
std::atomic<int64_t> g_rx_sim_cpu_ns{0};

int64_t thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void note_sleep(long us) {
    if (!pthread_equal(pthread_self(), g_caller)) {
        return;
    }
    if (!g_rx_thread_known.load() || us >= 1000000) {
        g_caller_fixed_sleep_us.fetch_add(us, std::memory_order_relaxed);
    } else {
        g_caller_poll_sleep_us.fetch_add(us, std::memory_order_relaxed);
    }
}

vorn_platform make_platform() {
    vorn_platform p = *g_sim;
    p.ioctl = [](int fd, unsigned long r, unsigned long a) {
        if (r == I2C_SLAVE) {
            g_selections.fetch_add(1, std::memory_order_relaxed);
        } else {
            g_transfers.fetch_add(1, std::memory_order_relaxed);
        }
        // The receive thread's CPU time inside the simulated bus is the
        // simulator's, not the driver's: it is counted apart.
        const bool timed = g_rx_thread_known.load(std::memory_order_relaxed) &&
                           pthread_equal(pthread_self(), g_rx_thread);
        const int64_t t0 = timed ? thread_cpu_ns() : 0;
        const int result = g_sim->ioctl(fd, r, a);
        if (timed) {
            g_rx_sim_cpu_ns.fetch_add(thread_cpu_ns() - t0, std::memory_order_relaxed);
        }
        return result;
    };
    p.usleep = [](useconds_t us) {
        note_sleep(static_cast<long>(us));
        return g_sim->usleep(us);
    };
    p.sleep = [](unsigned int s) {
        note_sleep(static_cast<long>(s) * 1000000L);
        return g_sim->sleep(s);
    };
    p.thread_create = [](pthread_t* th, void* (*start)(void*), void* arg) {
        const int r = g_sim->thread_create(th, start, arg);
        if (r == 0) {
            g_rx_thread = *th;
            g_rx_thread_known.store(true);
        }
        return r;
    };
    return p;
}

// CPU seconds the receive thread has used; negative when unknown.
double rx_thread_cpu_s() {
    clockid_t id;
    timespec ts{};
    if (!g_rx_thread_known.load() || pthread_getcpuclockid(g_rx_thread, &id) != 0 ||
        clock_gettime(id, &ts) != 0) {
        return -1.0;
    }
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// --- Downlink ------------------------------------------------------------

struct Downlink {
    int percent = 0;
    long offered = 0;
    long delivered = 0;
    long lost = 0;          // offered - delivered
    long lost_in_fifo = 0;  // of those, bytes that met a full receive FIFO
};

Downlink run_downlink(int percent, double seconds) {
    vornsim::Board& b = vornsim::board();
    take_lines(nullptr);
    drain_recv_signals();
    Downlink d;
    d.percent = percent;
    const auto rate = static_cast<int64_t>(std::llround(kLineRate * percent / 100.0));
    d.offered = static_cast<long>(static_cast<double>(rate) * seconds);
    const int64_t overruns_before = b.rx_overruns(kUart1);
    b.set_rx_rate(kUart1, rate);
    b.inject(kUart1, downlink_bytes(d.offered));

    // Read until the far end has sent everything and the driver has had
    // ample time (ten poll periods) to hand out the last of it.
    const auto t0 = Clock::now();
    double quiet_since = -1.0;
    while (seconds_since(t0) < seconds + 5.0) {
        wait_recv(2);
        const long got = take_lines(nullptr);
        d.delivered += got;
        const bool idle = got == 0 && b.rx_pending(kUart1) == 0;
        if (!idle) {
            quiet_since = -1.0;
        } else if (quiet_since < 0) {
            quiet_since = seconds_since(t0);
        } else if (seconds_since(t0) - quiet_since > 0.1) {
            break;
        }
    }
    d.delivered += take_lines(nullptr);
    b.set_rx_rate(kUart1, 0);
    d.lost = d.offered - d.delivered;
    d.lost_in_fifo = static_cast<long>(b.rx_overruns(kUart1) - overruns_before);
    drain_recv_signals();
    return d;
}

// A busy loop on every core for as long as it lives.
class CpuLoad {
  public:
    CpuLoad() {
        const unsigned n = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < n; ++i) {
            threads_.emplace_back([this] {
                volatile uint64_t spin = 0;
                while (!stop_.load(std::memory_order_relaxed)) {
                    spin = spin + 1;
                }
            });
        }
    }
    ~CpuLoad() {
        stop_.store(true);
        for (std::thread& t : threads_) {
            t.join();
        }
    }
    size_t threads() const { return threads_.size(); }

  private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// --- Round trip ----------------------------------------------------------

RoundTrip run_round_trip(int samples) {
    RoundTrip rt = vorn_bench::run_round_trip("vorn-latency", samples);
    rt.floor_ms = 2.0 * kRoundTripBytes / kLineRate * 1000.0;
    return rt;
}

// --- Report --------------------------------------------------------------

struct Figures {
    bool quick = false;
    // The machine: other work on it shows in every figure.
    unsigned cores = 0;
    double load_average_start = -1;
    double load_average_end = -1;
    int opened = 0;
    double open_s = 0;
    double open_sleeps_s = 0;        // its fixed waits
    double open_poll_sleeps_ms = 0;  // its sleeps while waiting for an answer
    double bringup_beyond_ms = 0;
    double idle_s = 0;
    double idle_transfers_per_s = 0;
    double idle_selections_per_s = 0;
    double idle_cpu_percent = -1;      // the receive thread, simulated bus included
    double idle_sim_cpu_percent = -1;  // of that, inside the simulated bus
    double downlink_s = 0;
    std::vector<Downlink> idle;
    std::vector<Downlink> loaded;
    size_t load_threads = 0;
    RoundTrip rt;
};

void print_downlink(const char* title, const std::vector<Downlink>& rows) {
    std::printf("%s\n", title);
    std::printf("  %-12s %10s %10s %10s %12s\n", "rate", "offered B", "delivered", "lost B",
                "lost in FIFO");
    for (const Downlink& d : rows) {
        std::printf("  %9d %% %11ld %10ld %10ld %12ld\n", d.percent, d.offered, d.delivered, d.lost,
                    d.lost_in_fifo);
    }
}

void print_table(const Figures& f) {
    std::printf(
        "\nVorn on the simulated board: real time, UART %d baud (%.0f B/s), no modem "
        "delays%s\n\n",
        kBaud, kLineRate, f.quick ? ", quick run" : "");
    std::printf("machine      %u cores, load average %.2f before the run, %.2f after it\n", f.cores,
                f.load_average_start, f.load_average_end);
    std::printf(
        "bring-up     lte_open -> %d in %.3f s, fixed waits %.3f s, beyond them "
        "%.1f ms (%.0f ms of it in answer polls)\n",
        f.opened, f.open_s, f.open_sleeps_s, f.bringup_beyond_ms, f.open_poll_sleeps_ms);
    std::printf(
        "idle         %.0f bus transfers/s, %.0f selections/s, receive thread CPU "
        "%.2f %% of one core, %.2f %% of it in the simulated bus (%.1f s)\n\n",
        f.idle_transfers_per_s, f.idle_selections_per_s, f.idle_cpu_percent, f.idle_sim_cpu_percent,
        f.idle_s);
    char title[128];
    std::snprintf(title, sizeof title, "downlink, idle machine (%.1f s a step)", f.downlink_s);
    print_downlink(title, f.idle);
    std::snprintf(title, sizeof title, "downlink, a busy loop on each of %zu cores",
                  f.load_threads);
    print_downlink(title, f.loaded);
    std::printf("\nround trip of %d bytes %10s %9s %9s %8s\n", kRoundTripBytes, "median", "p99",
                "floor", "samples");
    std::printf("  %-20s %7.2f ms %6.2f ms %6.2f ms %8d%s\n", "C interface", f.rt.median_ms,
                f.rt.p99_ms, f.rt.floor_ms, f.rt.samples, f.rt.failures ? " (some failed)" : "");
    std::fflush(stdout);
}

void json_downlink(FILE* out, const char* name, const std::vector<Downlink>& rows) {
    std::fprintf(out, "  \"%s\": [", name);
    for (size_t i = 0; i < rows.size(); ++i) {
        const Downlink& d = rows[i];
        std::fprintf(out,
                     "%s\n    {\"percent\": %d, \"offered\": %ld, \"delivered\": %ld, "
                     "\"lost\": %ld, \"lost_in_fifo\": %ld}",
                     i ? "," : "", d.percent, d.offered, d.delivered, d.lost, d.lost_in_fifo);
    }
    std::fprintf(out, "\n  ],\n");
}

bool write_json(const std::string& path, const Figures& f) {
    FILE* out = std::fopen(path.c_str(), "w");
    if (out == nullptr) {
        std::fprintf(stderr, "vorn-latency: cannot write %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return false;
    }
    std::fprintf(out, "{\n  \"version\": \"%s\",\n  \"quick\": %s,\n  \"uart_baud\": %d,\n",
                 VORN_LATENCY_VERSION, f.quick ? "true" : "false", kBaud);
    std::fprintf(out,
                 "  \"machine\": {\"cores\": %u, \"load_average_start\": %.2f, "
                 "\"load_average_end\": %.2f},\n",
                 f.cores, f.load_average_start, f.load_average_end);
    std::fprintf(out,
                 "  \"bringup\": {\"ok\": %d, \"total_s\": %.6f, \"fixed_waits_s\": %.6f, "
                 "\"beyond_ms\": %.3f, \"answer_poll_sleeps_ms\": %.3f},\n",
                 f.opened, f.open_s, f.open_sleeps_s, f.bringup_beyond_ms, f.open_poll_sleeps_ms);
    std::fprintf(out,
                 "  \"idle\": {\"seconds\": %.3f, \"transfers_per_s\": %.1f, "
                 "\"selections_per_s\": %.1f, \"rx_thread_cpu_percent\": %.3f, "
                 "\"rx_thread_cpu_in_simulator_percent\": %.3f},\n",
                 f.idle_s, f.idle_transfers_per_s, f.idle_selections_per_s, f.idle_cpu_percent,
                 f.idle_sim_cpu_percent);
    std::fprintf(out, "  \"downlink_seconds\": %.3f,\n  \"load_threads\": %zu,\n", f.downlink_s,
                 f.load_threads);
    json_downlink(out, "downlink_idle", f.idle);
    json_downlink(out, "downlink_loaded", f.loaded);
    std::fprintf(out,
                 "  \"round_trip_c\": {\"bytes\": %d, \"samples\": %d, \"failures\": %d, "
                 "\"median_ms\": %.3f, \"p99_ms\": %.3f, \"floor_ms\": %.3f}\n}\n",
                 kRoundTripBytes, f.rt.samples, f.rt.failures, f.rt.median_ms, f.rt.p99_ms,
                 f.rt.floor_ms);
    return std::fclose(out) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    if (const int r = parse_options(argc, argv, &opt)) {
        return r - 1;
    }
    Figures f;
    f.quick = opt.quick;
    f.cores = std::thread::hardware_concurrency();
    if (getloadavg(&f.load_average_start, 1) != 1) {
        f.load_average_start = -1;
    }
    f.idle_s = opt.quick ? 1.0 : 3.0;
    f.downlink_s = opt.quick ? 0.5 : 2.0;
    const int samples = opt.quick ? 50 : 300;

    vornsim::BoardOptions board_options;
    board_options.time = vornsim::TimeMode::Real;
    board_options.uart_baud = kBaud;
    board_options.rx_flow_control = false;
    // The instant bus: these figures are the driver's own; vorn-bus
    // measures them with the bus taking its time.
    board_options.i2c_clock_hz = 0;
    vornsim::modem();
    vornsim::board().reset(board_options);
    vornsim::board().set_logging(false);
    vornsim::modem().set_boot_ms(0);
    vornsim::modem().set_answer_delay_ms(0);
    g_sim = vornsim::board().platform();
    static const vorn_platform counting = make_platform();
    if (!vorn_platform_attach(&counting)) {
        std::fprintf(stderr, "vorn-latency: the simulated board could not be attached\n");
        return 1;
    }
    // A C user of the library owns the signal semaphore's set-up.
    if (sem_init(&sem_recv, 0, 0) != 0) {
        std::perror("sem_init");
        return 1;
    }

    // Bring-up, against the sleeps it asked for on its own thread.
    g_caller = pthread_self();
    auto t0 = Clock::now();
    f.opened = lte_open();
    f.open_s = seconds_since(t0);
    f.open_sleeps_s = static_cast<double>(g_caller_fixed_sleep_us.load()) / 1e6;
    f.open_poll_sleeps_ms = static_cast<double>(g_caller_poll_sleep_us.load()) / 1e3;
    f.bringup_beyond_ms = (f.open_s - f.open_sleeps_s) * 1000.0;
    if (!f.opened) {
        std::fprintf(stderr, "vorn-latency: bring-up failed\n");
        return 1;
    }

    // Idle: nothing arrives.
    const long transfers0 = g_transfers.load();
    const long selections0 = g_selections.load();
    const double cpu0 = rx_thread_cpu_s();
    const int64_t sim_cpu0 = g_rx_sim_cpu_ns.load();
    t0 = Clock::now();
    sleep_s(f.idle_s);
    const double cpu1 = rx_thread_cpu_s();
    const int64_t sim_cpu1 = g_rx_sim_cpu_ns.load();
    f.idle_s = seconds_since(t0);
    f.idle_transfers_per_s = static_cast<double>(g_transfers.load() - transfers0) / f.idle_s;
    f.idle_selections_per_s = static_cast<double>(g_selections.load() - selections0) / f.idle_s;
    if (cpu0 >= 0 && cpu1 >= 0) {
        f.idle_cpu_percent = (cpu1 - cpu0) / f.idle_s * 100.0;
        f.idle_sim_cpu_percent = static_cast<double>(sim_cpu1 - sim_cpu0) / 1e9 / f.idle_s * 100.0;
    }

    for (int p : kDownlinkPercents) {
        f.idle.push_back(run_downlink(p, f.downlink_s));
    }
    {
        CpuLoad load;
        f.load_threads = load.threads();
        for (int p : kDownlinkPercents) {
            f.loaded.push_back(run_downlink(p, f.downlink_s));
        }
    }

    f.rt = run_round_trip(samples);
    lte_close();
    if (getloadavg(&f.load_average_end, 1) != 1) {
        f.load_average_end = -1;
    }

    print_table(f);
    if (!opt.json.empty() && !write_json(opt.json, f)) {
        return 1;
    }
    return f.rt.samples > 0 ? 0 : 1;
}
