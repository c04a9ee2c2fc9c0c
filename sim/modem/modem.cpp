// The simulated modem: its parts wired together, and the controls of tests.
#include "sim/modem/modem.h"

#include <cstdio>
#include <mutex>

#include "sim/modem/commands.h"
#include "sim/modem/core.h"
#include "sim/modem/data.h"
#include "sim/modem/gnss.h"
#include "sim/modem/power.h"
#include "sim/wiring.h"

namespace vornsim {
namespace {

const char* const kDefaultMasterCode = "Tq9Lvb";

// Always returns false, so a control can report the reason and fail in one return statement.
bool refuse(const char* control, const char* reason) {
    std::fprintf(stderr, "vornsim: modem %s: %s\n", control, reason);
    return false;
}

// Why a rule's delay and count cannot be used, or null.
const char* bad_rule(int delay_ms, int times) {
    if (delay_ms < 0) {
        return "negative delay";
    }
    if (times == 0 || times < -1) {
        return "times must be >= 1 or -1";
    }
    return nullptr;
}

}  // namespace

// Owns the parts and wires them together. The core comes first because the other parts are built
// with a reference to it. The stop hook given to the power part names the command part, which is
// declared later; that works because the power constructor only stores the hook and first runs it
// when the modem boots or goes down.
struct Modem::Impl {
    ModemCore core;
    ModemData data{core};
    ModemGnss gnss{core};
    ModemPower power{core, [this] {
                         data.end();
                         gnss.stop();
                         commands.drop_line();
                     }};
    ModemCommands commands{core, power, data, gnss};

    Impl() { commands.master_code = kDefaultMasterCode; }

    void reset_all() {
        data.reset();
        ++core.epoch;
        ++core.run;
        core.answer_delay_ms = ModemCore::kDefaultAnswerDelayMs;
        // Replaces the settings whole, so whatever commands or tests changed is lost and GNSS
        // reporting is off again.
        core.settings = ModemSettings();
        power.reset();
        commands.reset();
        commands.master_code = kDefaultMasterCode;
        gnss.reset();
        // The power part is now off, and the status line reads 1 while the modem is off.
        core.set_status(1);
    }

    // Holds the board lock for calls from tests, which may run beside the
    // board's own event thread and the socket reader.
    std::unique_lock<std::recursive_mutex> guard() const {
        // Before attach() there is no board and so no lock to take: the empty guard owns nothing,
        // and the controls still work.
        if (core.host == nullptr) {
            return std::unique_lock<std::recursive_mutex>();
        }
        return std::unique_lock<std::recursive_mutex>(core.host->lock());
    }

    // Stores `value` (a time or a cause, >= 0) under the board lock.
    bool set_checked(const char* control, int value, int* target) {
        // Checked before the lock is taken, so a refused value leaves the target as it was.
        if (value < 0) {
            return refuse(control, "negative value");
        }
        auto g = guard();
        *target = value;
        return true;
    }

    // Sends `bytes` on UART `channel` after `delay_ms`, whatever the run.
    bool emit(int channel, const std::string& bytes, int delay_ms) {
        if (delay_ms < 0) {
            return refuse("emit", "negative delay");
        }
        auto g = guard();
        // Widening before the multiplication matters: 3000000 ms is 3000000000 us, too large for a
        // 32-bit int. The bytes are captured by value because the callback runs after this call
        // has returned.
        core.later(
            static_cast<int64_t>(delay_ms) * 1000,
            [this, channel, bytes] { core.send(channel, bytes); }, false);
        return true;
    }

