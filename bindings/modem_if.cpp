// VornModem.node: the native half of require('vorn/modem'), on Node-API
// (version 8, through node-addon-api) like Vorn.node beside it.
//
// Loading it does nothing to the board.  start() makes two threads of its
// own: the board thread, which runs every driver call one at a time in the
// order they were asked for (the driver takes one modem operation at a
// time), and the waiter (node_lines.h), which takes the connection's bytes
// as they come and cuts them into lines besides.  Everything they produce
// (the outcome of each call, the received bytes and lines, the connection's
// end, the driver's diagnostic texts) goes into one queue
// in the order it happened and reaches the event loop through one async
// handle, so a call's outcome never overtakes the lines or diagnostics that
// came before it.  No driver call runs on the script's thread and no wait
// holds a thread of the Node.js pool.  modem.js builds the script interface
// on top.
//
//   start(onEvent, maxLine)   threads up; onEvent(kind, a, b) for each
//                             received line, end, dropped line, diagnostic
//                             and chunk of received bytes (EventKind);
//                             lines up to maxLine bytes are delivered whole
//   hold(on)                  holds the flow of received bytes (the
//                             script's reader is full) or lets it go on
//   call(op, args, done)      queues one driver call and returns its id;
//                             done(code, values, diagnosis, released)
//   release()                 close() was asked for: a connect or send that
//                             waits without a limit is ended now or refused
//   stop(done)                ends both threads (after a queued "close")
//   refLines(on)              whether line delivery keeps the loop alive
//   apnStep(id)               the APN provisioning step of call `id` now
//                             running, 0 when it is not provisioning
//   limits                    the driver's bounds, from its headers
//   setSendPiece(bytes)       the most handed to lte_send at once (tests)
#include <napi.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "node_calls.h"
#include "node_lines.h"
#include "vorn/lte.h"

namespace vorn {

// Set while an environment has the board open.
std::atomic<bool> claimed{false};

namespace {

enum class Op {
    Open,
    Close,
    Connect,
    Disconnect,
    Send,
    Status,
    GetEdrx,
    SetEdrx,
    GetPsm,
    SetPsm,
    SetupApn,
    LocStart,
    LocStop,
    LocReceive,
    Reset,
    Shutdown,
    Write,
};

const struct {
    const char* name;
    Op op;
} kOps[] = {
    {"open", Op::Open},         {"close", Op::Close},
    {"connect", Op::Connect},   {"disconnect", Op::Disconnect},
    {"send", Op::Send},         {"status", Op::Status},
    {"getEdrx", Op::GetEdrx},   {"setEdrx", Op::SetEdrx},
    {"getPsm", Op::GetPsm},     {"setPsm", Op::SetPsm},
    {"setupApn", Op::SetupApn}, {"locStart", Op::LocStart},
    {"locStop", Op::LocStop},   {"locReceive", Op::LocReceive},
    {"reset", Op::Reset},       {"shutdown", Op::Shutdown},
    {"write", Op::Write},
};

// Why a connection ended; modem.js names them in the same order.
enum EndCause : int {
    END_REMOTE = node_lines::END_REMOTE,
    END_DISCONNECT,
    END_CLOSE,
    END_RESET,
    END_SHUTDOWN,
    END_SETUP_APN,
};

// What onEvent is called for.
enum class EventKind : int { Line, End, Overlong, Diagnostic, Data };

// The largest piece of a send handed to lte_send at once; its length is an
// int.  Tests lower it to see a send cross pieces.
std::atomic<size_t> send_piece_bytes{size_t{1} << 30};

// The result code the driver left for the calling thread's last call.  Read
// right after each call, on the thread that made it.
inline int last_error() {
    return lte_last_error();
}

// One driver call: its arguments in, its outcome out.
struct Job {
    uint64_t id = 0;
    Op op = Op::Open;
    std::string text1, text2;  // host, or PDP type and APN
    double number1 = 0, number2 = 0, number3 = 0;
    // The bytes of a send, in the script's own Buffer, kept alive here.
    Napi::ObjectReference store;
    const char* bytes = nullptr;
    size_t length = 0;
    bool unlimited = false;  // a connect or send without a time limit
    int ok = 0;
    int code = ERR_NONE;
    double values[3] = {0, 0, 0};
    std::string diagnosis;  // the first text the driver printed on standard error meanwhile
    bool released = false;  // ended or refused because close() was asked for
    Napi::FunctionReference done;
    std::unique_ptr<Napi::AsyncContext> resource;
};

// One entry of the queue to the event loop.
struct Event {
    enum class Kind { Piece, Diagnostic, Done } kind = Kind::Piece;
    node_lines::Piece piece;
    int stream = 0;
    std::string text;
    std::unique_ptr<Job> job;
};

struct Board;
Board* board = nullptr;

// The job the board thread is running, for the diagnostics it prints.
thread_local Job* job_here = nullptr;

// Its wake owns it: the object is freed once the wake is closed.
struct Board {
    explicit Board(napi_env owner)
        : env(owner), waiter(&Board::queue_piece, &Board::notify, this) {}

