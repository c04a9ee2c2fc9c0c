// Shared pieces of the fuzz targets: a property check that stops the run
// with a message (libFuzzer then saves the input as a finding), and a
// platform table that keeps the driver off the real bus and the sysfs tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Aborts with `what` and the source position when `condition` is false.
#define FUZZ_CHECK(condition, what) \
    ((condition) ? (void)0 : ::fuzz::fail(__FILE__, __LINE__, #condition, what))

namespace fuzz {

[[noreturn]] void fail(const char* file, int line, const char* condition, const char* what);

// Attaches, once, a platform table that refuses every file, never sleeps
// and counts the semaphore posts of the driver.
void attach_quiet_platform();
// Number of posts of sem_recv since the table was attached.
long sem_posts();

// The reference reading of a decimal value, kept apart from the driver's
// reader so that the parser targets check that reader too: spaces and tabs
// in front are skipped, the digits after them count up to the first other
// character (none: 0), and of a longer number only its first nine
// significant digits count, so that the value never overflows.
int32_t reference_decimal(const std::string& text);

// A NUL-terminated copy of `data` in a heap block of exactly `size` + 1
// bytes, so that the sanitizer sees any read or write past its NUL.
struct HeapText {
    HeapText(const uint8_t* data, size_t size, const char* prefix = "");
    ~HeapText();
    HeapText(const HeapText&) = delete;
    HeapText& operator=(const HeapText&) = delete;
    char* text;
    size_t length;  // characters before the NUL the copy was given
};

}  // namespace fuzz
