// The receive thread's line cutting and filing on the path the thread
// takes: a command-channel byte stream in chunks of arbitrary size (1 to
// 127 bytes, as the FIFO gives them), each filed holding back a line that
// ends at a carriage return that is the last byte received (its line feed
// is likely a byte time away), and polls that find the FIFO empty, which
// file such a held line after all; the rings are drained at arbitrary
// points.  A reference model of the cutting, holding and routing rules
// predicts every ring's content, the bytes thrown away on a staging
// overflow (which the stage reports), the bytes a full ring drops, and the
// disconnect posts.  The model's own account is checked too: every byte
// that went in is filed, dropped, thrown away or still waiting, in order
// and once.
//
// Input: one byte that fills the rings partly before the stream (its low
// four bits in 256-byte steps for ring_uart2, its high four for
// ring_uart2_loc), so that a full ring is reached soon; then records of
// one control byte and a chunk of (control & 0x7f) bytes; a record whose
// chunk is empty is a poll that finds the FIFO empty, and a control byte
// with its top bit clear drains the rings after its record.
#include <algorithm>
#include <cstring>
#include <string>

#include "check.h"
#include "vorn/link/rings.h"
#include "vorn/link/rx_thread.h"

namespace {

enum Ring { R2 = 0, LOC = 1 };

// The stage's rule for a chunk that does not fit behind the unfiled bytes:
// they are thrown away, whole, to make room (a held line among them).
// Returns how many.
size_t room_for_chunk(std::string& unfiled, size_t chunk) {
    if (unfiled.size() + chunk <= static_cast<size_t>(vorn::STAGE_SIZE)) {
        return 0;
    }
    const size_t lost = unfiled.size();
    unfiled.clear();
    return lost;
}

struct Model {
    std::string unfiled;
    Ring last = R2;
    std::string held[2];    // what each ring holds now
    std::string filed[2];   // everything each ring stored, in order
    std::string accounted;  // every byte that left the stage, in stream order
    long disconnects = 0;
    long ring_drops = 0;
    long thrown = 0;

    // Cuts the next complete line from the unfiled bytes, or returns 0.
    size_t next_line() const {
        const size_t cr = unfiled.find('\r');
        if (cr != std::string::npos) {
            return cr + 1 < unfiled.size() && unfiled[cr + 1] == '\n' ? cr + 2 : cr + 1;
        }
        const size_t lf = unfiled.find('\n');
        return lf == std::string::npos ? 0 : lf + 1;
    }

    static bool carrier_loss(const std::string& line) {
        return line.size() >= 16 && line.compare(0, 10, "NO CARRIER") == 0 &&
               line.substr(10, 5).find(':') != std::string::npos;
    }

    // Returns the number of unfiled bytes thrown away to make room.
    size_t take_chunk(const std::string& chunk) {
        const std::string before = unfiled;
        const size_t lost = room_for_chunk(unfiled, chunk.size());
        accounted += before.substr(0, lost);
        thrown += static_cast<long>(lost);
        unfiled += chunk;
        file_lines(true);
        return lost;
    }

    // A poll that found the FIFO empty: a held line is filed as it is.
    void quiet_poll() { file_lines(false); }

