// Assertions of what the driver's comments promise: that a caller holds the
// bus lock, that a ring's count and positions agree, that at most one
// receive thread runs, that an operation mark is cleared by the operation
// that holds it.  They are compiled into debug and sanitizer builds (where
// NDEBUG is not defined, as in CI's) and cost nothing elsewhere.  A failed
// check prints the condition and where it stands, then aborts.
#pragma once

#include <cstdio>
#include <cstdlib>

#if defined(NDEBUG) && !defined(VORN_CHECKS)
#define VORN_CHECKS 0
#elif !defined(VORN_CHECKS)
#define VORN_CHECKS 1
#endif

namespace vorn {

[[noreturn]] inline void check_failed(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "vorn: check failed: %s (%s:%d)\n", condition, file, line);
    std::fflush(stderr);
    std::abort();
}

}  // namespace vorn

#if VORN_CHECKS
#define VORN_ASSERT(condition) \
    ((condition) ? static_cast<void>(0) : ::vorn::check_failed(#condition, __FILE__, __LINE__))
#else
#define VORN_ASSERT(condition) static_cast<void>(sizeof(condition))
#endif
