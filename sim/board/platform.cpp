// The simulated board's platform table: every call of the platform seam,
// answered by the board's devices (files, the i2c adapter, the clock, the
// thread and lock records of virtual time).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/timex.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "sim/board/board_impl.h"

namespace vornsim {
namespace {

Board::Impl& the() {
    return board().impl();
}

// One call of the seam that makes a log entry: the board locked, the caller
// known to the clock, the entry and the errno the call leaves.
struct Call {
    explicit Call(Ev kind) : b(the()), lk(b.lock) {
        b.clock.self();
        e.kind = kind;
    }
    // Logs the entry with the result and errno, sets errno and gives the
    // result back.
    template <typename R>
    R finish(R result) {
        e.result = static_cast<long>(result);
        e.err = err;
        b.log.add(std::move(e));
        errno = err;
        return result;
    }

    Board::Impl& b;
    BoardLock lk;
    LogEntry e;
    int err = 0;
};

const char* access_text(int flags) {
    switch (flags & O_ACCMODE) {
        case O_RDONLY:
            return "r";
        case O_WRONLY:
            return "w";
        default:
            return "rw";
    }
}

int sim_open(const char* path, int flags) {
    Call c(Ev::Open);
    c.e.path = path != nullptr ? path : "";
    c.e.text = access_text(flags);
    OpenFile file;
    file.path = c.e.path;
    file.readable = (flags & O_ACCMODE) != O_WRONLY;
    file.writable = (flags & O_ACCMODE) != O_RDONLY;
    if (path == nullptr) {
        c.err = EFAULT;
    } else if (const FileFault* fault = c.b.file_fault(c.e.path, true)) {
        c.err = fault->err;
    } else if (c.e.path == kI2cPath) {
        file.i2c = true;
        if (!c.b.options.i2c_device) {
            c.err = ENOENT;
        }
    } else {
        file.node = c.b.sysfs.lookup(c.e.path, &file.gpio);
        c.err = c.b.sysfs.open_error(file.node, file.gpio, file.readable, file.writable);
    }
    int fd = -1;
    if (c.err == 0 && file.i2c && c.b.options.i2c_fd >= 0 &&
        c.b.files.count(c.b.options.i2c_fd) == 0) {
        fd = c.b.options.i2c_fd;
        c.b.files[fd] = file;
    } else if (c.err == 0) {
        fd = c.b.next_fd++;
        c.b.files[fd] = file;
    }
    return c.finish(fd);
}

ssize_t sim_read(int fd, void* buf, size_t count) {
    Call c(Ev::Read);
    auto it = c.b.files.find(fd);
    ssize_t result = -1;
    if (it == c.b.files.end() || !it->second.readable) {
        c.err = EBADF;
    } else if (it->second.i2c) {
        c.e.path = it->second.path;
        c.err = EINVAL;  // plain reads of the adapter are not simulated
    } else {
        OpenFile& file = it->second;
        c.e.path = file.path;
        std::string text;
        c.err = c.b.sysfs.read(file.node, file.gpio, &text);
        if (c.err == 0) {
            const size_t start = std::min(file.offset, text.size());
            const size_t n = std::min(count, text.size() - start);
            std::memcpy(buf, text.data() + start, n);
            file.offset = start + n;
            c.e.text = text.substr(start, n);
            result = static_cast<ssize_t>(n);
        }
    }
    return c.finish(result);
}

ssize_t sim_write(int fd, const void* buf, size_t count) {
    Call c(Ev::Write);
    auto it = c.b.files.find(fd);
    ssize_t result = -1;
    if (it == c.b.files.end() || !it->second.writable) {
        c.err = EBADF;
    } else {
        OpenFile& file = it->second;
        c.e.path = file.path;
        c.e.text.assign(static_cast<const char*>(buf), count);
        if (file.i2c) {
            c.err = EINVAL;  // plain writes of the adapter are not simulated
        } else if (const FileFault* fault = c.b.file_fault(file.path, false)) {
            if (fault->short_write >= 0) {
                // A short write takes no effect.
                result =
                    std::min(static_cast<ssize_t>(fault->short_write), static_cast<ssize_t>(count));
            } else {
                c.err = fault->err;
            }
        } else {
            c.err = c.b.sysfs.store(file.node, file.gpio, c.e.text);
            if (c.err == 0) {
                result = static_cast<ssize_t>(count);
            }
        }
    }
    return c.finish(result);
}

int sim_close(int fd) {
    Call c(Ev::Close);
    auto it = c.b.files.find(fd);
    if (it == c.b.files.end()) {
        c.err = EBADF;
    } else {
        c.e.path = it->second.path;
        c.b.files.erase(it);
    }
    return c.finish(c.err ? -1 : 0);
}

int sim_ioctl(int fd, unsigned long request, unsigned long arg) {
    Board::Impl& b = the();
    BoardLock lk(b.lock);
    b.clock.self();
    auto it = b.files.find(fd);
    int err = 0;
    int result = -1;
    if (it == b.files.end()) {
        err = EBADF;
    } else if (!it->second.i2c) {
        err = ENOTTY;
    } else {
        result = b.i2c.ioctl(&it->second.addr, request, arg, &err, &lk);
    }
    errno = err;
    return result;
}

int sim_gettimeofday(struct timeval* tv) {
    Board::Impl& b = the();
    BoardLock lk(b.lock);
    b.clock.self();
    const int64_t us = b.wall_us();
    tv->tv_sec = static_cast<time_t>(us / 1000000);
    tv->tv_usec = static_cast<suseconds_t>(us % 1000000);
    return 0;
}

time_t sim_time(time_t* out) {
    Board::Impl& b = the();
    BoardLock lk(b.lock);
    b.clock.self();
    const time_t t = static_cast<time_t>(b.wall_us() / 1000000);
    if (out != nullptr) {
        *out = t;
    }
    return t;
}

void sleep_for_us(int64_t us) {
    Board::Impl& b = the();
    BoardLock lk(b.lock);
    ThreadRec* me = b.clock.self();
    LogEntry e;
    e.kind = Ev::Sleep;
    e.result = static_cast<long>(us);
    b.log.add(std::move(e));
    if (me != nullptr) {
        b.clock.block(me, b.clock.now() + us, lk);
        return;
    }
    lk.unlock();
    ::usleep(static_cast<useconds_t>(us));
}

int sim_usleep(unsigned int usec) {
    sleep_for_us(static_cast<int64_t>(usec));
    return 0;
}

unsigned int sim_sleep(unsigned int seconds) {
    sleep_for_us(static_cast<int64_t>(seconds) * 1000000);
    return 0;
}

struct Start {
    std::shared_ptr<ThreadRec> rec;
    void* (*start)(void*);
    void* arg;
};

void* trampoline(void* p) {
    std::unique_ptr<Start> s(static_cast<Start*>(p));
    Board::Impl& b = the();
    {
        BoardLock lk(b.lock);
        b.clock.adopt(s->rec);
    }
    void* result = s->start(s->arg);
    BoardLock lk(b.lock);
    b.clock.finish(s->rec);
    return result;
}

int sim_thread_create(pthread_t* thread, void* (*start)(void*), void* arg) {
    Board::Impl& b = the();
    BoardLock lk(b.lock);
    b.clock.self();
    int rc;
    if (b.host_faults.thread_failures != 0) {
        if (b.host_faults.thread_failures > 0) {
            --b.host_faults.thread_failures;
        }
        rc = b.host_faults.thread_err;
    } else if (b.clock.mode() == TimeMode::Virtual) {
        // Counted as running from now on, so the clock cannot move before
        // the new thread makes its first call.
        auto rec = b.clock.preregister();
        auto s = std::make_unique<Start>(Start{rec, start, arg});
        rc = ::pthread_create(thread, nullptr, trampoline, s.get());
        if (rc != 0) {
            b.clock.leave(rec.get());
        } else {
            s.release();  // the new thread owns it now
            b.clock.track(*thread, rec);
            ++b.host_faults.live_threads;
        }
    } else {
        rc = ::pthread_create(thread, nullptr, start, arg);
        if (rc == 0) {
            b.clock.track(*thread, nullptr);
            ++b.host_faults.live_threads;
        }
    }
    b.log.add(Ev::ThreadStart, nullptr, rc);
    return rc;
}

int sim_thread_join(pthread_t thread, void** result) {
    Board::Impl& b = the();
    BoardLock lk(b.lock);
    ThreadRec* me = b.clock.self();
    std::shared_ptr<ThreadRec> rec;
    if (!b.clock.untrack(thread, &rec)) {
        // Never made here, or joined already: the real join of such a handle
        // is undefined behaviour, so refuse it as a failed thread lookup.
        b.log.add(Ev::ThreadJoin, nullptr, ESRCH);
        return ESRCH;
    }
    --b.host_faults.live_threads;
    if (me != nullptr && rec) {
        b.clock.wait_finished(me, rec.get(), lk);
    }
    lk.unlock();
    const int rc = ::pthread_join(thread, result);
    lk.lock();
    b.log.add(Ev::ThreadJoin, nullptr, rc);
    return rc;
}

int sim_mutex_lock(pthread_mutex_t* mutex) {
    Board::Impl& b = the();
    BoardLock lk(b.lock);
    if (b.clock.self() != nullptr) {
        const int rc = b.clock.mutex_lock(mutex, lk);
        if (rc == 0) {
            b.log.add(Ev::LockTake, mutex);
        }
        return rc;
    }
    lk.unlock();
    const int rc = ::pthread_mutex_lock(mutex);
    lk.lock();
    if (rc == 0) {
        b.log.add(Ev::LockTake, mutex);
    }
    return rc;
}

int sim_mutex_unlock(pthread_mutex_t* mutex) {
    Board::Impl& b = the();
    BoardLock lk(b.lock);
    if (b.clock.self() != nullptr) {
        const int rc = b.clock.mutex_unlock(mutex);
        if (rc == 0) {
            b.log.add(Ev::LockGive, mutex);
        }
        return rc;
    }
    // Logged before the release, so that the next holder's take comes after.
    b.log.add(Ev::LockGive, mutex);
    lk.unlock();
    return ::pthread_mutex_unlock(mutex);
}

int sim_sem_wait(sem_t* sem) {
    Board::Impl& b = the();
    BoardLock lk(b.lock);
    if (b.clock.self() != nullptr) {
        if (!b.clock.sem_wait(sem, -1, lk)) {
            errno = EDEADLK;
            return -1;
        }
        b.log.add(Ev::SemWait, sem);
        return 0;
    }
    lk.unlock();
    int rc;
    do {
        rc = ::sem_wait(sem);
    } while (rc != 0 && errno == EINTR);
    const int err = errno;
    lk.lock();
    if (rc == 0) {
        b.log.add(Ev::SemWait, sem);
    }
    errno = err;
    return rc;
}

int sim_sem_post(sem_t* sem) {
    Board::Impl& b = the();
    BoardLock lk(b.lock);
    b.clock.self();
    const int rc = ::sem_post(sem);
    const int err = errno;
    b.log.add(Ev::SemPost, sem, rc);
    if (rc == 0 && b.clock.mode() == TimeMode::Virtual) {
        b.clock.sem_posted(sem);
    }
    errno = err;
    return rc;
}

DIR* sim_opendir(const char* path) {
    Call c(Ev::Open);
    c.e.path = path != nullptr ? path : "";
    c.e.text = "dir";
    auto dir = std::make_unique<OpenDir>();
    dir->path = c.e.path;
    if (path == nullptr) {
        c.err = EFAULT;
    } else if (const FileFault* fault = c.b.file_fault(c.e.path, true)) {
        c.err = fault->err;
    } else if (!c.b.sysfs.list(c.e.path, &dir->names)) {
        c.err = c.b.sysfs.kind(c.e.path) == Sysfs::Kind::File ? ENOTDIR : ENOENT;
    }
    DIR* handle = nullptr;
    if (c.err == 0) {
        // The address of the listing is the handle; nothing ever looks inside.
        handle = reinterpret_cast<DIR*>(dir.get());
        c.b.dirs[dir.get()] = std::move(dir);
    }
    c.finish(handle != nullptr ? 0 : -1);
    return handle;
}

struct dirent* sim_readdir(DIR* handle) {
    Board::Impl& b = the();
    BoardLock lk(b.lock);
    b.clock.self();
    auto it = b.dirs.find(handle);
    if (it == b.dirs.end()) {
        errno = EBADF;
        return nullptr;
    }
    OpenDir& dir = *it->second;
    if (dir.next >= dir.names.size()) {
        return nullptr;  // the end: errno left as it was
    }
    const std::string& name = dir.names[dir.next++];
    dir.entry = {};
    dir.entry.d_ino = dir.next;
    const bool link = name.compare(0, 8, "gpiochip") == 0 ||
                      (dir.path == "/sys/class/gpio" && name.compare(0, 4, "gpio") == 0);
    dir.entry.d_type = name == "." || name == ".." ? DT_DIR : link ? DT_LNK : DT_REG;
    name.copy(dir.entry.d_name, sizeof(dir.entry.d_name) - 1);
    return &dir.entry;
}

int sim_closedir(DIR* handle) {
    Call c(Ev::Close);
    auto it = c.b.dirs.find(handle);
    if (it == c.b.dirs.end()) {
        c.err = EBADF;
    } else {
        c.e.path = it->second->path;
        c.b.dirs.erase(it);
    }
    return c.finish(c.err ? -1 : 0);
}

int sim_stat(const char* path, struct stat* st) {
    Call c(Ev::Open);
    c.e.path = path != nullptr ? path : "";
    c.e.text = "stat";
    if (path == nullptr || st == nullptr) {
        c.err = EFAULT;
    } else if (c.e.path == kI2cPath) {
        if (!c.b.options.i2c_device) {
            c.err = ENOENT;
        } else {
            *st = {};
            st->st_mode = S_IFCHR | 0660;
        }
    } else {
        const Sysfs::Kind kind = c.b.sysfs.kind(c.e.path);
        if (kind == Sysfs::Kind::Missing) {
            c.err = ENOENT;
        } else {
            *st = {};
            st->st_mode = kind == Sysfs::Kind::Directory ? S_IFDIR | 0755 : S_IFREG | 0644;
            st->st_size = 4096;
        }
    }
    return c.finish(c.err ? -1 : 0);
}

// Timed semaphore wait on the board's clock (virtual time moves meanwhile).
int sim_sem_timedwait(sem_t* sem, unsigned int usec) {
    if (board().sem_wait_for(sem, static_cast<int64_t>(usec))) {
        return 0;
    }
    errno = ETIMEDOUT;
    return -1;
}

// Scheduling is accepted.  On virtual time it changes nothing; on real time
// the host applies it where the process is permitted, and a refusal is
// the host's, not the board's, so it is not passed on.
int sim_thread_setschedparam(pthread_t thread, int policy, const struct sched_param* param) {
    Board::Impl& b = the();
    {
        BoardLock lk(b.lock);
        if (b.clock.mode() == TimeMode::Virtual) {
            return 0;
        }
    }
    const int rc = ::pthread_setschedparam(thread, policy, param);
    return rc == EPERM ? 0 : rc;
}

// The board clock, which no change of the wall clock moves.
int sim_clock_monotonic(struct timespec* ts) {
    if (ts == nullptr) {
        errno = EFAULT;
        return -1;
    }
    Board::Impl& b = the();
    BoardLock lk(b.lock);
    b.clock.self();
    const int64_t us = b.options.monotonic_start_us + b.now();
    ts->tv_sec = static_cast<time_t>(us / 1000000);
    ts->tv_nsec = static_cast<long>(us % 1000000) * 1000;
    return 0;
}

// A read of the kernel's clock state; the board lets no one change it.
int sim_adjtimex(struct timex* buf) {
    if (buf == nullptr) {
        errno = EFAULT;
        return -1;
    }
    if (buf->modes != 0) {
        errno = EPERM;
        return -1;
    }
    Board::Impl& b = the();
    BoardLock lk(b.lock);
    b.clock.self();
    const bool synced = b.system_clock.synchronised;
    *buf = {};
    // Unsynchronised, the kernel reports its largest error bound, 16 s.
    buf->maxerror = synced ? 1000 : 16000000;
    buf->esterror = synced ? 100 : 16000000;
    buf->status = synced ? STA_PLL : STA_UNSYNC;
    buf->constant = 2;
    buf->precision = 1;
    buf->tolerance = 32768000;
    buf->tick = 10000;
    const int64_t us = b.wall_us();
    buf->time.tv_sec = static_cast<time_t>(us / 1000000);
    buf->time.tv_usec = static_cast<suseconds_t>(us % 1000000);
    return synced ? TIME_OK : TIME_ERROR;
}

// Sets the wall clock, as settimeofday sets the system time: recorded, noted
// in the log, and no longer synchronised.
int sim_settimeofday(const struct timeval* tv) {
    Call c(Ev::Note);
    int result = -1;
    if (tv == nullptr) {
        c.err = EFAULT;
    } else if (tv->tv_sec < 0 || tv->tv_usec < 0 || tv->tv_usec >= 1000000) {
        c.err = EINVAL;
    } else if (c.b.system_clock.set_failures != 0) {
        if (c.b.system_clock.set_failures > 0) {
            --c.b.system_clock.set_failures;
        }
        c.err = c.b.system_clock.set_err;
    } else {
        const int64_t target = static_cast<int64_t>(tv->tv_sec) * 1000000 + tv->tv_usec;
        const int64_t step = target - c.b.wall_us();
        c.b.host_faults.wall_shift_us += step;
        c.b.system_clock.settings.push_back(target);
        c.b.system_clock.synchronised = false;
        result = 0;
        char text[96];
        std::snprintf(text, sizeof(text), "system clock set to %lld.%06ld s (a step of %+lld us)",
                      static_cast<long long>(tv->tv_sec), static_cast<long>(tv->tv_usec),
                      static_cast<long long>(step));
        c.e.text = text;
    }
    if (result != 0) {
        c.e.text = std::string("system clock not set: ") + std::strerror(c.err);
    }
    return c.finish(result);
}

// The table, entry by entry: every call of the seam has its simulator
// version here, and a new entry of struct vorn_platform gets one line.
vorn_platform make_platform() {
    vorn_platform t{};
    t.open = sim_open;
    t.read = sim_read;
    t.write = sim_write;
    t.close = sim_close;
    t.ioctl = sim_ioctl;
    t.gettimeofday = sim_gettimeofday;
    t.time = sim_time;
    t.usleep = sim_usleep;
    t.sleep = sim_sleep;
    t.thread_create = sim_thread_create;
    t.thread_join = sim_thread_join;
    t.mutex_lock = sim_mutex_lock;
    t.mutex_unlock = sim_mutex_unlock;
    t.sem_wait = sim_sem_wait;
    t.sem_post = sim_sem_post;
    t.opendir = sim_opendir;
    t.readdir = sim_readdir;
    t.closedir = sim_closedir;
    t.stat = sim_stat;
    t.sem_timedwait = sim_sem_timedwait;
    t.thread_setschedparam = sim_thread_setschedparam;
    t.clock_monotonic = sim_clock_monotonic;
    t.adjtimex = sim_adjtimex;
    t.settimeofday = sim_settimeofday;
    return t;
}

}  // namespace

const vorn_platform& board_platform() {
    // Made on first use, so that code running before main finds it whole.
    static const vorn_platform table = make_platform();
    return table;
}

}  // namespace vornsim
