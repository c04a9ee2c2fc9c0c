// The modem's side of a data connection: one TCP socket on loopback and the
// thread that reads it.
//
// The reader thread hands what it receives to callbacks with the board lock
// held.  It never blocks on that lock for good: close() is called with the
// lock held and joins the thread, so the thread only tries the lock and gives
// up once it has been told to stop.
//
// Bytes toward a peer that does not read are kept until its socket takes
// them again (the reader thread hands them on), up to kMaxUnsent; only
// beyond that are bytes lost, and send_byte() says so.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace vornsim {

// Fills `addr` for `host` when it names the loopback interface: a dotted
// 127.x.y.z address, the IPv6 loopback "::1", or one of the names
// "localhost", "ip6-localhost" and "ip6-loopback" (any letter case).  Any
// other text gives false.  Nothing is looked up: no resolver, no network.
bool loopback_address(const std::string& host, int port, sockaddr_storage* addr, socklen_t* len);

class ModemTcp {
  public:
    using DataFn = std::function<void(const uint8_t* bytes, size_t count)>;
    using CloseFn = std::function<void()>;
    using RoomFn = std::function<bool()>;

    ModemTcp() = default;
    ModemTcp(const ModemTcp&) = delete;
    ModemTcp& operator=(const ModemTcp&) = delete;
    ~ModemTcp();

    // Connects within `timeout_ms` (real time); 0 on success, else an errno value.
    int connect_to(const sockaddr_storage& addr, socklen_t len, int timeout_ms);
    // Starts the reader thread.  `on_data` gets every chunk from the peer and
    // `on_close` is called once when the peer ends the connection; both run
    // on the reader thread with `lock` held, and never after close().
    // While `room` (also called with `lock` held) says no, the reader takes
    // nothing from the socket, so a peer that sends faster than the host
    // reads is held back by TCP instead of piling bytes up in memory.
    void start(std::recursive_mutex* lock, DataFn on_data, CloseFn on_close, RoomFn room = {});
    // Bytes kept for a peer that does not read, at most, beyond the socket's
    // own send buffer of kSendBuffer (which the kernel doubles).
    static constexpr size_t kMaxUnsent = 1 << 20;
    static constexpr int kSendBuffer = 64 * 1024;

    // Sends one byte toward the peer without blocking, or keeps it while the
    // peer's socket is full; false when it is lost (no connection, or the
    // peer has left kMaxUnsent bytes untaken).
    bool send_byte(uint8_t byte);
    // Stops the reader, joins it and closes the socket.  Safe to call with
    // `lock` held, and more than once.
    void close();

  private:
    void run();
    bool lock_unless_stopped();
    // Whether the reader may take bytes from the socket now.
    bool has_room();
    // Sends what is kept, as far as the socket takes it; out_mutex_ held.
    void flush_unsent();

    int fd_ = -1;
    std::mutex out_mutex_;
    std::string unsent_;  // guarded by out_mutex_
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::recursive_mutex* lock_ = nullptr;
    DataFn on_data_;
    CloseFn on_close_;
    RoomFn room_;
};

}  // namespace vornsim
