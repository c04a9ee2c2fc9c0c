// The simulated board's interface and its platform table.
#include "board.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "board_impl.h"

namespace vornsim {
namespace {

// Answers the calls of the platform table from a simulated board, whose state sits in one
// Board::Impl that lives as long as the process. The sim_ functions work on open files, sysfs, the
// bridge and the clock under the board lock, and record what happened in the log. Those that block
// ask clock.self(): with a thread record they wait on the board's clock, without one they release
// the lock and use the host's call. The Board methods further down reach the same state under the
// same lock, and reset() prepares it for a new run.
constexpr const char* kI2cPath = "/dev/i2c-1";

// Goes through board(), so the first use from any thread builds the board.
Board::Impl& the() {
    return board().impl();
}

// The small id a thread carries in the log; numbering starts again at every
// reset, so the first thread seen after it is 0.
struct LocalId {
    uint64_t generation = 0;
    int id = -1;
};
thread_local LocalId t_id;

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

// For events that carry an object and a result but no path or text. The caller holds the board
// lock, since log() takes none itself.
void log_simple(Board::Impl& b, Ev kind, const void* object, long result = 0, int err = 0) {
    LogEntry e;
    e.kind = kind;
    e.object = object;
    e.result = result;
    e.err = err;
    b.log(std::move(e));
}

// --- The platform table --------------------------------------------------

int sim_open(const char* path, int flags) {
    Board::Impl& b = the();
    BoardLock lk(b.lock);
    b.clock.self();
    LogEntry e;
    e.kind = Ev::Open;
    e.path = path != nullptr ? path : "";
    e.text = access_text(flags);
    int err = 0;
    OpenFile file;
    file.path = e.path;
    file.readable = (flags & O_ACCMODE) != O_WRONLY;
    file.writable = (flags & O_ACCMODE) != O_RDONLY;
    // The order of the cases matters: a fault rule is asked before the path is looked up, so it
    // can fail a path whether or not the board has it.
    if (path == nullptr) {
        err = EFAULT;
    } else if (const FileFault* fault = b.file_fault(e.path, true)) {
        err = fault->err;
    } else if (e.path == kI2cPath) {
        file.i2c = true;
        if (!b.options.i2c_device) {
            err = ENOENT;
        }
    } else {
        file.node = b.sysfs.lookup(e.path, &file.gpio);
        err = b.sysfs.open_error(file.node, file.gpio, file.readable, file.writable);
    }
    int fd = -1;
    // The adapter gets the descriptor asked for in the options when that number is free. With
    // i2c_fd 3, the first open returns 3 and a second one, made while 3 is still open, takes the
    // next number of the counter instead.
    if (err == 0 && file.i2c && b.options.i2c_fd >= 0 && b.files.count(b.options.i2c_fd) == 0) {
        fd = b.options.i2c_fd;
        b.files[fd] = file;
    } else if (err == 0) {
        fd = b.next_fd++;
        b.files[fd] = file;
    }
    e.result = fd;
    e.err = err;
    b.log(std::move(e));
    // Set after logging, whose allocations could change errno. A successful call leaves it at 0.
    errno = err;
    return fd;
}

ssize_t sim_read(int fd, void* buf, size_t count) {
    Board::Impl& b = the();
    BoardLock lk(b.lock);
    b.clock.self();
    auto it = b.files.find(fd);
    LogEntry e;
    e.kind = Ev::Read;
    int err = 0;
    ssize_t result = -1;
    if (it == b.files.end() || !it->second.readable) {
        err = EBADF;
    } else if (it->second.i2c) {
        e.path = it->second.path;
        err = EINVAL;  // plain reads of the adapter are not simulated
    } else {
        OpenFile& file = it->second;
        e.path = file.path;
        std::string text;
        // The whole content is asked for afresh at each read, and the offset then picks the part
        // to return. For a content of 2 bytes read with count 1, the calls return 1, 1 and then 0
        // for the end.
        err = b.sysfs.read(file.node, file.gpio, &text);
        if (err == 0) {
            // The content may have become shorter than the offset since the last read; without
            // this limit the unsigned subtraction below would wrap to a huge count.
            const size_t start = std::min(file.offset, text.size());
            const size_t n = std::min(count, text.size() - start);
            std::memcpy(buf, text.data() + start, n);
            file.offset = start + n;
            e.text = text.substr(start, n);
            result = static_cast<ssize_t>(n);
        }
    }
    e.result = result;
    e.err = err;
    b.log(std::move(e));
    errno = err;
    return result;
}

ssize_t sim_write(int fd, const void* buf, size_t count) {
    Board::Impl& b = the();
    BoardLock lk(b.lock);
    b.clock.self();
    auto it = b.files.find(fd);
    LogEntry e;
    e.kind = Ev::Write;
    int err = 0;
    ssize_t result = -1;
    if (it == b.files.end() || !it->second.writable) {
        err = EBADF;
    } else {
        OpenFile& file = it->second;
        e.path = file.path;
        e.text.assign(static_cast<const char*>(buf), count);
        if (file.i2c) {
            err = EINVAL;  // plain writes of the adapter are not simulated
        } else if (const FileFault* fault = b.file_fault(file.path, false)) {
            // A limit of 0 or more reports a short count with no error: short_write 1 on a write
            // of 3 bytes returns 1. A negative limit fails the write with the rule's error
            // instead.
            if (fault->short_write >= 0) {
                // A short write takes no effect.
                result =
                    std::min(static_cast<ssize_t>(fault->short_write), static_cast<ssize_t>(count));
            } else {
                err = fault->err;
            }
        } else {
            // The buffer goes to sysfs as one complete value; the file offset that reads use plays
            // no part here.
            err = b.sysfs.store(file.node, file.gpio, e.text);
            if (err == 0) {
                result = static_cast<ssize_t>(count);
            }
        }
    }
    e.result = result;
    e.err = err;
    b.log(std::move(e));
    errno = err;
    return result;
}

int sim_close(int fd) {
    Board::Impl& b = the();
    BoardLock lk(b.lock);
    b.clock.self();
    LogEntry e;
    e.kind = Ev::Close;
    int err = 0;
    auto it = b.files.find(fd);
    // Closing erases the entry, so a second close of the same descriptor ends here unless the
    // number was given out again.
    if (it == b.files.end()) {
        err = EBADF;
    } else {
        e.path = it->second.path;
        b.files.erase(it);
    }
    e.result = err ? -1 : 0;
    e.err = err;
    b.log(std::move(e));
    errno = err;
    return err ? -1 : 0;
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
        // Only the adapter's descriptor gets this far. The handler reports an error through err,
        // which stays 0 if it is left untouched.
        result = b.i2c_ioctl(it->second, request, arg, &err);
    }
    errno = err;
    return result;
}

// Host faults set by fail_thread_creation and shift_wall_clock; used with
// the board lock held.
struct HostFaults {
    int thread_failures = 0;  // -1: every creation fails
    int thread_err = EAGAIN;
    // Added to each wall clock reading in wall_us. The board's own clock, as now_us() gives it,
    // does not see it.
    int64_t wall_shift_us = 0;
    int live_threads = 0;  // made through the seam, not yet joined
};
HostFaults host_faults;

// Microseconds since the epoch as the board shows them, on either kind of time. On virtual time
// they advance only as the board's clock does. The board lock must be held for the shift.
int64_t wall_us(Board::Impl& b) {
    if (b.options.time == TimeMode::Virtual) {
        return b.options.start_epoch_us + b.clock.now() + host_faults.wall_shift_us;
    }
    struct timeval tv {};
    ::gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec + host_faults.wall_shift_us;
}

int sim_gettimeofday(struct timeval* tv) {
    Board::Impl& b = the();
    BoardLock lk(b.lock);
    b.clock.self();
    const int64_t us = wall_us(b);
    // For example, 4250000 us becomes 4 s and 250000 us.
    tv->tv_sec = static_cast<time_t>(us / 1000000);
    tv->tv_usec = static_cast<suseconds_t>(us % 1000000);
    return 0;
}

time_t sim_time(time_t* out) {
    Board::Impl& b = the();
    BoardLock lk(b.lock);
    b.clock.self();
    const time_t t = static_cast<time_t>(wall_us(b) / 1000000);
    if (out != nullptr) {
        *out = t;
    }
    return t;
}

// Shared by sim_usleep and sim_sleep. The entry is logged before the sleep, so its time is the
// start and its result the length asked for.
void sleep_for_us(int64_t us) {
    Board::Impl& b = the();
    BoardLock lk(b.lock);
    ThreadRec* me = b.clock.self();
    LogEntry e;
    e.kind = Ev::Sleep;
    e.result = static_cast<long>(us);
    b.log(std::move(e));
    if (me != nullptr) {
        b.clock.block(me, b.clock.now() + us, lk);
        return;
    }
    // Sleeping with the lock held would stop all other threads at their next platform call until
    // the sleep was over.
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

// What a new thread needs to begin. The creator owns it until pthread_create succeeds; from then
// on the trampoline does and frees it.
struct Start {
    std::shared_ptr<ThreadRec> rec;
    void* (*start)(void*);
    void* arg;
};

// First function of a thread made on virtual time. It takes on the record its creator registered,
// runs the real start function, and marks the record finished, which is what a joiner on the
// board's clock waits for.
void* trampoline(void* p) {
    std::unique_ptr<Start> s(static_cast<Start*>(p));
    Board::Impl& b = the();
    {
        BoardLock lk(b.lock);
        b.clock.adopt(s->rec);
    }
    // Runs without the board lock, because the body may last as long as the program and other
    // threads need the lock meanwhile.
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
    if (host_faults.thread_failures != 0) {
        // A positive count is used up, a negative one stays: with 2, two creations fail and the
        // third goes ahead; with -1 each one fails. The error is returned as a number, as
        // pthread_create does, not through errno.
        if (host_faults.thread_failures > 0) {
            --host_faults.thread_failures;
        }
        rc = host_faults.thread_err;
    } else if (b.clock.mode() == TimeMode::Virtual) {
        // Counted as running from now on, so the clock cannot move before
        // the new thread makes its first call.
        auto rec = b.clock.preregister();
        auto s = std::make_unique<Start>(Start{rec, start, arg});
        rc = ::pthread_create(thread, nullptr, trampoline, s.get());
        if (rc != 0) {
            // The record was already counted as running. Left in place, it would stand for a
            // thread that never comes and hold the clock still.
            b.clock.leave(rec.get());
        } else {
            s.release();  // the new thread owns it now
            // The board lock is still held, so the new thread waits at the trampoline's first lock
            // until its handle is tracked and its start logged.
            b.clock.track(*thread, rec);
            ++host_faults.live_threads;
        }
    } else {
        rc = ::pthread_create(thread, nullptr, start, arg);
        if (rc == 0) {
            // Real time needs no record, but the handle is tracked all the same, since
            // sim_thread_join refuses handles it cannot find.
            b.clock.track(*thread, nullptr);
            ++host_faults.live_threads;
        }
    }
    log_simple(b, Ev::ThreadStart, nullptr, rc);
    return rc;
}

int sim_thread_join(pthread_t thread, void** result) {
    Board::Impl& b = the();
    BoardLock lk(b.lock);
    ThreadRec* me = b.clock.self();
    std::shared_ptr<ThreadRec> rec;
    // Untracking comes first, so of two joins of one handle only the first gets through and the
    // live count drops once.
    if (!b.clock.untrack(thread, &rec)) {
        // Never made here, or joined already: the real join of such a handle
        // is undefined behaviour, so refuse it as a failed thread lookup.
        log_simple(b, Ev::ThreadJoin, nullptr, ESRCH);
        return ESRCH;
    }
    --host_faults.live_threads;
    if (me != nullptr && rec) {
        // Waits on the board's clock until the target has finished. Going straight into
        // pthread_join would block this thread while the clock still counts it as running, and
        // virtual time would stand still.
        b.clock.wait_finished(me, rec.get(), lk);
    }
    // The target needs the board lock to mark itself finished, or for platform calls of its own,
    // so a join with the lock held could deadlock.
    lk.unlock();
    const int rc = ::pthread_join(thread, result);
    lk.lock();
    log_simple(b, Ev::ThreadJoin, nullptr, rc);
    return rc;
}

int sim_mutex_lock(pthread_mutex_t* mutex) {
    Board::Impl& b = the();
    BoardLock lk(b.lock);
    if (b.clock.self() != nullptr) {
        const int rc = b.clock.mutex_lock(mutex, lk);
        if (rc == 0) {
            log_simple(b, Ev::LockTake, mutex);
        }
        return rc;
    }
    // The thread that holds the mutex needs the board lock to give it back through
    // sim_mutex_unlock. Waiting for the mutex with the board lock held would therefore deadlock.
    lk.unlock();
    const int rc = ::pthread_mutex_lock(mutex);
    lk.lock();
    if (rc == 0) {
        log_simple(b, Ev::LockTake, mutex);
    }
    return rc;
}

int sim_mutex_unlock(pthread_mutex_t* mutex) {
    Board::Impl& b = the();
    BoardLock lk(b.lock);
    if (b.clock.self() != nullptr) {
        const int rc = b.clock.mutex_unlock(mutex);
        if (rc == 0) {
            log_simple(b, Ev::LockGive, mutex);
        }
        return rc;
    }
    // Logged before the release, so that the next holder's take comes after.
    log_simple(b, Ev::LockGive, mutex);
    lk.unlock();
    return ::pthread_mutex_unlock(mutex);
}

int sim_sem_wait(sem_t* sem) {
    Board::Impl& b = the();
    BoardLock lk(b.lock);
    if (b.clock.self() != nullptr) {
        // A deadline of -1 means no limit, so a failure cannot be a timeout; it is reported as a
        // deadlock.
        if (!b.clock.sem_wait(sem, -1, lk)) {
            errno = EDEADLK;
            return -1;
        }
        log_simple(b, Ev::SemWait, sem);
        return 0;
    }
    lk.unlock();
    int rc;
    // Signals do not end the wait: the call starts again on EINTR, so callers do not see that
    // error from here.
    do {
        rc = ::sem_wait(sem);
    } while (rc != 0 && errno == EINTR);
    // Kept aside because taking the lock and logging may change errno before it is handed back.
    const int err = errno;
    lk.lock();
    if (rc == 0) {
        log_simple(b, Ev::SemWait, sem);
    }
    errno = err;
    return rc;
}

int sim_sem_post(sem_t* sem) {
    Board::Impl& b = the();
    BoardLock lk(b.lock);
    b.clock.self();
    // The real semaphore is raised on both kinds of time. On virtual time the clock is told as
    // well, since waiters there wait in the clock and not in the host's sem_wait.
    const int rc = ::sem_post(sem);
    const int err = errno;
    log_simple(b, Ev::SemPost, sem, rc);
    if (rc == 0 && b.clock.mode() == TimeMode::Virtual) {
        b.clock.sem_posted(sem);
    }
    errno = err;
    return rc;
}

// The names are collected once, here, so a line exported later does not appear in a handle that is
// already open. Open faults apply as in sim_open, and both calls count towards the same rule when
// they name the same path.
DIR* sim_opendir(const char* path) {
    Board::Impl& b = the();
    BoardLock lk(b.lock);
    b.clock.self();
    LogEntry e;
    e.kind = Ev::Open;
    e.path = path != nullptr ? path : "";
    e.text = "dir";
    auto dir = std::make_unique<OpenDir>();
    dir->path = e.path;
    int err = 0;
    if (path == nullptr) {
        err = EFAULT;
    } else if (const FileFault* fault = b.file_fault(e.path, true)) {
        err = fault->err;
    } else if (!b.sysfs.list(e.path, &dir->names)) {
        err = b.sysfs.kind(e.path) == Sysfs::Kind::File ? ENOTDIR : ENOENT;
    }
    DIR* handle = nullptr;
    if (err == 0) {
        // The address of the listing is the handle; nothing ever looks inside.
        handle = reinterpret_cast<DIR*>(dir.get());
        // std::move is only a cast, so dir.get() still yields the address for the key; ownership
        // passes when the assignment itself runs.
        b.dirs[dir.get()] = std::move(dir);
    }
    e.result = handle != nullptr ? 0 : -1;
    e.err = err;
    b.log(std::move(e));
    errno = err;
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
    // The position moves on before it serves as inode number, so the first entry gets 1 and none
    // gets 0.
    const std::string& name = dir.names[dir.next++];
    // The entry belongs to the handle: the returned pointer holds until the next sim_readdir on
    // that handle overwrites it or sim_closedir drops it. Clearing it first also leaves a
    // terminating zero behind the copied name, which is cut to one byte less than the field.
    dir.entry = {};
    dir.entry.d_ino = dir.next;
    // Names starting with gpiochip count as links in any directory, other gpio names only directly
    // under /sys/class/gpio. There gpio17 is a link, while export is a regular file.
    const bool link = name.compare(0, 8, "gpiochip") == 0 ||
                      (dir.path == "/sys/class/gpio" && name.compare(0, 4, "gpio") == 0);
    dir.entry.d_type = name == "." || name == ".." ? DT_DIR : link ? DT_LNK : DT_REG;
    name.copy(dir.entry.d_name, sizeof(dir.entry.d_name) - 1);
    return &dir.entry;
}

int sim_closedir(DIR* handle) {
    Board::Impl& b = the();
    BoardLock lk(b.lock);
    b.clock.self();
    auto it = b.dirs.find(handle);
    LogEntry e;
    e.kind = Ev::Close;
    int err = 0;
    if (it == b.dirs.end()) {
        err = EBADF;
    } else {
        e.path = it->second->path;
        b.dirs.erase(it);
    }
    e.result = err ? -1 : 0;
    e.err = err;
    b.log(std::move(e));
    errno = err;
    return err ? -1 : 0;
}

int sim_stat(const char* path, struct stat* st) {
    Board::Impl& b = the();
    BoardLock lk(b.lock);
    b.clock.self();
    LogEntry e;
    e.kind = Ev::Open;
    e.path = path != nullptr ? path : "";
    // Stat and opendir are both logged as Ev::Open; the texts "stat" and "dir" tell them apart
    // from a file open. File fault rules are not consulted here.
    e.text = "stat";
    int err = 0;
    if (path == nullptr || st == nullptr) {
        err = EFAULT;
    } else if (e.path == kI2cPath) {
        if (!b.options.i2c_device) {
            err = ENOENT;
        } else {
            *st = {};
            st->st_mode = S_IFCHR | 0660;
        }
    } else {
        const Sysfs::Kind kind = b.sysfs.kind(e.path);
        if (kind == Sysfs::Kind::Missing) {
            err = ENOENT;
        } else {
            *st = {};
            st->st_mode = kind == Sysfs::Kind::Directory ? S_IFDIR | 0755 : S_IFREG | 0644;
            // Files and directories alike report 4096 bytes, so the size says nothing about how
            // much a read returns.
            st->st_size = 4096;
        }
    }
    e.result = err ? -1 : 0;
    e.err = err;
    b.log(std::move(e));
    errno = err;
    return err ? -1 : 0;
}

// Timed semaphore wait on the board's clock (virtual time moves meanwhile).
int sim_sem_timedwait(sem_t* sem, unsigned int usec) {
    // Interrupted waits are taken up again inside, so EINTR does not come out, and any wait that
    // ends without the semaphore counts as a timeout.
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
        // On virtual time neither the handle nor the parameters are looked at.
        if (b.clock.mode() == TimeMode::Virtual) {
            return 0;
        }
    }
    const int rc = ::pthread_setschedparam(thread, policy, param);
    // Only EPERM is hidden; other errors, such as EINVAL for a bad priority, still reach the
    // caller.
    return rc == EPERM ? 0 : rc;
}

// Positional, in the member order of vorn_platform. The members after thread_setschedparam get no
// initialiser and are null, which the table's contract allows: the driver then measures time on
// gettimeofday, and so sees the shifts made by shift_wall_clock.
const vorn_platform kPlatform = {
    sim_open,          sim_read,          sim_write,
    sim_close,         sim_ioctl,         sim_gettimeofday,
    sim_time,          sim_usleep,        sim_sleep,
    sim_thread_create, sim_thread_join,   sim_mutex_lock,
    sim_mutex_unlock,  sim_sem_wait,      sim_sem_post,
    sim_opendir,       sim_readdir,       sim_closedir,
    sim_stat,          sim_sem_timedwait, sim_thread_setschedparam,
};

// Runs at exit through atexit, because the board itself is never destroyed. The clock is shut down
// first, then its event thread stopped, then the modem reset.
void shut_down_board() {
    Board::Impl& b = the();
    {
        BoardLock lk(b.lock);
        b.clock.shut_down();
    }
    // Called without the board lock, as in reset(), so that an event thread in need of the lock
    // can still come to its end.
    b.clock.stop_event_thread();
    // The modem's socket and its reader thread end here rather than run on
    // through the rest of the process's teardown.
    BoardLock lk(b.lock);
    if (b.modem) {
        b.modem->reset();
    }
}

}  // namespace

