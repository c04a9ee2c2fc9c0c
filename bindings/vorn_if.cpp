// The Node.js binding of the driver: the five script functions vorn_init,
// vorn_open, vorn_close, vorn_send and vorn_receive.
//
// The binding reaches the driver only through its C interface (lte.h) and
// the exported semaphores.  The script functions run on the script's
// thread.  Received lines are collected by one thread of the binding's own
// (node_lines.h), which waits on sem_recv and wakes the event loop; the loop
// then hands each waiting receive one whole line.  No thread of the Node.js
// pool is held by a waiting receive.
//
// One process drives one board, so one environment (the main thread or one
// worker) owns the binding at a time; its end stops the driver.
#include <nan.h>
#include <semaphore.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <uv.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "vorn/lte.h"
#include "node_lines.h"

#ifndef VORN_DEFAULT_SERVER
#error "VORN_DEFAULT_SERVER (host name of the built-in default server) must be set by the build"
#endif

namespace vorn {

// Set while an environment owns the binding.
std::atomic<bool> claimed{false};

namespace {

constexpr int DEFAULT_SERVER_PORT = 8501;
constexpr int CONNECT_TIMEOUT_MS = 4000;
constexpr int SEND_TIMEOUT_MS = 1000;
constexpr int ADDRESS_SIZE = 64;
constexpr int SEND_CAPACITY = 1023;

// The server that vorn_send connects to, as set by the latest vorn_open.
char server_address[ADDRESS_SIZE];
int server_port;

// One receive waiting for its line.
struct Receive {
    Nan::Callback callback;
    Nan::AsyncResource resource{"vorn:receive"};
    explicit Receive(v8::Local<v8::Function> fn) : callback(fn) {}
};

// Why a connection ended, besides the far side (node_lines::END_REMOTE).
constexpr int END_CLOSE = 1;  // vorn_close

// The binding's state in the owning environment.
struct Binding {
    explicit Binding(v8::Isolate* owner)
        : isolate(owner), waiter(&Binding::queue, &Binding::wake, this) {}

    static void queue(void* self, node_lines::Piece&& piece) {
        Binding* b = static_cast<Binding*>(self);
        std::lock_guard<std::mutex> guard(b->pieces_lock);
        b->pieces.push_back(std::move(piece));
    }
    static void wake(void* self) { uv_async_send(&static_cast<Binding*>(self)->async); }

    // Takes the oldest piece that is ready for a waiting receive; pieces
    // that need none (a dropped line, the rest of a line cut by
    // vorn_close) are said on standard error on the way.
    bool take(node_lines::Piece* out) {
        for (;;) {
            {
                std::lock_guard<std::mutex> guard(pieces_lock);
                if (pieces.empty()) {
                    return false;
                }
                node_lines::Piece& front = pieces.front();
                const bool for_receive =
                    front.kind == node_lines::Kind::Line ||
                    (front.kind == node_lines::Kind::End && front.cause == node_lines::END_REMOTE);
                if (for_receive && receives.empty()) {
                    return false;
                }
                *out = std::move(front);
                pieces.pop_front();
                if (for_receive) {
                    return true;
                }
            }
            if (out->kind == node_lines::Kind::Overlong) {
                fprintf(stderr,
                        "vorn: a received line of %zu bytes was dropped: lines are delivered "
                        "whole up to %zu bytes\n",
                        out->dropped, node_lines::DEFAULT_MAX_LINE_BYTES);
            } else if (!out->bytes.empty()) {
                fprintf(stderr,
                        "vorn: vorn_close ended the connection inside a line: its %zu bytes "
                        "without a line feed were dropped\n",
                        out->bytes.size());
            }
        }
    }

    void drop_pieces() {
        std::lock_guard<std::mutex> guard(pieces_lock);
        pieces.clear();
    }

