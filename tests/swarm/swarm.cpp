// Seeded swarm runs of the driver on the simulated board.
//
// Each seed draws a scenario: a sequence of C-interface calls (open,
// connect, send, receive, settings, status, location, disconnect, close),
// made from one thread or several, mixed with board events (slow, failing,
// garbled or echoing modem answers, unsolicited lines, lost carriers, bus
// faults, stalled FIFOs, a lost device, wall-clock jumps).  The scenario runs
// on the virtual clock, so a seed replays exactly.  After every call and at
// the end the run checks that
//  - the call returned one of its documented results, and the calling
//    thread's own code (lte_last_error) holds one of the codes documented
//    for that outcome (one table per call), or is left as it was by a call
//    that stores none: no other thread, the receive thread included, writes
//    it;
//  - every call ended within its time bound and the scenario within its own
//    (no deadlock);
//  - no byte crossed the connection twice or out of order, either way: the
//    server's numbered records against what the receive calls handed out,
//    and the records sent against what left the transmit FIFO; bytes lost
//    must have a documented cause, and no more may be lost than it covers:
//    a flush of the data channel (a connect before its command, a bring-up,
//    a close) drops one
//    stretch of the server's bytes that were still on their way, and resets
//    the transmit FIFO with what it held; a disconnect hangs up with bytes
//    still queued only when the FIFO did not drain within its limit;
//  - no driver thread is left after lte_close, and a fresh lte_open on a
//    healthy board gives a driver that answers.
// Bus faults, a full receive ring and failed transfers are no cause of loss:
// the bytes of a failed read stay in the bridge, the ring takes only what
// it has room for, and a send counts only what reached the FIFO.
//
// Usage: vorn_swarm [--seeds N] [--first SEED] [--verbose] [--hang]
// Prints one FAIL line per failing seed with the command that replays it;
// exits 1 when any seed failed, 3 when a scenario hung (the run cannot go
// on; the line says where to resume).  --hang makes every scenario wait
// forever at its start, to check that a hang ends the run so.
// Without --verbose the driver's own output (and a sanitizer's report) is
// silenced; a sanitizer's finding still ends the run with its exit status,
// and the replay shows the report.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/modem.h"
#include "vorn/lte.h"
#include "vorn/testing.h"

