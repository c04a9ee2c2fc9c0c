// The one kind of result every internal step of the driver returns.  Each
// value is one of the exported result codes (codes.h); only the exported
// edge (vorn/lte.cpp) stores one, in Vorn_error and the calling thread's own
// code.  A step that also yields a value hands it back through an argument.
#pragma once

#include "codes.h"

namespace vorn {

enum class Result : int {
    ok = ERR_NONE,              // the awaited answer came, or the step succeeded
    fail = ERR_FAIL,            // "ERROR", or the bus, a pin or a file failed
    invalid = ERR_INVALID,      // an argument out of range, or a refusal
    connected = ERR_CONNECTED,  // a connection is already open
    not_connected = ERR_NOT_CONNECTED,
    nocarrier_0 = ERR_NOCARRIER_0,
    nocarrier_1 = ERR_NOCARRIER_1,
    nocarrier_2 = ERR_NOCARRIER_2,
    nocarrier_3 = ERR_NOCARRIER_3,
    state = ERR_STATE,      // not allowed in the driver's present state
    timeout = ERR_TIMEOUT,  // no answer within the limit
};

// The exported result code of a result.
constexpr int code_of(Result result) {
    return static_cast<int>(result);
}

// The result of an exported code (the connection's end is kept as one).
constexpr Result result_of(int code) {
    return static_cast<Result>(code);
}

}  // namespace vorn