    v8::Isolate* isolate;
    uv_async_t async{};
    node_lines::Waiter waiter;
    std::mutex pieces_lock;  // held only to add or take one piece
    std::deque<node_lines::Piece> pieces;
    std::deque<std::unique_ptr<Receive>> receives;  // in the order of the calls
    node::AsyncCleanupHookHandle cleanup;
    void (*cleanup_done)(void*) = nullptr;
    void* cleanup_arg = nullptr;
};

Binding* binding = nullptr;

// A waiting receive keeps the loop (and so the process) alive; none does not.
void update_ref() {
    if (binding->receives.empty()) {
        uv_unref(reinterpret_cast<uv_handle_t*>(&binding->async));
    } else {
        uv_ref(reinterpret_cast<uv_handle_t*>(&binding->async));
    }
}

// On the loop: pairs ready lines with waiting receives, oldest first.  A
// callback may queue another receive; it is served in the same pass.
void deliver(uv_async_t* handle) {
    (void)handle;
    Nan::HandleScope scope;
    node_lines::Piece piece;
    while (binding->take(&piece)) {
        std::unique_ptr<Receive> receive = std::move(binding->receives.front());
        binding->receives.pop_front();
        // Both lines are flushed at once so that they keep their place among
        // the script's own output when standard output is a pipe.
        puts("completed");
        fflush(stdout);
        v8::Local<v8::Value> argv[1] = {
            Nan::New(piece.bytes.data(), static_cast<int>(piece.bytes.size())).ToLocalChecked()};
        receive->callback.Call(1, argv, &receive->resource);
        receive.reset();
        puts("released");
        fflush(stdout);
        if (binding == nullptr) {
            return;  // the environment ended inside the callback
        }
    }
    update_ref();
}

void closed(uv_handle_t* handle) {
    Binding* ended = static_cast<Binding*>(handle->data);
    void (*done)(void*) = ended->cleanup_done;
    void* arg = ended->cleanup_arg;
    delete ended;
    done(arg);
}

// The environment's end (the script finished, a worker exited or was
// terminated): the waiting thread and the driver stop before the addon's
// code can be unloaded, and the board is free for another environment.
void end_environment(void* arg, void (*done)(void*), void* done_arg) {
    (void)arg;
    Binding* ended = binding;
    binding = nullptr;
    ended->waiter.stop();
    lte_close();
    ended->receives.clear();  // their callbacks never run
    ended->cleanup_done = done;
    ended->cleanup_arg = done_arg;
    ended->async.data = ended;
    claimed = false;
    uv_close(reinterpret_cast<uv_handle_t*>(&ended->async), closed);
}

// Encodes UTF-16 text as UTF-8 into `out`, whole characters only, at most
// `capacity` bytes; a surrogate without its partner becomes U+FFFD.
int encode_utf8(const uint16_t* units, int count, char* out, int capacity) {
    int n = 0;
    for (int i = 0; i < count;) {
        uint32_t cp = units[i];
        int used = 1;
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
            used = 2;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        const int length = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        if (n + length > capacity) {
            break;
        }
        if (length == 1) {
            out[n] = static_cast<char>(cp);
        } else if (length == 2) {
            out[n] = static_cast<char>(0xC0 | (cp >> 6));
            out[n + 1] = static_cast<char>(0x80 | (cp & 0x3F));
        } else if (length == 3) {
            out[n] = static_cast<char>(0xE0 | (cp >> 12));
            out[n + 1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out[n + 2] = static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out[n] = static_cast<char>(0xF0 | (cp >> 18));
            out[n + 1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out[n + 2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out[n + 3] = static_cast<char>(0x80 | (cp & 0x3F));
        }
        n += length;
        i += used;
    }
    return n;
}

// Writes `text` as UTF-8 into `buffer`, whole characters only, at most
// `capacity` bytes; returns the number of bytes written.  No character takes
// less than a byte, so `capacity` + 1 code units are all that can matter.
int write_utf8(v8::Isolate* isolate, v8::Local<v8::String> text, char* buffer, int capacity) {
    uint16_t units[SEND_CAPACITY + 1];
    const int count = text->Write(isolate, units, 0, capacity + 1, v8::String::NO_NULL_TERMINATION);
    return encode_utf8(units, count, buffer, capacity);
}

// Brings the board up; lines from before it are dropped, receives already
// waiting keep waiting for the next line.
void _vorn_init() {
    binding->waiter.reset([] { lte_open(); });
    binding->drop_pieces();
}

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
    _vorn_init();
}

NAN_METHOD(vorn_close) {
    (void)info;
    binding->waiter.ending_with(END_CLOSE);
    lte_close();
    binding->waiter.end_connection(END_CLOSE);
}

NAN_METHOD(vorn_receive) {
    if (info.Length() < 1 || !info[0]->IsFunction()) {
        Nan::ThrowTypeError("Invalid Arguments");
        return;
    }
    binding->receives.push_back(std::make_unique<Receive>(info[0].As<v8::Function>()));
    update_ref();
    // A line may already be waiting; its callback runs from the loop, never
    // before this call returns.
    uv_async_send(&binding->async);
}

NAN_METHOD(vorn_send) {
    // The argument becomes bytes first, so one that cannot throws before
    // anything reaches the modem.  A Buffer (or any typed byte view) is sent
    // as its bytes, anything else as its text's UTF-8; at most 1023 bytes.
    char buffer[SEND_CAPACITY + 1];
    int n = 0;
    if (info.Length() > 0 && node::Buffer::HasInstance(info[0])) {
        const size_t length = node::Buffer::Length(info[0]);
        n = static_cast<int>(length < SEND_CAPACITY ? length : SEND_CAPACITY);
        memcpy(buffer, node::Buffer::Data(info[0]), static_cast<size_t>(n));
    } else {
        // A missing argument reads as undefined, whose text is sent.
        v8::Local<v8::String> text;
        if (!Nan::To<v8::String>(info[0]).ToLocal(&text)) {
            return;
        }
        n = write_utf8(info.GetIsolate(), text, buffer, SEND_CAPACITY);
    }
    if (lte_is_connected() == 0) {
        if (lte_connect(server_address, server_port, CONNECT_TIMEOUT_MS) == 0) {
            Nan::ThrowTypeError("Can't connect");
            return;
        }
        binding->waiter.begin_connection();
    }
    // A partial write still counts as sent; only nothing written is a failure.
    if (lte_send(buffer, n, SEND_TIMEOUT_MS) == 0) {
        Nan::ThrowTypeError("Can't send");
    }
}

NAN_MODULE_INIT(init) {
    if (node_lines::sibling_drives_board("VornModem.node")) {
        Nan::ThrowError(
            "the board is already driven through require('vorn/modem') in this process: one "
            "process "
            "drives one board, so use one interface only");
        return;
    }
    if (claimed.exchange(true)) {
        Nan::ThrowError(
            "Vorn.node is already driving the board from another thread of this process (the main "
            "thread or a worker): one process drives one board, so load 'vorn' in one thread only");
        return;
    }
    v8::Isolate* isolate = v8::Isolate::GetCurrent();
    binding = new Binding(isolate);
    uv_async_init(Nan::GetCurrentEventLoop(), &binding->async, deliver);
    uv_unref(reinterpret_cast<uv_handle_t*>(&binding->async));
    binding->cleanup = node::AddEnvironmentCleanupHook(isolate, end_environment, nullptr);

    Nan::Export(target, "vorn_init", vorn_init);
    Nan::Export(target, "vorn_open", vorn_open);
    Nan::Export(target, "vorn_close", vorn_close);
    Nan::Export(target, "vorn_receive", vorn_receive);
    Nan::Export(target, "vorn_send", vorn_send);

    // sem_recv and sem_send were set up when libvorn was loaded; setting them
    // up again here could pull them from under a thread that waits on them.
    binding->waiter.start();
    // The board comes up while the script that loads the module waits.
    _vorn_init();
}

}  // namespace
}  // namespace vorn

extern "C" __attribute__((visibility("default"))) int vorn_node_board_claimed() {
    return vorn::claimed ? 1 : 0;
}

// The module record's macro declares parameters it does not use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
NAN_MODULE_WORKER_ENABLED(Vorn, vorn::init)
#pragma GCC diagnostic pop
