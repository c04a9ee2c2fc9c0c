// The receive thread: polls both bridge channels and moves what arrives into
// the receive rings.  Data-channel bytes go to ring_uart1 as they come;
// command-channel bytes are cut into lines and filed by their first bytes.
#include "rx_thread.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "bridge.h"
#include "diag.h"
#include "hooks.h"
#include "platform.h"
#include "rings.h"
#include "state.h"

namespace vorn {

namespace {

constexpr int CHUNK_SIZE = 128;  // one FIFO's depth: a full FIFO empties in one read
constexpr useconds_t QUIET_PAUSE_US = 10000;

// A line of at least this length that begins with "NO CARRIER" and holds a
// colon within the five bytes after it reports the end of a connection.
constexpr int CARRIER_LOSS_MIN_LENGTH = 16;
constexpr char CARRIER_WORDS[] = "NO CARRIER";
constexpr int CARRIER_WORDS_LENGTH = 10;
constexpr int CARRIER_COLON_SPAN = 5;

int min_int(int a, int b) {
    return a < b ? a : b;
}

// Length of the complete line at the front of the unfiled bytes, or 0 when
// none has ended yet.  A carriage return ends a line (taking a line feed
// right behind it when that has arrived); a line feed ends one only when no
// carriage return is waiting.
int complete_line_length(const LineStage& stage) {
    const uint8_t* first = stage.buf + stage.start;
    const int unfiled = stage.end - stage.start;
    const void* cr = memchr(first, '\r', static_cast<size_t>(unfiled));
    if (cr != nullptr) {
        int length = static_cast<int>(static_cast<const uint8_t*>(cr) - first) + 1;
        if (length < unfiled && first[length] == '\n') {
            ++length;
        }
        return length;
    }
    const void* lf = memchr(first, '\n', static_cast<size_t>(unfiled));
    if (lf != nullptr) {
        return static_cast<int>(static_cast<const uint8_t*>(lf) - first) + 1;
    }
    return 0;
}

bool reports_carrier_loss(const uint8_t* line, int length) {
    return length >= CARRIER_LOSS_MIN_LENGTH &&
           memcmp(line, CARRIER_WORDS, CARRIER_WORDS_LENGTH) == 0 &&
           memchr(line + CARRIER_WORDS_LENGTH, ':', CARRIER_COLON_SPAN) != nullptr;
}

void file_line(LineStage& stage, const uint8_t* line, int length) {
    RINGBUF* ring = &ring_uart2;
    if (line[0] == '$') {
        ring = &ring_uart2_loc;
    } else if (reports_carrier_loss(line, length)) {
        // The connection is gone: mark it closed at once (a send in progress
        // stops at its next pass) and wake a waiting receive.
        notify_carrier_lost(line, length);
        plat().sem_post(&sem_recv);
    } else if (line[0] == '\r' || line[0] == '\n') {
        // The rest of a line end that arrived late belongs with its line.
        ring = stage.last_ring;
    }
    count_dropped(length - _ring_put(ring, line, length));
    stage.last_ring = ring;
}

void poll_data_channel(uint8_t* chunk) {
    const int level = _i2c_rx_level(UART1);
    if (level <= 0) {
        return;
    }
    // Only what the ring can take leaves the FIFO; the rest waits in the
    // bridge, whose flow control holds the sender back meanwhile.
    const int n = min_int(min_int(level, CHUNK_SIZE), _ring_room(&ring_uart1));
    if (n <= 0) {
        return;
    }
    // The bytes of the blocks that arrived are kept even when a later block
    // failed; that block stays in the FIFO for the next cycle.
    const int got = i2c_read(UART1, chunk, n);
    if (got <= 0) {
        return;
    }
    count_dropped(got - _ring_put(&ring_uart1, chunk, got));
    // One post per chunk that holds a line.
    if (memchr(chunk, '\n', static_cast<size_t>(got)) != nullptr) {
        plat().sem_post(&sem_recv);
    }
}

// False when the command channel had nothing to give.
bool poll_command_channel(LineStage& stage) {
    const int level = _i2c_rx_level(UART2);
    if (level <= 0) {
        return false;
    }
    const int n = min_int(level, CHUNK_SIZE);
    stage_room(stage, n);

    // Bytes of the blocks that arrived are kept; a failed block stays in the
    // FIFO and comes with the next cycle.  A read that brought nothing counts
    // as a quiet channel, so a failing bus is not polled without a pause.
    const int got = i2c_read(UART2, stage.buf + stage.end, n);
    if (got <= 0) {
        return false;
    }
    stage_file_lines(stage, got);
    return true;
}

}  // namespace

int stage_room(LineStage& stage, int n) {
    if (STAGE_SIZE - stage.end < n) {
        const int unfiled = stage.end - stage.start;
        memmove(stage.buf, stage.buf + stage.start, static_cast<size_t>(unfiled));
        stage.start = 0;
        stage.end = unfiled;
        if (STAGE_SIZE - stage.end < n) {
            // A line longer than the stage: what came of it so far is lost.
            diag(Sink::Out, "rx buffer overflow\n");
            count_dropped(unfiled);
            stage.end = 0;
            return unfiled;
        }
    }
    return 0;
}

void stage_file_lines(LineStage& stage, int n) {
    stage.end += n;
    for (;;) {
        const int length = complete_line_length(stage);
        if (length == 0) {
            break;
        }
        file_line(stage, stage.buf + stage.start, length);
        stage.start += length;
    }
}

void* rx_thread(void* /*argument*/) {
    uint8_t chunk[CHUNK_SIZE];
    LineStage stage;
    while (do_rx_thread != 0) {
        poll_data_channel(chunk);
        if (!poll_command_channel(stage)) {
            plat().usleep(QUIET_PAUSE_US);
        }
    }
    return nullptr;
}

}  // namespace vorn
