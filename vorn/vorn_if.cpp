// The Node.js binding of the driver: the five script functions vorn_init,
// vorn_open, vorn_close, vorn_send and vorn_receive.
//
// The binding reaches the driver only through its C interface (lte.h) and
// the exported semaphores.  Everything runs on the script's thread except
// the body of an asynchronous receive, which waits on sem_recv on a thread
// of the Node.js pool and hands its line back to the script's thread.
#include <errno.h>
#include <nan.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>

#include "lte.h"

#ifndef VORN_DEFAULT_SERVER
#error "VORN_DEFAULT_SERVER (host name of the built-in default server) must be set by the build"
#endif

namespace vorn {
namespace {

constexpr int DEFAULT_SERVER_PORT = 8501;
constexpr int CONNECT_TIMEOUT_MS = 4000;
constexpr int SEND_TIMEOUT_MS = 1000;
constexpr int ADDRESS_SIZE = 64;
constexpr int SEND_BUFFER_SIZE = 1024;
constexpr int LINE_BUFFER_SIZE = 1024;

// Held by a receive worker while it takes its line from the data ring.
pthread_mutex_t line_read_lock = PTHREAD_MUTEX_INITIALIZER;

// Receive workers on their way to, or in, the wait on sem_recv, and whether
// the process is exiting.  At exit the thread pool joins its threads, so a
// worker still waiting for a line would keep the process from ever ending.
std::atomic<int> receives_waiting{0};
std::atomic<bool> exiting{false};

// The process's "exit" event (process.exit(), an uncaught exception): the
// thread pool is joined right after it, so every waiting receive worker is
// released; they return without reading, and their callbacks never run.
NAN_METHOD(release_receives_at_exit) {
    (void)info;
    exiting = true;
    for (int n = receives_waiting; n > 0; --n) {
        sem_post(&sem_recv);
    }
}

// Subscribes release_receives_at_exit to the "exit" event of `process`.
void watch_process_exit() {
    v8::Local<v8::Object> global = Nan::GetCurrentContext()->Global();
    v8::Local<v8::Value> process;
    v8::Local<v8::Value> on;
    if (!Nan::Get(global, Nan::New("process").ToLocalChecked()).ToLocal(&process) ||
        !process->IsObject() ||
        !Nan::Get(process.As<v8::Object>(), Nan::New("on").ToLocalChecked()).ToLocal(&on) ||
        !on->IsFunction()) {
        return;
    }
    v8::Local<v8::Function> release;
    if (!Nan::GetFunction(Nan::New<v8::FunctionTemplate>(release_receives_at_exit))
             .ToLocal(&release)) {
        return;
    }
    v8::Local<v8::Value> argv[2] = {Nan::New("exit").ToLocalChecked(), release};
    Nan::Call(on.As<v8::Function>(), process.As<v8::Object>(), 2, argv);
}

// The server that vorn_send connects to, as set by the latest vorn_open.
char server_address[ADDRESS_SIZE];
int server_port;

// Whether each semaphore has been through sem_init.  A semaphore is
// initialised once; later resets only take its count down to 0, because
// re-initialising a semaphore that a receive may be waiting on is undefined.
bool sem_recv_ready;
bool sem_send_ready;

// Sets `sem` to 0.  The first time this is an sem_init; a failure is
// reported with the caller's routine name and number, and the next reset
// tries sem_init again.  Afterwards the posts that built up are taken one by
// one, so that receives already waiting keep waiting for the next line.
void reset_semaphore(sem_t* sem, bool* ready, const char* routine, int number) {
    if (!*ready) {
        if (sem_init(sem, 0, 0) < 0) {
            printf("%s:%d error.\n", routine, number);
            perror("sem_init");
            return;
        }
        *ready = true;
        return;
    }
    while (sem_trywait(sem) == 0) {
    }
}

// Writes `text` as UTF-8 into `buffer`, whole characters only, at most
// `capacity` bytes; returns the number of text bytes written.  WriteUtf8
// counts the zero byte it adds when the whole text fits, so the byte count
// is the smaller of what it wrote and the text's full UTF-8 length.
int write_utf8(v8::Isolate* isolate, v8::Local<v8::String> text, char* buffer, int capacity) {
    const int written = text->WriteUtf8(isolate, buffer, capacity, nullptr, 0);
    return std::min(written, text->Utf8Length(isolate));
}

void _vorn_init() {
    reset_semaphore(&sem_recv, &sem_recv_ready, "_vorn_init", 110);
    reset_semaphore(&sem_send, &sem_send_ready, "_vorn_init", 114);
    lte_open();
}

// One asynchronous receive: waits for the receive thread's announcement of
// a line, reads that line on the pool thread and gives it to the callback
// on the script's thread.
class recvasync : public Nan::AsyncWorker {
  public:
    explicit recvasync(Nan::Callback* on_line) : Nan::AsyncWorker(on_line) {}

