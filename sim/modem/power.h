// The modem's power and boot: the board's supply, the power key and the
// reset line, the boot time with the status line high, the restart and
// power-down commands.  Whenever it goes down or restarts, the other parts
// are told to stop (`on_stop`): the data connection ends, GNSS stops and a
// half-received command line is dropped.
#pragma once

#include <cstdint>
#include <functional>

#include "sim/modem/core.h"

namespace vornsim {

class ModemPower {
  public:
    static constexpr int kDefaultBootMs = 2000;

    ModemPower(ModemCore& core, std::function<void()> on_stop)
        : core_(core), on_stop_(std::move(on_stop)) {}

    void reset();
    // A watched host line changed (board power, power key, reset).
    void on_host_line(int gpio, int level);

    // After "OK" to AT+CFUN=6 / AT+CFUN=9, once the answer is on its way.
    void restart_after_answer();
    void power_down_after_answer();

    bool powered() const { return state_ != State::Off; }
    bool ready() const { return state_ == State::Ready; }
    int boot_ms = kDefaultBootMs;

  private:
    enum class State { Off, Booting, Ready };

    void boot(bool restart_report);
    void go_down(const char* why);
    void stop_run();
    bool board_powered() const;
    bool held_in_reset() const;
    void on_power_key(int level);
    void on_board_power(int level);
    void on_reset_line(int level);

    ModemCore& core_;
    std::function<void()> on_stop_;
    State state_ = State::Off;
    bool switched_on_ = false;  // by the power key; the reset line can still hold it down
    int64_t key_down_us_ = -1;
    int key_level_ = -1;  // last level seen on the power key line
};

}  // namespace vornsim