// --- Inside ----------------------------------------------------------------

Board::Impl::Impl() : clock(lock), bridge(*this), sysfs(*this), host(*this) {
    // Turns the clock's messages into notes in the log. log() does not lock, so the clock has to
    // report with the board lock held.
    clock.set_reporter([this](const std::string& text) {
        LogEntry e;
        e.kind = Ev::Note;
        e.text = "board: " + text;
        log(std::move(e));
    });
}

int Board::Impl::thread_id() {
    // One thread cannot clear another's thread-local id, so reset() raises the generation instead
    // and each thread notices here that its number is stale. After a reset the first thread to ask
    // gets 0, the next 1.
    if (t_id.generation != id_generation) {
        t_id.generation = id_generation;
        t_id.id = next_thread_id++;
    }
    return t_id.id;
}

void Board::Impl::log(LogEntry entry) {
    if (!logging) {
        return;
    }
    // Time and thread are stamped here, so callers leave both fields alone.
    entry.t_us = now();
    entry.thread = thread_id();
    entries.push_back(std::move(entry));
    // The oldest entries go first once the capacity is passed; a capacity of 0 keeps none.
    while (entries.size() > options.log_capacity) {
        entries.pop_front();
    }
}

// Finds the rule that makes this operation fail, or null to let it pass. Rules are tried in the
// order they were added, and the first one due ends the search, so later rules do not count that
// operation. The pointer leads into the rule list and holds only while the board lock does.
const FileFault* Board::Impl::file_fault(const std::string& path, bool on_open) {
    for (FileRule& r : file_faults) {
        const FileFault& f = r.rule;
        if (f.path != path || f.on_open != on_open) {
            continue;
        }
        ++r.seen;
        // With skip 2 and count 1, the first two matching operations pass, the third fails and the
        // fourth passes again. A negative count goes on failing without end.
        if (r.seen <= f.skip || (f.count >= 0 && r.failed >= f.count)) {
            continue;
        }
        ++r.failed;
        return &f;
    }
    return nullptr;
}

