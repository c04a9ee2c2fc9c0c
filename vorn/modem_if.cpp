// VornModem.node: the native half of require('vorn/modem').
//
// Loading it does nothing to the board.  start() makes two threads of its
// own: the board thread, which runs every driver call one at a time in the
// order they were asked for (the driver takes one modem operation at a
// time), and the line waiter (node_lines.h), which collects received lines.
// Both hand their results back to the event loop through async handles, so
// no driver call runs on the script's thread and no wait holds a thread of
// the Node.js pool.  modem.js builds the script interface on top.
//
//   start(onLine, onEnd)       threads up; onLine(text) for each whole line
//                              (terminator included), onEnd(rest) when the
//                              connection ended by itself
//   call(op, args, done)       queues one driver call; done(code, result)
//   stop(done)                 ends both threads (after a queued "close")
//   refLines(on)               whether line delivery keeps the loop alive
//   apnStep()                  the APN provisioning step now running
#include <nan.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
#include <uv.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "lte.h"
#include "node_lines.h"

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
};

// One driver call: its arguments in, its outcome out.
struct Job {
    Op op = Op::Open;
    std::string text1, text2;  // host, or PDP type and APN; or the bytes to send
    double number1 = 0, number2 = 0, number3 = 0;
    int ok = 0;
    int code = ERR_NONE;
    double values[3] = {0, 0, 0};
    std::unique_ptr<Nan::Callback> done;
    std::unique_ptr<Nan::AsyncResource> resource;
};

struct Board;
Board* board = nullptr;

struct Board {
    Board() : waiter(&Board::wake_lines, this) {}

    static void wake_lines(void* self) { uv_async_send(&static_cast<Board*>(self)->lines_async); }

    uv_async_t jobs_async{};
    uv_async_t lines_async{};
    node_lines::Waiter waiter;
    Nan::Callback on_line;
    Nan::Callback on_end;
    std::unique_ptr<Nan::AsyncResource> resource;
    pthread_t thread{};
    std::mutex lock;  // guards the two queues and `quit`
    std::condition_variable wanted;
    std::deque<std::unique_ptr<Job>> queued;
    std::deque<std::unique_ptr<Job>> finished;
    bool quit = false;
    int outstanding = 0;  // jobs asked for and not yet called back (loop thread)
    int handles_open = 0;
    v8::Isolate* isolate = nullptr;  // of the environment that started it
    std::unique_ptr<Nan::Callback> on_stopped;
    void (*cleanup_done)(void*) = nullptr;
    void* cleanup_arg = nullptr;
};

