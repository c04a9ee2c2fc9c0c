// The driver on a bus that takes time: the simulated board in real time with
// its i2c bus at a set clock (by default the instant bus, 100 kHz as on a
// stock Raspberry Pi, and 400 kHz), both UARTs at 115200 baud, receive flow
// control off (so that a receive FIFO that is not emptied in time overruns
// and loses bytes, as the bridge does), and the modem answering without
// delays of its own.  For each clock it measures:
//  - the highest lossless downlink rate, searched on a grid of 5 % of the
//    line rate (the far end sends numbered 64-byte lines; lossless: every
//    byte delivered and no FIFO overrun), and the bus time per payload byte
//    of the fastest lossless run;
//  - the uplink: the fraction of the line rate that lte_send carries into a
//    loopback TCP sink, and its bus time per payload byte;
//  - the round trip of a 16-byte line through a loopback echo server;
//  - the share of bus time the idle driver's polling takes;
//  - a settings query (lte_get_status) on an idle driver and while the
//    downlink runs at the full line rate: its time, whether it succeeded,
//    and what the downlink lost meanwhile.
// Beside each figure it prints the physical ceiling (or floor) for the
// transfer forms the driver uses and the driver's distance to it; the
// formulas are in ceilings() below and in scripts/bench.sh.  With --json it
// writes the figures to a file.
#include "sim/i2c/bus.h"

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
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/realtime.h"
#include "sim/board.h"
#include "sim/modem.h"
#include "vorn/lte.h"

#ifndef VORN_BUS_VERSION
#define VORN_BUS_VERSION "0"
#endif

namespace {

constexpr int kUart1 = 0x6C;
constexpr int kBaud = 115200;
constexpr double kLineRate = kBaud / 10.0;  // bytes per second: 10 bit times a byte
constexpr int kFifo = 128;
constexpr int kBlock = 32;
constexpr int kGridStep = 5;   // % of the line rate
constexpr int kGridTop = 150;  // the search goes no higher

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

namespace bits = vornsim::bus_bits;

// --- Options ----------------------------------------------------------------

struct Options {
    bool quick = false;
    std::string json;
    std::vector<int> clocks{0, 100000, 400000};
};

const char kUsage[] =
    "usage: vorn-bus [--quick] [--json FILE] [--clock HZ]... [--help] [--version]\n";

void print_help() {
    std::printf(
        "%s\n"
        "Measures the driver on the simulated board in real time with the i2c bus at a\n"
        "set clock (default: the instant bus, 100 kHz and 400 kHz), UART 115200 baud,\n"
        "receive flow control off: the highest lossless downlink rate, the uplink's\n"
        "fraction of the line rate, the 16-byte round trip, the idle polling's share\n"
        "of bus time, a settings query under a full-rate downlink, and the bus time\n"
        "per payload byte, each beside its physical ceiling.  Prints a table.\n"
        "\n"
        "  --quick       short runs (about 40 s in all instead of about 2 min)\n"
        "  --json FILE   also write the figures to FILE as JSON\n"
        "  --clock HZ    measure at this bus clock (0: the instant bus); repeatable,\n"
        "                replaces the default set\n"
        "  --help        this text\n"
        "  --version     the program's version\n",
        kUsage);
}

// 0: go on; otherwise the exit status + 1.
int parse_options(int argc, char** argv, Options* o) {
    bool clocks_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            print_help();
            return 1;
        }
        if (a == "--version") {
            std::printf("vorn-bus %s\n", VORN_BUS_VERSION);
            return 1;
        }
        if (a == "--quick") {
            o->quick = true;
        } else if (a == "--json" && i + 1 < argc) {
            o->json = argv[++i];
        } else if (a == "--clock" && i + 1 < argc) {
            char* end = nullptr;
            const long hz = std::strtol(argv[++i], &end, 10);
            if (end == argv[i] || *end != '\0' ||
                (hz != 0 && (hz < vornsim::kMinI2cClockHz || hz > vornsim::kMaxI2cClockHz))) {
                std::fprintf(stderr, "vorn-bus: --clock must be 0 or 1000 to 5000000\n%s", kUsage);
                return 3;
            }
            if (!clocks_given) {
                o->clocks.clear();
                clocks_given = true;
            }
            o->clocks.push_back(static_cast<int>(hz));
        } else {
            std::fprintf(stderr, "vorn-bus: unknown argument '%s'\n%s", argv[i], kUsage);
            return 3;
        }
    }
    return 0;
}

