// Vorn.node, the Node.js binding of the driver: the five script functions
// vorn_init, vorn_open, vorn_close, vorn_send and vorn_receive.  This folder
// holds the Node.js bindings (this one; VornModem.node in modem_if.cpp,
// behind require('vorn/modem'); the line waiter both share in
// node_lines.h); the package's entry points, index.js and modem.js, load
// them.
//
// The binding reaches the driver only through its C interface (lte.h) and
// the exported semaphores, and Node.js only through Node-API (version 8,
// through node-addon-api): one binary serves every Node.js from 18 on.  The
// script functions run on the script's thread.  Received lines are
// collected by one thread of the binding's own (node_lines.h), which waits
// in lte_wait_data and wakes the event loop; the loop then hands each waiting
// receive one whole line.  No thread of the Node.js pool is held by a
// waiting receive.
//
// One process drives one board, so one environment (the main thread or one
// worker) owns the binding at a time; its end stops the driver.
#include <napi.h>
#include <semaphore.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "node_calls.h"
#include "node_lines.h"
#include "vorn/lte.h"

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

// One receive waiting for its line: its callback and the async context it
// was asked for in.
struct Receive {
    Napi::FunctionReference callback;
    Napi::AsyncContext context;
    Receive(Napi::Env env, Napi::Function fn)
        : callback(Napi::Persistent(fn)), context(env, "vorn:receive") {}
};

// Why a connection ended, besides the far side (node_lines::END_REMOTE).
constexpr int END_CLOSE = 1;  // vorn_close

// The binding's state in the owning environment.  Its wake owns it: the
// object is freed once the wake is closed, after the environment's end.
struct Binding {
    explicit Binding(napi_env owner)
        : env(owner), waiter(&Binding::queue, &Binding::notify, this) {}

    static void queue(void* self, node_lines::Piece&& piece) {
        Binding* b = static_cast<Binding*>(self);
        std::lock_guard<std::mutex> guard(b->pieces_lock);
        b->pieces.push_back(std::move(piece));
    }
    static void notify(void* self) { static_cast<Binding*>(self)->wake.wake(); }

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

    napi_env env;
    node_calls::LoopWake wake;
    node_lines::Waiter waiter;
    std::mutex pieces_lock;  // held only to add or take one piece
    std::deque<node_lines::Piece> pieces;
    std::deque<std::unique_ptr<Receive>> receives;  // in the order of the calls
};

Binding* binding = nullptr;

// A waiting receive keeps the loop (and so the process) alive; none does not.
void update_ref() {
    binding->wake.keep_alive(binding->env, !binding->receives.empty());
}

// The line's bytes as a script string (UTF-8; what is not becomes U+FFFD).
napi_value line_text(napi_env env, const std::string& bytes) {
    napi_value text = nullptr;
    if (napi_create_string_utf8(env, bytes.data(), bytes.size(), &text) != napi_ok) {
        napi_get_undefined(env, &text);
    }
    return text;
}

// On the loop: hands the oldest ready line to the oldest waiting receive;
// true when it did (the wake then runs this again for the next pair).  A
// callback may queue another receive; it is served in the next run.
bool deliver(napi_env env, void* owner) {
    if (binding == nullptr || binding != owner) {
        return false;  // the environment has ended
    }
    node_lines::Piece piece;
    if (!binding->take(&piece)) {
        update_ref();
        return false;
    }
    std::unique_ptr<Receive> receive = std::move(binding->receives.front());
    binding->receives.pop_front();
    // Both lines are flushed at once so that they keep their place among
    // the script's own output when standard output is a pipe.
    puts("completed");
    fflush(stdout);
    napi_value argv[1] = {line_text(env, piece.bytes)};
    const bool ran =
        node_calls::call_back(env, receive->callback.Value(), receive->context, 1, argv);
    receive.reset();
    puts("released");
    fflush(stdout);
    // The environment may be ending (the callback may have ended it).
    return ran && binding != nullptr;
}

void wake_closed(napi_env /*env*/, void* owner) {
    delete static_cast<Binding*>(owner);
}

// The environment's end (the script finished, a worker exited or was
// terminated): the waiting thread and the driver stop before the addon's
// code can be unloaded, and the board is free for another environment.
void end_environment(void* /*arg*/) {
    Binding* ended = binding;
    binding = nullptr;
    // Closed first: the waiter's wait in the driver then ends at once.
    lte_close();
    ended->waiter.stop();
    ended->receives.clear();  // their callbacks never run
    claimed = false;
    ended->wake.close();  // frees `ended` once closed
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
int write_utf8(const Napi::String& text, char* buffer, int capacity) {
    char16_t units[SEND_CAPACITY + 2];
    size_t count = 0;
    const napi_status status = napi_get_value_string_utf16(
        text.Env(), text, units, static_cast<size_t>(capacity) + 2, &count);
    NAPI_THROW_IF_FAILED(text.Env(), status, 0);
    return encode_utf8(reinterpret_cast<const uint16_t*>(units), static_cast<int>(count), buffer,
                       capacity);
}

// The script engine's conversion of a value to a whole number: NaN is 0, the
// rest is cut toward zero and held to the int64 range.
int64_t integer_value(const Napi::Value& value) {
    const double d = value.ToNumber().DoubleValue();
    if (std::isnan(d)) {
        return 0;
    }
    if (d >= 9223372036854775807.0) {
        return INT64_MAX;
    }
    if (d <= -9223372036854775808.0) {
        return INT64_MIN;
    }
    return static_cast<int64_t>(d);
}

// Brings the board up; lines from before it are dropped, receives already
// waiting keep waiting for the next line.
void _vorn_init() {
    binding->waiter.reset([] { lte_open(); });
    binding->drop_pieces();
}

void vorn_init(const Napi::CallbackInfo& /*info*/) {
    _vorn_init();
}

void vorn_open(const Napi::CallbackInfo& info) {
    if (info.Length() < 2) {
        throw Napi::TypeError::New(info.Env(), "Invalid Arguments");
    }
    // Both arguments are converted before anything is stored, so a
    // conversion that throws leaves the stored server and the link as they
    // were and lets the exception reach the script.
    const Napi::String address_text = info[0].ToString();
    const int64_t port = integer_value(info[1]);

    // The last byte stays zero, so the text is always terminated.
    char address[ADDRESS_SIZE];
    memset(address, 0, sizeof address);
    write_utf8(address_text, address, ADDRESS_SIZE - 1);

    memcpy(server_address, address, sizeof server_address);
    // Only the low 32 bits are kept; no range check.
    server_port = static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(port)));
    if (server_address[0] == '\0') {
        memset(server_address, 0, sizeof server_address);
        snprintf(server_address, sizeof server_address, "%s", VORN_DEFAULT_SERVER);
        server_port = DEFAULT_SERVER_PORT;
    }
    _vorn_init();
}

