/*
 * A static initializer builds the modem once and gives the board ownership; later calls reuse the
 * raw pointer.
 */
#include "sim/board/modem_instance.h"

#include <memory>

#include "sim/board/board.h"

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