// --- Ceilings -------------------------------------------------------------
//
// Bit times as the simulated bus counts them (sim/i2c/bus.h): a byte-data
// read 39, a 32-byte block read 30 + 9 * 32 = 318, a 32-byte block write
// 20 + 9 * 32 = 308.  A FIFO holds 128 bytes; one level read tells how many
// may be read, so the cheapest the driver's forms can move a FIFO's worth
// is one level read and four 32-byte blocks:
//  - downlink: (39 + 4 * 318) = 1311 bit times per 128 bytes, so at most
//    f * 128 / 1311 bytes per second at a clock of f Hz (84.8 % of the line
//    rate at 100 kHz), 10.24 bit times per payload byte;
//  - uplink: (39 + 4 * 308) = 1271 bit times per 128 bytes (the transmit
//    level, then the blocks), f * 128 / 1271 bytes per second, but never
//    more than the UART carries, 9.93 bit times per payload byte;
//  - round trip of n bytes: the n bytes out on the UART and the last of them
//    back (an echo returns bytes as they come), 10 * (n + 1) / baud, plus the
//    bus time that cannot overlap it: before the first byte leaves, the
//    block write up to its first data byte (28); after the last byte
//    arrives, the end of the level read that saw it (10) and a block read
//    of that byte (30 + 9), bytes before it having been read while it came;
//  - idle polling: one level read of each channel per FIFO fill time (128
//    bytes at the line rate, 11.1 ms) is the least that catches a FIFO
//    filling from empty before it overruns: 2 * 39 bit times per 11.1 ms;
//  - a settings query: its command and answer bytes on the UART, plus the
//    same 28 + 10 + 39 bit times of bus that cannot overlap them.
// Payload bit time over total bit time: 288/318 (90.6 %) for a 32-byte
// block read, 288/308 (93.5 %) for a block write.

int64_t blocks_read_bits(int64_t n) {
    int64_t b = 0;
    for (; n > 0; n -= kBlock) {
        b += bits::block_read(std::min<int64_t>(n, kBlock));
    }
    return b;
}

int64_t blocks_write_bits(int64_t n) {
    int64_t b = 0;
    for (; n > 0; n -= kBlock) {
        b += bits::block_write(std::min<int64_t>(n, kBlock));
    }
    return b;
}

// Bus time of an exchange that cannot overlap its bytes on the UART: the
// block write up to its first data byte, then after the last byte back the
// end of the level read that saw it and a one-byte block read.
constexpr int64_t kUnoverlappedBits =
    bits::kWriteDataAt + (bits::byte_data_read() - bits::kReadDataAt) + bits::block_read(1);

struct Ceilings {
    double downlink_percent = -1;  // -1: no bus limit
    double downlink_bits_per_byte = 0;
    double uplink_fraction = 1;
    double uplink_bits_per_byte = 0;
    double round_trip_ms = 0;
    double idle_share_percent = -1;
};

Ceilings ceilings(int hz) {
    Ceilings c;
    const double fifo_down_bits =
        static_cast<double>(bits::byte_data_read() + blocks_read_bits(kFifo));
    const double fifo_up_bits =
        static_cast<double>(bits::byte_data_read() + blocks_write_bits(kFifo));
    c.downlink_bits_per_byte = fifo_down_bits / kFifo;
    c.uplink_bits_per_byte = fifo_up_bits / kFifo;
    const double uart_ms = 10.0 * (kRoundTripBytes + 1) / kBaud * 1000.0;
    if (hz <= 0) {
        c.round_trip_ms = uart_ms;
        return c;
    }
    c.downlink_percent = hz * kFifo / fifo_down_bits / kLineRate * 100.0;
    c.uplink_fraction = std::min(1.0, hz * kFifo / fifo_up_bits / kLineRate);
    c.round_trip_ms = uart_ms + static_cast<double>(kUnoverlappedBits) / hz * 1000.0;
    const double fill_s = kFifo / kLineRate;
    c.idle_share_percent = 2.0 * bits::byte_data_read() / hz / fill_s * 100.0;
    return c;
}

