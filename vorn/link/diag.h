// The driver's diagnostics: every line the driver prints goes through
// diag(), so that a log level or another sink has one place to change.
// Header-only, so that nelo-init (which links nothing of the driver) can use
// the sources that print.
#pragma once

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace vorn {

enum class Sink { Out, Err };  // standard output, standard error

// Prints `format` with its arguments, as printf does, on the sink.
__attribute__((format(printf, 2, 3))) inline void diag(Sink sink, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(sink == Sink::Out ? stdout : stderr, format, args);
    va_end(args);
}

// "what: <system error text>" on standard error, as perror() prints it.
inline void diag_errno(const char* what, int err = errno) {
    diag(Sink::Err, "%s: %s\n", what, std::strerror(err));
}

}  // namespace vorn
