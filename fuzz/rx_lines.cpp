// The receive thread's line cutting and filing on the path the thread
// takes: a command-channel byte stream in chunks of arbitrary size (1 to
// 127 bytes, as the FIFO gives them), each filed holding back a line that
// ends at a carriage return that is the last byte received (its line feed
// is likely a byte time away), and polls that find the FIFO empty, which
// file such a held line after all; the rings are drained at arbitrary
// points.  A line too long for the stage is thrown away whole: what of it
// was staged when the stage overflowed, and the rest of it up to and
// including its line end as it comes.  A reference model of the cutting,
// holding, routing and over-long-line rules predicts every ring's content,
// the bytes thrown away (which the stage reports), the bytes a full ring
// drops, and the disconnect posts.  The model's own account is checked too: every byte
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
#include "vorn/testing.h"

namespace {

enum Ring { R2 = 0, LOC = 1 };

// The stage's rule for a chunk that does not fit behind the unfiled bytes:
// they are thrown away, whole, to make room (a line held for its line feed
// was filed first: it is complete).  Returns how many.
size_t room_for_chunk(std::string& unfiled, size_t chunk) {
    if (unfiled.size() + chunk <= static_cast<size_t>(vorn::STAGE_SIZE)) {
        return 0;
    }
    const size_t lost = unfiled.size();
    unfiled.clear();
    return lost;
}

// The rest of a line thrown away for its length: how many bytes at the
// front of `chunk` belong to it, up to and including its line end (the
// first carriage return and a line feed right behind it, or else the first
// line feed, as lines are cut).  `skip_rest` says the line is still being
// thrown away; `skip_lf` that it ended at a carriage return that was the
// last byte of a read, so that a line feed opening the next one is its own.
size_t rest_of_long_line(const std::string& chunk, bool& skip_rest, bool& skip_lf) {
    size_t skip = 0;
    if (skip_lf) {
        skip_lf = false;
        if (!chunk.empty() && chunk[0] == '\n') {
            skip = 1;
        }
    }
    if (!skip_rest || skip >= chunk.size()) {
        return skip;
    }
    const size_t cr = chunk.find('\r', skip);
    const size_t lf = chunk.find('\n', skip);
    if (cr != std::string::npos) {
        size_t through = cr + 1;
        if (through == chunk.size()) {
            skip_lf = true;
        } else if (chunk[through] == '\n') {
            ++through;
        }
        skip_rest = false;
        return through;
    }
    if (lf != std::string::npos) {
        skip_rest = false;
        return lf + 1;
    }
    return chunk.size();
}

struct Model {
    std::string unfiled;
    Ring last = R2;
    std::string held[2];    // what each ring holds now
    std::string filed[2];   // everything each ring stored, in order
    std::string accounted;  // every byte that left the stage, in stream order
    long disconnects = 0;
    long ring_drops = 0;
    long thrown = 0;   // staged bytes of a long line, thrown away on an overflow
    long skipped = 0;  // the rest of such a line, thrown away as it came
    bool skip_rest = false;
    bool skip_lf = false;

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

