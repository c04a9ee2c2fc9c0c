// The monotonic semaphore wait, in both of its forms: sem_clockwait where
// the C library has it, and the polling loop used where it does not.
#include "platform/monotonic_wait.h"

#include <gtest/gtest.h>
#include <semaphore.h>

#include <cerrno>

namespace {

using Wait = int (*)(sem_t*, unsigned int);

struct Form {
    const char* name;
    Wait wait;
};

const Form kForms[] = {
    {"sem_wait_monotonic", vorn::sem_wait_monotonic},
    {"sem_wait_monotonic_polling", vorn::sem_wait_monotonic_polling},
};

// A posted semaphore is taken at once; an empty one times out with
// ETIMEDOUT, no sooner than asked (on the monotonic clock); a zero wait
// only looks.
TEST(MonotonicWait, TakesAPostAndTimesOutOnTheMonotonicClock) {
    for (const Form& form : kForms) {
        SCOPED_TRACE(form.name);
        sem_t sem;
        ASSERT_EQ(sem_init(&sem, 0, 0), 0);
        ASSERT_EQ(sem_post(&sem), 0);
        EXPECT_EQ(form.wait(&sem, 1000000), 0);

        timespec before{};
        clock_gettime(CLOCK_MONOTONIC, &before);
        errno = 0;
        EXPECT_EQ(form.wait(&sem, 20000), -1);
        EXPECT_EQ(errno, ETIMEDOUT);
        timespec after{};
        clock_gettime(CLOCK_MONOTONIC, &after);
        const long long waited_us =
            (after.tv_sec - before.tv_sec) * 1000000LL + (after.tv_nsec - before.tv_nsec) / 1000;
        EXPECT_GE(waited_us, 20000);

        errno = 0;
        EXPECT_EQ(form.wait(&sem, 0), -1);
        EXPECT_EQ(errno, ETIMEDOUT);
        ASSERT_EQ(sem_post(&sem), 0);
        EXPECT_EQ(form.wait(&sem, 0), 0);
        sem_destroy(&sem);
    }
}

}  // namespace