    static void notify(void* self) { static_cast<Board*>(self)->wake.wake(); }
    static void queue_piece(void* self, node_lines::Piece&& piece) {
        Event event;
        event.piece = std::move(piece);
        static_cast<Board*>(self)->push(std::move(event));
    }
    void push(Event&& event) {
        std::lock_guard<std::mutex> guard(events_lock);
        events.push_back(std::move(event));
    }

    napi_env env;  // of the environment that started it
    node_calls::LoopWake wake;
    node_lines::Waiter waiter;
    Napi::FunctionReference on_event;
    std::unique_ptr<Napi::AsyncContext> resource;
    bool stopped = false;  // loop thread: stop() or the environment's end ran

    pthread_t thread{};
    std::mutex lock;  // guards what follows, up to the events
    std::condition_variable wanted;
    std::deque<std::unique_ptr<Job>> queued;
    bool quit = false;
    bool closing = false;   // close() was asked for
    bool released = false;  // ... and lte_close has been called to end a waiting call
    bool running = false;   // the board thread runs a job
    bool running_unlimited = false;
    bool release_hit = false;  // the running job was ended by the release
    bool releaser_started = false;
    pthread_t releaser{};
    std::atomic<uint64_t> running_id{0};

    std::mutex events_lock;  // held only to add or take one event
    std::deque<Event> events;
    // While the environment ends, diagnostics go straight to standard error.
    std::atomic<bool> diag_direct{false};