namespace {

using vornsim::board;
using vornsim::BusFault;
using vornsim::modem;
using vornsim::Op;

constexpr int kData = vorn::UART1;
constexpr int kCommand = vorn::UART2;
constexpr int kPort = 9000;
constexpr int64_t kMs = 1000;
constexpr int64_t kScenarioLimitMs = 60LL * 60 * 1000;  // one hour of board time

struct Options {
    uint64_t seeds = 100;
    uint64_t first = 1;
    bool verbose = false;
    // The scenario waits forever at its start: checks that a hang ends the
    // run as documented.
    bool hang = false;
    const char* self = "vorn_swarm";
};
Options opts;

volatile sig_atomic_t current_seed_for_signal = 0;
// The report; the driver's own diagnostics go to the process's standard
// output and error, which are silenced unless --verbose.
FILE* report = stderr;
int report_fd = 2;

void on_fatal_signal(int sig) {
    char text[160];
    const int n = snprintf(text, sizeof text,
                           "FAIL seed=%lu: crashed (signal %d)\n  replay: %s --seeds 1 --first %lu "
                           "--verbose\nresume: --first %lu\n",
                           static_cast<unsigned long>(current_seed_for_signal), sig, opts.self,
                           static_cast<unsigned long>(current_seed_for_signal),
                           static_cast<unsigned long>(current_seed_for_signal + 1));
    if (n > 0) {
        ssize_t ignored = write(report_fd, text, static_cast<size_t>(n));
        (void)ignored;
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

// The records that cross the connection: a header that names the direction,
// the connection and the record number, then filler that never holds a
// header letter, then a line feed.
const char kFill[] = "abcefghijklmnopqrstvwxyz0123456789 ";

// The check number of a header: bytes lost inside a header almost never
// leave a header that reads as another record's.
int header_check(int conn, int seq) {
    return (conn * 131 + seq * 7 + 3) % 89;
}

std::string record(char dir, int conn, int seq, int length) {
    std::string r = std::string(1, dir) + std::to_string(conn) + "." + std::to_string(seq) + "/" +
                    std::to_string(header_check(conn, seq)) + ":";
    const uint32_t mix = static_cast<uint32_t>(conn * 7919 + seq * 104729);
    while (static_cast<int>(r.size()) < length - 1) {
        r.push_back(kFill[(mix + r.size() * 31) % (sizeof kFill - 1)]);
    }
    r.push_back('\n');
    return r;
}

using Key = std::pair<int, int>;  // connection, record number

// Checks a stream of records as it came out against what went in: no
// record twice or out of order, no byte that was not sent.  Lost bytes are
// counted per connection for the caller to explain.
struct StreamCheck {
    char dir;
    std::map<Key, std::string> records;  // what went in, complete
    std::map<Key, int> expected;         // how much of each was to come out
    std::string problem;                 // first violation, empty when none
    std::map<int, long> lost;            // per connection
    // Per connection: the stretches of its bytes that did not come out.
    std::map<int, int> gaps;
    std::vector<Key> overcounted;  // more came out than was counted

    void check(const std::string& out) {
        // Pieces end before each header and after each line feed.  A piece
        // without a header is the rest of a record whose head was lost.
        std::vector<std::pair<Key, std::string>> segments;
        // Pieces without a header, each with the index of the segment that
        // came after it (segments.size() at the end).
        std::vector<std::pair<size_t, std::string>> pieces;
        size_t pos = 0;
        while (pos < out.size()) {
            size_t next = out.find(dir, pos + 1);
            const size_t lf = out.find('\n', pos);
            if (lf != std::string::npos && (next == std::string::npos || lf + 1 < next)) {
                next = lf + 1;
            }
            if (next == std::string::npos || next > out.size()) {
                next = out.size();
            }
            const std::string seg = out.substr(pos, next - pos);
            pos = next;
            int conn = -1;
            int seq = -1;
            int chk = -1;
            Key key{-1, -1};
            if (seg[0] == dir && sscanf(seg.c_str() + 1, "%d.%d/%d:", &conn, &seq, &chk) == 3 &&
                chk == header_check(conn, seq) && records.count({conn, seq}) > 0) {
                key = {conn, seq};
            } else if (seg[0] == dir) {
                // The head of a record cut inside its header: of a short send,
                // or the last bytes that came before a loss.  Read as the
                // first record still to come that it begins.
                const Key after = segments.empty() ? Key{-1, -1} : segments.back().first;
                for (auto it = records.upper_bound(after); it != records.end(); ++it) {
                    if (expected[it->first] >= static_cast<int>(seg.size()) &&
                        it->second.compare(0, seg.size(), seg) == 0) {
                        key = it->first;
                        break;
                    }
                }
            }
            if (key.first >= 0) {
                segments.push_back({key, seg});
                continue;
            }
            // The rest of a record whose head was lost, or a header that
            // lost bytes: a loss, as long as every byte is one a record holds.
            if (seg.find_first_not_of(kFill + std::string(1, dir) + "./:\n") != std::string::npos) {
                problem = "bytes that were never sent: \"" + seg.substr(0, 40) + "\"";
                return;
            }
            pieces.push_back({segments.size(), seg});
        }
        Key last{-1, -1};
        std::map<Key, size_t> seen;  // the segment of each record that came
        for (size_t i = 0; i < segments.size(); ++i) {
            const auto& [key, seg] = segments[i];
            if (!(last < key)) {
                problem = "record " + std::to_string(key.first) + "." + std::to_string(key.second) +
                          " came after " + std::to_string(last.first) + "." +
                          std::to_string(last.second) + " (twice or out of order)";
                return;
            }
            last = key;
            auto it = records.find(key);
            if (it == records.end()) {
                problem = "record " + std::to_string(key.first) + "." + std::to_string(key.second) +
                          " was never sent";
                return;
            }
            const int want = expected[key];
            const std::string& full = it->second;
            if (full.compare(0, seg.size(), seg) == 0) {
                if (static_cast<int>(seg.size()) > want) {
                    overcounted.push_back(key);
                } else {
                    lost[key.first] += want - static_cast<long>(seg.size());
                }
            } else {
                // Bytes missing inside the record: a loss.  What follows the
                // part that matches may be the rest of a later record.
                lost[key.first] += std::max<long>(1, want - static_cast<long>(seg.size()));
                size_t same = 0;
                while (same < seg.size() && seg[same] == full[same]) {
                    ++same;
                }
                pieces.push_back({i + 1, seg.substr(same)});
            }
            seen[key] = i;
        }
        for (const auto& [key, want] : expected) {
            if (want > 0 && seen.count(key) == 0) {
                lost[key.first] += want;
            }
        }
        std::stable_sort(pieces.begin(), pieces.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        count_gaps(segments, pieces, seen);
    }

    // Counts, per connection, the stretches of bytes that did not come out,
    // reading the pieces without a header in the way that needs the fewest:
    // each is the rest of the last record before the segment it preceded.
    void count_gaps(const std::vector<std::pair<Key, std::string>>& segments,
                    const std::vector<std::pair<size_t, std::string>>& pieces,
                    const std::map<Key, size_t>& seen) {
        int conn = -1;
        bool flowing = true;  // the last byte passed came out
        auto lose = [&] {
            if (flowing) {
                ++gaps[conn];
                flowing = false;
            }
        };
        size_t piece = 0;
        auto take_pieces = [&](size_t before_segment) {
            for (; piece < pieces.size() && pieces[piece].first <= before_segment; ++piece) {
                lose();  // its head, at least, did not come
                flowing = true;
                if (pieces[piece].second.back() != '\n') {
                    lose();
                }
            }
        };
        for (const auto& [key, want] : expected) {
            if (want <= 0) {
                continue;
            }
            auto it = seen.find(key);
            if (it != seen.end()) {
                take_pieces(it->second);
            }
            if (key.first != conn) {
                conn = key.first;
                flowing = true;
            }
            if (it == seen.end()) {
                lose();
                continue;
            }
            const std::string& seg = segments[it->second].second;
            flowing = true;
            if (records[key].compare(0, seg.size(), seg) != 0 ||
                static_cast<int>(seg.size()) < want) {
                // Its end did not come; a piece that followed its head is
                // read as the rest of a later record.
                lose();
            }
        }
        take_pieces(segments.size());
    }
};

// Per connection: the documented losses it may have had.
struct ConnLedger {
    // Flushes (a connect, a bring-up, a close) that found the server's bytes
    // still on their way: each drops one stretch of them.
    int flushes = 0;
    // Bytes the transmit FIFO still held when a connect or a bring-up reset it.
    long fifo_reset_bytes = 0;
};

// A seeded source of choices; each thread of a scenario has its own.
struct Dice {
    std::mt19937_64 rng;
    explicit Dice(uint64_t seed) : rng(seed) {}
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
    bool chance(int percent) { return pick(1, 100) <= percent; }
};

struct Run {
    uint64_t seed;
    Dice dice;
    Dice reader_dice;
    Dice command_dice;
    // Guards the bookkeeping below against the scenario's other threads and
    // the board's events; never held across a call into the board.
    std::mutex m;
    std::vector<std::string> trace;
    std::string failure;

    // Connection bookkeeping (touched by the scenario thread, the reader
    // thread and scheduled events; virtual time runs one at a time, and
    // the board lock orders them).
    int conn = 0;  // number of the current or last connection
    std::atomic<bool> connected{false};
    std::map<int, ConnLedger> ledger;
    // A close found bytes on their way; the bring-up after it drops the same
    // stretch.
    bool close_counted = false;
    // The oldest connection whose bytes may still be on their way to the
    // host.  The server's bytes are not the modem's to drop at a hang-up:
    // what was on its way then may still be arriving when the next
    // connection opens, so a flush may cut into the bytes of an earlier
    // connection as well as the current one.
    int unsettled = 0;
    int up_seq = 0;
    int down_seq = 0;
    StreamCheck up{'u', {}, {}, {}, {}, {}, {}};
    StreamCheck down{'d', {}, {}, {}, {}, {}, {}};
    std::string delivered;
    std::atomic<bool> data_faults{false};  // a data-channel bus fault may be active
    // The transmit FIFO does not drain (mirrors the board); a stall began
    // since the flag below was last cleared.
    std::atomic<bool> tx_stalled{false};
    std::atomic<bool> tx_stall_began{false};
    std::atomic<int64_t> last_emit_us{-1};  // when the server last sent
    bool reader_thread = false;
    bool command_thread = false;

    explicit Run(uint64_t s)
        : seed(s),
          dice(s * 0x9E3779B97F4A7C15ULL + 1),
          reader_dice(s * 0x9E3779B97F4A7C15ULL + 2),
          command_dice(s * 0x9E3779B97F4A7C15ULL + 3) {}

    int pick(int lo, int hi) { return dice.pick(lo, hi); }
    bool chance(int percent) { return dice.chance(percent); }

    void note(const std::string& what) {
        const double t = static_cast<double>(board().now_us()) / 1e6;
        std::lock_guard<std::mutex> lk(m);
        if (opts.verbose) {
            fprintf(report, "  %8.3f s  %s\n", t, what.c_str());
        }
        trace.push_back(what);
    }

    void fail(const std::string& what) {
        {
            std::lock_guard<std::mutex> lk(m);
            if (failure.empty()) {
                failure = what;
            }
        }
        note("VIOLATION: " + what);
    }
};

Run* run = nullptr;

std::string code_name(int e) {
    static const char* const names[] = {"ERR_NONE",        "ERR_FAIL",          "ERR_INVALID",
                                        "ERR_CONNECTED",   "ERR_NOT_CONNECTED", "ERR_NOCARRIER_0",
                                        "ERR_NOCARRIER_1", "ERR_NOCARRIER_2",   "ERR_NOCARRIER_3",
                                        "ERR_STATE",       "ERR_TIMEOUT"};
    return e >= 0 && e <= 10 ? names[e] : "code " + std::to_string(e);
}

int64_t now_ms() {
    return board().now_us() / kMs;
}

// --- What each call documents ------------------------------------------------
//
// One table per call: the results it may return and, for each, the codes
// the calling thread's own code (lte_last_error) may hold after it.

// Pseudo-codes: the code from before the call (a call that stores none),
// and ERR_TIMEOUT only when the call's time limit ran out.
constexpr int kUnchanged = -1;
constexpr int kTimeoutAtLimit = -2;
// The result of a call that returns nothing.
constexpr int kVoid = 0;
// lte_send's results, by how much of the payload reached the transmit FIFO.
enum SendResult { kNone = 0, kSome = 1, kAll = 2 };

struct Row {
    int result;
    std::vector<int> codes;
};
using Table = std::vector<Row>;

const Table kOpen = {
    {1, {ERR_NONE}},
    {0, {ERR_FAIL, ERR_TIMEOUT, ERR_STATE}},
};
const Table kClose = {
    {kVoid, {ERR_NONE, ERR_FAIL}},
};
const Table kConnect = {
    {1, {ERR_NONE}},
    {0,
     {ERR_CONNECTED, ERR_FAIL, ERR_INVALID, ERR_NOCARRIER_0, ERR_NOCARRIER_1, ERR_NOCARRIER_2,
      ERR_NOCARRIER_3, ERR_STATE, ERR_TIMEOUT}},
};
const Table kDisconnect = {
    {1, {ERR_NONE, ERR_FAIL}},
    {0, {ERR_NOT_CONNECTED}},
};
const Table kIsConnected = {
    {0, {kUnchanged}},
    {1, {kUnchanged}},
};
// ERR_NONE when everything was handed over; ERR_TIMEOUT when the limit ran
// out first, ERR_FAIL when the bus fails; without a connection, or when it
// ends during the send, how it ended: ERR_NOCARRIER_0..3 or ERR_FAIL (the
// modem's cause), ERR_NOT_CONNECTED (hung up, or never open) or ERR_STATE
// (ended by a restart, reset, shutdown or bring-up).
const Table kSend = {
    {kAll, {ERR_NONE}},
    {kSome,
     {kTimeoutAtLimit, ERR_FAIL, ERR_NOT_CONNECTED, ERR_STATE, ERR_NOCARRIER_0, ERR_NOCARRIER_1,
      ERR_NOCARRIER_2, ERR_NOCARRIER_3}},
    {kNone,
     {kTimeoutAtLimit, ERR_FAIL, ERR_NOT_CONNECTED, ERR_STATE, ERR_NOCARRIER_0, ERR_NOCARRIER_1,
      ERR_NOCARRIER_2, ERR_NOCARRIER_3}},
};
// The receive calls store no code; their results are byte counts, checked
// where they are made.
const Table kReceive = {
    {kVoid, {kUnchanged}},
};
// Modem operations: their own codes, and ERR_STATE (another operation, no
// receive thread), ERR_FAIL (the bus, or "ERROR") and ERR_TIMEOUT, which
// every one of them may leave.
const Table kGetStatus = {
    {1, {ERR_NONE}},
    {0, {ERR_STATE, ERR_INVALID, ERR_FAIL, ERR_TIMEOUT}},
};
const Table kGetEdrx = {
    {1, {ERR_NONE}},
    {0, {ERR_STATE, ERR_INVALID, ERR_FAIL, ERR_TIMEOUT}},
};
const Table kSetEdrx = {
    {1, {ERR_NONE}},
    {0, {ERR_STATE, ERR_INVALID, ERR_FAIL, ERR_TIMEOUT}},
};
const Table kGetPsm = {
    {1, {ERR_NONE}},
    {0, {ERR_STATE, ERR_INVALID, ERR_FAIL, ERR_TIMEOUT}},
};
const Table kSetPsm = {
    {1, {ERR_NONE}},
    {0, {ERR_STATE, ERR_INVALID, ERR_FAIL, ERR_TIMEOUT}},
};
const Table kLocStart = {
    {1, {ERR_NONE}},
    {0, {ERR_STATE, ERR_INVALID, ERR_FAIL, ERR_TIMEOUT}},
};
const Table kLocStop = {
    {1, {ERR_NONE}},
    {0, {ERR_STATE, ERR_INVALID, ERR_FAIL, ERR_TIMEOUT}},
};
const Table kLocReceive = {
    {1, {ERR_NONE}},
    {0, {ERR_TIMEOUT, ERR_INVALID}},
};

// A call in progress on one of the scenario's threads.  The code checked is
// the calling thread's own (lte_last_error), which calls on other threads
// never write, so each call is held to its own table alone.
struct Call {
    std::string name;
    const Table* table = nullptr;
    int before = 0;
    bool connected = false;  // a connection was open as the call began
    int64_t t0_ms = 0;
};

void begin_call(Call& c, std::string name, const Table& table) {
    c.name = std::move(name);
    c.table = &table;
    c.before = lte_last_error();
    c.connected = lte_is_connected() == 1;
    c.t0_ms = now_ms();
}

// The code the call left on its thread.
int end_call(Call& /*c*/) {
    return lte_last_error();
}

// Checks one call's outcome against its table.  `limit_ms` is the call's own
// time limit (-1: none), `bound_ms` the board time it may take.
void check_call(Call& c, int result, const std::string& shown, int code, int64_t limit_ms,
                int64_t bound_ms, bool /*opened*/ = false) {
    const int64_t took_ms = now_ms() - c.t0_ms;
    run->note(c.name + " -> " + shown + ", " + code_name(code) + " (" + std::to_string(took_ms) +
              " ms)");
    const Row* row = nullptr;
    for (const Row& candidate : *c.table) {
        if (candidate.result == result) {
            row = &candidate;
        }
    }
    if (row == nullptr) {
        run->fail(c.name + " returned " + shown);
        return;
    }
    // Limits are measured on the monotonic clock, which steps of the wall
    // clock leave alone.
    const bool limit_ran_out = limit_ms >= 0 && took_ms >= limit_ms;
    bool ok = false;
    for (const int allowed : row->codes) {
        ok = ok || allowed == code || (allowed == kUnchanged && code == c.before) ||
             (allowed == kTimeoutAtLimit && limit_ran_out && code == ERR_TIMEOUT);
    }
    if (!ok) {
        run->fail(c.name + " returned " + shown + " and left " + code_name(code) +
                  " (before the call: " + code_name(c.before) + ")");
    }
    if (took_ms > bound_ms) {
        run->fail(c.name + " took " + std::to_string(took_ms) + " ms (bound " +
                  std::to_string(bound_ms) + " ms)");
    }
}

// --- Board events ------------------------------------------------------------

const char* const kPrefixes[] = {"at+cind", "at+cedrxs", "at+cpsms", "at+kdnp", "at+klbs", "at"};

std::string garbage(Run& r, int length) {
    std::string g;
    for (int i = 0; i < length; ++i) {
        char c = static_cast<char>(r.pick(1, 255));
        if (c == '\r' || c == '\n') {
            c = '#';
        }
        g.push_back(c);
    }
    return g;
}

void emit_server_burst(Run& r, int records) {
    if (lte_is_connected() == 0) {
        return;
    }
    std::string bytes;
    {
        std::lock_guard<std::mutex> lk(r.m);
        for (int i = 0; i < records; ++i) {
            const int seq = r.down_seq++;
            const std::string rec = record('d', r.conn, seq, r.dice.pick(12, 300));
            r.down.records[{r.conn, seq}] = rec;
            r.down.expected[{r.conn, seq}] = static_cast<int>(rec.size());
            bytes += rec;
        }
    }
    // At once: bursts must reach the FIFO in the order they were numbered.
    modem().emit_data(bytes);
    r.last_emit_us = board().now_us();
    r.note("server sends " + std::to_string(records) + " records, " + std::to_string(bytes.size()) +
           " bytes");
}

void add_fault(Run& r, int addr, Op op, int count) {
    BusFault f;
    f.addr = addr;
    f.op = op;
    f.count = count;
    f.skip = r.pick(0, 3);
    board().add_bus_fault(f);
    if (addr == kData || addr == -1) {
        r.data_faults = true;
    }
}

void clear_board_faults(Run& r) {
    board().clear_faults();
    r.data_faults = false;
}

void draw_event(Run& r) {
    switch (r.pick(0, 13)) {
        case 0: {
            const int ms = r.chance(70) ? r.pick(1, 300) : r.pick(300, 4000);
            modem().set_answer_delay_ms(ms);
            r.note("modem answers after " + std::to_string(ms) + " ms");
            break;
        }
        case 1: {
            const char* p = kPrefixes[r.pick(0, 5)];
            modem().on(p, {"ERROR"}, 0, 1);
            r.note(std::string("modem answers ERROR to ") + p);
            break;
        }
        case 2:
            modem().emit_line(garbage(r, r.pick(1, 60)), r.pick(0, 500));
            r.note("garbage line");
            break;
        case 3:
            modem().emit_raw(garbage(r, r.pick(1, 300)), r.pick(0, 500));
            r.note("garbage bytes without a line end");
            break;
        case 4: {
            const bool on = r.chance(50);
            modem().set_echo(on);
            r.note(on ? "echo on" : "echo off");
            break;
        }
        case 5: {
            static const char* const lines[] = {
                "+CEREG: 5", "+KEDRXR: 1", "RING", "OK", "+CIND: 9,9", "$GNRMC,,V,,,,,,,,,,N*53"};
            modem().emit_line(lines[r.pick(0, 5)], r.pick(0, 500));
            r.note("unsolicited line");
            break;
        }
        case 6:
            if (lte_is_connected() == 1) {
                const int delay = r.pick(0, 500);
                modem().emit_line("NO CARRIER4NP: 0", delay);
                r.note("carrier lost in " + std::to_string(delay) + " ms");
            }
            break;
        case 7: {
            static const Op ops[] = {Op::Any,       Op::Select,    Op::ReadByte,
                                     Op::WriteByte, Op::ReadBlock, Op::WriteBlock};
            const int addr = r.chance(50) ? kData : kCommand;
            add_fault(r, addr, ops[r.pick(0, 5)], r.pick(1, 4));
            r.note("bus NACKs on " + std::to_string(addr));
            break;
        }
        case 8: {
            board().set_tx_draining(kData, false);
            r.tx_stalled = true;
            r.tx_stall_began = true;
            const int ms = r.pick(10, 3000);
            board().schedule(board().now_us() + ms * kMs, [] {
                board().set_tx_draining(kData, true);
                run->tx_stalled = false;
            });
            r.note("transmit FIFO stalls for " + std::to_string(ms) + " ms");
            break;
        }
        case 9: {
            add_fault(r, kData, Op::Select, -1);
            add_fault(r, kData, Op::Any, -1);
            add_fault(r, kCommand, Op::Select, -1);
            add_fault(r, kCommand, Op::Any, -1);
            const int ms = r.pick(10, 2000);
            board().schedule(board().now_us() + ms * kMs, [] { clear_board_faults(*run); });
            r.note("device lost for " + std::to_string(ms) + " ms");
            break;
        }
        case 10:
            modem().silence(kPrefixes[r.pick(0, 5)], 1);
            r.note("modem silent to one command");
            break;
        case 11:
        case 12:
            emit_server_burst(r, r.pick(1, 12));
            break;
        case 13: {
            const int64_t us = static_cast<int64_t>(r.pick(-2000, 2000)) * kMs;
            // Limits are measured on the monotonic clock: a step of the
            // wall clock changes no wait under way.
            board().shift_wall_clock(us);
            r.note("wall clock moves " + std::to_string(us / kMs) + " ms");
            break;
        }
    }
}

// --- Calls ---------------------------------------------------------------------

void read_some(Run& r, Dice& dice, bool lines) {
    char buf[600];
    for (int i = 0; i < 50; ++i) {
        int bytes = 0;
        Call c;
        if (lines) {
            const int size = dice.pick(1, static_cast<int>(sizeof buf));
            begin_call(c, "lte_receive_line_ch1(" + std::to_string(size) + ")", kReceive);
            const int n = lte_receive_line_ch1(buf, size);
            const int code = end_call(c);
            if (n < 1 || n > size || buf[n - 1] != '\0') {
                r.fail(c.name + " returned " + std::to_string(n));
                return;
            }
            bytes = n - 1;
            check_call(c, kVoid, std::to_string(n), code, -1, 1);
        } else {
            const int length = dice.pick(1, 200);
            const int limit = dice.pick(0, 100);
            begin_call(c,
                       "lte_receive_ch1(" + std::to_string(length) + ", limit " +
                           std::to_string(limit) + ")",
                       kReceive);
            const int n = lte_receive_ch1(buf, length, limit);
            const int code = end_call(c);
            if (n < 0 || n > length) {
                r.fail(c.name + " returned " + std::to_string(n));
                return;
            }
            bytes = n;
            check_call(c, kVoid, std::to_string(n), code, limit, limit + 20);
        }
        if (bytes == 0) {
            return;
        }
        if (opts.verbose) {
            r.note(std::string(lines ? "lte_receive_line_ch1" : "lte_receive_ch1") + " gave " +
                   std::to_string(bytes) + " bytes");
        }
        std::lock_guard<std::mutex> lk(r.m);
        r.delivered.append(buf, static_cast<size_t>(bytes));
    }
}

// The server's bytes still on their way to the receive calls: in the data
// ring, in the bridge's receive FIFO and on the line, or emitted just now
// and not yet handed to the line.
long data_due(const Run& r) {
    return vorn::RING_SIZE - vorn::_ring_room(vorn::testing::device(), vorn::testing::data_ring()) +
           board().rx_level(kData) + static_cast<long>(board().rx_pending(kData)) +
           (board().now_us() <= r.last_emit_us ? 1 : 0);
}

// Flushes of the data channel, by a connect or a bring-up, measured before
// the call: each drops the stretch of the server's bytes then on their way
// (a connect flushes once, before its command: every byte after the
// modem's "CONNECT" is the connection's), and the first resets the transmit
// FIFO with what it held.
// A flush drops one stretch of each connection whose bytes may be on their
// way; once nothing is on its way any more, only the current connection's
// can be.
void charge_flush(Run& r, int flushes, bool settled) {
    for (int c = std::min(r.unsettled, r.conn); c <= r.conn; ++c) {
        r.ledger[c].flushes += flushes;
    }
    if (settled) {
        r.unsettled = r.conn;
    }
}

bool nothing_on_its_way() {
    return board().rx_pending(kData) == 0 && board().rx_level(kData) == 0;
}

void note_flush(Run& r, long due, int tx_level, int flushes) {
    const bool settled = nothing_on_its_way();
    std::lock_guard<std::mutex> lk(r.m);
    if (due > 0 && !r.close_counted) {
        charge_flush(r, flushes, settled);
    }
    r.close_counted = false;
    if (tx_level > 0) {
        r.ledger[r.conn].fifo_reset_bytes += tx_level;
    }
}

// After lte_disconnect or lte_close ended an open connection: bytes still
// queued were hung up on, which the drain allows only when the FIFO did not
// drain within its limit (it was stalled meanwhile).  A bus that refuses the
// level reads is no excuse: the FIFO drains all the same.
void check_hang_up(Run& r, const char* call, bool was_connected, bool stall_before) {
    const int queued = board().tx_level(kData);
    if (!was_connected || queued == 0 || stall_before || r.tx_stall_began || r.tx_stalled) {
        return;
    }
    r.fail(std::string(call) + " hung up with " + std::to_string(queued) +
           " bytes queued in a draining transmit FIFO");
}

void do_connect(Run& r) {
    const int limit = r.chance(10) ? 0 : r.pick(100, 5000);
    const bool was_connected = lte_is_connected() == 1;
    const int tx_level = board().tx_level(kData);
    const long due = data_due(r);
    Call c;
    begin_call(c, "lte_connect(limit " + std::to_string(limit) + ")", kConnect);
    const int result = lte_connect("127.0.0.1", kPort, limit);
    const int code = end_call(c);
    check_call(c, result, std::to_string(result), code, limit, limit + 100, result == 1);
    if (!was_connected) {
        note_flush(r, due, tx_level, 1);
    }
    if (result == 1) {
        std::lock_guard<std::mutex> lk(r.m);
        ++r.conn;
        r.up_seq = r.down_seq = 0;
    }
    r.connected = lte_is_connected() == 1;
}

void do_send(Run& r) {
    const int seq = r.up_seq++;
    const int length = r.pick(1, 700);
    const std::string rec = record('u', r.conn, seq, std::max(length, 12));
    const int limit = r.pick(0, 2000);
    Call c;
    begin_call(
        c,
        "lte_send(" + std::to_string(rec.size()) + " bytes, limit " + std::to_string(limit) + ")",
        kSend);
    const bool driver_connected = c.connected;
    const int n = lte_send(rec.data(), static_cast<int>(rec.size()), limit);
    const int code = end_call(c);
    const int size = static_cast<int>(rec.size());
    const int sent = n == size ? kAll : n > 0 && n < size ? kSome : n == 0 ? kNone : -1;
    // A pass that has begun finishes its 128 bytes, each block of which may
    // wait for the bus.
    check_call(c, sent, "sent " + std::to_string(n), code, limit, limit + 200);
    if (!driver_connected && n > 0) {
        r.fail("lte_send wrote while no connection was open");
    }
    std::lock_guard<std::mutex> lk(r.m);
    r.up.records[{r.conn, seq}] = rec;
    r.up.expected[{r.conn, seq}] = n < 0 ? 0 : n;
}

template <typename Record, typename Fn>
void query(const char* name, const Table& table, Fn fn) {
    Record rec{};
    Call c;
    begin_call(c, name, table);
    const int result = fn(&rec);
    const int code = end_call(c);
    check_call(c, result, std::to_string(result), code, -1, 40000);
}

void do_call(Run& r, bool allow_reads) {
    const int choice = r.pick(0, 15);
    switch (choice) {
        case 0:
        case 1:
            do_connect(r);
            break;
        case 2:
        case 3:
        case 4:
            do_send(r);
            break;
        case 5:
        case 6:
            if (allow_reads) {
                read_some(r, r.dice, r.chance(80));
            }
            break;
        case 7:
            query<NETSTATUS>("lte_get_status", kGetStatus,
                             [](NETSTATUS* s) { return lte_get_status(s); });
            break;
        case 8:
            query<EDRXINFO>("lte_get_edrx", kGetEdrx, [](EDRXINFO* e) {
                const int result = lte_get_edrx(e);
                if (result == 1 && (e->enabled < 0 || e->enabled > 1 || !(e->cycle >= 0))) {
                    run->fail("lte_get_edrx filled a record out of range");
                }
                return result;
            });
            break;
        case 9:
            query<PSMINFO>("lte_get_psm", kGetPsm, [](PSMINFO* p) {
                const int result = lte_get_psm(p);
                if (result == 1 && (p->tau < -1 || p->active_time < -1)) {
                    run->fail("lte_get_psm filled a record out of range");
                }
                return result;
            });
            break;
        case 10: {
            const float cycle = static_cast<float>(r.pick(0, 12000)) / 4.0f;
            const float ptw = static_cast<float>(r.pick(0, 100)) / 4.0f;
            const int enable = r.pick(0, 1);
            query<int>("lte_set_edrx", kSetEdrx,
                       [&](int*) { return lte_set_edrx(enable, cycle, ptw); });
            break;
        }
        case 11: {
            const unsigned tau = static_cast<unsigned>(r.pick(0, 40000000));
            const unsigned active = static_cast<unsigned>(r.pick(0, 12000));
            const int enable = r.pick(0, 1);
            query<int>("lte_set_psm", kSetPsm,
                       [&](int*) { return lte_set_psm(enable, tau, active); });
            break;
        }
        case 12: {
            const bool start = r.chance(50);
            query<int>(start ? "lte_loc_start" : "lte_loc_stop", start ? kLocStart : kLocStop,
                       [&](int*) { return start ? lte_loc_start() : lte_loc_stop(); });
            break;
        }
        case 13:
            query<LOCINFO>("lte_loc_receive", kLocReceive, [](LOCINFO* l) {
                const int result = lte_loc_receive(l);
                if (result == 1 && (!std::isfinite(l->latitude) || !std::isfinite(l->longitude))) {
                    run->fail("lte_loc_receive filled a record out of range");
                }
                return result;
            });
            break;
        case 14: {
            const bool stall_before = r.tx_stalled;
            r.tx_stall_began = false;
            Call c;
            begin_call(c, "lte_disconnect", kDisconnect);
            const int result = lte_disconnect();
            const int code = end_call(c);
            check_hang_up(r, "lte_disconnect", c.connected, stall_before);
            // Up to a second for the transmit FIFO to drain before the hang-up.
            check_call(c, result, std::to_string(result), code, -1, 1100);
            r.connected = false;
            break;
        }
        case 15: {
            Call c;
            begin_call(c, "lte_is_connected", kIsConnected);
            const int result = lte_is_connected();
            const int code = end_call(c);
            check_call(c, result, std::to_string(result), code, -1, 1);
            break;
        }
    }
}

// --- One seed ------------------------------------------------------------------

void close_and_check(Run& r, const char* when) {
    {
        // Bytes still on their way when the receive thread stops are never
        // read; a bring-up after the close drops the same stretch.
        const long due = data_due(r);
        std::lock_guard<std::mutex> lk(r.m);
        if (due > 0 && !r.close_counted) {
            charge_flush(r, 1, false);
            r.close_counted = true;
        }
    }
    const bool stall_before = r.tx_stalled;
    r.tx_stall_began = false;
    Call c;
    begin_call(c, std::string("lte_close ") + when, kClose);
    lte_close();
    const int code = end_call(c);
    check_hang_up(r, "lte_close", c.connected, stall_before);
    r.connected = false;
    check_call(c, kVoid, "done", code, -1, 5000);
    if (board().seam_threads() != 0 || vorn::testing::receive_thread_started()) {
        r.fail("a driver thread is still running after lte_close");
    }
    if (lte_is_connected() != 0) {
        r.fail("lte_is_connected is 1 after lte_close");
    }
}

// With `fresh`, the device's state is set back first (as a new process
// would find them), within the call's window: a call on another thread may
// see the code that stores.
void open_and_check(Run& r, bool healthy, bool fresh = false) {
    Call c;
    begin_call(c, "lte_open", kOpen);
    if (fresh) {
        vorn::testing::clear_state();
    }
    const int result = lte_open();
    const int code = end_call(c);
    check_call(c, result, std::to_string(result), code, -1, 100000);
    r.connected = false;
    if (healthy && result != 1) {
        r.fail("lte_open on a healthy board returned 0");
    }
}

void scenario(Run& r) {
    if (opts.hang) {
        r.note("waiting forever (--hang)");
        sem_t never;
        sem_init(&never, 0, 0);
        board().sem_wait_for(&never, -1);
    }
    open_and_check(r, false);
    modem().on("at+kdnp", {"CONNECT"});
    const int steps = r.pick(5, 40);
    bool open = true;
    for (int i = 0; i < steps; ++i) {
        if (r.chance(35)) {
            draw_event(r);
        }
        if (r.chance(4)) {
            close_and_check(r, "mid-scenario");
            open = false;
        }
        if (!open && r.chance(50)) {
            // Bring-up resets the bridge and empties the rings: what was on
            // its way is gone.
            note_flush(r, data_due(r), board().tx_level(kData), 1);
            open_and_check(r, false, true);
            open = true;
        }
        do_call(r, !r.reader_thread);
        if (r.chance(30)) {
            board().sleep_us(r.pick(1, 500) * kMs);
        }
    }
}

void background_reader(Run& r, const std::atomic<bool>& stop) {
    while (!stop) {
        read_some(r, r.reader_dice, r.reader_dice.chance(70));
        board().sleep_us(r.reader_dice.pick(1, 200) * kMs);
    }
    read_some(r, r.reader_dice, true);
}

void background_commands(Run& r, const std::atomic<bool>& stop) {
    while (!stop) {
        if (r.command_dice.chance(50)) {
            query<NETSTATUS>("lte_get_status (second thread)", kGetStatus,
                             [](NETSTATUS* s) { return lte_get_status(s); });
        } else {
            query<PSMINFO>("lte_get_psm (second thread)", kGetPsm,
                           [](PSMINFO* p) { return lte_get_psm(p); });
        }
        board().sleep_us(r.command_dice.pick(100, 3000) * kMs);
    }
}

// Explains the bytes lost in each direction by the documented losses of
// their connection, or fails the seed.
void judge_losses(Run& r) {
    if (opts.verbose) {
        r.note("handed out by the receive calls: " + std::to_string(r.delivered.size()) +
               " bytes, beginning \"" + r.delivered.substr(0, 200) + "\"");
    }
    r.down.check(r.delivered);
    if (!r.down.problem.empty()) {
        r.fail("server to driver: " + r.down.problem);
    }
    for (const Key& key : r.down.overcounted) {
        r.fail("server to driver: record " + std::to_string(key.first) + "." +
               std::to_string(key.second) + " came out longer than it was sent");
    }
    for (const auto& [conn, gaps] : r.down.gaps) {
        const int flushes = conn >= 0 ? r.ledger[conn].flushes : 0;
        if (gaps > flushes) {
            r.fail("server to driver: " + std::to_string(r.down.lost[conn]) +
                   " bytes of connection " + std::to_string(conn) + " lost in " +
                   std::to_string(gaps) + " stretches, " + std::to_string(flushes) +
                   " of them dropped by a flush");
        }
    }

    board().set_tx_draining(kData, true);
    r.up.check(board().take_sent(kData));
    if (!r.up.problem.empty()) {
        r.fail("driver to server: " + r.up.problem);
    }
    for (const Key& key : r.up.overcounted) {
        r.fail("driver to server: record " + std::to_string(key.first) + "." +
               std::to_string(key.second) + ": more bytes left than lte_send counted");
    }
    for (const auto& [conn, bytes] : r.up.lost) {
        const long reset = conn >= 0 ? r.ledger[conn].fifo_reset_bytes : 0;
        if (bytes > reset) {
            r.fail("driver to server: " + std::to_string(bytes) + " bytes of connection " +
                   std::to_string(conn) + " lost, " + std::to_string(reset) +
                   " of them in a transmit FIFO that was reset");
        }
    }
    for (const auto& [conn, gaps] : r.up.gaps) {
        if (gaps > 0 && (conn < 0 || r.ledger[conn].fifo_reset_bytes == 0)) {
            r.fail("driver to server: bytes of connection " + std::to_string(conn) +
                   " missing with no reset of the transmit FIFO");
        }
    }
}

void report_failure(const Run& r) {
    fprintf(report, "FAIL seed=%lu: %s\n  replay: %s --seeds 1 --first %lu --verbose\n",
            static_cast<unsigned long>(r.seed), r.failure.c_str(), opts.self,
            static_cast<unsigned long>(r.seed));
}

// A scenario that hung: says so, says where to go on, and ends the process
// with status 3.
[[noreturn]] void end_hung_run(const Run& r) {
    report_failure(r);
    fprintf(report, "resume: --first %lu\n", static_cast<unsigned long>(r.seed + 1));
    fflush(report);
    std::_Exit(3);
}

// Runs one seed; a seed that hangs ends the process (end_hung_run).
void run_seed(Run& r) {
    vornsim::BoardOptions o;
    o.uart_baud = r.chance(70) ? 115200 : 921600;
    modem();
    board().reset(o);
    board().set_logging(false);
    modem().set_boot_ms(r.pick(300, 3000));
    modem().set_answer_delay_ms(r.pick(1, 30));
    vorn::testing::fresh_device(board().platform());

    r.reader_thread = r.chance(35);
    r.command_thread = r.chance(10);
    r.note(std::string("seed ") + std::to_string(r.seed) + ": " +
           (r.reader_thread ? "reader thread" : "one thread") +
           (r.command_thread ? ", second command thread" : ""));

    std::atomic<bool> done{false};
    std::atomic<bool> stop{false};
    vornsim::Board::Thread main_thread = board().spawn([&] {
        vornsim::Board::Thread reader;
        vornsim::Board::Thread commands;
        if (r.reader_thread) {
            reader = board().spawn([&] { background_reader(r, stop); });
        }
        if (r.command_thread) {
            commands = board().spawn([&] { background_commands(r, stop); });
        }
        scenario(r);
        stop = true;
        if (reader.joinable()) {
            reader.join();
        }
        if (commands.joinable()) {
            commands.join();
        }
        // Let the board settle: stalled FIFOs drain, scheduled events pass.
        board().sleep_us(3500 * kMs);
        if (!r.reader_thread) {
            read_some(r, r.dice, true);
        }
        read_some(r, r.reader_dice, true);
        close_and_check(r, "at the end");
        judge_losses(r);

        // A healthy board after everything: a fresh bring-up answers.
        clear_board_faults(r);
        board().set_tx_draining(kData, true);
        modem().clear_rules();
        modem().set_echo(false);
        modem().set_answer_delay_ms(5);
        open_and_check(r, true);
        // A modem that kept running through the bring-up may still send
        // answers to commands of before it; commands read the lines waiting
        // in the command ring first, as documented, so they are read off.
        board().sleep_us(5000 * kMs);
        char stale[256];
        int stale_bytes = 0;
        for (int n; (n = lte_receive(stale, sizeof stale, 20)) > 0;) {
            stale_bytes += n;
        }
        if (stale_bytes > 0) {
            r.note(std::to_string(stale_bytes) + " bytes of earlier answers read off");
        }
        NETSTATUS s{};
        if (lte_get_status(&s) != 1) {
            std::string last;
            for (const std::string& c : modem().commands()) {
                last = c;
            }
            r.fail("lte_get_status after a fresh lte_open gave " + code_name(lte_last_error()) +
                   " (last command the modem took: \"" + last + "\")");
        }
        close_and_check(r, "after the fresh open");
        done = true;
    });
    if (!board().wait_until([&] { return done.load(); }, kScenarioLimitMs * kMs, 100 * kMs)) {
        r.fail("the scenario did not end within " + std::to_string(kScenarioLimitMs / 1000) +
               " s of board time (deadlock or endless wait); last step: " +
               (r.trace.empty() ? std::string("none") : r.trace.back()));
        // Its threads can never be joined: the run ends here, before the
        // scenario thread's handle would wait for it.
        end_hung_run(r);
    }
    main_thread.join();
    vorn_platform_attach(nullptr);
}

bool parse_args(int argc, char** argv) {
    opts.self = argv[0];
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seeds" && i + 1 < argc) {
            opts.seeds = strtoull(argv[++i], nullptr, 10);
        } else if (a == "--first" && i + 1 < argc) {
            opts.first = strtoull(argv[++i], nullptr, 10);
        } else if (a == "--verbose") {
            opts.verbose = true;
        } else if (a == "--hang") {
            opts.hang = true;
        } else {
            fprintf(stderr, "usage: %s [--seeds N] [--first SEED] [--verbose] [--hang]\n", argv[0]);
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (!parse_args(argc, argv)) {
        return 2;
    }
    if (!opts.verbose) {
        report_fd = dup(2);
        report = report_fd >= 0 ? fdopen(report_fd, "w") : nullptr;
        if (report == nullptr || freopen("/dev/null", "w", stdout) == nullptr ||
            freopen("/dev/null", "w", stderr) == nullptr) {
            perror("redirecting the driver's output");
            return 2;
        }
        setvbuf(report, nullptr, _IOLBF, 0);
    }
    for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) {
        signal(sig, on_fatal_signal);
    }

    uint64_t failed = 0;
    for (uint64_t i = 0; i < opts.seeds; ++i) {
        const uint64_t seed = opts.first + i;
        current_seed_for_signal = static_cast<sig_atomic_t>(seed);
        Run r(seed);
        run = &r;
        run_seed(r);
        if (!r.failure.empty()) {
            ++failed;
            report_failure(r);
        }
    }
    fprintf(report, "seeds %lu..%lu: %lu passed, %lu failed\n",
            static_cast<unsigned long>(opts.first),
            static_cast<unsigned long>(opts.first + opts.seeds - 1),
            static_cast<unsigned long>(opts.seeds - failed), static_cast<unsigned long>(failed));
    return failed == 0 ? 0 : 1;
}