vornsim::BusCount bus_delta(const vornsim::BusCount& a, const vornsim::BusCount& b) {
    vornsim::BusCount d;
    d.transactions = b.transactions - a.transactions;
    d.bits = b.bits - a.bits;
    d.busy_ns = b.busy_ns - a.busy_ns;
    d.data_bytes = b.data_bytes - a.data_bytes;
    return d;
}

vornsim::BusStats stats_delta(const vornsim::BusStats& a, const vornsim::BusStats& b) {
    vornsim::BusStats d = b;
    d.total = bus_delta(a.total, b.total);
    d.read_byte = bus_delta(a.read_byte, b.read_byte);
    d.write_byte = bus_delta(a.write_byte, b.write_byte);
    d.read_block = bus_delta(a.read_block, b.read_block);
    d.write_block = bus_delta(a.write_block, b.write_block);
    d.rdwr = bus_delta(a.rdwr, b.rdwr);
    d.failed = b.failed - a.failed;
    d.wait_ns = b.wait_ns - a.wait_ns;
    return d;
}

// --- Downlink ------------------------------------------------------------

struct Downlink {
    int percent = 0;
    long offered = 0;
    long delivered = 0;
    long lost_in_fifo = 0;
    vornsim::BusStats bus;  // what the bus carried during the run
    bool lossless() const { return delivered == offered && lost_in_fifo == 0; }
};

// Sends `seconds` of lines at `percent` of the line rate and reads them as
// fast as the driver hands them out.  `during` runs on the calling thread
// while the consumer reads on its own.
template <typename Fn>
Downlink run_downlink(int percent, double seconds, Fn during) {
    vornsim::Board& b = vornsim::board();
    take_lines(nullptr);
    drain_recv_signals();
    Downlink d;
    d.percent = percent;
    const auto rate = static_cast<int64_t>(std::llround(kLineRate * percent / 100.0));
    d.offered = static_cast<long>(static_cast<double>(rate) * seconds);
    const int64_t overruns_before = b.rx_overruns(kUart1);
    const vornsim::BusStats bus_before = b.bus_stats();
    b.set_rx_rate(kUart1, rate);
    b.inject(kUart1, downlink_bytes(d.offered));

    std::atomic<long> delivered{0};
    std::atomic<bool> stop{false};
    std::thread consumer([&] {
        // Until the far end has sent everything and nothing has come for
        // ten poll periods.
        const auto t0 = Clock::now();
        double quiet_since = -1.0;
        while (!stop.load() && seconds_since(t0) < seconds + 5.0) {
            wait_recv(2);
            const long got = take_lines(nullptr);
            delivered += got;
            const bool idle = got == 0 && b.rx_pending(kUart1) == 0;
            if (!idle) {
                quiet_since = -1.0;
            } else if (quiet_since < 0) {
                quiet_since = seconds_since(t0);
            } else if (seconds_since(t0) - quiet_since > 0.1) {
                break;
            }
        }
        delivered += take_lines(nullptr);
    });
    during();
    consumer.join();
    d.delivered = delivered.load();
    b.set_rx_rate(kUart1, 0);
    d.lost_in_fifo = static_cast<long>(b.rx_overruns(kUart1) - overruns_before);
    d.bus = stats_delta(bus_before, b.bus_stats());
    drain_recv_signals();
    return d;
}

Downlink run_downlink(int percent, double seconds) {
    return run_downlink(percent, seconds, [] {});
}

struct Search {
    int highest_lossless = 0;  // % of the line rate; 0: none found
    bool at_top = false;       // lossless at the top of the grid
    Downlink best;             // the run at highest_lossless
    Downlink above;            // the run one step above it (percent 0: none)
    std::vector<Downlink> runs;
};

