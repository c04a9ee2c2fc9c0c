// What the real-time benchmarks (vorn-latency, vorn-bus) share: the steady
// clock, reading what the driver hands out on the data channel, the numbered
// lines a far end sends, a loopback TCP peer, and the 16-byte round trip
// through it.  The board runs in real time, so these measure wall time.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace vorn_bench {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0);
void sleep_s(double s);

// Waits up to `limit_ms` for the receive thread's signal that a line came,
// on the monotonic clock, so that a step of the wall clock during a run
// neither stretches nor cuts the wait.
void wait_recv(int limit_ms);
// Forgets the signals posted so far.
void drain_recv_signals();
// Takes every byte waiting in the data ring, line by line; appends them to
// `out` when given.  Returns the count.
long take_lines(std::string* out);

// `count` bytes of lines of 64 bytes, each numbered, as a server's telemetry
// stream; the last byte is a line feed.
std::string downlink_bytes(long count);

// The q-quantile (0..1) of `v`, nearest rank; 0 for no samples.
double percentile(std::vector<double> v, double q);

// A TCP server on 127.0.0.1 that echoes what reaches it, or only counts it.
class Peer {
  public:
    explicit Peer(bool echo) : echo_(echo) {}
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer();
    bool start();
    int port() const { return port_; }
    long received() const { return received_.load(); }
    // Seconds on the steady clock since `t0` at which the last byte came.
    double last_at(Clock::time_point t0) const;

  private:
    void run();

    bool echo_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<long> received_{0};
    std::atomic<Clock::rep> last_{0};
    std::thread thread_;
};

constexpr int kRoundTripBytes = 16;

struct RoundTrip {
    int samples = 0;
    int failures = 0;
    double median_ms = 0;
    double p99_ms = 0;
    double floor_ms = 0;  // set by whoever prints it
};

// `samples` round trips of a 16-byte line through a loopback echo server
// over the driver's data connection, with pauses of 0 to 10 ms between them
// that spread the sends over the receive thread's poll cycle.  `program`
// names the caller in the message printed when no connection comes up.
RoundTrip run_round_trip(const char* program, int samples);

}  // namespace vorn_bench