    // Both lines are flushed at once so that they keep their place among
    // the script's own output when standard output is a pipe.
    ~recvasync() override {
        puts("released");
        fflush(stdout);
    }

    void Execute() override {
        // No time limit: only a post of the receive thread (or the process
        // exiting) ends the wait.
        ++receives_waiting;
        if (!exiting) {
            while (sem_wait(&sem_recv) != 0 && errno == EINTR) {
            }
        }
        --receives_waiting;
        if (exiting) {
            line_buf[0] = '\0';
            return;
        }
        // Two posts can release two workers at once.  The ring hands out one
        // byte per take, so two readers side by side would each get pieces
        // of both lines; one reader at a time keeps every line whole.
        pthread_mutex_lock(&line_read_lock);
        lte_receive_line_ch1(line_buf, LINE_BUFFER_SIZE);
        pthread_mutex_unlock(&line_read_lock);
        puts("completed");
        fflush(stdout);
    }

    void HandleOKCallback() override {
        Nan::HandleScope scope;
        v8::Local<v8::Value> argv[1] = {Nan::New(line_buf).ToLocalChecked()};
        callback->Call(1, argv, async_resource);
    }

  private:
    char line_buf[LINE_BUFFER_SIZE];
};

NAN_METHOD(vorn_init) {
    (void)info;
    _vorn_init();
}

NAN_METHOD(vorn_open) {
    if (info.Length() < 2) {
        Nan::ThrowTypeError("Invalid Arguments");
        return;
    }
    // Both arguments are converted before anything is stored, so a
    // conversion that throws leaves the stored server and the link as they
    // were and lets the exception reach the script.
    v8::Local<v8::String> address_text;
    if (!Nan::To<v8::String>(info[0]).ToLocal(&address_text)) {
        return;
    }
    const Nan::Maybe<int64_t> port = Nan::To<int64_t>(info[1]);
    if (port.IsNothing()) {
        return;
    }

    // The last byte stays zero, so the text is always terminated.
    char address[ADDRESS_SIZE];
    memset(address, 0, sizeof address);
    write_utf8(info.GetIsolate(), address_text, address, ADDRESS_SIZE - 1);

    memcpy(server_address, address, sizeof server_address);
    // Only the low 32 bits are kept; no range check.
    server_port = static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(port.FromJust())));
    if (server_address[0] == '\0') {
        memset(server_address, 0, sizeof server_address);
        snprintf(server_address, sizeof server_address, "%s", VORN_DEFAULT_SERVER);
        server_port = DEFAULT_SERVER_PORT;
    }

    reset_semaphore(&sem_recv, &sem_recv_ready, "vorn_open", 90);
    reset_semaphore(&sem_send, &sem_send_ready, "vorn_open", 94);
    lte_open();
}

NAN_METHOD(vorn_close) {
    (void)info;
    lte_close();
}

NAN_METHOD(vorn_receive) {
    if (info.Length() < 1 || !info[0]->IsFunction()) {
        Nan::ThrowTypeError("Invalid Arguments");
        return;
    }
    // The worker owns the callback; nan releases both once the callback ran.
    Nan::Callback* callback = new Nan::Callback(info[0].As<v8::Function>());
    Nan::AsyncQueueWorker(new recvasync(callback));
}

NAN_METHOD(vorn_send) {
    if (lte_is_connected() == 0 &&
        lte_connect(server_address, server_port, CONNECT_TIMEOUT_MS) == 0) {
        Nan::ThrowTypeError("Can't connect");
        return;
    }
    // A missing argument reads as undefined, whose text is sent.
    v8::Local<v8::String> text;
    if (!Nan::To<v8::String>(info[0]).ToLocal(&text)) {
        return;
    }
    char buffer[SEND_BUFFER_SIZE];
    memset(buffer, 0, sizeof buffer);
    const int n = write_utf8(info.GetIsolate(), text, buffer, SEND_BUFFER_SIZE - 1);
    // A partial write still counts as sent; only nothing written is a failure.
    if (lte_send(buffer, n, SEND_TIMEOUT_MS) == 0) {
        Nan::ThrowTypeError("Can't send");
    }
}

NAN_MODULE_INIT(init) {
    Nan::Export(target, "vorn_init", vorn_init);
    Nan::Export(target, "vorn_open", vorn_open);
    Nan::Export(target, "vorn_close", vorn_close);
    Nan::Export(target, "vorn_receive", vorn_receive);
    Nan::Export(target, "vorn_send", vorn_send);
    watch_process_exit();
    // The board comes up while the script that loads the module waits.
    _vorn_init();
}

}  // namespace
}  // namespace vorn

NODE_MODULE(Vorn, vorn::init)