// Binary search on the grid (loss grows with the rate), then the result is
// run once more and stepped down while it loses bytes, so that one lucky
// run does not make the figure.
Search search_downlink(double seconds) {
    Search s;
    std::map<int, Downlink> seen;
    auto run = [&](int percent) {
        Downlink d = run_downlink(percent, seconds);
        s.runs.push_back(d);
        seen[percent] = d;
        return d;
    };
    int lo = 1;
    int hi = kGridTop / kGridStep;
    int best = 0;
    while (lo <= hi) {
        const int mid = (lo + hi) / 2;
        if (run(mid * kGridStep).lossless()) {
            best = mid;
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    while (best > 0) {
        const Downlink again = run(best * kGridStep);
        if (again.lossless()) {
            s.best = again;
            break;
        }
        --best;
    }
    s.highest_lossless = best * kGridStep;
    s.at_top = best == kGridTop / kGridStep;
    auto above = seen.find((best + 1) * kGridStep);
    if (!s.at_top) {
        s.above = above != seen.end() ? above->second : run((best + 1) * kGridStep);
    }
    return s;
}

// --- Uplink --------------------------------------------------------------

struct Uplink {
    long bytes = 0;
    long delivered = 0;
    double seconds = 0;
    double fraction = 0;  // of the line rate
    vornsim::BusStats bus;
};

Uplink run_uplink(double seconds) {
    Uplink u;
    Peer sink(false);
    if (!sink.start() || !lte_connect("127.0.0.1", sink.port(), 4000)) {
        std::fprintf(stderr, "vorn-bus: no data connection to the sink\n");
        return u;
    }
    u.bytes = static_cast<long>(kLineRate * seconds);
    std::string payload(1024, 'u');
    vornsim::Board& b = vornsim::board();
    const vornsim::BusStats before = b.bus_stats();
    const auto t0 = Clock::now();
    long sent = 0;
    while (sent < u.bytes) {
        const int n = static_cast<int>(std::min<long>(1024, u.bytes - sent));
        const int r = lte_send(payload.data(), n, 5000);
        if (r <= 0) {
            break;
        }
        sent += r;
    }
    while (sink.received() < sent && seconds_since(t0) < seconds * 3 + 5.0) {
        sleep_s(0.002);
    }
    u.bus = stats_delta(before, b.bus_stats());
    u.delivered = sink.received();
    u.seconds = sink.last_at(t0);
    if (u.seconds > 0) {
        u.fraction = static_cast<double>(u.delivered) / u.seconds / kLineRate;
    }
    lte_disconnect();
    take_lines(nullptr);
    drain_recv_signals();
    return u;
}

// --- Settings query ------------------------------------------------------

struct Query {
    int ok = 0;
    double ms = 0;
    long out_bytes = 0;  // the command, on the bus
    long in_bytes = 0;   // the answer, on the bus
};

Query timed_status() {
    vornsim::Board& b = vornsim::board();
    const vornsim::BusStats before = b.bus_stats();
    Query q;
    NETSTATUS st{};
    const auto t0 = Clock::now();
    q.ok = lte_get_status(&st);
    q.ms = seconds_since(t0) * 1000.0;
    const vornsim::BusStats after = b.bus_stats();
    q.out_bytes = static_cast<long>(after.write_block.data_bytes - before.write_block.data_bytes);
    q.in_bytes = static_cast<long>(after.read_block.data_bytes - before.read_block.data_bytes);
    return q;
}

// The floor of a query that wrote `out` bytes and read `in` back.
double query_floor_ms(long out, long in, int hz) {
    const double uart_ms = 10.0 * static_cast<double>(out + in) / kBaud * 1000.0;
    if (hz <= 0) {
        return uart_ms;
    }
    return uart_ms + static_cast<double>(kUnoverlappedBits) / hz * 1000.0;
}

// --- One clock -------------------------------------------------------------

struct ClockFigures {
    int hz = 0;
    bool opened = false;
    double idle_s = 0;
    double idle_share_percent = 0;
    double idle_transactions_per_s = 0;
    vornsim::BusStats idle_bus;  // by kind, over the idle stretch
    Search down;
    Uplink up;
    RoundTrip rt;
    Query query_idle;
    Query query_loaded;
    Downlink under_query;
    Ceilings ceil;
};

bool bring_up(int hz) {
    vornsim::BoardOptions o;
    o.time = vornsim::TimeMode::Real;
    o.uart_baud = kBaud;
    o.rx_flow_control = false;
    o.i2c_clock_hz = hz;
    if (!vornsim::board().reset(o)) {
        return false;
    }
    vornsim::board().set_logging(false);
    vornsim::modem().set_boot_ms(0);
    vornsim::modem().set_answer_delay_ms(0);
    if (!vorn_platform_attach(vornsim::board().platform())) {
        std::fprintf(stderr, "vorn-bus: the simulated board could not be attached\n");
        return false;
    }
    return lte_open() == 1;
}

ClockFigures measure(int hz, const Options& opt) {
    ClockFigures f;
    f.hz = hz;
    f.ceil = ceilings(hz);
    f.opened = bring_up(hz);
    if (!f.opened) {
        std::fprintf(stderr, "vorn-bus: bring-up failed at %d Hz\n", hz);
        return f;
    }
    vornsim::Board& b = vornsim::board();
    const double trial_s = opt.quick ? 1.0 : 3.0;

    // Idle: nothing arrives.
    const vornsim::BusStats idle0 = b.bus_stats();
    const auto t0 = Clock::now();
    sleep_s(opt.quick ? 1.0 : 3.0);
    f.idle_s = seconds_since(t0);
    f.idle_bus = stats_delta(idle0, b.bus_stats());
    f.idle_share_percent = static_cast<double>(f.idle_bus.total.busy_ns) / 1e9 / f.idle_s * 100.0;
    f.idle_transactions_per_s = static_cast<double>(f.idle_bus.total.transactions) / f.idle_s;

    // The settings query, idle (the best of three), then under the downlink.
    for (int i = 0; i < 3; ++i) {
        const Query q = timed_status();
        if (i == 0 || (q.ok && q.ms < f.query_idle.ms)) {
            f.query_idle = q;
        }
    }
    f.under_query = run_downlink(100, opt.quick ? 1.0 : 2.0, [&] {
        sleep_s(0.3);
        f.query_loaded = timed_status();
    });

    f.down = search_downlink(trial_s);
    f.up = run_uplink(trial_s);
    f.rt = vorn_bench::run_round_trip("vorn-bus", opt.quick ? 50 : 300);
    lte_close();
    return f;
}

// --- Report --------------------------------------------------------------

std::string clock_name(int hz) {
    if (hz <= 0) {
        return "instant bus";
    }
    char s[32];
    std::snprintf(s, sizeof s, "%g kHz", hz / 1000.0);
    return s;
}

double us_per_byte(const vornsim::BusCount& c, long bytes) {
    return bytes > 0 ? static_cast<double>(c.busy_ns) / 1000.0 / static_cast<double>(bytes) : 0;
}

double bits_per_byte(const vornsim::BusCount& c, long bytes) {
    return bytes > 0 ? static_cast<double>(c.bits) / static_cast<double>(bytes) : 0;
}

void row(const char* name, const std::string& measured, const std::string& ceiling,
         const std::string& distance) {
    std::printf("  %-40s %18s %18s %18s\n", name, measured.c_str(), ceiling.c_str(),
                distance.c_str());
}

std::string fmt(const char* f, double v) {
    char s[64];
    std::snprintf(s, sizeof s, f, v);
    return s;
}

std::string fmt2(const char* f, double a, double b) {
    char s[64];
    std::snprintf(s, sizeof s, f, a, b);
    return s;
}

// Where the bus time went: each kind's share of the bits, and its count.
std::string breakdown(const vornsim::BusStats& s) {
    const double all = static_cast<double>(std::max<int64_t>(1, s.total.bits));
    std::string out;
    const struct {
        const char* name;
        const vornsim::BusCount& c;
    } kinds[] = {{"level/register reads", s.read_byte},
                 {"register writes", s.write_byte},
                 {"block reads", s.read_block},
                 {"block writes", s.write_block}};
    for (const auto& k : kinds) {
        if (k.c.transactions == 0) {
            continue;
        }
        char part[96];
        std::snprintf(part, sizeof part, "%s%s %lld (%.0f %%)", out.empty() ? "" : ", ", k.name,
                      static_cast<long long>(k.c.transactions),
                      100.0 * static_cast<double>(k.c.bits) / all);
        out += part;
    }
    return out;
}

void print_clock(const ClockFigures& f) {
    const Ceilings& c = f.ceil;
    std::printf("\n%s%s\n", clock_name(f.hz).c_str(),
                f.hz > 0 ? fmt(" (a bit time %.1f us)", 1e6 / f.hz).c_str() : "");
    if (!f.opened) {
        std::printf("  bring-up failed\n");
        return;
    }
    std::printf("  %-40s %18s %18s %18s\n", "", "driver", "ceiling", "distance");
    // Downlink.
    const std::string lossless = f.down.at_top ? fmt(">= %.0f %%", f.down.highest_lossless)
                                               : fmt("%.0f %%", f.down.highest_lossless);
    const std::string down_ceiling =
        c.downlink_percent < 0 ? "none" : fmt("%.1f %%", c.downlink_percent);
    const std::string down_distance =
        c.downlink_percent < 0 ? "-"
                               : fmt("%.1f points", c.downlink_percent - f.down.highest_lossless);
    row("highest lossless downlink (line rate)", lossless, down_ceiling, down_distance);
    if (f.down.above.percent > 0) {
        const Downlink& a = f.down.above;
        row("  loss one step above it",
            fmt2("%.2f %% at %.0f %%",
                 100.0 * static_cast<double>(a.offered - a.delivered) /
                     static_cast<double>(std::max(1L, a.offered)),
                 a.percent),
            "", "");
    }
    const long down_bytes = f.down.best.delivered;
    if (down_bytes > 0) {
        const double bpb = bits_per_byte(f.down.best.bus.total, down_bytes);
        row("  bus bit times per payload byte", fmt("%.2f", bpb),
            fmt("%.2f", c.downlink_bits_per_byte), fmt("%+.2f", bpb - c.downlink_bits_per_byte));
        if (f.hz > 0) {
            const double upb = us_per_byte(f.down.best.bus.total, down_bytes);
            row("  bus time per payload byte", fmt("%.1f us", upb),
                fmt("%.1f us", c.downlink_bits_per_byte * 1e6 / f.hz),
                fmt("%+.1f us", upb - c.downlink_bits_per_byte * 1e6 / f.hz));
        }
    }
    if (down_bytes > 0) {
        std::printf("    bus use: %s\n", breakdown(f.down.best.bus).c_str());
    }
    // Uplink.
    row("uplink (fraction of the line rate)", fmt("%.3f", f.up.fraction),
        fmt("%.3f", c.uplink_fraction), fmt("%.3f", c.uplink_fraction - f.up.fraction));
    if (f.up.delivered > 0) {
        const double bpb = bits_per_byte(f.up.bus.total, f.up.delivered);
        row("  bus bit times per payload byte", fmt("%.2f", bpb),
            fmt("%.2f", c.uplink_bits_per_byte), fmt("%+.2f", bpb - c.uplink_bits_per_byte));
        if (f.hz > 0) {
            const double upb = us_per_byte(f.up.bus.total, f.up.delivered);
            row("  bus time per payload byte", fmt("%.1f us", upb),
                fmt("%.1f us", c.uplink_bits_per_byte * 1e6 / f.hz),
                fmt("%+.1f us", upb - c.uplink_bits_per_byte * 1e6 / f.hz));
        }
    }
    if (f.up.delivered > 0) {
        std::printf("    bus use: %s\n", breakdown(f.up.bus).c_str());
    }
    // Round trip.
    row("round trip of 16 bytes, median", fmt("%.2f ms", f.rt.median_ms),
        fmt("%.2f ms", c.round_trip_ms), fmt("%+.2f ms", f.rt.median_ms - c.round_trip_ms));
    row("  p99", fmt("%.2f ms", f.rt.p99_ms), "", std::to_string(f.rt.samples) + " samples");
    // Idle.
    row("idle polling, share of bus time",
        f.hz > 0 ? fmt("%.2f %%", f.idle_share_percent) : std::string("-"),
        c.idle_share_percent < 0 ? "-" : fmt("%.2f %%", c.idle_share_percent),
        c.idle_share_percent < 0
            ? "-"
            : fmt("%+.2f points", f.idle_share_percent - c.idle_share_percent));
    row("  transfers per second", fmt("%.0f", f.idle_transactions_per_s), "", "");
    // Query.
    const double qfloor = query_floor_ms(f.query_idle.out_bytes, f.query_idle.in_bytes, f.hz);
    row("settings query, idle",
        fmt("%.2f ms", f.query_idle.ms) + (f.query_idle.ok ? "" : " FAILED"),
        fmt("%.2f ms", qfloor), fmt("%+.2f ms", f.query_idle.ms - qfloor));
    row("settings query, downlink at 100 %",
        fmt("%.2f ms", f.query_loaded.ms) + (f.query_loaded.ok ? "" : " FAILED"),
        fmt("%.2f ms", qfloor), fmt("%+.2f ms", f.query_loaded.ms - qfloor));
    const Downlink& u = f.under_query;
    row("  downlink lost meanwhile",
        fmt2("%.0f of %.0f B", static_cast<double>(u.offered - u.delivered),
             static_cast<double>(u.offered)),
        "", "");
}

void json_count(FILE* out, const char* name, const vornsim::BusCount& c, bool last = false) {
    std::fprintf(out,
                 "\"%s\": {\"transactions\": %lld, \"bits\": %lld, \"busy_us\": %.1f, "
                 "\"data_bytes\": %lld}%s",
                 name, static_cast<long long>(c.transactions), static_cast<long long>(c.bits),
                 static_cast<double>(c.busy_ns) / 1000.0, static_cast<long long>(c.data_bytes),
                 last ? "" : ", ");
}

void json_kinds(FILE* out, const vornsim::BusStats& s) {
    std::fprintf(out, "{");
    json_count(out, "total", s.total);
    json_count(out, "read_byte", s.read_byte);
    json_count(out, "write_byte", s.write_byte);
    json_count(out, "read_block", s.read_block);
    json_count(out, "write_block", s.write_block, true);
    std::fprintf(out, ", \"wait_us\": %.1f}", static_cast<double>(s.wait_ns) / 1000.0);
}

void json_downlink(FILE* out, const Downlink& d) {
    std::fprintf(out,
                 "{\"percent\": %d, \"offered\": %ld, \"delivered\": %ld, \"lost_in_fifo\": %ld, "
                 "\"bus\": ",
                 d.percent, d.offered, d.delivered, d.lost_in_fifo);
    json_kinds(out, d.bus);
    std::fprintf(out, "}");
}

void json_clock(FILE* out, const ClockFigures& f, bool last) {
    const Ceilings& c = f.ceil;
    std::fprintf(out, "    {\n      \"clock_hz\": %d,\n      \"opened\": %s,\n", f.hz,
                 f.opened ? "true" : "false");
    std::fprintf(
        out,
        "      \"ceilings\": {\"downlink_percent\": %.2f, \"downlink_bits_per_byte\": %.3f, "
        "\"uplink_fraction\": %.4f, \"uplink_bits_per_byte\": %.3f, "
        "\"round_trip_ms\": %.3f, \"idle_share_percent\": %.3f},\n",
        c.downlink_percent, c.downlink_bits_per_byte, c.uplink_fraction, c.uplink_bits_per_byte,
        c.round_trip_ms, c.idle_share_percent);
    std::fprintf(out,
                 "      \"idle\": {\"seconds\": %.3f, \"share_percent\": %.3f, "
                 "\"transactions_per_s\": %.1f, ",
                 f.idle_s, f.idle_share_percent, f.idle_transactions_per_s);
    std::fprintf(out, "\"bus\": ");
    json_kinds(out, f.idle_bus);
    std::fprintf(out, "},\n      \"downlink\": {\"highest_lossless_percent\": %d, \"at_top\": %s, ",
                 f.down.highest_lossless, f.down.at_top ? "true" : "false");
    std::fprintf(out, "\"best\": ");
    json_downlink(out, f.down.best);
    std::fprintf(out, ", \"above\": ");
    json_downlink(out, f.down.above);
    std::fprintf(out, ", \"runs\": [");
    for (size_t i = 0; i < f.down.runs.size(); ++i) {
        std::fprintf(out, "%s", i ? ", " : "");
        json_downlink(out, f.down.runs[i]);
    }
    std::fprintf(out, "]},\n");
    std::fprintf(out,
                 "      \"uplink\": {\"bytes\": %ld, \"delivered\": %ld, \"seconds\": %.4f, "
                 "\"fraction\": %.4f, \"bus\": ",
                 f.up.bytes, f.up.delivered, f.up.seconds, f.up.fraction);
    json_kinds(out, f.up.bus);
    std::fprintf(out, "},\n");
    std::fprintf(out,
                 "      \"round_trip\": {\"bytes\": %d, \"samples\": %d, \"failures\": %d, "
                 "\"median_ms\": %.3f, \"p99_ms\": %.3f},\n",
                 kRoundTripBytes, f.rt.samples, f.rt.failures, f.rt.median_ms, f.rt.p99_ms);
    std::fprintf(out,
                 "      \"query\": {\"idle_ok\": %d, \"idle_ms\": %.3f, \"loaded_ok\": %d, "
                 "\"loaded_ms\": %.3f, \"floor_ms\": %.3f, \"command_bytes\": %ld, "
                 "\"answer_bytes\": %ld, \"downlink\": ",
                 f.query_idle.ok, f.query_idle.ms, f.query_loaded.ok, f.query_loaded.ms,
                 query_floor_ms(f.query_idle.out_bytes, f.query_idle.in_bytes, f.hz),
                 f.query_idle.out_bytes, f.query_idle.in_bytes);
    json_downlink(out, f.under_query);
    std::fprintf(out, "}\n    }%s\n", last ? "" : ",");
}

bool write_json(const std::string& path, const Options& opt, double load0, double load1,
                const std::vector<ClockFigures>& all) {
    FILE* out = std::fopen(path.c_str(), "w");
    if (out == nullptr) {
        std::fprintf(stderr, "vorn-bus: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    std::fprintf(out,
                 "{\n  \"bus\": {\n    \"version\": \"%s\",\n    \"quick\": %s,\n    "
                 "\"uart_baud\": %d,\n    \"load_average_start\": %.2f,\n    "
                 "\"load_average_end\": %.2f,\n    \"clocks\": [\n",
                 VORN_BUS_VERSION, opt.quick ? "true" : "false", kBaud, load0, load1);
    for (size_t i = 0; i < all.size(); ++i) {
        json_clock(out, all[i], i + 1 == all.size());
    }
    std::fprintf(out, "    ]\n  }\n}\n");
    return std::fclose(out) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    if (const int r = parse_options(argc, argv, &opt)) {
        return r - 1;
    }
    double load0 = -1;
    double load1 = -1;
    if (getloadavg(&load0, 1) != 1) {
        load0 = -1;
    }
    vornsim::modem();
    if (sem_init(&sem_recv, 0, 0) != 0) {
        std::perror("sem_init");
        return 1;
    }
    std::vector<ClockFigures> all;
    for (int hz : opt.clocks) {
        all.push_back(measure(hz, opt));
    }
    if (getloadavg(&load1, 1) != 1) {
        load1 = -1;
    }

    std::printf(
        "\nVorn on the simulated board with bus time: real time, UART %d baud (%.0f B/s), "
        "receive flow control off, no modem delays%s\n",
        kBaud, kLineRate, opt.quick ? ", quick run" : "");
    std::printf("machine: %u cores, load average %.2f before the run, %.2f after it\n",
                std::thread::hardware_concurrency(), load0, load1);
    for (const ClockFigures& f : all) {
        print_clock(f);
    }
    std::printf(
        "\nceilings: downlink f*128/1311 B/s (a level read and four 32-byte block reads per\n"
        "FIFO), uplink min(UART, f*128/1271 B/s), round trip 17 bytes on the UART plus the bus\n"
        "time that cannot overlap it (77 bit times), idle a level read of each channel per FIFO "
        "fill time,\n"
        "query its bytes on the UART plus the same unoverlapped bus time (scripts/bench.sh).\n");
    std::fflush(stdout);
    if (!opt.json.empty() && !write_json(opt.json, opt, load0, load1, all)) {
        return 1;
    }
    for (const ClockFigures& f : all) {
        if (!f.opened) {
            return 1;
        }
    }
    return 0;
}