void run_job(Board* b, Job& job) {
    switch (job.op) {
        case Op::Open:
            job.ok = lte_open();
            break;
        case Op::Close:
            b->waiter.forget_end();
            lte_close();
            job.ok = 1;
            break;
        case Op::Connect:
            job.ok = lte_connect(job.text1.c_str(), static_cast<int>(job.number1),
                                 static_cast<int>(job.number2));
            if (job.ok) {
                b->waiter.expect_end();
            }
            break;
        case Op::Disconnect:
            b->waiter.forget_end();
            job.ok = lte_disconnect();
            break;
        case Op::Send: {
            const int sent = lte_send(job.text1.data(), static_cast<int>(job.text1.size()),
                                      static_cast<int>(job.number1));
            job.values[0] = sent;
            job.ok = sent > 0 || job.text1.empty();
            break;
        }
        case Op::Status: {
            NETSTATUS status{-1, -1, -1};
            job.ok = lte_get_status(&status);
            job.values[0] = status.ind2;
            job.values[1] = status.ind3;
            job.values[2] = status.ind7;
            break;
        }
        case Op::GetEdrx: {
            EDRXINFO info{0, 0, 0};
            job.ok = lte_get_edrx(&info);
            job.values[0] = info.enabled;
            job.values[1] = info.cycle;
            job.values[2] = info.ptw;
            break;
        }
        case Op::SetEdrx:
            job.ok = lte_set_edrx(job.number1 != 0, static_cast<float>(job.number2),
                                  static_cast<float>(job.number3));
            break;
        case Op::GetPsm: {
            PSMINFO info{0, -1, -1};
            job.ok = lte_get_psm(&info);
            job.values[0] = info.enabled;
            job.values[1] = info.tau;
            job.values[2] = info.active_time;
            break;
        }
        case Op::SetPsm:
            job.ok = lte_set_psm(job.number1 != 0, static_cast<unsigned>(job.number2),
                                 static_cast<unsigned>(job.number3));
            break;
        case Op::SetupApn: {
            const APNINFO info{job.text1.c_str(), job.text2.c_str()};
            job.ok = lte_setupAPN(&info);
            job.values[0] = SetupAPNState.load();
            break;
        }
        case Op::LocStart:
            job.ok = lte_loc_start();
            break;
        case Op::LocStop:
            job.ok = lte_loc_stop();
            break;
        case Op::LocReceive: {
            LOCINFO loc{0, 0, 0};
            job.ok = lte_loc_receive(&loc);
            job.values[0] = loc.latitude;
            job.values[1] = loc.longitude;
            job.values[2] = loc.time;
            break;
        }
        case Op::Reset:
            job.ok = lte_reset();
            break;
        case Op::Shutdown:
            job.ok = lte_shutdown();
            break;
    }
    job.code = job.ok ? ERR_NONE : Vorn_error.load();
    if (!job.ok && job.code == ERR_NONE) {
        job.code = ERR_FAIL;  // a failure that left no reason
    }
}

// The board thread: one driver call at a time, in order.
void* board_thread(void* arg) {
    Board* b = static_cast<Board*>(arg);
    for (;;) {
        std::unique_ptr<Job> job;
        {
            std::unique_lock<std::mutex> guard(b->lock);
            b->wanted.wait(guard, [b] { return b->quit || !b->queued.empty(); });
            if (b->queued.empty()) {
                return nullptr;
            }
            job = std::move(b->queued.front());
            b->queued.pop_front();
        }
        run_job(b, *job);
        {
            std::lock_guard<std::mutex> guard(b->lock);
            b->finished.push_back(std::move(job));
        }
        uv_async_send(&b->jobs_async);
    }
}

void update_jobs_ref() {
    if (board->outstanding > 0) {
        uv_ref(reinterpret_cast<uv_handle_t*>(&board->jobs_async));
    } else {
        uv_unref(reinterpret_cast<uv_handle_t*>(&board->jobs_async));
    }
}

// On the loop: the outcome of each finished call goes to its callback.
void jobs_done(uv_async_t* handle) {
    Board* b = static_cast<Board*>(handle->data);
    Nan::HandleScope scope;
    for (;;) {
        std::unique_ptr<Job> job;
        {
            std::lock_guard<std::mutex> guard(b->lock);
            if (b->finished.empty()) {
                break;
            }
            job = std::move(b->finished.front());
            b->finished.pop_front();
        }
        --b->outstanding;
        v8::Local<v8::Array> values = Nan::New<v8::Array>(3);
        for (uint32_t i = 0; i < 3; ++i) {
            Nan::Set(values, i, Nan::New(job->values[i])).Check();
        }
        v8::Local<v8::Value> argv[2] = {Nan::New(job->code), values};
        job->done->Call(2, argv, job->resource.get());
        if (board != b) {
            return;  // stopped from inside the callback
        }
    }
    update_jobs_ref();
}

// On the loop: received lines and the connection's end go to modem.js.
void lines_ready(uv_async_t* handle) {
    Board* b = static_cast<Board*>(handle->data);
    Nan::HandleScope scope;
    node_lines::Piece piece;
    while (board == b && b->waiter.take(&piece)) {
        v8::Local<v8::Value> argv[1] = {
            Nan::New(piece.bytes.data(), static_cast<int>(piece.bytes.size())).ToLocalChecked()};
        (piece.end ? b->on_end : b->on_line).Call(1, argv, b->resource.get());
    }
}