void Board::Impl::host_line_written(int gpio, int level) {
    LogEntry e;
    e.kind = Ev::Pin;
    e.addr = gpio;
    e.result = level;
    log(std::move(e));
    // The bridge's power is brought up to date before the modem hears of the line, so a model that
    // looks at the bridge finds the new state.
    bridge.update_power();
    if (modem) {
        modem->on_host_line(gpio, level);
    }
}

int64_t Host::now_us() const {
    // The lock is recursive, so a modem can call back into Host from code that already runs under
    // it, such as its reset() inside Board::reset.
    BoardLock lk(board_.lock);
    return board_.now();
}

void Host::schedule(int64_t at_us, std::function<void()> fn) {
    BoardLock lk(board_.lock);
    board_.clock.schedule(at_us, std::move(fn));
}

void Host::to_host(int channel, const void* bytes, size_t count) {
    BoardLock lk(board_.lock);
    // Channels are 1 and 2 on this side and 0 and 1 in the bridge. Bytes for any other channel are
    // dropped without an error.
    if (channel == 1 || channel == 2) {
        board_.bridge.to_host(channel - 1, static_cast<const uint8_t*>(bytes), count);
    }
}

void Host::set_status(int level) {
    BoardLock lk(board_.lock);
    // Drives input bit 1 of the bridge's second channel, the one Host numbers 2.
    board_.bridge.set_input(1, 1, level);
}

