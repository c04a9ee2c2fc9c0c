// The production platform table: direct calls of the POSIX functions, adding
// nothing (no configuration, no logging).
#include "posix_platform.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <sys/timex.h>

#include "monotonic_wait.h"

namespace {

// Hands each platform call on to the C library and returns its result as it came, leaving errno as
// the call set it. The functions are local to this unit and are reached through the constant table
// at the end. They keep no state of their own, so the rules on order and ownership are those of
// the calls behind them.
int posix_open(const char* path, int flags) {
    return ::open(path, flags);
}
ssize_t posix_read(int fd, void* buf, size_t count) {
    return ::read(fd, buf, count);
}
ssize_t posix_write(int fd, const void* buf, size_t count) {
    return ::write(fd, buf, count);
}
int posix_close(int fd) {
    return ::close(fd);
}
int posix_ioctl(int fd, unsigned long request, unsigned long arg) {
    // ioctl is variadic, so the argument travels as an unsigned long; on Linux that type is as
    // wide as a pointer, which lets requests that take an address pass through unchanged.
    return ::ioctl(fd, request, arg);
}
int posix_gettimeofday(struct timeval* tv) {
    return ::gettimeofday(tv, nullptr);
}
time_t posix_time(time_t* out) {
    return ::time(out);
}
// The table takes plain unsigned microseconds, which useconds_t holds whole.
static_assert(sizeof(useconds_t) >= sizeof(unsigned int) && static_cast<useconds_t>(-1) > 0,
              "useconds_t holds every unsigned int");
int posix_usleep(unsigned int usec) {
    return ::usleep(static_cast<useconds_t>(usec));
}
unsigned int posix_sleep(unsigned int seconds) {
    return ::sleep(seconds);
}
int posix_thread_create(pthread_t* thread, void* (*start)(void*), void* arg) {
    // Null attributes give the defaults, among them a joinable thread, which posix_thread_join
    // depends on.
    return ::pthread_create(thread, nullptr, start, arg);
}
int posix_thread_join(pthread_t thread, void** result) {
    return ::pthread_join(thread, result);
}
int posix_mutex_lock(pthread_mutex_t* mutex) {
    return ::pthread_mutex_lock(mutex);
}
int posix_mutex_unlock(pthread_mutex_t* mutex) {
    return ::pthread_mutex_unlock(mutex);
}
int posix_sem_wait(sem_t* sem) {
    return ::sem_wait(sem);
}
int posix_sem_post(sem_t* sem) {
    return ::sem_post(sem);
}
DIR* posix_opendir(const char* path) {
    return ::opendir(path);
}
struct dirent* posix_readdir(DIR* dir) {
    return ::readdir(dir);
}
int posix_closedir(DIR* dir) {
    return ::closedir(dir);
}
int posix_stat(const char* path, struct stat* st) {
    return ::stat(path, st);
}
// On the monotonic clock, so that a change of the wall clock does not
// lengthen or shorten the wait.
int posix_sem_timedwait(sem_t* sem, unsigned int usec) {
    return vorn::sem_wait_monotonic(sem, usec);
}
int posix_thread_setschedparam(pthread_t thread, int policy, const struct sched_param* param) {
    return ::pthread_setschedparam(thread, policy, param);
}
int posix_clock_monotonic(struct timespec* ts) {
    return ::clock_gettime(CLOCK_MONOTONIC, ts);
}
int posix_adjtimex(struct timex* buf) {
    return ::adjtimex(buf);
}
int posix_settimeofday(const struct timeval* tv) {
    return ::settimeofday(tv, nullptr);
}

}  // namespace

// The initialisers are positional and must follow the member order of struct vorn_platform. Many
// swaps fail to compile because the signatures differ, but pairs of one type, such as mutex_lock
// with mutex_unlock or sem_wait with sem_post, would change places silently.
extern "C" const struct vorn_platform vorn_posix_platform = {
    posix_open,
    posix_read,
    posix_write,
    posix_close,
    posix_ioctl,
    posix_gettimeofday,
    posix_time,
    posix_usleep,
    posix_sleep,
    posix_thread_create,
    posix_thread_join,
    posix_mutex_lock,
    posix_mutex_unlock,
    posix_sem_wait,
    posix_sem_post,
    posix_opendir,
    posix_readdir,
    posix_closedir,
    posix_stat,
    posix_sem_timedwait,
    posix_thread_setschedparam,
    posix_clock_monotonic,
    posix_adjtimex,
    posix_settimeofday,
};