void handle_closed(uv_handle_t* handle) {
    Board* b = static_cast<Board*>(handle->data);
    if (--b->handles_open > 0) {
        return;
    }
    if (b->on_stopped) {
        Nan::HandleScope scope;
        std::unique_ptr<Nan::Callback> stopped = std::move(b->on_stopped);
        std::unique_ptr<Nan::AsyncResource> resource = std::move(b->resource);
        void (*done)(void*) = b->cleanup_done;
        void* done_arg = b->cleanup_arg;
        delete b;
        stopped->Call(0, nullptr, resource.get());
        if (done != nullptr) {
            done(done_arg);
        }
        return;
    }
    void (*done)(void*) = b->cleanup_done;
    void* done_arg = b->cleanup_arg;
    delete b;
    if (done != nullptr) {
        done(done_arg);
    }
}

// Ends both threads and closes the handles; the board is free for another
// start afterwards.  stop() comes after a queued close; an environment that
// ends without one has the driver closed here.
void shut_down(Board* b, bool close_driver) {
    board = nullptr;
    {
        std::lock_guard<std::mutex> guard(b->lock);
        if (close_driver) {
            b->queued.clear();  // nobody is left to hear of them
        }
        b->quit = true;
    }
    b->wanted.notify_all();
    pthread_join(b->thread, nullptr);
    if (close_driver) {
        lte_close();
    }
    b->waiter.stop();
    b->finished.clear();
    claimed = false;
    b->handles_open = 2;
    uv_close(reinterpret_cast<uv_handle_t*>(&b->jobs_async), handle_closed);
    uv_close(reinterpret_cast<uv_handle_t*>(&b->lines_async), handle_closed);
}

// The end of an environment that loaded the addon; if it had started the
// board, the driver and both threads stop before the code can be unloaded.
void end_environment(void* arg, void (*done)(void*), void* done_arg) {
    if (board == nullptr || board->isolate != arg) {
        done(done_arg);
        return;
    }
    board->cleanup_done = done;
    board->cleanup_arg = done_arg;
    board->on_stopped.reset();
    shut_down(board, true);
}

NAN_METHOD(start) {
    if (board != nullptr) {
        Nan::ThrowError("the board is already open in this process");
        return;
    }
    if (node_lines::sibling_drives_board("Vorn.node")) {
        Nan::ThrowError(
            "the board is already driven through require('vorn') in this process: one process "
            "drives one board, so use one interface only");
        return;
    }
    if (claimed.exchange(true)) {
        Nan::ThrowError(
            "the board is already open in another thread of this process: one process drives one "
            "board");
        return;
    }
    if (info.Length() < 2 || !info[0]->IsFunction() || !info[1]->IsFunction()) {
        claimed = false;
        Nan::ThrowTypeError("start(onLine, onEnd)");
        return;
    }
    Board* b = new Board();
    b->on_line.Reset(info[0].As<v8::Function>());
    b->on_end.Reset(info[1].As<v8::Function>());
    b->resource = std::make_unique<Nan::AsyncResource>("vorn:modem");
    uv_loop_t* loop = Nan::GetCurrentEventLoop();
    uv_async_init(loop, &b->jobs_async, jobs_done);
    uv_async_init(loop, &b->lines_async, lines_ready);
    b->jobs_async.data = b;
    b->lines_async.data = b;
    uv_unref(reinterpret_cast<uv_handle_t*>(&b->jobs_async));
    uv_unref(reinterpret_cast<uv_handle_t*>(&b->lines_async));
    if (pthread_create(&b->thread, nullptr, board_thread, b) != 0 || !b->waiter.start()) {
        claimed = false;
        Nan::ThrowError("could not start the driver's threads");
        return;
    }
    b->isolate = v8::Isolate::GetCurrent();
    board = b;
}

