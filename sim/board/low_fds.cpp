/*
 * Wraps the board's platform table so that file calls go through a map from small numbers to the
 * board's own descriptors. Open adds an entry, read, write and ioctl translate through it, and
 * close removes it; the other calls reach the board unchanged. The map's mutex is not held during
 * a call into the board.
 */
#include "sim/board/low_fds.h"

#include <cerrno>
#include <map>
#include <mutex>

#include "sim/board/board.h"

namespace vornsim {
namespace {

std::mutex g_lock;
std::map<int, int> g_fds;  // low number -> the board's descriptor

const vorn_platform& board_table() {
    return *board().platform();
}

// The caller holds g_lock. With 0, 1 and 3 taken this gives 2.
int lowest_free() {
    int n = 0;
    while (g_fds.count(n) != 0) {
        ++n;
    }
    return n;
}

// The board's descriptor behind `fd`, or -1.
int board_fd(int fd) {
    std::lock_guard<std::mutex> lk(g_lock);
    auto it = g_fds.find(fd);
    return it == g_fds.end() ? -1 : it->second;
}

int low_open(const char* path, int flags) {
    const int real = board_table().open(path, flags);
    if (real < 0) {
        return real;
    }
    std::lock_guard<std::mutex> lk(g_lock);
    const int fd = lowest_free();
    g_fds[fd] = real;
    return fd;
}

// An unknown number becomes -1, which the board's table refuses with EBADF.
ssize_t low_read(int fd, void* buf, size_t count) {
    return board_table().read(board_fd(fd), buf, count);
}

ssize_t low_write(int fd, const void* buf, size_t count) {
    return board_table().write(board_fd(fd), buf, count);
}

int low_close(int fd) {
    const int real = board_fd(fd);
    if (real < 0) {
        errno = EBADF;
        return -1;
    }
    {
        std::lock_guard<std::mutex> lk(g_lock);
        // The number is free for reuse before the board's close runs, whatever that returns.
        g_fds.erase(fd);
    }
    return board_table().close(real);
}

int low_ioctl(int fd, unsigned long request, unsigned long arg) {
    return board_table().ioctl(board_fd(fd), request, arg);
}

vorn_platform make_table() {
    vorn_platform table = board_table();
    table.open = low_open;
    table.read = low_read;
    table.write = low_write;
    table.close = low_close;
    table.ioctl = low_ioctl;
    return table;
}

}  // namespace

void low_fds_reset() {
    std::lock_guard<std::mutex> lk(g_lock);
    // Closes nothing on the board; numbering starts again at 0.
    g_fds.clear();
}

const vorn_platform* low_fd_platform() {
    static const vorn_platform table = make_table();
    return &table;
}

int low_fds_open() {
    std::lock_guard<std::mutex> lk(g_lock);
    return static_cast<int>(g_fds.size());
}

}  // namespace vornsim
