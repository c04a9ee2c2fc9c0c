// The two ways the simulated board's clock can run.
#pragma once

namespace vornsim {

// Virtual: the clock moves only while every thread that runs driver code
// waits in the board; Real: the wall clock, for real peers.
enum class TimeMode { Virtual, Real };

}  // namespace vornsim