// call(op, [text1, text2, number1, number2, number3], done(code, values))
NAN_METHOD(call) {
    if (board == nullptr) {
        Nan::ThrowError("the board is not open");
        return;
    }
    if (info.Length() < 3 || !info[1]->IsArray() || !info[2]->IsFunction()) {
        Nan::ThrowTypeError("call(op, args, done)");
        return;
    }
    auto job = std::make_unique<Job>();
    Nan::Utf8String name(info[0]);
    bool known = false;
    for (const auto& entry : kOps) {
        if (*name != nullptr && std::string(*name) == entry.name) {
            job->op = entry.op;
            known = true;
        }
    }
    if (!known) {
        Nan::ThrowTypeError("call: unknown operation");
        return;
    }
    v8::Local<v8::Array> args = info[1].As<v8::Array>();
    auto text = [&](uint32_t i, std::string* out) {
        v8::Local<v8::Value> v = Nan::Get(args, i).ToLocalChecked();
        if (node::Buffer::HasInstance(v)) {
            out->assign(node::Buffer::Data(v), node::Buffer::Length(v));
        } else if (v->IsString()) {
            Nan::Utf8String s(v);
            out->assign(*s, static_cast<size_t>(s.length()));
        }
    };
    auto number = [&](uint32_t i) {
        return Nan::To<double>(Nan::Get(args, i).ToLocalChecked()).FromMaybe(0);
    };
    text(0, &job->text1);
    text(1, &job->text2);
    job->number1 = number(2);
    job->number2 = number(3);
    job->number3 = number(4);
    job->done = std::make_unique<Nan::Callback>(info[2].As<v8::Function>());
    job->resource = std::make_unique<Nan::AsyncResource>("vorn:modem-call");
    ++board->outstanding;
    update_jobs_ref();
    {
        std::lock_guard<std::mutex> guard(board->lock);
        board->queued.push_back(std::move(job));
    }
    board->wanted.notify_one();
}

// stop(done): runs after every call asked for before it.
NAN_METHOD(stop) {
    if (board == nullptr || info.Length() < 1 || !info[0]->IsFunction()) {
        Nan::ThrowError("the board is not open");
        return;
    }
    board->on_stopped = std::make_unique<Nan::Callback>(info[0].As<v8::Function>());
    shut_down(board, false);
}

NAN_METHOD(refLines) {
    if (board == nullptr) {
        return;
    }
    uv_handle_t* handle = reinterpret_cast<uv_handle_t*>(&board->lines_async);
    if (info.Length() > 0 && Nan::To<bool>(info[0]).FromMaybe(false)) {
        uv_ref(handle);
    } else {
        uv_unref(handle);
    }
}

// Reads the exported progress counter; no driver call.
NAN_METHOD(apnStep) {
    info.GetReturnValue().Set(SetupAPNState.load());
}

NAN_MODULE_INIT(init) {
    // The hook's handle is kept for the environment's whole life.
    v8::Isolate* isolate = v8::Isolate::GetCurrent();
    new node::AsyncCleanupHookHandle(
        node::AddEnvironmentCleanupHook(isolate, end_environment, isolate));
    Nan::Export(target, "start", start);
    Nan::Export(target, "call", call);
    Nan::Export(target, "stop", stop);
    Nan::Export(target, "refLines", refLines);
    Nan::Export(target, "apnStep", apnStep);
}

}  // namespace
}  // namespace vorn

extern "C" __attribute__((visibility("default"))) int vorn_node_board_claimed() {
    return vorn::claimed ? 1 : 0;
}

// The module record's macro declares parameters it does not use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
NAN_MODULE_WORKER_ENABLED(VornModem, vorn::init)
#pragma GCC diagnostic pop