    // Files every complete line; with `hold`, a line that ends at a
    // carriage return that is the last byte received waits.
    void file_lines(bool hold) {
        for (size_t length = next_line(); length != 0; length = next_line()) {
            if (hold && length == unfiled.size() && unfiled.back() == '\r') {
                break;
            }
            const std::string line = unfiled.substr(0, length);
            unfiled.erase(0, length);
            Ring ring = R2;
            if (line[0] == '$') {
                ring = LOC;
            } else if (carrier_loss(line)) {
                ++disconnects;
            } else if (line[0] == '\r' || line[0] == '\n') {
                ring = last;
            }
            const size_t room = static_cast<size_t>(vorn::RING_SIZE) - held[ring].size();
            const size_t stored = line.size() < room ? line.size() : room;
            held[ring] += line.substr(0, stored);
            filed[ring] += line.substr(0, stored);
            ring_drops += static_cast<long>(line.size() - stored);
            accounted += line;
            last = ring;
        }
    }
};

std::string drain(vorn::RINGBUF* ring) {
    std::string out;
    uint8_t bytes[512];
    for (int n; (n = vorn::_ring_take(ring, bytes, sizeof bytes)) > 0;) {
        out.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::attach_quiet_platform();
    vorn::_ring_empty(&vorn::ring_uart2);
    vorn::_ring_empty(&vorn::ring_uart2_loc);
    const long posts_before = fuzz::sem_posts();

    vorn::LineStage stage;
    Model model;
    std::string input;
    std::string out[2];
    long reported = 0;
    if (size == 0) {
        return 0;
    }
    const std::string before[2] = {std::string(static_cast<size_t>(data[0] & 0xF) * 256, '#'),
                                   std::string(static_cast<size_t>(data[0] >> 4) * 256, '%')};
    vorn::RINGBUF* rings[2] = {&vorn::ring_uart2, &vorn::ring_uart2_loc};
    for (int r = 0; r < 2; ++r) {
        vorn::_ring_put(rings[r], reinterpret_cast<const uint8_t*>(before[r].data()),
                        static_cast<int>(before[r].size()));
        model.held[r] = before[r];
        model.filed[r] = before[r];
    }

    size_t at = 1;
    while (at < size) {
        const uint8_t control = data[at++];
        const size_t n = std::min(static_cast<size_t>(control & 0x7F), size - at);
        if (n == 0) {
            // The thread's poll found the FIFO empty: it files a line held
            // for its line feed, as its cycle does.
            if (stage.end > stage.start && stage.buf[stage.end - 1] == '\r') {
                vorn::stage_file_lines(stage, 0);
            }
            model.quiet_poll();
        } else {
            const std::string chunk(reinterpret_cast<const char*>(data + at), n);
            at += n;
            input += chunk;

            const int lost = vorn::stage_room(stage, static_cast<int>(n));
            FUZZ_CHECK(stage.end + static_cast<int>(n) <= vorn::STAGE_SIZE,
                       "the chunk fits the stage");
            memcpy(stage.buf + stage.end, chunk.data(), n);
            vorn::stage_file_lines(stage, static_cast<int>(n), true);
            reported += lost;
            FUZZ_CHECK(static_cast<size_t>(lost) == model.take_chunk(chunk),
                       "an overflow throws away exactly the unfiled bytes, and says how many");
        }
        FUZZ_CHECK(0 <= stage.start && stage.start <= stage.end && stage.end <= vorn::STAGE_SIZE,
                   "the stage indices stay in order");
        const std::string waiting(reinterpret_cast<const char*>(stage.buf + stage.start),
                                  static_cast<size_t>(stage.end - stage.start));
        FUZZ_CHECK(waiting == model.unfiled,
                   "the stage holds what is not yet filed: an unended line, or one held for its "
                   "line feed");

        if ((control & 0x80) == 0) {
            out[R2] += drain(&vorn::ring_uart2);
            out[LOC] += drain(&vorn::ring_uart2_loc);
            model.held[R2].clear();
            model.held[LOC].clear();
        }
    }
    out[R2] += drain(&vorn::ring_uart2);
    out[LOC] += drain(&vorn::ring_uart2_loc);

    FUZZ_CHECK(out[R2] == model.filed[R2], "ring_uart2 holds the answer lines, in order, once");
    FUZZ_CHECK(out[LOC] == model.filed[LOC], "ring_uart2_loc holds the '$' lines, in order, once");
    const std::string waiting(reinterpret_cast<const char*>(stage.buf + stage.start),
                              static_cast<size_t>(stage.end - stage.start));
    FUZZ_CHECK(waiting == model.unfiled, "the bytes of an unended line wait in the stage");
    FUZZ_CHECK(fuzz::sem_posts() - posts_before == model.disconnects,
               "one post for each disconnecting NO CARRIER line");
    FUZZ_CHECK(reported == model.thrown, "every thrown-away byte was reported");
    // Conservation: in = filed + dropped by a full ring + thrown away + waiting.
    FUZZ_CHECK(model.accounted + model.unfiled == input,
               "the model accounts for every byte, in order");
    FUZZ_CHECK(static_cast<long>(out[R2].size() + out[LOC].size() - before[R2].size() -
                                 before[LOC].size() + waiting.size()) +
                       model.ring_drops + reported ==
                   static_cast<long>(input.size()),
               "every byte is delivered, dropped by a full ring, thrown away or waiting");
    return 0;
}
