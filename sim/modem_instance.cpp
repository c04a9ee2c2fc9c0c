// The process's modem.  Kept apart from modem.cpp so that programs which
// build their own Modem on a host of their own do not pull in the board.
#include <memory>

#include "board.h"
#include "modem.h"

namespace vornsim {

Modem& modem() {
    static Modem* const instance = [] {
        auto owned = std::make_unique<Modem>();
        Modem* m = owned.get();
        board().set_modem(std::move(owned));
        return m;
    }();
    return *instance;
}

}  // namespace vornsim