int Host::host_line(int gpio) const {
    BoardLock lk(board_.lock);
    return board_.sysfs.output_level(gpio);
}

int Host::bridge_output(int channel, int bit) const {
    BoardLock lk(board_.lock);
    if (channel != 1 && channel != 2) {
        return -1;
    }
    return board_.bridge.output_level(channel - 1, bit);
}

// Lets a caller hold the board still over several calls; being recursive, the lock can be taken
// again by each of them.
std::recursive_mutex& Host::lock() {
    return board_.lock;
}

void Host::note(const std::string& text) {
    BoardLock lk(board_.lock);
    LogEntry e;
    e.kind = Ev::Note;
    e.text = text;
    board_.log(std::move(e));
}

// --- Board -----------------------------------------------------------------

void set_kernel_gpio(BoardOptions& options, int base, const std::string& label) {
    options.gpio_base = base;
    options.gpio_label = label;
    options.gpio_other_chips.clear();
    if (label == "pinctrl-bcm2711" || label == "pinctrl-bcm2835") {
        // The firmware's GPIO expander right above the header's lines.
        options.gpio_ngpio = label == "pinctrl-bcm2711" ? 58 : 54;
        // With base 512 and 58 lines, the expander covers 570 to 577.
        options.gpio_other_chips.push_back({base + options.gpio_ngpio, 8, "raspberrypi-exp-gpio"});
    } else if (label == "pinctrl-rp1") {
        // The SoC's own banks below the RP1's lines (512 to 570 under 571).
        options.gpio_ngpio = 54;
        // The lowest neighbour starts 59 below the base, so a smaller base would give negative
        // line numbers; the list then stays empty.
        if (base < 59) {
            return;
        }
        // The four banks fill the 59 numbers below the base without a gap. For base 571 they are
        // 512 to 543, 544 to 547, 548 to 564 and 565 to 570.
        options.gpio_other_chips = {
            {base - 59, 32, "gpio-brcmstb@107d508500"},
            {base - 27, 4, "gpio-brcmstb@107d508520"},
            {base - 23, 17, "gpio-brcmstb@107d517c00"},
            {base - 6, 6, "gpio-brcmstb@107d517c20"},
        };
    } else {
        options.gpio_ngpio = 54;
    }
}

