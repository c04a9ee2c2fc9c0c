// The data channel's line taking, lte_receive_line_ch1, with every size
// (below 1, 1, up to past the ring's size), interleaved with puts of data
// chunks into ring_uart1 at arbitrary ring positions.  Each call must
// return the next bytes of the stream up to and with the first line feed,
// at most size - 1 of them, NUL-terminated, and count the NUL; over the
// whole run every stored byte comes out once and in order, and the only
// loss is what a full ring refuses at the put.
//
// Input: two bytes of starting ring position, then records: a control byte
// with its top bit set puts (control & 0x7f) + 1 bytes; one with it clear
// takes a line with the size given by the next two bytes.
#include <cstdlib>
#include <cstring>
#include <string>

#include "check.h"
#include "vorn/lte.h"
#include "vorn/testing.h"

namespace {

// Sizes from -2 to 4200: the empty and negative forms, the binding's 1024,
// and more than the ring holds.
int size_of(uint8_t high, uint8_t low) {
    return static_cast<int>(((high << 8) | low) % 4203) - 2;
}

// Takes one line of `size` bytes and checks it against the model.
void take_line(int size, std::string& pending, std::string& taken) {
    char* line = static_cast<char*>(malloc(static_cast<size_t>(size > 0 ? size : 1)));
    const int before = vorn::testing::ring_count(vorn::testing::data_ring());
    const int r = lte_receive_line_ch1(line, size);
    if (size < 1) {
        FUZZ_CHECK(r == 0, "a size below 1 returns 0");
        FUZZ_CHECK(vorn::testing::ring_count(vorn::testing::data_ring()) == before,
                   "a size below 1 takes nothing");
        free(line);
        return;
    }
    size_t expected = pending.size();
    const size_t lf = pending.find('\n');
    if (lf != std::string::npos && lf + 1 < expected) {
        expected = lf + 1;
    }
    if (static_cast<size_t>(size - 1) < expected) {
        expected = static_cast<size_t>(size - 1);
    }
    FUZZ_CHECK(r >= 1 && r <= size, "the result counts the stored bytes and the NUL");
    FUZZ_CHECK(static_cast<size_t>(r - 1) == expected,
               "a line ends at its line feed, the size bound or the ring's end");
    FUZZ_CHECK(line[r - 1] == '\0', "the text is NUL-terminated");
    FUZZ_CHECK(memcmp(line, pending.data(), expected) == 0, "the bytes come in order");
    FUZZ_CHECK(vorn::testing::ring_count(vorn::testing::data_ring()) ==
                   before - static_cast<int>(expected),
               "exactly the returned bytes leave the ring");
    taken.append(line, expected);
    pending.erase(0, expected);
    free(line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    fuzz::attach_quiet_platform();
    const int position = ((data[0] << 8) | data[1]) % vorn::RING_SIZE;
    vorn::testing::ring_place(vorn::testing::data_ring(), position);

    std::string stored;   // every byte the ring accepted, in order
    std::string pending;  // what the ring holds now
    std::string taken;    // every byte the line taking returned

    size_t at = 2;
    while (at < size) {
        const uint8_t control = data[at++];
        if (control & 0x80) {
            size_t n = static_cast<size_t>(control & 0x7F) + 1;
            if (n > size - at) {
                n = size - at;
            }
            const int room = vorn::RING_SIZE - static_cast<int>(pending.size());
            const int put = vorn::_ring_put(vorn::testing::device(), vorn::testing::data_ring(),
                                            data + at, static_cast<int>(n));
            FUZZ_CHECK(put == (static_cast<int>(n) < room ? static_cast<int>(n) : room),
                       "a put stores what fits and refuses the rest");
            stored.append(reinterpret_cast<const char*>(data + at), static_cast<size_t>(put));
            pending.append(reinterpret_cast<const char*>(data + at), static_cast<size_t>(put));
            at += n;
        } else {
            if (size - at < 2) {
                break;
            }
            const int line_size = size_of(data[at], data[at + 1]);
            at += 2;
            take_line(line_size, pending, taken);
        }
    }
    // Whatever is left comes out with the largest size.
    while (!pending.empty()) {
        take_line(vorn::RING_SIZE + 1, pending, taken);
    }
    take_line(vorn::RING_SIZE + 1, pending, taken);  // an empty ring gives an empty text
    FUZZ_CHECK(taken == stored, "every stored byte comes out once, in order");
    FUZZ_CHECK(vorn::testing::ring_count(vorn::testing::data_ring()) == 0,
               "the ring is empty at the end");
    return 0;
}
