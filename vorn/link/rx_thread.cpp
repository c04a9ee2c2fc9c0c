// The receive thread: polls both bridge channels and moves what arrives into
// the receive rings.  Data-channel bytes go to ring_uart1 as they come;
// command-channel bytes are cut into lines and filed by their first bytes.
#include "rx_thread.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "bridge.h"
#include "diag.h"
#include "hooks.h"
#include "rings.h"

namespace vorn {

namespace {

constexpr int CHUNK_SIZE = 128;  // one FIFO's depth: a full FIFO empties in one pass
// The poll schedule, kept per channel on the monotonic clock.  A quiet
// channel is polled on a 10 ms grid (QUIET_PAUSE_US) from its last poll that
// found bytes (or the thread's start): one level read per channel per 10 ms
// while nothing arrives, within the 11 ms a FIFO takes to fill at 115200
// baud.  A channel that brought bytes is polled again BUSY_PAUSE_US after
// (at 115200 baud a millisecond brings about 12 bytes), the command channel
// at once; two more short polls follow the last bytes before a channel
// falls back to the grid.  For REPLY_WINDOW_MS after an answer was
// announced on a channel (expect_reply) that channel is polled at once and
// then at the short period, but not while a write is in progress (its next
// pass is coming, and the reply polls would only take bus time from it).
// While a stream runs (the last level read found a block's worth or more),
// the data channel is read in whole 32-byte blocks: the few bytes of a last
// short block join the next pass, whose level read comes when, at the line
// rate, another block's worth has come.
constexpr useconds_t QUIET_PAUSE_US = 10000;
constexpr useconds_t BUSY_PAUSE_US = 1000;
constexpr uint32_t REPLY_WINDOW_MS = 50;
constexpr int SHORT_POLLS_AFTER_DATA = 2;

// Real-time priority of the receive thread, where permitted: above the
// default of ordinary threads and well below the kernel's own.  An rtprio
// limit below it still allows priority 1.
constexpr int RX_PRIORITY = 20;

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

void file_line(Device& dev, LineStage& stage, const uint8_t* line, int length,
               uint32_t line_fence) {
    const uint32_t fence = dev.command_fence.load();
    RINGBUF* ring = &dev.ring_uart2;
    bool stale = line_fence != fence;
    bool piece = false;
    if (line[0] == '$') {
        ring = &dev.ring_uart2_loc;
    } else if (reports_carrier_loss(line, length)) {
        // The connection is gone: mark it closed at once (a send in progress
        // stops at its next pass) and wake a waiting receive.
        notify_carrier_lost(dev, line, length);
        dev.plat().sem_post(dev.line_posts);
        wake_data_waiters(dev);
    } else if (line[0] == '\r' || line[0] == '\n') {
        // The rest of a line end that arrived late belongs with its line.
        ring = stage.last_ring != nullptr ? stage.last_ring : &dev.ring_uart2;
        stale = stage.last_fence != fence;
        piece = true;
    }
    // A command-channel line that began before the command now awaited was
    // written cannot be its answer: what such lines held is an earlier
    // command's, and the exchange emptied the ring of those filed before.
    if (ring != &dev.ring_uart2 || !stale) {
        count_dropped(dev, length - _ring_put(dev, *ring, line, length));
    }
    stage.last_ring = ring;
    if (!piece) {
        stage.last_fence = line_fence;
    }
}

// What a poll of one channel found: the FIFO level it read and the bytes it
// took (0 when it took none, whatever the level).
struct Poll {
    int level;
    int got;
};

// What the thread keeps of one channel between its polls.
struct ChannelState {
    int64_t due_us = 0;   // when it is to be polled next (monotonic_us)
    int64_t grid_us = 0;  // origin of its quiet grid
    int short_polls_left = 0;
    int last_level = 0;       // the level its last poll read
    bool ring_full = false;   // data: the last poll left bytes for want of ring room
    uint32_t seen_hints = 0;  // announced answers seen (a new one: poll at once)
    uint32_t answered = 0;    // announced answers that bytes have followed
};

// Reads up to `wanted` bytes of the data channel straight into the free
// span of ring_uart1 and commits them; the bytes read (0 when the ring has
// no room or the read brought nothing).  The line feeds among them are
// counted while the bytes are still the thread's own, and posted once the
// ring holds them.
int read_into_ring(Device& dev, int wanted, bool& full_span) {
    const RingSpan span = _ring_reserve(dev, dev.ring_uart1, wanted);
    full_span = false;
    if (span.room <= 0) {
        return 0;
    }
    // The bytes of the blocks that arrived are kept even when a later block
    // failed; that block stays in the FIFO for the next cycle.
    int got = 0;
    i2c_read(dev, UART1, span.at, span.room, got);
    if (got <= 0) {
        return 0;
    }
    int feeds = 0;
    const uint8_t* from = span.at;
    const uint8_t* const end = span.at + got;
    while (const void* feed = memchr(from, '\n', static_cast<size_t>(end - from))) {
        ++feeds;
        from = static_cast<const uint8_t*>(feed) + 1;
    }
    if (_ring_commit(dev, dev.ring_uart1, span, got) == 0) {
        return got;  // a flush came between: the bytes went with it
    }
    // One post per line, so that one wait answers one line.
    for (; feeds > 0; --feeds) {
        dev.plat().sem_post(dev.line_posts);
    }
    wake_data_waiters(dev);
    full_span = got == span.room;
    return got;
}

Poll poll_data_channel(Device& dev, ChannelState& ch) {
    int level = 0;
    if (_i2c_rx_level(dev, UART1, level) != Result::ok || level <= 0) {
        ch.last_level = 0;
        ch.ring_full = false;
        return {0, 0};
    }
    // A full FIFO may have lost bytes: the bus did not empty it in time.
    // One the thread itself left full (the ring had no room) says nothing
    // of the bus.
    if (level >= RX_FIFO_DEPTH && !ch.ring_full) {
        count_overrun(dev);
    }
    // While a stream runs the few bytes of a last short block join the next
    // pass, whose level read comes anyway.
    const bool streaming = ch.last_level >= BLOCK_SIZE;
    int wanted = min_int(level, CHUNK_SIZE);
    if (streaming && wanted >= BLOCK_SIZE) {
        wanted -= wanted % BLOCK_SIZE;
    }
    ch.last_level = level;
    // Only what the ring can take leaves the FIFO; the rest waits in the
    // bridge, whose flow control holds the sender back meanwhile.  A span
    // that the ring's end cut short is followed at once by one from its
    // start, so that no bytes wait a poll for the wrap.
    bool full_span = false;
    int got = read_into_ring(dev, wanted, full_span);
    if (full_span && got < wanted) {
        got += read_into_ring(dev, wanted - got, full_span);
    }
    ch.ring_full = got < wanted;
    return {level, got};
}

// True when the unfiled bytes end in a carriage return held back for its
// line feed.
bool holds_cr(const LineStage& stage) {
    return stage.end > stage.start && stage.buf[stage.end - 1] == '\r';
}

// Files a held line whose line feed did not come: it ends at its carriage
// return after all.
void release_held_cr(Device& dev, LineStage& stage) {
    if (holds_cr(stage) && stage_file_lines(dev, stage, 0) > 0 && dev.line_waiters > 0) {
        dev.plat().sem_post(&dev.line_event);
    }
}

Poll poll_command_channel(Device& dev, LineStage& stage) {
    int level = 0;
    if (_i2c_rx_level(dev, UART2, level) != Result::ok || level <= 0) {
        release_held_cr(dev, stage);
        return {0, 0};
    }
    if (level >= RX_FIFO_DEPTH) {
        count_overrun(dev);
    }
    const int n = min_int(level, CHUNK_SIZE);
    // A held line is complete: it is filed before room is made for more.
    if (STAGE_SIZE - (stage.end - stage.start) < n) {
        release_held_cr(dev, stage);
    }
    if (stage_room(dev, stage, n) > 0) {
        stage.skip_rest = true;
    }

    // Bytes of the blocks that arrived are kept; a failed block stays in the
    // FIFO and comes with the next cycle.  A read that brought nothing counts
    // as a quiet channel, so a failing bus is not polled without a pause.
    // The fence is read first: bytes read after a command was written may
    // be its answer, bytes read before may not.
    const uint32_t fence = dev.command_fence.load();
    int got = 0;
    i2c_read(dev, UART2, stage.buf + stage.end, n, got);
    if (got <= 0) {
        release_held_cr(dev, stage);
        return {level, 0};
    }
    const int kept = stage_skip_rest(dev, stage, got);
    if (stage_file_lines(dev, stage, kept, true, fence) > 0 && dev.line_waiters > 0) {
        dev.plat().sem_post(&dev.line_event);
    }
    return {level, got};
}

// True within REPLY_WINDOW_MS of a hint on channel `index` that has not
// been served yet.
bool reply_expected(Device& dev, int index) {
    return dev.reply_hints[index] != dev.reply_served[index] &&
           elapsed_ms(dev, dev.reply_hint_ms[index]) < REPLY_WINDOW_MS;
}

// After a cycle: the hints given before bytes last arrived on a channel are
// served (on the command channel, once no one waits for a line), so that the
// short polls end with the answer.  `hints_before` are the counts read
// before the cycle's polls.
void note_answer(Device& dev, ChannelState* ch, const Poll& data, const Poll& command,
                 const uint32_t* hints_before) {
    if (data.got > 0) {
        ch[0].answered = hints_before[0];
    }
    dev.reply_served[0] = ch[0].answered;
    if (command.got > 0) {
        ch[1].answered = hints_before[1];
    }
    if (dev.line_waiters == 0) {
        dev.reply_served[1] = ch[1].answered;
    }
}

// The next point of the channel's quiet grid after `now`.
int64_t next_tick(const ChannelState& ch, int64_t now) {
    const int64_t period = QUIET_PAUSE_US;
    return ch.grid_us + ((now - ch.grid_us) / period + 1) * period;
}

// When a channel that brought nothing is to be polled next: at the short
// period while an answer is expected on it (and no write is in progress) or
// short polls are left, else at its next grid point.
int64_t quiet_due(Device& dev, ChannelState& ch, int index, int64_t now) {
    if (reply_expected(dev, index) && dev.tx_active == 0) {
        return now + BUSY_PAUSE_US;
    }
    if (ch.short_polls_left > 0) {
        --ch.short_polls_left;
        return now + BUSY_PAUSE_US;
    }
    return next_tick(ch, now);
}

// The data channel's next poll after one that began at `start` and ended
// at `now`, as the header of this file says.
void schedule_data(Device& dev, ChannelState& ch, const Poll& data, int64_t start, int64_t now) {
    if (data.level > 0) {
        ch.short_polls_left = SHORT_POLLS_AFTER_DATA;
        ch.grid_us = start;
    }
    const bool stream_runs = !ch.ring_full && data.got > 0 && data.level >= BLOCK_SIZE;
    if (stream_runs) {
        // A stream runs: the next level read comes when, at the line rate,
        // a block has come since this one's (what was left, and what came
        // while the blocks were read), not before.
        const int64_t came = (now - start) / static_cast<int64_t>(UART_BYTE_US);
        const int64_t short_of = BLOCK_SIZE - (data.level - data.got) - came;
        ch.due_us = short_of > 0 ? now + short_of * static_cast<int64_t>(UART_BYTE_US) : now;
    } else if (ch.ring_full || data.got > 0) {
        // The ring has no room, or the FIFO held less than a block: look
        // again after a short pause.
        ch.due_us = now + BUSY_PAUSE_US;
    } else {
        ch.due_us = quiet_due(dev, ch, 0, now);
    }
}

// The command channel's: at once after bytes, a short pause while a held
// carriage return waits for its line feed (it is filed either way then).
void schedule_command(Device& dev, ChannelState& ch, const Poll& command, const LineStage& stage,
                      int64_t start, int64_t now) {
    if (command.got > 0) {
        ch.short_polls_left = SHORT_POLLS_AFTER_DATA;
        ch.grid_us = start;
        ch.due_us = now;
    } else if (holds_cr(stage)) {
        ch.due_us = now + BUSY_PAUSE_US;
    } else {
        ch.due_us = quiet_due(dev, ch, 1, now);
    }
}

// True when an answer was announced on either channel since the thread
// last looked.
bool new_hints(const Device& dev, const ChannelState* ch) {
    return dev.reply_hints[0] != ch[0].seen_hints || dev.reply_hints[1] != ch[1].seen_hints;
}

// Pauses up to `usec`; an announced answer ends the pause early.  The flag
// and the hint counts are both sequentially consistent: either the hint's
// writer sees the flag set and posts, or the look below sees its hint.
void rx_pause(Device& dev, int64_t usec, const ChannelState* ch) {
    const vorn_platform& p = dev.plat();
    if (p.sem_timedwait == nullptr) {
        p.usleep(static_cast<useconds_t>(usec));
        return;
    }
    dev.rx_sleeping.exchange(true);
    if (!new_hints(dev, ch)) {
        p.sem_timedwait(&dev.rx_wake, static_cast<unsigned>(usec));
    }
    dev.rx_sleeping.exchange(false);
}

}  // namespace

int stage_room(Device& dev, LineStage& stage, int n) {
    if (STAGE_SIZE - stage.end < n) {
        const int unfiled = stage.end - stage.start;
        memmove(stage.buf, stage.buf + stage.start, static_cast<size_t>(unfiled));
        stage.start = 0;
        stage.end = unfiled;
        if (STAGE_SIZE - stage.end < n) {
            // A line longer than the stage: what came of it so far is lost.
            diag(Sink::Out, "rx buffer overflow\n");
            count_dropped(dev, unfiled);
            stage.end = 0;
            return unfiled;
        }
    }
    return 0;
}

int stage_skip_rest(Device& dev, LineStage& stage, int n) {
    uint8_t* fresh = stage.buf + stage.end;
    int skip = 0;
    if (stage.skip_lf) {
        stage.skip_lf = false;
        if (n > 0 && fresh[0] == '\n') {
            skip = 1;
        }
    }
    if (stage.skip_rest && skip < n) {
        const int rest = n - skip;
        const uint8_t* from = fresh + skip;
        const void* cr = memchr(from, '\r', static_cast<size_t>(rest));
        const void* lf = memchr(from, '\n', static_cast<size_t>(rest));
        if (cr != nullptr) {
            int through = static_cast<int>(static_cast<const uint8_t*>(cr) - fresh) + 1;
            if (through == n) {
                stage.skip_lf = true;  // its line feed may be a byte time away
            } else if (fresh[through] == '\n') {
                ++through;
            }
            skip = through;
            stage.skip_rest = false;
        } else if (lf != nullptr) {
            skip = static_cast<int>(static_cast<const uint8_t*>(lf) - fresh) + 1;
            stage.skip_rest = false;
        } else {
            skip = n;
        }
    }
    if (skip > 0) {
        memmove(fresh, fresh + skip, static_cast<size_t>(n - skip));
        count_dropped(dev, skip);
    }
    return n - skip;
}

int stage_file_lines(Device& dev, LineStage& stage, int n, bool hold_cr, uint32_t fence) {
    if (stage.start == stage.end) {
        stage.fence = fence;  // the next line begins in these bytes
    }
    stage.end += n;
    int lines = 0;
    for (;;) {
        const int length = complete_line_length(stage);
        if (length == 0) {
            break;
        }
        if (hold_cr && stage.start + length == stage.end && stage.buf[stage.end - 1] == '\r') {
            // Its line feed is likely a byte time away: cut the line with it.
            break;
        }
        file_line(dev, stage, stage.buf + stage.start, length, stage.fence);
        stage.start += length;
        // Only a held line runs into these bytes from earlier ones: every
        // line after the first begins in them.
        stage.fence = fence;
        ++lines;
    }
    return lines;
}

void expect_reply(Device& dev, int channel) {
    const int index = channel_index(channel);
    dev.reply_hint_ms[index] = monotonic_ms(dev);
    dev.reply_hints[index].fetch_add(1);
    if (dev.rx_sleeping.exchange(false)) {
        dev.plat().sem_post(&dev.rx_wake);
    }
}

LineWaiter::LineWaiter(Device& dev) : dev_(dev) {
    ++dev_.line_waiters;
}

LineWaiter::~LineWaiter() {
    --dev_.line_waiters;
}

void LineWaiter::wait(unsigned usec) const {
    const vorn_platform& p = dev_.plat();
    if (p.sem_timedwait == nullptr) {
        p.usleep(usec);
        return;
    }
    p.sem_timedwait(&dev_.line_event, usec);
}

namespace {

// How long one wait for data lasts at most before it looks again: a table
// without timed waits sleeps instead, so the look must come round.
constexpr unsigned DATA_LOOK_US = 10000;

DataWait data_state(Device& dev) {
    if (_ring_count(dev, dev.ring_uart1) > 0) {
        return DataWait::Waiting;
    }
    if (dev.stopped) {
        return DataWait::Stopped;
    }
    return dev.StateConnected == 0 ? DataWait::Ended : DataWait::TimedOut;
}

}  // namespace

DataWait wait_for_data(Device& dev, int limit_ms) {
    const uint32_t start = monotonic_ms(dev);
    // Counted before the first look: bytes put after it are posted for.
    ++dev.data_waiters;
    DataWait found = DataWait::TimedOut;
    for (;;) {
        found = data_state(dev);
        if (found != DataWait::TimedOut) {
            break;
        }
        unsigned usec = DATA_LOOK_US;
        if (limit_ms >= 0) {
            const int32_t left = limit_ms - static_cast<int32_t>(elapsed_ms(dev, start));
            if (left <= 0) {
                break;
            }
            usec = static_cast<unsigned>(left) * 1000u;
        }
        const vorn_platform& p = dev.plat();
        if (p.sem_timedwait == nullptr) {
            p.usleep(usec < DATA_LOOK_US ? usec : DATA_LOOK_US);
        } else if (limit_ms < 0) {
            p.sem_wait(&dev.data_event);
        } else {
            p.sem_timedwait(&dev.data_event, usec);
        }
    }
    --dev.data_waiters;
    return found;
}

void apply_rx_priority(Device& dev) {
    const vorn_platform& p = dev.plat();
    if (dev.rx_realtime == 0 || p.thread_setschedparam == nullptr) {
        return;
    }
    sched_param param{};
    param.sched_priority = RX_PRIORITY;
    int rc = p.thread_setschedparam(dev.th_rx_thread, SCHED_FIFO, &param);
    if (rc == EPERM) {
        param.sched_priority = 1;
        rc = p.thread_setschedparam(dev.th_rx_thread, SCHED_FIFO, &param);
    }
    if (rc != 0 && !dev.priority_reported.exchange(true)) {
        diag(Sink::Err,
             "vorn: the receive thread runs at normal priority: real-time scheduling is not "
             "permitted (%s). Under load it may then lose received bytes; give the program "
             "CAP_SYS_NICE or an rtprio limit (/etc/security/limits.conf), or turn this off "
             "with lte_set_rx_realtime(0).\n",
             std::strerror(rc));
    }
}

Result start_rx_thread(Device& dev) {
    // At most one receive thread: an earlier one is stopped first.
    stop_rx_thread(dev);
    VORN_ASSERT(dev.rx_threads_running.load() == 0);
    dev.do_rx_thread = 1;
    if (dev.plat().thread_create(&dev.th_rx_thread, rx_thread, &dev) != 0) {
        dev.do_rx_thread = 0;
        return Result::fail;
    }
    dev.rx_thread_started = true;
    apply_rx_priority(dev);
    return Result::ok;
}

void stop_rx_thread(Device& dev) {
    dev.do_rx_thread = 0;
    // Whoever clears the flag joins: a thread is joined once.
    if (dev.rx_thread_started.exchange(false)) {
        dev.plat().thread_join(dev.th_rx_thread, nullptr);
    }
}

void* rx_thread(void* argument) {
    Device& dev = *static_cast<Device*>(argument);
    const int running = ++dev.rx_threads_running;
    VORN_ASSERT(running == 1);
    static_cast<void>(running);
    LineStage stage;
    ChannelState ch[2];
    const int64_t began = monotonic_us(dev);
    for (int i = 0; i < 2; ++i) {
        ch[i].due_us = began;
        ch[i].grid_us = began;
        ch[i].seen_hints = dev.reply_hints[i];
        ch[i].answered = dev.reply_served[i];
    }
    while (dev.do_rx_thread != 0) {
        // Hints given after the cycle's polls began are not served by them;
        // a new one has its channel polled at once.
        uint32_t hints[2];
        int64_t now = monotonic_us(dev);
        for (int i = 0; i < 2; ++i) {
            hints[i] = dev.reply_hints[i];
            if (hints[i] != ch[i].seen_hints) {
                ch[i].seen_hints = hints[i];
                ch[i].due_us = now;
            }
        }
        Poll data{0, 0};
        Poll command{0, 0};
        if (now >= ch[0].due_us) {
            bus_give_way(dev);
            const int64_t start = monotonic_us(dev);
            data = poll_data_channel(dev, ch[0]);
            schedule_data(dev, ch[0], data, start, monotonic_us(dev));
        }
        now = monotonic_us(dev);
        if (now >= ch[1].due_us) {
            bus_give_way(dev);
            const int64_t start = monotonic_us(dev);
            command = poll_command_channel(dev, stage);
            schedule_command(dev, ch[1], command, stage, start, monotonic_us(dev));
        }
        note_answer(dev, ch, data, command, hints);
        const int64_t next = ch[0].due_us < ch[1].due_us ? ch[0].due_us : ch[1].due_us;
        const int64_t pause = next - monotonic_us(dev);
        if (pause > 0) {
            rx_pause(dev, pause, ch);
        }
    }
    --dev.rx_threads_running;
    return nullptr;
}

}  // namespace vorn