Board& board() {
    static Board* const instance = new Board();  // lives until the process ends
    return *instance;
}

Board::Board() : impl_(std::make_unique<Impl>()) {
    // The static in board() is still being initialised at this point, so nothing that reset() runs
    // on this thread may call board() or the(). reset() itself works on impl_.
    reset();
    std::atexit(shut_down_board);
}

Board::~Board() = default;

Board::Impl& Board::impl() {
    return *impl_;
}

void Board::reset(const BoardOptions& options) {
    Impl& b = *impl_;
    // Stopped before the state below is replaced, and outside the lock. It starts again at the
    // end, once the new state is complete, and only for real time.
    b.clock.stop_event_thread();
    {
        BoardLock lk(b.lock);
        b.options = options;
        b.clock.reset(options.time);
        b.files.clear();
        b.next_fd = kFirstFd;
        b.dirs.clear();
        b.bus_faults.clear();
        b.file_faults.clear();
        // Threads that live across a reset stay counted until joined.
        const int live = host_faults.live_threads;
        host_faults = HostFaults();
        host_faults.live_threads = live;
        b.entries.clear();
        // Logging is on again after a reset, even if set_logging had turned it off.
        b.logging = true;
        ++b.id_generation;
        b.next_thread_id = 0;
        b.sysfs.reset(options);
        b.bridge.reset(options.uart_baud, options.rx_flow_control);
        b.rtc_present = true;
        b.bridge_pointer.clear();
        b.reset_rtc();
        if (b.modem) {
            // The modem model stays in place across a reset and only returns to its own starting
            // state.
            b.modem->reset();
        }
    }
    if (options.time == TimeMode::Real) {
        b.clock.start_event_thread();
    }
}

