// The real-time benchmarks' shared pieces (realtime.h).
#include "bench/realtime.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <semaphore.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <random>

#include "platform/monotonic_wait.h"
#include "vorn/lte.h"

namespace vorn_bench {

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void sleep_s(double s) {
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

// Returns after one signal on sem_recv or after limit_ms, without saying which, so callers follow
// it with take_lines() and look at what came.
void wait_recv(int limit_ms) {
    // The deadline is fixed once, before the loop, so a wait cut short by EINTR resumes with the
    // time that is left instead of starting over.
    const timespec deadline = vorn::monotonic_deadline(static_cast<unsigned int>(limit_ms) * 1000u);
    for (;;) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The nanosecond difference may be negative and the sum still holds: a deadline of 5.001 s
        // seen at 4.999 s gives 1000000 - 998000 = 2000 us.
        const long long left_us =
            (static_cast<long long>(deadline.tv_sec) - now.tv_sec) * 1000000LL +
            (deadline.tv_nsec - now.tv_nsec) / 1000;
        if (left_us <= 0 ||
            vorn::sem_wait_monotonic(&sem_recv, static_cast<unsigned int>(left_us)) == 0 ||
            errno != EINTR) {
            return;
        }
    }
}

void drain_recv_signals() {
    while (sem_trywait(&sem_recv) == 0) {
    }
}

// Empties the driver's line ring without waiting and returns the bytes taken; a null out counts
// and discards them.
long take_lines(std::string* out) {
    static thread_local char line[1024];
    long taken = 0;
    for (;;) {
        const int r = lte_receive_line_ch1(line, sizeof line);
        if (r <= 1) {
            return taken;
        }
        // The result is one more than the line's bytes, so 1 or less means there is nothing to
        // take and r - 1 is what counts.
        taken += r - 1;
        if (out != nullptr) {
            out->append(line, static_cast<size_t>(r - 1));
        }
    }
}

// Each full line is 64 bytes: 8 digits, a space, 54 zeros and the newline. A count of 100 builds
// two lines, cuts them to 100 bytes and ends the 36-byte rest with a newline, so the tail is a
// line too. The count must be at least 1.
std::string downlink_bytes(long count) {
    std::string s;
    s.reserve(static_cast<size_t>(count));
    char line[96];
    for (long n = 0; static_cast<long>(s.size()) < count; ++n) {
        std::snprintf(line, sizeof line, "%08ld %054d\n", n, 0);
        s.append(line);
    }
    s.resize(static_cast<size_t>(count));
    s.back() = '\n';
    return s;
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    // Nearest rank: of 50 values, q 0.99 gives ceil(49.5) - 1 = 49, the largest, and q 0.5 gives
    // index 24.
    const size_t i = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size()))) - 1;
    return v[std::min(i, v.size() - 1)];
}

// --- Peer ------------------------------------------------------------------

bool Peer::start() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
        return false;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port is still 0 here, so the system picks a free one and getsockname reads it back.
    // Listening starts before the thread does, so a client may connect as soon as start() returns.
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(listen_fd_, 4) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        return false;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
    return true;
}

Peer::~Peer() {
    stop_.store(true);
    if (thread_.joinable()) {
        // The thread polls listen_fd_, so it must have ended before the descriptor is closed.
        thread_.join();
    }
    if (listen_fd_ >= 0) {
        close(listen_fd_);
    }
}

double Peer::last_at(Clock::time_point t0) const {
    return std::chrono::duration<double>(Clock::time_point(Clock::duration(last_.load())) - t0)
        .count();
}

void Peer::run() {
    std::vector<int> peers;
    char buf[4096];
    while (!stop_.load()) {
        // Rebuilt each round with the listener at index 0. A peer accepted below is not in this
        // list and is first read in the next round.
        std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
        for (int p : peers) {
            fds.push_back({p, POLLIN, 0});
        }
        // The 20 ms limit lets the loop look at stop_ again when no traffic arrives.
        if (poll(fds.data(), fds.size(), 20) <= 0) {
            continue;
        }
        if (fds[0].revents & POLLIN) {
            const int p = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (p >= 0) {
                const int one = 1;
                // Without this, small echoes could be held back by the TCP stack and lengthen the
                // measured round trip.
                setsockopt(p, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                peers.push_back(p);
            }
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                continue;
            }
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                // Erasing is harmless to the loop, which walks fds and not peers.
                peers.erase(std::find(peers.begin(), peers.end(), fds[i].fd));
                continue;
            }
            received_ += n;
            last_.store(Clock::now().time_since_epoch().count());
            for (ssize_t off = 0; echo_ && off < n;) {
                const ssize_t w = write(fds[i].fd, buf + off, static_cast<size_t>(n - off));
                if (w <= 0) {
                    break;
                }
                off += w;
            }
        }
    }
    for (int p : peers) {
        close(p);
    }
}

// --- Round trip ------------------------------------------------------------

RoundTrip run_round_trip(const char* program, int samples) {
    RoundTrip rt;
    Peer echo(true);
    if (!echo.start() || !lte_connect("127.0.0.1", echo.port(), 4000)) {
        std::fprintf(stderr, "%s: no data connection to the echo server\n", program);
        rt.failures = samples;
        return rt;
    }
    take_lines(nullptr);
    drain_recv_signals();
    // The fixed seed repeats the same pauses in every run; their 0 to 10 ms spread keeps the sends
    // from falling into step with the driver's polling.
    std::mt19937 random(12);
    std::uniform_int_distribution<int> pause_us(0, 10000);
    std::vector<double> ms;
    for (int i = 0; i < samples; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
        char line[kRoundTripBytes + 1];
        // The sample number makes each line unique, so a late echo of an earlier sample cannot
        // pass for this one.
        std::snprintf(line, sizeof line, "%015d\n", i);
        const auto t0 = Clock::now();
        if (lte_send(line, kRoundTripBytes, 1000) != kRoundTripBytes) {
            ++rt.failures;
            continue;
        }
        std::string reply;
        while (reply.size() < kRoundTripBytes && seconds_since(t0) < 1.0) {
            wait_recv(1);
            take_lines(&reply);
        }
        const double took = seconds_since(t0) * 1000.0;
        // A reply that is short after one second, or has extra bytes, counts as a failure and
        // stays out of the times.
        if (reply != std::string(line, kRoundTripBytes)) {
            ++rt.failures;
            take_lines(nullptr);
            continue;
        }
        ms.push_back(took);
    }
    lte_disconnect();
    take_lines(nullptr);
    drain_recv_signals();
    // Only successful samples are counted here; floor_ms is left to the caller, which knows the
    // line rate.
    rt.samples = static_cast<int>(ms.size());
    rt.median_ms = percentile(ms, 0.5);
    rt.p99_ms = percentile(ms, 0.99);
    return rt;
}

}  // namespace vorn_bench