    uint64_t next_id = 1;    // loop thread
    int outstanding = 0;     // jobs asked for and not yet called back (loop thread)
    bool lines_ref = false;  // loop thread
    Napi::FunctionReference on_stopped;
};

void write_stderr(const char* text, size_t length) {
    while (length > 0) {
        const ssize_t n = write(STDERR_FILENO, text, length);
        if (n <= 0) {
            return;
        }
        text += n;
        length -= static_cast<size_t>(n);
    }
}

// The driver's diagnostic texts, from any of its threads.
void on_diagnostic(int stream, const char* text, void* arg) {
    Board* b = static_cast<Board*>(arg);
    std::string line(text);
    if (job_here != nullptr && stream == LTE_DIAG_STDERR && job_here->diagnosis.empty()) {
        job_here->diagnosis = line;
        while (!job_here->diagnosis.empty() &&
               (job_here->diagnosis.back() == '\n' || job_here->diagnosis.back() == ' ')) {
            job_here->diagnosis.pop_back();
        }
    }
    if (b->diag_direct) {
        write_stderr(line.data(), line.size());
        return;
    }
    Event event;
    event.kind = Event::Kind::Diagnostic;
    event.stream = stream;
    event.text = std::move(line);
    b->push(std::move(event));
    b->wake.wake();
}

// Records the outcome of a driver call made just now on this thread.
void outcome(Job& job, int ok) {
    job.ok = ok;
    job.code = ok ? ERR_NONE : last_error();
    if (!ok && job.code == ERR_NONE) {
        job.code = ERR_FAIL;  // a failure that left no reason
    }
}

// Whether a failed operation got as far as the modem (a refusal for the
// driver's state or a bad argument did not).
bool reached_modem(const Job& job) {
    return job.ok || (job.code != ERR_STATE && job.code != ERR_INVALID);
}

// A restart, a power-down or a provisioning (which restarts the modem) ends
// the connection, in the driver as in the API, whether or not the driver
// noticed it by itself.
template <typename F>
void restarting(Board* b, Job& job, EndCause cause, F operation) {
    b->waiter.ending_with(cause);
    outcome(job, operation());
    if (reached_modem(job) && lte_is_connected() != 0) {
        lte_disconnect();
    }
    b->waiter.end_connection(cause);
}

// Sends the job's bytes in pieces that fit lte_send's int, within one time
// limit for the whole; the count is what reached the bridge.
// Milliseconds on the monotonic clock, for the limit of a send made in
// pieces: a step of the system time neither stretches nor cuts it.
uint64_t monotonic_now_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

void send_bytes(Job& job) {
    const int limit_ms = static_cast<int>(job.number1);
    const uint64_t start = monotonic_now_ms();
    const size_t piece_max = send_piece_bytes.load();
    size_t sent = 0;
    // A send made with no connection open is refused as such, whatever
    // ended the last one: the script asked to send on nothing.
    if (lte_is_connected() == 0) {
        outcome(job, 0);
        job.code = ERR_NOT_CONNECTED;
        job.values[0] = 0;
        return;
    }
    int ok = 1;
    while (sent < job.length) {
        int left_ms = -1;
        if (limit_ms >= 0) {
            const uint64_t elapsed = monotonic_now_ms() - start;
            left_ms = elapsed >= static_cast<uint64_t>(limit_ms)
                          ? 0
                          : limit_ms - static_cast<int>(elapsed);
        }
        const size_t piece = std::min(job.length - sent, piece_max);
        const int n = lte_send(job.bytes + sent, static_cast<int>(piece), left_ms);
        if (n <= 0) {
            // Nothing at all went: the send failed.  Some went: it counts.
            ok = sent > 0 ? 1 : 0;
            break;
        }
        sent += static_cast<size_t>(n);
        if (static_cast<size_t>(n) < piece) {
            break;  // the limit ran out, or the connection ended
        }
    }
    outcome(job, ok);
    job.values[0] = static_cast<double>(sent);
}

// A stream's write goes to lte_send in pieces of at most WRITE_PIECE bytes,
// each within WRITE_LOOK_MS: however long the transmit path stays full, the
// board thread looks between pieces whether another call waits (a hang-up,
// a close, a query), and then ends the write with what went; the script
// writes the rest afterwards.  Left alone it keeps the UART busy to the
// last byte.
constexpr size_t WRITE_PIECE = 2048;
constexpr int WRITE_LOOK_MS = 100;

bool others_waiting(Board* b) {
    std::lock_guard<std::mutex> guard(b->lock);
    return !b->queued.empty() || b->closing;
}

void write_bytes(Board* b, Job& job) {
    size_t sent = 0;
    int code = ERR_NONE;
    if (lte_is_connected() == 0) {
        code = ERR_NOT_CONNECTED;
    }
    while (code == ERR_NONE && sent < job.length) {
        const size_t piece = std::min({job.length - sent, WRITE_PIECE, send_piece_bytes.load()});
        const int n = lte_send(job.bytes + sent, static_cast<int>(piece), WRITE_LOOK_MS);
        const int result = last_error();
        sent += n > 0 ? static_cast<size_t>(n) : 0;
        if (static_cast<size_t>(n) < piece && result != ERR_TIMEOUT) {
            code = result == ERR_NONE ? ERR_FAIL : result;
        } else if (sent < job.length && others_waiting(b)) {
            break;
        }
    }
    // Some went: the write counts, and the rest reports the failure.
    job.ok = sent > 0 || code == ERR_NONE ? 1 : 0;
    job.code = job.ok ? ERR_NONE : code;
    job.values[0] = static_cast<double>(sent);
}

void run_job(Board* b, Job& job) {
    switch (job.op) {
        case Op::Open:
            outcome(job, lte_open());
            break;
        case Op::Close: {
            b->waiter.ending_with(END_CLOSE);
            bool join = false;
            bool released = false;
            pthread_t releaser{};
            {
                std::lock_guard<std::mutex> guard(b->lock);
                released = b->released;
                join = b->releaser_started;
                releaser = b->releaser;
                b->releaser_started = false;
            }
            // After a release the driver is closed already, or about to be.
            if (join) {
                pthread_join(releaser, nullptr);
            } else if (!released) {
                lte_close();
            }
            b->waiter.end_connection(END_CLOSE);
            outcome(job, 1);
            break;
        }
        case Op::Connect:
            outcome(job, lte_connect(job.text1.c_str(), static_cast<int>(job.number1),
                                     static_cast<int>(job.number2)));
            break;
        case Op::Disconnect: {
            const int was_connected = lte_is_connected();
            b->waiter.ending_with(END_DISCONNECT);
            const int ok = lte_disconnect();
            outcome(job, ok || !was_connected);
            b->waiter.end_connection(END_DISCONNECT);
            break;
        }
        case Op::Send:
            send_bytes(job);
            break;
        case Op::Write:
            write_bytes(b, job);
            break;
        case Op::Status: {
            NETSTATUS status{-1, -1, -1};
            outcome(job, lte_get_status(&status));
            job.values[0] = status.ind2;
            job.values[1] = status.ind3;
            job.values[2] = status.ind7;
            break;
        }
        case Op::GetEdrx: {
            EDRXINFO info{0, 0, 0};
            outcome(job, lte_get_edrx(&info));
            job.values[0] = info.enabled;
            job.values[1] = info.cycle;
            job.values[2] = info.ptw;
            break;
        }
        case Op::SetEdrx:
            outcome(job, lte_set_edrx(job.number1 != 0, static_cast<float>(job.number2),
                                      static_cast<float>(job.number3)));
            break;
        case Op::GetPsm: {
            PSMINFO info{0, -1, -1};
            outcome(job, lte_get_psm(&info));
            job.values[0] = info.enabled;
            job.values[1] = info.tau;
            job.values[2] = info.active_time;
            break;
        }
        case Op::SetPsm:
            outcome(job, lte_set_psm(job.number1 != 0, static_cast<unsigned>(job.number2),
                                     static_cast<unsigned>(job.number3)));
            break;
        case Op::SetupApn: {
            const APNINFO info{job.text1.c_str(), job.text2.c_str()};
            restarting(b, job, END_SETUP_APN, [&info] { return lte_setupAPN(&info); });
            // Where it stopped: one past the step that ran last.
            job.values[0] = SetupAPNState.load();
            break;
        }
        case Op::LocStart:
            outcome(job, lte_loc_start());
            break;
        case Op::LocStop:
            outcome(job, lte_loc_stop());
            break;
        case Op::LocReceive: {
            LOCINFO loc{0, 0, 0};
            outcome(job, lte_loc_receive(&loc));
            job.values[0] = loc.latitude;
            job.values[1] = loc.longitude;
            job.values[2] = loc.time;
            break;
        }
        case Op::Reset:
            restarting(b, job, END_RESET, [] { return lte_reset(); });
            break;
        case Op::Shutdown:
            restarting(b, job, END_SHUTDOWN, [] { return lte_shutdown(); });
            break;
    }
}

void finish(Board* b, std::unique_ptr<Job> job) {
    Event event;
    event.kind = Event::Kind::Done;
    event.job = std::move(job);
    b->push(std::move(event));
    b->wake.wake();
}

// The board thread: one driver call at a time, in order.
void* board_thread(void* arg) {
    Board* b = static_cast<Board*>(arg);
    for (;;) {
        std::unique_ptr<Job> job;
        bool refused = false;
        {
            std::unique_lock<std::mutex> guard(b->lock);
            b->wanted.wait(guard, [b] { return b->quit || !b->queued.empty(); });
            if (b->queued.empty()) {
                return nullptr;
            }
            job = std::move(b->queued.front());
            b->queued.pop_front();
            // Once close() was asked for, a call that would wait without a
            // limit does not run; once the driver was closed to end one, no
            // call but the close itself does.
            refused = b->released ? job->op != Op::Close : b->closing && job->unlimited;
            b->running = !refused;
            b->running_unlimited = !refused && job->unlimited;
            b->release_hit = false;
        }
        if (refused) {
            job->code = ERR_STATE;
            job->released = true;
            finish(b, std::move(job));
            continue;
        }
        b->running_id = job->id;
        job_here = job.get();
        run_job(b, *job);
        job_here = nullptr;
        b->running_id = 0;
        {
            std::lock_guard<std::mutex> guard(b->lock);
            b->running = false;
            b->running_unlimited = false;
            job->released = b->release_hit;
        }
        const bool opened = job->op == Op::Connect && job->ok;
        finish(b, std::move(job));
        // The connection's bytes are collected from here on, so none of them
        // reaches the script before the connect's outcome.
        if (opened) {
            b->waiter.begin_connection();
        }
    }
}

void update_ref(Board* b) {
    b->wake.keep_alive(b->env, b->outstanding > 0 || b->lines_ref);
}

// Bytes as a script string (UTF-8; what is not becomes U+FFFD), or
// undefined when no string can hold them.
napi_value text_value(napi_env env, const std::string& bytes) {
    napi_value text = nullptr;
    if (napi_create_string_utf8(env, bytes.data(), bytes.size(), &text) == napi_ok) {
        return text;
    }
    bool pending = false;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
        napi_value ignored = nullptr;
        napi_get_and_clear_last_exception(env, &ignored);
    }
    napi_get_undefined(env, &text);
    return text;
}

napi_value number_value(napi_env env, double value) {
    napi_value number = nullptr;
    napi_create_double(env, value, &number);
    return number;
}

napi_value undefined_value(napi_env env) {
    napi_value undefined = nullptr;
    napi_get_undefined(env, &undefined);
    return undefined;
}

bool is_undefined(napi_env env, napi_value value) {
    napi_valuetype type = napi_undefined;
    return napi_typeof(env, value, &type) == napi_ok && type == napi_undefined;
}

// Hands one event to the script; false when the environment is ending.
bool call_back(Board* b, Event& event) {
    const napi_env env = b->env;
    if (event.kind == Event::Kind::Done) {
        Job& job = *event.job;
        --b->outstanding;
        napi_value values = nullptr;
        napi_create_array_with_length(env, 3, &values);
        for (uint32_t i = 0; i < 3; ++i) {
            napi_set_element(env, values, i, number_value(env, job.values[i]));
        }
        napi_value released = nullptr;
        napi_get_boolean(env, job.released, &released);
        napi_value argv[4] = {number_value(env, job.code), values, text_value(env, job.diagnosis),
                              released};
        return node_calls::call_back(env, job.done.Value(), *job.resource, 4, argv);
    }
    napi_value argv[3] = {undefined_value(env), undefined_value(env), undefined_value(env)};
    if (event.kind == Event::Kind::Diagnostic) {
        argv[0] = number_value(env, static_cast<int>(EventKind::Diagnostic));
        argv[1] = number_value(env, event.stream);
        argv[2] = text_value(env, event.text);
    } else {
        const node_lines::Piece& piece = event.piece;
        switch (piece.kind) {
            case node_lines::Kind::Line:
                argv[0] = number_value(env, static_cast<int>(EventKind::Line));
                argv[1] = text_value(env, piece.bytes);
                if (is_undefined(env, argv[1])) {
                    // Too long for a script string after all: said as dropped.
                    argv[0] = number_value(env, static_cast<int>(EventKind::Overlong));
                    argv[1] = number_value(env, static_cast<double>(piece.bytes.size()));
                }
                break;
            case node_lines::Kind::End:
                argv[0] = number_value(env, static_cast<int>(EventKind::End));
                argv[1] = number_value(env, piece.cause);
                argv[2] = text_value(env, piece.bytes);
                break;
            case node_lines::Kind::Overlong:
                argv[0] = number_value(env, static_cast<int>(EventKind::Overlong));
                argv[1] = number_value(env, static_cast<double>(piece.dropped));
                break;
            case node_lines::Kind::Data: {
                argv[0] = number_value(env, static_cast<int>(EventKind::Data));
                napi_value buffer = nullptr;
                if (napi_create_buffer_copy(env, piece.bytes.size(), piece.bytes.data(), nullptr,
                                            &buffer) != napi_ok) {
                    return false;
                }
                argv[1] = buffer;
                break;
            }
        }
    }
    return node_calls::call_back(env, b->on_event.Value(), *b->resource, 3, argv);
}

// On the loop: the oldest event to the script; true when there was one (the
// wake then runs this again for the next, so events reach the script in the
// order they happened).
bool pump(napi_env env, void* owner) {
    Board* b = static_cast<Board*>(owner);
    if (b->stopped) {
        return false;
    }
    Event event;
    bool found = false;
    {
        std::lock_guard<std::mutex> guard(b->events_lock);
        if (!b->events.empty()) {
            event = std::move(b->events.front());
            b->events.pop_front();
            found = true;
        }
    }
    if (!found) {
        update_ref(b);
        return false;
    }
    napi_handle_scope scope = nullptr;
    napi_open_handle_scope(env, &scope);
    const bool ran = call_back(b, event);
    napi_close_handle_scope(env, scope);
    if (event.kind == Event::Kind::Piece && event.piece.kind == node_lines::Kind::Data) {
        b->waiter.taken(event.piece.bytes.size());
    }
    // Stopped from inside the callback, or the environment is ending.
    return ran && !b->stopped;
}

// The wake is closed: the board is freed, and stop()'s callback runs.
void wake_closed(napi_env env, void* owner) {
    Board* b = static_cast<Board*>(owner);
    Napi::FunctionReference stopped = std::move(b->on_stopped);
    std::unique_ptr<Napi::AsyncContext> resource = std::move(b->resource);
    delete b;
    if (!stopped.IsEmpty()) {
        napi_handle_scope scope = nullptr;
        napi_open_handle_scope(env, &scope);
        node_calls::call_back(env, stopped.Value(), *resource, 0, nullptr);
        napi_close_handle_scope(env, scope);
    }
}

// Runs lte_close beside the board thread, which ends a call that waits in
// the driver without a limit.
void* release_driver(void*) {
    lte_close();
    return nullptr;
}

// Ends both threads and closes the wake; the board is free for another
// start afterwards.  stop() comes after a queued close; an environment that
// ends without one has the driver closed here, first of all, so that a call
// waiting in the driver ends and the board thread can be joined.
void shut_down(Board* b, bool close_driver) {
    board = nullptr;
    b->stopped = true;
    bool was_running = false;
    {
        std::lock_guard<std::mutex> guard(b->lock);
        if (close_driver) {
            b->queued.clear();  // nobody is left to hear of them
        }
        was_running = b->running;
        b->quit = true;
    }
    b->wanted.notify_all();
    if (close_driver) {
        b->diag_direct = true;
        b->waiter.ending_with(END_CLOSE);
        lte_close();
    }
    pthread_join(b->thread, nullptr);
    if (b->releaser_started) {
        pthread_join(b->releaser, nullptr);
        b->releaser_started = false;
    }
    if (close_driver && was_running) {
        lte_close();  // the call that ran may have been a bring-up
    }
    b->waiter.stop();
    lte_set_diag_handler(nullptr, nullptr);
    // What nobody will hear of: diagnostics still go to standard error.
    for (Event& event : b->events) {
        if (event.kind == Event::Kind::Diagnostic) {
            write_stderr(event.text.data(), event.text.size());
        }
    }
    b->events.clear();
    claimed = false;
    b->wake.close();  // frees the board once closed
}

// The environment's cleanup hook, one per environment that loaded the addon.
struct EnvironmentHook {
    napi_env env = nullptr;
};

// The end of an environment that loaded the addon; if it had started the
// board, the driver and both threads stop before the code can be unloaded.
void end_environment(void* arg) {
    auto* hook = static_cast<EnvironmentHook*>(arg);
    const napi_env env = hook->env;
    delete hook;
    if (board == nullptr || board->env != env) {
        return;
    }
    board->on_stopped.Reset();
    shut_down(board, true);
}

Napi::Value start(const Napi::CallbackInfo& info) {
    const Napi::Env env = info.Env();
    if (board != nullptr) {
        throw Napi::Error::New(env, "the board is already open in this process");
    }
    if (node_lines::sibling_drives_board("Vorn.node")) {
        throw Napi::Error::New(
            env,
            "the board is already driven through require('vorn') in this process: one process "
            "drives one board, so use one interface only");
    }
    if (info.Length() < 2 || !info[0].IsFunction() || !info[1].IsNumber()) {
        throw Napi::TypeError::New(env, "start(onEvent, maxLineBytes)");
    }
    const double max_line = info[1].As<Napi::Number>().DoubleValue();
    if (!(max_line >= 1 && max_line <= static_cast<double>(node_lines::MAX_LINE_BYTES_LIMIT))) {
        throw Napi::RangeError::New(env, "start: maxLineBytes out of range");
    }
    if (claimed.exchange(true)) {
        throw Napi::Error::New(
            env,
            "the board is already open in another thread of this process: one process drives one "
            "board");
    }
    auto owned = std::make_unique<Board>(env);
    owned->on_event = Napi::Persistent(info[0].As<Napi::Function>());
    owned->resource = std::make_unique<Napi::AsyncContext>(env, "vorn:modem");
    owned->waiter.set_max_line(static_cast<size_t>(max_line));
    owned->waiter.hand_on_bytes(true);
    if (!owned->wake.open(env, "vorn:modem", owned.get(), pump, wake_closed)) {
        claimed = false;
        throw Napi::Error::New(env, "could not set up the wake of the event loop");
    }
    Board* b = owned.release();  // the wake owns it from here on
    if (pthread_create(&b->thread, nullptr, board_thread, b) != 0) {
        claimed = false;
        b->stopped = true;
        b->wake.close();
        throw Napi::Error::New(env, "could not start the driver's threads");
    }
    if (!b->waiter.start()) {
        {
            std::lock_guard<std::mutex> guard(b->lock);
            b->quit = true;
        }
        b->wanted.notify_all();
        pthread_join(b->thread, nullptr);
        claimed = false;
        b->stopped = true;
        b->wake.close();
        throw Napi::Error::New(env, "could not start the driver's threads");
    }
    lte_set_diag_handler(on_diagnostic, b);
    board = b;
    return env.Undefined();
}

// The bytes of a Buffer or any other typed byte view into the job, which
// keeps the view (and so its memory) alive; false for anything else.
bool take_view(const Napi::Value& value, Job* job) {
    Napi::ArrayBuffer buffer;
    size_t offset = 0;
    if (value.IsTypedArray()) {
        const Napi::TypedArray view = value.As<Napi::TypedArray>();
        buffer = view.ArrayBuffer();
        offset = view.ByteOffset();
        job->length = view.ByteLength();
    } else if (value.IsDataView()) {
        const Napi::DataView view = value.As<Napi::DataView>();
        buffer = view.ArrayBuffer();
        offset = view.ByteOffset();
        job->length = view.ByteLength();
    } else {
        return false;
    }
    job->bytes = static_cast<const char*>(buffer.Data()) + offset;
    job->store = Napi::Persistent(value.As<Napi::Object>());
    return true;
}

// call(op, [text1, text2, number1, number2, number3], done) -> id
Napi::Value call(const Napi::CallbackInfo& info) {
    const Napi::Env env = info.Env();
    if (board == nullptr) {
        throw Napi::Error::New(env, "the board is not open");
    }
    if (info.Length() < 3 || !info[1].IsArray() || !info[2].IsFunction()) {
        throw Napi::TypeError::New(env, "call(op, args, done)");
    }
    auto job = std::make_unique<Job>();
    const std::string name = info[0].IsString() ? info[0].As<Napi::String>().Utf8Value() : "";
    bool known = false;
    for (const auto& entry : kOps) {
        if (name == entry.name) {
            job->op = entry.op;
            known = true;
        }
    }
    if (!known) {
        throw Napi::TypeError::New(env, "call: unknown operation");
    }
    const Napi::Array args = info[1].As<Napi::Array>();
    auto text = [&](uint32_t i, std::string* out) {
        const Napi::Value v = args.Get(i);
        if (v.IsString()) {
            *out = v.As<Napi::String>().Utf8Value();
        }
    };
    auto number = [&](uint32_t i) {
        const double d = args.Get(i).ToNumber().DoubleValue();
        return std::isnan(d) ? 0.0 : d;  // NaN reads as 0
    };
    if (job->op == Op::Send || job->op == Op::Write) {
        // The script's bytes stay where they are: the board thread reads
        // them from the Buffer's own memory, which the job keeps alive.
        if (!take_view(args.Get(0U), job.get())) {
            throw Napi::TypeError::New(env, "call: send and write take a Buffer");
        }
    } else {
        text(0, &job->text1);
        text(1, &job->text2);
    }
    job->number1 = number(2);
    job->number2 = number(3);
    job->number3 = number(4);
    job->unlimited =
        (job->op == Op::Send && job->number1 < 0) || (job->op == Op::Connect && job->number2 < 0);
    job->done = Napi::Persistent(info[2].As<Napi::Function>());
    job->resource = std::make_unique<Napi::AsyncContext>(env, "vorn:modem-call");
    job->id = board->next_id++;
    const double id = static_cast<double>(job->id);
    ++board->outstanding;
    update_ref(board);
    {
        std::lock_guard<std::mutex> guard(board->lock);
        board->queued.push_back(std::move(job));
    }
    board->wanted.notify_one();
    return Napi::Number::New(env, id);
}

// release(): close() was asked for.  A call that waits without a limit
// ends now: the driver is closed beside it; queued ones will not run.
void release(const Napi::CallbackInfo& /*info*/) {
    Board* b = board;
    if (b == nullptr) {
        return;
    }
    bool start_releaser = false;
    {
        std::lock_guard<std::mutex> guard(b->lock);
        b->closing = true;
        if (b->running && b->running_unlimited && !b->released) {
            b->released = true;
            b->release_hit = true;
            start_releaser = true;
        }
    }
    if (!start_releaser) {
        return;
    }
    b->waiter.ending_with(END_CLOSE);
    pthread_t releaser{};
    if (pthread_create(&releaser, nullptr, release_driver, nullptr) == 0) {
        std::lock_guard<std::mutex> guard(b->lock);
        b->releaser = releaser;
        b->releaser_started = true;
    } else {
        lte_close();  // no thread to spare: the loop waits for it instead
    }
}

// stop(done): runs after every call asked for before it.
void stop(const Napi::CallbackInfo& info) {
    if (board == nullptr || info.Length() < 1 || !info[0].IsFunction()) {
        throw Napi::Error::New(info.Env(), "the board is not open");
    }
    board->on_stopped = Napi::Persistent(info[0].As<Napi::Function>());
    shut_down(board, false);
}

void hold(const Napi::CallbackInfo& info) {
    if (board == nullptr) {
        return;
    }
    board->waiter.hold(info.Length() > 0 && info[0].ToBoolean().Value());
}

void refLines(const Napi::CallbackInfo& info) {
    if (board == nullptr) {
        return;
    }
    board->lines_ref = info.Length() > 0 && info[0].ToBoolean().Value();
    update_ref(board);
}

// The step that call `id` is provisioning, read from the driver's progress
// counter while that call runs; 0 otherwise.  getSetupApnState tells a step
// only while provisioning marks the driver busy, so a value left by an
// earlier run is never taken for this one.
Napi::Value apnStep(const Napi::CallbackInfo& info) {
    const Napi::Env env = info.Env();
    const double id = info.Length() > 0 ? info[0].ToNumber().DoubleValue() : 0;
    if (board == nullptr || !(id > 0)) {
        return Napi::Number::New(env, 0);
    }
    const auto wanted = static_cast<uint64_t>(id);
    const bool before = board->running_id.load() == wanted;
    const int step = getSetupApnState();
    const bool after = board->running_id.load() == wanted;
    return Napi::Number::New(env, before && after && step >= 1 && step <= 14 ? step : 0);
}

void setSendPiece(const Napi::CallbackInfo& info) {
    const double bytes = info.Length() > 0 ? info[0].ToNumber().DoubleValue() : 0;
    if (!(bytes >= 1 && bytes <= INT_MAX)) {
        throw Napi::RangeError::New(info.Env(), "setSendPiece: 1 to 2147483647 bytes");
    }
    send_piece_bytes = static_cast<size_t>(bytes);
}

Napi::Object init(Napi::Env env, Napi::Object exports) {
    auto* hook = new EnvironmentHook();
    hook->env = env;
    if (napi_add_env_cleanup_hook(env, end_environment, hook) != napi_ok) {
        delete hook;
        throw Napi::Error::New(
            env, "VornModem.node could not register its cleanup at the environment's end");
    }
    exports.Set("start", Napi::Function::New(env, start, "start"));
    exports.Set("call", Napi::Function::New(env, call, "call"));
    exports.Set("release", Napi::Function::New(env, release, "release"));
    exports.Set("stop", Napi::Function::New(env, stop, "stop"));
    exports.Set("refLines", Napi::Function::New(env, refLines, "refLines"));
    exports.Set("hold", Napi::Function::New(env, hold, "hold"));
    exports.Set("apnStep", Napi::Function::New(env, apnStep, "apnStep"));
    exports.Set("setSendPiece", Napi::Function::New(env, setSendPiece, "setSendPiece"));
    Napi::Object limits = Napi::Object::New(env);
    limits.Set("apnMax", Napi::Number::New(env, LTE_APN_MAX));
    limits.Set("apnTextsMax", Napi::Number::New(env, LTE_APN_TEXTS_MAX));
    limits.Set("hostMax", Napi::Number::New(env, LTE_HOST_MAX));
    limits.Set("maxLineBytes",
               Napi::Number::New(env, static_cast<double>(node_lines::DEFAULT_MAX_LINE_BYTES)));
    limits.Set("maxLineBytesLimit",
               Napi::Number::New(env, static_cast<double>(node_lines::MAX_LINE_BYTES_LIMIT)));
    exports.Set("limits", limits);
    return exports;
}

}  // namespace
}  // namespace vorn

extern "C" __attribute__((visibility("default"))) int vorn_node_board_claimed() {
    return vorn::claimed ? 1 : 0;
}

namespace {
Napi::Object register_module(Napi::Env env, Napi::Object exports) {
    return vorn::init(env, exports);
}
}  // namespace

NODE_API_MODULE(VornModem, register_module)
