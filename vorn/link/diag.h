// The driver's diagnostics: every line the driver prints goes through
// diag(), so that a log level or another sink has one place to change.
// Header-only, so that nelo-init (which links nothing of the driver) can use
// the sources that print; it never sets a route and prints as it always has.
//
// By default each text goes to standard output or standard error.  A
// program may route them instead (lte_set_diag_handler, through diag.cpp
// of the library): diag() then formats the text into a buffer on the
// calling thread's stack and hands it to the handler.  Nothing allocates,
// and the route is a few atomic words, so any thread may print at any time
// (the receive thread does) while another changes the route.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace vorn {

enum class Sink { Out, Err };  // standard output, standard error

// The handler of a routed text: the stream it would have gone to (1 for
// standard output, 2 for standard error), the text, and the handler's own
// argument.
using DiagHandler = void (*)(int stream, const char* text, void* arg);

// Longest routed text, its NUL included; longer ones are cut.  Every text
// of the driver fits with room to spare.
constexpr size_t DIAG_TEXT_SIZE = 1024;  // LTE_DIAG_TEXT_MAX

// The route.  `calls` counts the handler calls in progress, so that whoever
// changes the route can wait until the old handler is no longer running.
struct DiagRoute {
    std::atomic<DiagHandler> handler{nullptr};
    std::atomic<void*> arg{nullptr};
    std::atomic<int> calls{0};
};

// One route per program or library (hidden, so each shared object has its
// own); the calls in progress on this thread, from inside a handler.
inline DiagRoute diag_route;
inline thread_local int diag_calls_here = 0;

__attribute__((format(printf, 2, 0))) inline void diag_v(Sink sink, const char* format,
                                                         va_list args) {
    DiagRoute& route = diag_route;
    // Counted before the handler is read: a route change that cleared the
    // handler after this point waits for the count to drop.
    route.calls.fetch_add(1);
    const DiagHandler handler = route.handler.load();
    if (handler == nullptr) {
        route.calls.fetch_sub(1);
        std::vfprintf(sink == Sink::Out ? stdout : stderr, format, args);
        return;
    }
    char text[DIAG_TEXT_SIZE];
    std::vsnprintf(text, sizeof text, format, args);
    void* const arg = route.arg.load();
    ++diag_calls_here;
    handler(sink == Sink::Out ? 1 : 2, text, arg);
    --diag_calls_here;
    route.calls.fetch_sub(1);
}

// Prints `format` with its arguments, as printf does, on the sink (or hands
// the text to the route's handler).
__attribute__((format(printf, 2, 3))) inline void diag(Sink sink, const char* format, ...) {
    va_list args;
    va_start(args, format);
    diag_v(sink, format, args);
    va_end(args);
}

// "what: <system error text>" on standard error, as perror() prints it.
inline void diag_errno(const char* what, int err = errno) {
    diag(Sink::Err, "%s: %s\n", what, std::strerror(err));
}

// Sets the route; null restores the default.  Returns once no other thread
// still runs the previous handler.  Defined in the library only.
void set_diag_route(DiagHandler handler, void* arg);

// Prints `length` bytes as a hex dump, 16 per line, labelled from `address`
// (memDump).  Defined in the library only.
void hex_dump(uint32_t address, const void* data, int length);

}  // namespace vorn
