// Routing of the driver's diagnostics (diag.h), and the hex dump.
#include "diag.h"

#include <cstdint>
#include <thread>

namespace vorn {

void set_diag_route(DiagHandler handler, void* arg) {
    // Route changes run one at a time; they are rare and short.
    static std::atomic_flag changing = ATOMIC_FLAG_INIT;
    while (changing.test_and_set()) {
        std::this_thread::yield();
    }
    DiagRoute& route = diag_route;
    // No new call takes the old handler once it is cleared; the calls that
    // took it are waited for (except the caller's own, when a handler itself
    // changes the route), so the old argument may be freed afterwards.  The
    // argument is stored before the handler, so a call that sees the new
    // handler sees its argument too.
    //
    // The handler is cleared with an exchange rather than a store.  Either
    // keeps the clearing ahead of the count's read below, as the wait needs,
    // in C++ and on ARM hardware; but qemu-user on an x86 host translates
    // AArch64's store-release and the load-acquire after it into two plain
    // moves, and the host then lets the read pass the store: the wait could
    // see no call while a printer had just taken the old handler, which it
    // would then call with the new argument.  An exchange is emulated with a
    // locked host instruction, which keeps the order there too, so an ARM
    // build of a program run under qemu (in a container, say) is safe.
    route.handler.exchange(nullptr);
    while (route.calls.load() > diag_calls_here) {
        std::this_thread::yield();
    }
    route.arg.store(arg);
    route.handler.store(handler);
    changing.clear();
}

void hex_dump(uint32_t address, const void* data, int length) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (length > 0) {
        const int n = length < 16 ? length : 16;
        // One line: label, 16 hex columns, 16 characters.
        char text[8 + 3 + 16 * 3 + 16 + 1];
        int at = snprintf(text, sizeof text, "%.8x : ", address);
        for (int i = 0; i < n; ++i) {
            at += snprintf(text + at, sizeof text - static_cast<size_t>(at), "%.2x%c", bytes[i],
                           i == 7 ? '-' : ' ');
        }
        // Pad a short last line so that its characters line up with the others.
        for (int i = n; i < 16; ++i) {
            at += snprintf(text + at, sizeof text - static_cast<size_t>(at), "   ");
        }
        for (int i = 0; i < n; ++i) {
            const unsigned char c = bytes[i];
            text[at++] = c >= 0x20 && c <= 0x7A ? static_cast<char>(c) : '.';
        }
        text[at] = '\0';
        diag(Sink::Out, "%s\n", text);
        bytes += n;
        address += static_cast<uint32_t>(n);
        length -= n;
    }
}

}  // namespace vorn