void vorn_close(const Napi::CallbackInfo& /*info*/) {
    binding->waiter.ending_with(END_CLOSE);
    lte_close();
    binding->waiter.end_connection(END_CLOSE);
}

void vorn_receive(const Napi::CallbackInfo& info) {
    if (info.Length() < 1 || !info[0].IsFunction()) {
        throw Napi::TypeError::New(info.Env(), "Invalid Arguments");
    }
    binding->receives.push_back(
        std::make_unique<Receive>(info.Env(), info[0].As<Napi::Function>()));
    update_ref();
    // A line may already be waiting; its callback runs from the loop, never
    // before this call returns.
    binding->wake.wake();
}

// The bytes of a Buffer or any other typed byte view, or false for
// anything else.
bool view_bytes(const Napi::Value& value, const char** data, size_t* length) {
    if (value.IsTypedArray()) {
        const Napi::TypedArray view = value.As<Napi::TypedArray>();
        *data = static_cast<const char*>(view.ArrayBuffer().Data()) + view.ByteOffset();
        *length = view.ByteLength();
        return true;
    }
    if (value.IsDataView()) {
        const Napi::DataView view = value.As<Napi::DataView>();
        *data = static_cast<const char*>(view.ArrayBuffer().Data()) + view.ByteOffset();
        *length = view.ByteLength();
        return true;
    }
    return false;
}

void vorn_send(const Napi::CallbackInfo& info) {
    // The argument becomes bytes first, so one that cannot throws before
    // anything reaches the modem.  A Buffer (or any typed byte view) is sent
    // as its bytes, anything else as its text's UTF-8; at most 1023 bytes.
    char buffer[SEND_CAPACITY + 1];
    int n = 0;
    const char* data = nullptr;
    size_t length = 0;
    if (info.Length() > 0 && view_bytes(info[0], &data, &length)) {
        n = static_cast<int>(length < SEND_CAPACITY ? length : SEND_CAPACITY);
        if (n > 0) {
            memcpy(buffer, data, static_cast<size_t>(n));
        }
    } else {
        // A missing argument reads as undefined, whose text is sent.
        n = write_utf8(info[0].ToString(), buffer, SEND_CAPACITY);
    }
    if (lte_is_connected() == 0) {
        if (lte_connect(server_address, server_port, CONNECT_TIMEOUT_MS) == 0) {
            throw Napi::TypeError::New(info.Env(), "Can't connect");
        }
        binding->waiter.begin_connection();
    }
    // A partial write still counts as sent; only nothing written is a failure.
    if (lte_send(buffer, n, SEND_TIMEOUT_MS) == 0) {
        throw Napi::TypeError::New(info.Env(), "Can't send");
    }
}

Napi::Object init(Napi::Env env, Napi::Object exports) {
    if (node_lines::sibling_drives_board("VornModem.node")) {
        throw Napi::Error::New(
            env,
            "the board is already driven through require('vorn/modem') in this process: one "
            "process drives one board, so use one interface only");
    }
    if (claimed.exchange(true)) {
        throw Napi::Error::New(
            env,
            "Vorn.node is already driving the board from another thread of this process (the main "
            "thread or a worker): one process drives one board, so load 'vorn' in one thread only");
    }
    auto* created = new Binding(env);
    if (!created->wake.open(env, "vorn:receive", created, deliver, wake_closed)) {
        delete created;
        claimed = false;
        throw Napi::Error::New(env, "Vorn.node could not set up its wake of the event loop");
    }
    if (napi_add_env_cleanup_hook(env, end_environment, nullptr) != napi_ok) {
        created->wake.close();
        claimed = false;
        throw Napi::Error::New(env,
                               "Vorn.node could not register its cleanup at the environment's end");
    }
    binding = created;

    exports.Set("vorn_init", Napi::Function::New(env, vorn_init, "vorn_init"));
    exports.Set("vorn_open", Napi::Function::New(env, vorn_open, "vorn_open"));
    exports.Set("vorn_close", Napi::Function::New(env, vorn_close, "vorn_close"));
    exports.Set("vorn_receive", Napi::Function::New(env, vorn_receive, "vorn_receive"));
    exports.Set("vorn_send", Napi::Function::New(env, vorn_send, "vorn_send"));

    // sem_recv and sem_send were set up when libvorn was loaded; setting them
    // up again here could pull them from under a thread that waits on them.
    binding->waiter.start();
    // The board comes up while the script that loads the module waits.
    _vorn_init();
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

NODE_API_MODULE(Vorn, register_module)