    bool add_rule(const std::string& prefix, ModemCommands::RuleKind kind, const std::string& bytes,
                  int delay_ms, int times) {
        if (const char* reason = bad_rule(delay_ms, times)) {
            return refuse("rule", reason);
        }
        auto g = guard();
        commands.add_rule(prefix, kind, bytes, delay_ms, times);
        return true;
    }
};

Modem::Modem() : impl_(new Impl) {}

Modem::~Modem() {
    // Ends the connection while every part still exists; members are destroyed in reverse order,
    // so the command, power and GNSS parts would otherwise go before the data part.
    impl_->data.end();
    delete impl_;
}

void Modem::attach(ModemHost* host) {
    // The host is stored first so that the initial status level has somewhere to go.
    impl_->core.host = host;
    impl_->core.set_status(1);
}

void Modem::reset() {
    impl_->reset_all();
}

// Called with the board lock already held, as are the other ModemModel calls, so none of them
// takes the guard.
void Modem::from_host(int channel, uint8_t byte) {
    if (channel == 2) {
        // Bytes that arrive while the modem is off or booting are dropped, not kept for later.
        if (impl_->power.ready()) {
            impl_->commands.from_host(byte);
        }
    } else if (channel == 1) {
        impl_->data.from_host(byte);
    }
}

void Modem::on_host_line(int gpio, int level) {
    impl_->power.on_host_line(gpio, level);
}

void Modem::on_bridge_output(int channel, int bit, int level) {
    // The host ends a connection by driving UART1's GPIO 0 high.
    if (channel == wiring::kDataEndChannel + 1 && bit == wiring::kDataEndBit && level == 1) {
        impl_->data.end_by_host();
    }
}

bool Modem::set_boot_ms(int ms) {
    // The boot time is read when a boot begins, so a change made during a boot applies from the
    // next one.
    return impl_->set_checked("set_boot_ms", ms, &impl_->power.boot_ms);
}

bool Modem::set_answer_delay_ms(int ms) {
    return impl_->set_checked("set_answer_delay_ms", ms, &impl_->core.answer_delay_ms);
}

bool Modem::powered() const {
    auto g = impl_->guard();
    return impl_->power.powered();
}

bool Modem::ready() const {
    auto g = impl_->guard();
    return impl_->power.ready();
}

void Modem::set_echo(bool on) {
    auto g = impl_->guard();
    impl_->commands.echo = on;
}

bool Modem::on(const std::string& prefix, const std::vector<std::string>& lines, int delay_ms,
               int times) {
    // The lines are framed and joined here into one byte string, which is why a rule's lines go
    // out together.
    return impl_->add_rule(prefix, ModemCommands::RuleKind::Lines, modem_text::frame_all(lines),
                           delay_ms, times);
}

bool Modem::on_raw(const std::string& prefix, const std::string& bytes, int delay_ms, int times) {
    return impl_->add_rule(prefix, ModemCommands::RuleKind::Raw, bytes, delay_ms, times);
}

bool Modem::silence(const std::string& prefix, int times) {
    // The zero delay passes the rule check, so only a bad count can make this fail.
    return impl_->add_rule(prefix, ModemCommands::RuleKind::Silence, std::string(), 0, times);
}

void Modem::clear_rules() {
    auto g = impl_->guard();
    impl_->commands.clear_rules();
}

bool Modem::emit_line(const std::string& line, int delay_ms) {
    return impl_->emit(2, modem_text::frame(line), delay_ms);
}

bool Modem::emit_raw(const std::string& bytes, int delay_ms) {
    return impl_->emit(2, bytes, delay_ms);
}

bool Modem::emit_data(const std::string& bytes, int delay_ms) {
    // Queued whether or not a connection is up; no check is made here.
    return impl_->emit(1, bytes, delay_ms);
}

std::vector<std::string> Modem::commands() const {
    auto g = impl_->guard();
    // The returned copy is made before the guard is released, so the caller can read it without
    // the lock.
    return impl_->commands.recorded();
}

void Modem::clear_commands() {
    auto g = impl_->guard();
    impl_->commands.clear_recorded();
}

bool Modem::connected() const {
    auto g = impl_->guard();
    return impl_->data.connected();
}

int Modem::connect_attempts() const {
    auto g = impl_->guard();
    return impl_->data.attempts();
}

bool Modem::set_connect_failure_cause(int cause) {
    return impl_->set_checked("set_connect_failure_cause", cause, &impl_->data.failure_cause);
}

const ModemSettings& Modem::settings() const {
    return impl_->core.settings;
}

ModemSettings& Modem::settings() {
    return impl_->core.settings;
}

void Modem::set_gnss_track(const std::vector<std::vector<std::string>>& seconds) {
    auto g = impl_->guard();
    impl_->gnss.set_track(seconds);
}

void Modem::set_master_code(const std::string& code) {
    auto g = impl_->guard();
    // Lasts until the next reset, which puts the default code back.
    impl_->commands.master_code = code;
}

}  // namespace vornsim
