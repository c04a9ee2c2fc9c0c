#include "check.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/posix_platform.h"
#include "platform/vorn_platform.h"

namespace fuzz {
namespace {

long posts = 0;
vorn_platform table;

int refuse_open(const char* /*path*/, int /*flags*/) {
    errno = ENOENT;
    return -1;
}

int no_usleep(useconds_t /*usec*/) {
    return 0;
}

unsigned int no_sleep(unsigned int /*seconds*/) {
    return 0;
}

int count_post(sem_t* /*sem*/) {
    ++posts;
    return 0;
}

}  // namespace

void fail(const char* file, int line, const char* condition, const char* what) {
    fprintf(stderr, "%s:%d: property failed: %s (%s)\n", file, line, what, condition);
    abort();
}

void attach_quiet_platform() {
    static bool attached = false;
    if (attached) {
        return;
    }
    table = vorn_posix_platform;
    table.open = refuse_open;
    table.usleep = no_usleep;
    table.sleep = no_sleep;
    table.sem_post = count_post;
    if (!vorn_platform_attach(&table)) {
        fail(__FILE__, __LINE__, "vorn_platform_attach", "the quiet platform was refused");
    }
    attached = true;
}

long sem_posts() {
    return posts;
}

int32_t reference_decimal(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return 0;
    }
    std::string digits = text.substr(first);
    // With digits to the end, npos keeps the whole text; "-5" leaves nothing and reads as 0 below.
    digits = digits.substr(0, digits.find_first_not_of("0123456789"));
    const size_t significant = digits.find_first_not_of('0');
    if (significant == std::string::npos) {
        return 0;
    }
    // Zeros go before the cut, so "0000000012" reads 12, and nine digits reach at most 999999999,
    // which fits int32_t.
    return static_cast<int32_t>(std::stol(digits.substr(significant, 9)));
}

HeapText::HeapText(const uint8_t* data, size_t size, const char* prefix) {
    const size_t prefix_length = strlen(prefix);
    text = static_cast<char*>(malloc(prefix_length + size + 1));
    memcpy(text, prefix, prefix_length);
    // An empty input may come with a null pointer, which memcpy must not get even for zero bytes.
    if (size > 0) {
        memcpy(text + prefix_length, data, size);
    }
    text[prefix_length + size] = '\0';
    length = prefix_length + size;
}

HeapText::~HeapText() {
    free(text);
}

}  // namespace fuzz
