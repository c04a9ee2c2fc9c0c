// The modem's TCP socket on loopback and the thread that reads it.
#include "sim/modem/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace vornsim {

namespace {

// How long the reader waits in poll() before it looks at its stop flag again.
constexpr int kReaderPollMs = 50;
// How soon the reader looks again while the host has no room for more.
constexpr int kRoomPollMs = 5;

// Stores a filled-in socket address of `size` bytes as the address to use.
void store(const void* sa, socklen_t size, sockaddr_storage* addr, socklen_t* len) {
    std::memset(addr, 0, sizeof(*addr));
    std::memcpy(addr, sa, size);
    *len = size;
}

void fill_v4(const in_addr& a, int port, sockaddr_storage* addr, socklen_t* len) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr = a;
    store(&sin, sizeof(sin), addr, len);
}

void fill_v6(const in6_addr& a, int port, sockaddr_storage* addr, socklen_t* len) {
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(static_cast<uint16_t>(port));
    sin6.sin6_addr = a;
    store(&sin6, sizeof(sin6), addr, len);
}

}  // namespace

bool loopback_address(const std::string& host, int port, sockaddr_storage* addr, socklen_t* len) {
    in_addr v4{};
    in6_addr v6{};
    // inet_pton only parses numeric forms; it never consults a resolver.
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        if ((ntohl(v4.s_addr) >> 24) != 127) {
            return false;
        }
        fill_v4(v4, port, addr, len);
        return true;
    }
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        if (!IN6_IS_ADDR_LOOPBACK(&v6)) {
            return false;
        }
        fill_v6(v6, port, addr, len);
        return true;
    }
    if (strcasecmp(host.c_str(), "localhost") == 0) {
        v4.s_addr = htonl(INADDR_LOOPBACK);
        fill_v4(v4, port, addr, len);
        return true;
    }
    if (strcasecmp(host.c_str(), "ip6-localhost") == 0 ||
        strcasecmp(host.c_str(), "ip6-loopback") == 0) {
        fill_v6(in6addr_loopback, port, addr, len);
        return true;
    }
    return false;
}

ModemTcp::~ModemTcp() {
    close();
}

int ModemTcp::connect_to(const sockaddr_storage& addr, socklen_t len, int timeout_ms) {
    fd_ = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        return errno;
    }
    // A fixed send buffer, so that what a peer that does not read leaves
    // waiting is the same on every host (the kernel would grow it to
    // megabytes); ample for the UART's rate.
    const int send_buffer = kSendBuffer;
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof(send_buffer));
    int err = 0;
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
        err = errno;
        if (err == EINPROGRESS) {
            pollfd p{fd_, POLLOUT, 0};
            int r;
            do {
                r = ::poll(&p, 1, timeout_ms);
            } while (r < 0 && errno == EINTR);
            if (r == 0) {
                err = ETIMEDOUT;
            } else if (r < 0) {
                err = errno;
            } else {
                socklen_t size = sizeof(err);
                if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &size) != 0) {
                    err = errno;
                }
            }
        }
    }
    if (err != 0) {
        ::close(fd_);
        fd_ = -1;
    }
    return err;
}

void ModemTcp::start(std::recursive_mutex* lock, DataFn on_data, CloseFn on_close, RoomFn room) {
    lock_ = lock;
    on_data_ = std::move(on_data);
    on_close_ = std::move(on_close);
    room_ = std::move(room);
    stop_ = false;
    reader_ = std::thread([this] { run(); });
}

bool ModemTcp::send_byte(uint8_t byte) {
    std::lock_guard<std::mutex> hold(out_mutex_);
    if (fd_ < 0) {
        return false;
    }
    // While bytes wait, this one goes behind them; the reader thread hands
    // them on once the socket has room.
    if (unsent_.empty()) {
        ssize_t n;
        do {
            n = ::send(fd_, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n == 1) {
            return true;
        }
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            return false;  // the connection is gone
        }
    }
    if (unsent_.size() >= kMaxUnsent) {
        return false;
    }
    unsent_.push_back(static_cast<char>(byte));
    return true;
}

void ModemTcp::flush_unsent() {
    size_t sent = 0;
    while (sent < unsent_.size()) {
        const ssize_t n =
            ::send(fd_, unsent_.data() + sent, unsent_.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        sent += static_cast<size_t>(n);
    }
    unsent_.erase(0, sent);
}

void ModemTcp::close() {
    stop_ = true;
    if (fd_ >= 0) {
        // Wakes the reader out of poll() at once.
        ::shutdown(fd_, SHUT_RDWR);
    }
    if (reader_.joinable()) {
        reader_.join();
    }
    std::lock_guard<std::mutex> hold(out_mutex_);
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    unsent_.clear();
}

bool ModemTcp::lock_unless_stopped() {
    while (!stop_) {
        if (lock_->try_lock()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

bool ModemTcp::has_room() {
    if (!room_) {
        return true;
    }
    if (!lock_unless_stopped()) {
        return false;
    }
    const bool room = !stop_ && room_();
    lock_->unlock();
    return room;
}

void ModemTcp::run() {
    uint8_t buffer[4096];
    while (!stop_) {
        const bool room = has_room();
        short events = room ? POLLIN : 0;
        {
            std::lock_guard<std::mutex> hold(out_mutex_);
            if (!unsent_.empty()) {
                events = static_cast<short>(events | POLLOUT);
            }
        }
        if (events == 0) {
            // Nothing to wait for on the socket: look at the room again soon.
            std::this_thread::sleep_for(std::chrono::milliseconds(kRoomPollMs));
            continue;
        }
        pollfd p{fd_, events, 0};
        int r = ::poll(&p, 1, room ? kReaderPollMs : kRoomPollMs);
        if (r <= 0) {
            continue;
        }
        if (p.revents & POLLOUT) {
            std::lock_guard<std::mutex> hold(out_mutex_);
            flush_unsent();
        }
        if (!room || !(p.revents & (POLLIN | POLLHUP | POLLERR))) {
            continue;
        }
        if (!lock_unless_stopped()) {
            return;
        }
        // The host may have filled up while the reader waited in poll(): the
        // room is looked at again, and the bytes taken from the socket and
        // handed on, under one hold of the lock.
        if (stop_ || (room_ && !room_())) {
            lock_->unlock();
            continue;
        }
        const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            lock_->unlock();
            continue;
        }
        const bool ended = n <= 0;
        if (ended) {
            on_close_();
        } else {
            on_data_(buffer, static_cast<size_t>(n));
        }
        lock_->unlock();
        if (ended) {
            return;
        }
    }
}

}  // namespace vornsim