    // Returns the number of unfiled bytes thrown away to make room, and in
    // `rest` those of the chunk thrown away as the rest of a long line.
    size_t take_chunk(const std::string& chunk, size_t& rest) {
        if (unfiled.size() + chunk.size() > static_cast<size_t>(vorn::STAGE_SIZE) &&
            !unfiled.empty() && unfiled.back() == '\r') {
            file_lines(false);
        }
        const std::string before = unfiled;
        const size_t lost = room_for_chunk(unfiled, chunk.size());
        accounted += before.substr(0, lost);
        thrown += static_cast<long>(lost);
        if (lost > 0) {
            skip_rest = true;
        }
        rest = rest_of_long_line(chunk, skip_rest, skip_lf);
        accounted += chunk.substr(0, rest);
        skipped += static_cast<long>(rest);
        unfiled += chunk.substr(rest);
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

std::string drain(vorn::RINGBUF& ring) {
    std::string out;
    uint8_t bytes[512];
    for (int n; (n = vorn::_ring_take(vorn::testing::device(), ring, bytes, sizeof bytes)) > 0;) {
        out.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::attach_quiet_platform();
    vorn::testing::ring_empty(vorn::testing::command_ring());
    vorn::testing::ring_empty(vorn::testing::location_ring());
    const long posts_before = fuzz::sem_posts();

    vorn::LineStage stage;
    Model model;
    std::string input;
    std::string out[2];
    long reported = 0;
    long skipped = 0;
    if (size == 0) {
        return 0;
    }
    const std::string before[2] = {std::string(static_cast<size_t>(data[0] & 0xF) * 256, '#'),
                                   std::string(static_cast<size_t>(data[0] >> 4) * 256, '%')};
    vorn::RINGBUF* rings[2] = {&vorn::testing::command_ring(), &vorn::testing::location_ring()};
    for (int r = 0; r < 2; ++r) {
        vorn::_ring_put(vorn::testing::device(), *rings[r],
                        reinterpret_cast<const uint8_t*>(before[r].data()),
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
                vorn::stage_file_lines(vorn::testing::device(), stage, 0);
            }
            model.quiet_poll();
        } else {
            const std::string chunk(reinterpret_cast<const char*>(data + at), n);
            at += n;
            input += chunk;

            // As the thread's cycle does: a held line is filed before room
            // is made, an overflow starts throwing the long line away, and
            // the rest of it is taken out of what the read brought.
            if (vorn::STAGE_SIZE - (stage.end - stage.start) < static_cast<int>(n) &&
                stage.end > stage.start && stage.buf[stage.end - 1] == '\r') {
                vorn::stage_file_lines(vorn::testing::device(), stage, 0);
            }
            const int lost = vorn::stage_room(vorn::testing::device(), stage, static_cast<int>(n));
            if (lost > 0) {
                stage.skip_rest = true;
            }
            FUZZ_CHECK(stage.end + static_cast<int>(n) <= vorn::STAGE_SIZE,
                       "the chunk fits the stage");
            memcpy(stage.buf + stage.end, chunk.data(), n);
            const int kept =
                vorn::stage_skip_rest(vorn::testing::device(), stage, static_cast<int>(n));
            vorn::stage_file_lines(vorn::testing::device(), stage, kept, true);
            reported += lost;
            skipped += static_cast<long>(n) - kept;
            size_t rest = 0;
            FUZZ_CHECK(static_cast<size_t>(lost) == model.take_chunk(chunk, rest),
                       "an overflow throws away exactly the unfiled bytes, and says how many");
            FUZZ_CHECK(static_cast<size_t>(static_cast<long>(n) - kept) == rest,
                       "the rest of a long line is thrown away up to and including its line end");
        }
        FUZZ_CHECK(0 <= stage.start && stage.start <= stage.end && stage.end <= vorn::STAGE_SIZE,
                   "the stage indices stay in order");
        const std::string waiting(reinterpret_cast<const char*>(stage.buf + stage.start),
                                  static_cast<size_t>(stage.end - stage.start));
        FUZZ_CHECK(waiting == model.unfiled,
                   "the stage holds what is not yet filed: an unended line, or one held for its "
                   "line feed");

        if ((control & 0x80) == 0) {
            out[R2] += drain(vorn::testing::command_ring());
            out[LOC] += drain(vorn::testing::location_ring());
            model.held[R2].clear();
            model.held[LOC].clear();
        }
    }
    out[R2] += drain(vorn::testing::command_ring());
    out[LOC] += drain(vorn::testing::location_ring());

    FUZZ_CHECK(out[R2] == model.filed[R2], "ring_uart2 holds the answer lines, in order, once");
    FUZZ_CHECK(out[LOC] == model.filed[LOC], "ring_uart2_loc holds the '$' lines, in order, once");
    const std::string waiting(reinterpret_cast<const char*>(stage.buf + stage.start),
                              static_cast<size_t>(stage.end - stage.start));
    FUZZ_CHECK(waiting == model.unfiled, "the bytes of an unended line wait in the stage");
    FUZZ_CHECK(fuzz::sem_posts() - posts_before == model.disconnects,
               "one post for each disconnecting NO CARRIER line");
    FUZZ_CHECK(reported == model.thrown, "every thrown-away byte was reported");
    FUZZ_CHECK(skipped == model.skipped, "the rest of every long line was thrown away");
    // Conservation: in = filed + dropped by a full ring + thrown away (staged
    // or as the rest of a long line) + waiting.
    FUZZ_CHECK(model.accounted + model.unfiled == input,
               "the model accounts for every byte, in order");
    FUZZ_CHECK(static_cast<long>(out[R2].size() + out[LOC].size() - before[R2].size() -
                                 before[LOC].size() + waiting.size()) +
                       model.ring_drops + reported + skipped ==
                   static_cast<long>(input.size()),
               "every byte is delivered, dropped by a full ring, thrown away or waiting");
    return 0;
}