const BoardOptions& Board::options() const {
    // A reference to the live options, not a copy: the next reset() changes what it shows.
    return impl_->options;
}

const vorn_platform* Board::platform() {
    return &kPlatform;
}

int64_t Board::now_us() const {
    BoardLock lk(impl_->lock);
    return impl_->now();
}

int64_t Board::epoch_us() const {
    BoardLock lk(impl_->lock);
    return wall_us(*impl_);
}

// Unlike the sleeps of the platform table, this one leaves no log entry. A negative length counts
// as 0.
void Board::sleep_us(int64_t us) {
    Impl& b = *impl_;
    BoardLock lk(b.lock);
    if (ThreadRec* me = b.clock.self()) {
        b.clock.block(me, b.clock.now() + std::max<int64_t>(us, 0), lk);
        return;
    }
    lk.unlock();
    std::this_thread::sleep_for(std::chrono::microseconds(us));
}

// Calls done() between sleeps, without holding the board lock, until it is true or the limit has
// passed.
bool Board::wait_until(const std::function<bool()>& done, int64_t limit_us, int64_t step_us) {
    const int64_t start = now_us();
    for (;;) {
        if (done()) {
            return true;
        }
        const int64_t left = start + limit_us - now_us();
        if (left <= 0) {
            // One last look at the limit, so that a change during the final sleep still counts.
            return done();
        }
        // The step is at least 1 us, so that a step of 0 still lets virtual time move, and never
        // longer than what is left. A limit of 1000 with step 300 sleeps 300, 300, 300 and 100 on
        // virtual time.
        sleep_us(std::min(std::max<int64_t>(step_us, 1), left));
    }
}

