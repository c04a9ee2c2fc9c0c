// A timed semaphore wait measured on the monotonic clock, so that a step of
// the wall clock (a time daemon setting the system time) neither holds the
// wait nor ends it early.  sem_timedwait takes a wall-clock deadline and
// would do both.
//
// Where the C library has sem_clockwait (glibc 2.30 and later) the wait is
// one call; elsewhere it polls the semaphore between monotonic sleeps of at
// most a millisecond.  Header-only, for the POSIX platform table, the
// simulated board's real-time waits and the Node.js addons' waiting thread.
#pragma once

#include <errno.h>
#include <semaphore.h>
#include <time.h>

namespace vorn {

// The monotonic clock `usec` microseconds from now.
inline timespec monotonic_deadline(unsigned int usec) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    const long ns = deadline.tv_nsec + static_cast<long>(usec % 1000000u) * 1000L;
    deadline.tv_sec += static_cast<time_t>(usec / 1000000u) + ns / 1000000000L;
    deadline.tv_nsec = ns % 1000000000L;
    return deadline;
}

// The wait without sem_clockwait: a look at the semaphore, then a monotonic
// sleep of at most a millisecond, until it is taken or the time ran out.
inline int sem_wait_monotonic_polling(sem_t* sem, unsigned int usec) {
    constexpr long STEP_NS = 1000000L;
    const timespec deadline = monotonic_deadline(usec);
    for (;;) {
        if (sem_trywait(sem) == 0) {
            return 0;
        }
        if (errno != EAGAIN) {
            return -1;
        }
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long long left_ns =
            static_cast<long long>(deadline.tv_sec - now.tv_sec) * 1000000000LL +
            (deadline.tv_nsec - now.tv_nsec);
        if (left_ns <= 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        const timespec step{0, left_ns < STEP_NS ? static_cast<long>(left_ns) : STEP_NS};
        const int rc = clock_nanosleep(CLOCK_MONOTONIC, 0, &step, nullptr);
        if (rc != 0) {
            errno = rc;
            return -1;
        }
    }
}

// Waits at most `usec` microseconds for `sem`: 0 when it was taken, -1 with
// errno ETIMEDOUT when the time ran out, or EINTR.
inline int sem_wait_monotonic(sem_t* sem, unsigned int usec) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 30))
    const timespec deadline = monotonic_deadline(usec);
    return sem_clockwait(sem, CLOCK_MONOTONIC, &deadline);
#else
    return sem_wait_monotonic_polling(sem, usec);
#endif
}

}  // namespace vorn
