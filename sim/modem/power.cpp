#include "sim/modem/power.h"

#include <string>

#include "sim/wiring.h"

namespace vornsim {
namespace {

// A press of the power key shorter than this is ignored; a press at least
// kPowerKeyOffUs long switches a running modem off.  The on press is short
// enough for the boot program's 100 ms pulse, so a board it has brought up
// has a running modem; the off press is longer than the driver's 1 s pulse,
// so bringing up a board whose modem already runs leaves it running.
constexpr int64_t kPowerKeyOnUs = 100 * 1000;
constexpr int64_t kPowerKeyOffUs = 2500 * 1000;

// After "OK" to a restart or power-down command the modem goes down this
// much later, once the answer is on its way.
constexpr int64_t kGoDownUs = 10 * 1000;

}  // namespace

void ModemPower::reset() {
    boot_ms = kDefaultBootMs;
    state_ = State::Off;
    switched_on_ = false;
    key_down_us_ = -1;
    key_level_ = -1;
}

bool ModemPower::board_powered() const {
    return core_.line(wiring::kBoardPower) == 1;
}

bool ModemPower::held_in_reset() const {
    return core_.line(wiring::kModemReset) == 0;
}

void ModemPower::stop_run() {
    on_stop_();
    ++core_.run;
}

void ModemPower::boot(bool restart_report) {
    stop_run();
    state_ = State::Booting;
    core_.set_status(1);
    core_.later(
        static_cast<int64_t>(boot_ms) * 1000,
        [this, restart_report] {
            state_ = State::Ready;
            core_.set_status(0);
            core_.note("ready");
            if (restart_report) {
                core_.send(2, modem_text::frame("+KEDRXR: 0"));
            }
        },
        true);
}

void ModemPower::go_down(const char* why) {
    stop_run();
    if (state_ != State::Off) {
        core_.note(std::string("off: ") + why);
    }
    state_ = State::Off;
    core_.set_status(1);
}

void ModemPower::on_host_line(int gpio, int level) {
    switch (gpio) {
        case wiring::kBoardPower:
            on_board_power(level);
            break;
        case wiring::kModemPowerKey:
            on_power_key(level);
            break;
        case wiring::kModemReset:
            on_reset_line(level);
            break;
        default:
            break;
    }
}

// Lines may be written again with the level they already have: a press
// begins at the first low and ends at the first high after it.  A rise
// with no low seen before (the line was exported low without a write)
// counts as a press long enough to switch the modem on, never off.
void ModemPower::on_power_key(int level) {
    const int before = key_level_;
    key_level_ = level;
    if (level == 0) {
        if (key_down_us_ < 0) {
            key_down_us_ = core_.now();
        }
        return;
    }
    if (level != 1 || before == 1) {
        return;
    }
    const bool press_seen = key_down_us_ >= 0;
    const int64_t held_us = press_seen ? core_.now() - key_down_us_ : 0;
    key_down_us_ = -1;
    if (!board_powered()) {
        return;
    }
    if (!switched_on_ && (!press_seen || held_us >= kPowerKeyOnUs)) {
        switched_on_ = true;
        core_.note("power key: on");
        if (!held_in_reset()) {
            boot(false);
        }
    } else if (switched_on_ && press_seen && held_us >= kPowerKeyOffUs) {
        switched_on_ = false;
        go_down("power key");
    }
}

void ModemPower::on_board_power(int level) {
    if (level != 1) {
        switched_on_ = false;
        go_down("board power");
    }
}

void ModemPower::on_reset_line(int level) {
    if (level == 0) {
        if (switched_on_) {
            go_down("reset");
        }
    } else if (level == 1 && switched_on_ && board_powered() && state_ == State::Off) {
        boot(false);
    }
}

// The answer was just scheduled: its slot is the latest one.
void ModemPower::restart_after_answer() {
    core_.later(
        core_.answer_slot_us(0) + kGoDownUs,
        [this] {
            core_.settings.cfun = 1;
            core_.note("restart");
            boot(true);
        },
        true);
}

void ModemPower::power_down_after_answer() {
    core_.later(
        core_.answer_slot_us(0) + kGoDownUs,
        [this] {
            switched_on_ = false;
            go_down("power-down command");
        },
        true);
}

}  // namespace vornsim