// A negative limit waits without end. True means the semaphore was taken, and only then is the
// wait logged.
bool Board::sem_wait_for(sem_t* sem, int64_t limit_us) {
    Impl& b = *impl_;
    BoardLock lk(b.lock);
    if (b.clock.self() != nullptr) {
        // The clock takes a point in time, not a length, so the limit is added to the present
        // time; -1 stands for no deadline.
        const bool taken = b.clock.sem_wait(sem, limit_us < 0 ? -1 : b.now() + limit_us, lk);
        if (taken) {
            log_simple(b, Ev::SemWait, sem);
        }
        return taken;
    }
    // sim_sem_post needs the board lock, so waiting with it held would keep the post from ever
    // arriving.
    lk.unlock();
    int rc;
    if (limit_us < 0) {
        do {
            rc = ::sem_wait(sem);
        } while (rc != 0 && errno == EINTR);
    } else {
        struct timespec deadline {};
        clock_gettime(CLOCK_REALTIME, &deadline);
        // Carries whole seconds out of the nanoseconds, which must stay below 1000000000. From
        // 900000000 ns, a limit of 1250000 us gives 1150000000, hence 2 s more and 150000000 ns.
        const int64_t ns = deadline.tv_nsec + (limit_us % 1000000) * 1000;
        deadline.tv_sec += static_cast<time_t>(limit_us / 1000000 + ns / 1000000000);
        deadline.tv_nsec = static_cast<long>(ns % 1000000000);
        do {
            rc = ::sem_timedwait(sem, &deadline);
        } while (rc != 0 && errno == EINTR);
    }
    lk.lock();
    if (rc == 0) {
        log_simple(b, Ev::SemWait, sem);
    }
    return rc == 0;
}

struct Board::Thread::State {
    std::thread thread;
    std::shared_ptr<ThreadRec> rec;  // null in real time
};

Board::Thread::Thread(Thread&&) noexcept = default;

Board::Thread& Board::Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        if (joinable()) {
            // The old state must be joined before it is replaced, because destroying a std::thread
            // that is still joinable terminates the program.
            join();
        }
        state_ = std::move(other.state_);
    }
    return *this;
}

// Waits for the body to return, so a Thread that spawn returns and nobody keeps blocks right where
// it is dropped.
Board::Thread::~Thread() {
    if (joinable()) {
        join();
    }
}

bool Board::Thread::joinable() const {
    return state_ && state_->thread.joinable();
}

void Board::Thread::join() {
    if (!joinable()) {
        return;
    }
    if (state_->rec) {
        Impl& b = the();
        BoardLock lk(b.lock);
        if (ThreadRec* me = b.clock.self()) {
            // The same two steps as sim_thread_join: first wait on the board's clock, then, with
            // the lock released, join the host thread.
            b.clock.wait_finished(me, state_->rec.get(), lk);
        }
    }
    state_->thread.join();
}

// Starts a thread that takes part in the board's time. It does not pass through the platform
// table, so seam_threads does not count it and fail_thread_creation does not affect it.
Board::Thread Board::spawn(std::function<void()> body) {
    Thread t;
    t.state_ = std::make_shared<Thread::State>();
    {
        BoardLock lk(impl_->lock);
        impl_->clock.self();
        // Registered before the thread exists, so virtual time cannot run on in the gap before its
        // first step.
        t.state_->rec = impl_->clock.preregister();
    }
    std::shared_ptr<ThreadRec> rec = t.state_->rec;
    t.state_->thread = std::thread([rec, body = std::move(body)] {
        Impl& b = the();
        if (rec) {
            BoardLock lk(b.lock);
            b.clock.adopt(rec);
        }
        body();
        if (rec) {
            BoardLock lk(b.lock);
            b.clock.finish(rec);
        }
    });
    return t;
}

void Board::schedule(int64_t at_us, std::function<void()> fn) {
    BoardLock lk(impl_->lock);
    impl_->clock.schedule(at_us, std::move(fn));
}

bool Board::exported(int gpio) const {
    BoardLock lk(impl_->lock);
    return impl_->sysfs.exported(gpio);
}

std::string Board::direction(int gpio) const {
    BoardLock lk(impl_->lock);
    return impl_->sysfs.direction(gpio);
}

int Board::host_level(int gpio) const {
    BoardLock lk(impl_->lock);
    return impl_->sysfs.level(gpio);
}

void Board::preset_gpio(int gpio, const std::string& direction, int value) {
    BoardLock lk(impl_->lock);
    // Any direction other than exactly "out" is handed on as not an output.
    impl_->sysfs.preset(gpio, direction == "out", value);
}

void Board::add_file_fault(const FileFault& fault) {
    BoardLock lk(impl_->lock);
    // Both counters start at 0. The rule goes to the back, so an older one for the same path is
    // tried first.
    impl_->file_faults.push_back({fault, 0, 0});
}

bool Board::bridge_powered() const {
    BoardLock lk(impl_->lock);
    return impl_->bridge.operational();
}

uint8_t Board::reg(int addr, uint8_t r) const {
    BoardLock lk(impl_->lock);
    // A negative channel means that no bridge channel has this address. Here and in the methods
    // below that take an address, a read then gives 0 or an empty string and a write does nothing.
    const int ch = Bridge::channel_of(addr);
    return ch < 0 ? 0 : impl_->bridge.stored(ch, r);
}

