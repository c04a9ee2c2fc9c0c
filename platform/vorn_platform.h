/*
 * The platform seam.
 *
 * Every call the driver (and nelo-init) makes to the operating system goes
 * through one table of function pointers: the i2c-dev device and the sysfs
 * GPIO files (with the listing of the GPIO tree), the wall clock and the
 * monotonic clock, the kernel's clock synchronisation and the setting of the
 * system clock, sleeps, threads and their scheduling, the bus lock and
 * semaphore waits.  In
 * production the table is a plain pass-through to the POSIX calls
 * (posix_platform.h).  The board simulator fills the same table with a
 * simulated board and, optionally, a virtual clock.
 *
 * Each entry has the signature and errno behaviour of the POSIX call it
 * stands for; ioctl takes its third argument as an integer, which carries
 * either a value (I2C_SLAVE) or a pointer (I2C_SMBUS, I2C_RDWR), and usleep
 * takes plain unsigned microseconds.
 *
 * The header is plain C11 and POSIX, so that C programs can fill the table.
 */
#ifndef VORN_PLATFORM_H
#define VORN_PLATFORM_H

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <stddef.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/timex.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(VORN_BUILDING_LIBRARY)
#define VORN_EXPORT __attribute__((visibility("default")))
#else
#define VORN_EXPORT
#endif

struct vorn_platform {
    /* Files: /dev/i2c-1 and the sysfs GPIO tree. */
    int (*open)(const char* path, int flags);
    ssize_t (*read)(int fd, void* buf, size_t count);
    ssize_t (*write)(int fd, const void* buf, size_t count);
    int (*close)(int fd);
    int (*ioctl)(int fd, unsigned long request, unsigned long arg);

    /* The wall clock (getmsec, the time stamps of nelo-init) and sleeps,
     * which take a length, not a point in time. */
    int (*gettimeofday)(struct timeval* tv);
    time_t (*time)(time_t* out);
    int (*usleep)(unsigned int usec);
    unsigned int (*sleep)(unsigned int seconds);

    /* Threads and the waits that can block for long. */
    int (*thread_create)(pthread_t* thread, void* (*start)(void*), void* arg);
    int (*thread_join)(pthread_t thread, void** result);
    int (*mutex_lock)(pthread_mutex_t* mutex);
    int (*mutex_unlock)(pthread_mutex_t* mutex);
    int (*sem_wait)(sem_t* sem);
    int (*sem_post)(sem_t* sem);

    /*
     * Listing of the sysfs GPIO tree, to find which GPIO controller carries
     * the header (gpiochipN entries).  Optional: a table that leaves them
     * NULL lists no controllers, and the header's lines keep their own
     * numbers.  A DIR handle is only ever passed back to the same table.
     */
    DIR* (*opendir)(const char* path);
    struct dirent* (*readdir)(DIR* dir);
    int (*closedir)(DIR* dir);
    int (*stat)(const char* path, struct stat* st);

    /*
     * Optional: a table that leaves them NULL still works, with the waits
     * that can end early taking their whole time and the receive thread at
     * its default priority.
     *
     * sem_timedwait waits at most `usec` microseconds for the semaphore,
     * measured on the table's monotonic clock (a step of the wall clock
     * neither lengthens nor shortens it): 0 when it was taken, -1 with
     * errno ETIMEDOUT when the time ran out (or EINTR).
     * thread_setschedparam is pthread_setschedparam: 0 or an error number
     * (EPERM where the process may not use the policy or priority).
     */
    int (*sem_timedwait)(sem_t* sem, unsigned int usec);
    int (*thread_setschedparam)(pthread_t thread, int policy, const struct sched_param* param);

    /*
     * Time that does not jump, and the system clock.  Each entry is
     * optional on its own; a table that leaves one NULL still attaches and
     * works, as said for each.
     *
     * clock_monotonic is clock_gettime(CLOCK_MONOTONIC, ts): a clock that
     * no change of the system time moves.  Every time limit, pause and
     * deadline of the driver is measured on it, so that a wall clock
     * stepped by a time daemon neither holds a wait nor ends it early.
     * NULL (or a call that fails): the driver measures on gettimeofday and
     * takes a step back of that clock as no time passed, so a step back
     * does not hold a wait; a step forward still ends waits early.
     *
     * adjtimex is adjtimex(2), only ever called with modes 0 (a read): its
     * result is the kernel's clock state, TIME_ERROR while the system clock
     * is not synchronised to a time source, or -1 with errno.  nelo-init
     * writes the board's real-time clock only from a synchronised system
     * clock.  NULL: the system clock counts as synchronised.
     *
     * settimeofday is settimeofday(tv, NULL): sets the system clock, which
     * nelo-init --rtc-to-system does from the board's clock (it needs
     * CAP_SYS_TIME; EPERM otherwise).  NULL: the system clock cannot be
     * set, and that option says so.
     */
    int (*clock_monotonic)(struct timespec* ts);
    int (*adjtimex)(struct timex* buf);
    int (*settimeofday)(const struct timeval* tv);
};

/*
 * Routes every later platform call of libvorn through `platform`; NULL
 * restores the POSIX pass-through.  Attach before bring-up (lte_open), while
 * no receive thread runs.  Returns 1 when the table was taken, 0 when it was
 * refused because a receive thread is running or a required entry (open to
 * sem_post) is missing, or the listing of the GPIO tree is only in part.  The
 * entries from sem_timedwait on are optional, each as its comment says.
 */
VORN_EXPORT int vorn_platform_attach(const struct vorn_platform* platform);

#ifdef __cplusplus
}
#endif

#endif