void Board::set_reg(int addr, uint8_t r, uint8_t v) {
    BoardLock lk(impl_->lock);
    const int ch = Bridge::channel_of(addr);
    if (ch >= 0) {
        impl_->bridge.set_stored(ch, r, v);
    }
}

void Board::set_input(int addr, int bit, int level) {
    BoardLock lk(impl_->lock);
    const int ch = Bridge::channel_of(addr);
    if (ch >= 0) {
        impl_->bridge.set_input(ch, bit, level);
    }
}

int Board::tx_level(int addr) const {
    BoardLock lk(impl_->lock);
    const int ch = Bridge::channel_of(addr);
    return ch < 0 ? 0 : impl_->bridge.tx_level(ch);
}

int Board::rx_level(int addr) const {
    BoardLock lk(impl_->lock);
    const int ch = Bridge::channel_of(addr);
    return ch < 0 ? 0 : impl_->bridge.rx_level(ch);
}

void Board::inject(int addr, const std::string& bytes) {
    BoardLock lk(impl_->lock);
    const int ch = Bridge::channel_of(addr);
    if (ch >= 0) {
        // The same way into the bridge that Host::to_host uses, but without a modem taking part.
        impl_->bridge.to_host(ch, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
}

void Board::set_rx_rate(int addr, int64_t bytes_per_s) {
    BoardLock lk(impl_->lock);
    const int ch = Bridge::channel_of(addr);
    if (ch >= 0) {
        impl_->bridge.set_rx_rate(ch, bytes_per_s);
    }
}

int64_t Board::rx_overruns(int addr) const {
    BoardLock lk(impl_->lock);
    const int ch = Bridge::channel_of(addr);
    return ch < 0 ? 0 : impl_->bridge.rx_overruns(ch);
}

size_t Board::rx_pending(int addr) const {
    BoardLock lk(impl_->lock);
    const int ch = Bridge::channel_of(addr);
    return ch < 0 ? 0 : impl_->bridge.rx_pending(ch);
}

std::string Board::take_sent(int addr) {
    BoardLock lk(impl_->lock);
    const int ch = Bridge::channel_of(addr);
    return ch < 0 ? std::string() : impl_->bridge.take_sent(ch);
}

void Board::set_tx_draining(int addr, bool draining) {
    BoardLock lk(impl_->lock);
    const int ch = Bridge::channel_of(addr);
    if (ch >= 0) {
        impl_->bridge.set_tx_draining(ch, draining);
    }
}

void Board::add_bus_fault(const BusFault& fault) {
    BoardLock lk(impl_->lock);
    impl_->bus_faults.push_back({fault, 0, 0});
}

void Board::fail_thread_creation(int count, int err) {
    BoardLock lk(impl_->lock);
    // Replaces the earlier setting rather than adding to it; a count of 0 lets creations succeed
    // again.
    host_faults.thread_failures = count;
    host_faults.thread_err = err;
}

void Board::shift_wall_clock(int64_t delta_us) {
    BoardLock lk(impl_->lock);
    // Shifts add up: 5 s forward and then 2 s back leaves the wall clock 3 s ahead.
    host_faults.wall_shift_us += delta_us;
}

int Board::seam_threads() const {
    BoardLock lk(impl_->lock);
    return host_faults.live_threads;
}

void Board::clear_faults() {
    BoardLock lk(impl_->lock);
    // Only bus and file rules go. Thread creation failures and the wall clock shift stay until
    // they are set anew or the board is reset.
    impl_->bus_faults.clear();
    impl_->file_faults.clear();
}

bool Board::rtc_present() const {
    BoardLock lk(impl_->lock);
    return impl_->rtc_present;
}

void Board::set_rtc_present(bool present) {
    BoardLock lk(impl_->lock);
    impl_->rtc_present = present;
}

uint8_t Board::rtc_reg(uint8_t r) const {
    BoardLock lk(impl_->lock);
    // The index wraps at 16, so register 19 reads register 3.
    return impl_->rtc[r % 16];
}

void Board::set_modem(std::unique_ptr<ModemModel> modem) {
    BoardLock lk(impl_->lock);
    // The board owns the model, and the one before it is destroyed here, under the lock. A null
    // argument leaves the board without a modem.
    impl_->modem = std::move(modem);
    if (impl_->modem) {
        impl_->modem->attach(&impl_->host);
    }
}

ModemModel* Board::modem_model() const {
    BoardLock lk(impl_->lock);
    // The pointer stays the board's and is good only until set_modem replaces the model.
    return impl_->modem.get();
}

std::vector<LogEntry> Board::log() const {
    BoardLock lk(impl_->lock);
    // A copy, so the caller can go through it without the lock while threads go on logging.
    return std::vector<LogEntry>(impl_->entries.begin(), impl_->entries.end());
}

void Board::clear_log() {
    BoardLock lk(impl_->lock);
    impl_->entries.clear();
}

void Board::set_logging(bool on) {
    BoardLock lk(impl_->lock);
    impl_->logging = on;
}

void Board::note(const std::string& text) {
    impl_->host.note(text);
}

}  // namespace vornsim
