// VornSim.node: the simulated board for Node.js scripts, on Node-API
// (version 8, through node-addon-api) like the driver's addons.
//
// Loading the addon resets the simulated board in real time (scripts talk
// to real TCP peers and wait on real timers), gives its modem a short boot
// and hands the board's platform table to the driver, so that a Vorn.node
// loaded afterwards runs on it.  The functions below let the script drive
// the modem and the board and read back what the driver did; index.js in
// this folder wraps them and documents each one.
//
// Every control converts and checks all of its arguments before it changes
// anything: a wrong type throws a TypeError, a value out of range a
// RangeError, both naming the control and the argument.  When the board or
// the modem still refuses (it prints why on standard error), an Error is
// thrown.  A conversion that runs script code (a getter, a proxy) and
// throws leaves its exception pending and the control changes nothing.
#include <napi.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "../../platform/vorn_platform.h"
#include "../board.h"
#include "../log/log.h"
#include "../modem.h"
#include "../wiring.h"

namespace {

constexpr int DEFAULT_BOOT_MS = 0;
constexpr int64_t kIntMax = std::numeric_limits<int>::max();
constexpr int64_t kSafeMax = (int64_t{1} << 53) - 1;

// One thread of the process (the main thread or a worker) holds the board at
// a time; its hold ends with that thread's environment, so that another
// thread may load the module after it.
std::atomic<bool> held{false};

// The allowed values of an integer argument: [min, max], and -1 as well
// when `minus_one` is set; `text` says so in an error message.
struct Range {
    int64_t min;
    int64_t max;
    bool minus_one;
    const char* text;
};

constexpr Range kMs{0, kIntMax, false, ">= 0 (ms)"};
constexpr Range kTimes{1, kIntMax, true, ">= 1, or -1 for every time"};

// The checks of one call of a control; every failure throws and returns false.
class Check {
  public:
    Check(Napi::Env env, const char* control) : env_(env), control_(control) {}

    bool type_error(const std::string& name, const char* what) const {
        Napi::TypeError::New(env_, message(name, what)).ThrowAsJavaScriptException();
        return false;
    }
    bool range_error(const std::string& name, const char* what) const {
        Napi::RangeError::New(env_, message(name, what)).ThrowAsJavaScriptException();
        return false;
    }
    // For a control the board or the modem refused after the checks here.
    bool refused() const {
        Napi::Error::New(env_, std::string(control_) +
                                   ": the simulator refused the call (its reason is on standard "
                                   "error)")
            .ThrowAsJavaScriptException();
        return false;
    }

    // A string's UTF-8 bytes or a Buffer's (any typed byte view's) bytes as they are.
    bool text(const Napi::Value& value, const std::string& name, bool allow_empty,
              std::string* out) const {
        if (!view_bytes(value, out)) {
            if (!value.IsString()) {
                return type_error(name, "must be a string or a Buffer");
            }
            if (!string(value, name, out)) {
                return false;
            }
        }
        if (!allow_empty && out->empty()) {
            return range_error(name, "must not be empty");
        }
        return true;
    }

    // A string's UTF-8 bytes.
    bool string(const Napi::Value& value, const std::string& name, std::string* out) const {
        if (!value.IsString()) {
            return type_error(name, "must be a string");
        }
        *out = value.As<Napi::String>().Utf8Value();
        return true;
    }

    // A number that is a whole number inside `range`.
    bool integer(const Napi::Value& value, const std::string& name, const Range& range,
                 int64_t* out) const {
        if (!value.IsNumber()) {
            return type_error(name, "must be a number");
        }
        const double d = value.As<Napi::Number>().DoubleValue();
        const bool whole = std::isfinite(d) && std::trunc(d) == d;
        const bool inside =
            whole &&
            ((d >= static_cast<double>(range.min) && d <= static_cast<double>(range.max)) ||
             (range.minus_one && d == -1));
        if (!inside) {
            const std::string what = std::string("must be an integer ") + range.text;
            return range_error(name, what.c_str());
        }
        *out = static_cast<int64_t>(d);
        return true;
    }

    bool integer(const Napi::Value& value, const std::string& name, const Range& range,
                 int* out) const {
        int64_t wide = 0;
        if (!integer(value, name, range, &wide)) {
            return false;
        }
        *out = static_cast<int>(wide);
        return true;
    }

    bool boolean(const Napi::Value& value, const std::string& name, bool* out) const {
        if (!value.IsBoolean()) {
            return type_error(name, "must be true or false");
        }
        *out = value.As<Napi::Boolean>().Value();
        return true;
    }

    // An argument that may be left out (undefined): `*out` keeps its default.
    template <typename T>
    bool optional_integer(const Napi::Value& value, const std::string& name, const Range& range,
                          T* out) const {
        return value.IsUndefined() || integer(value, name, range, out);
    }

    // An options object (undefined: none) whose own enumerable property
    // names all appear in `known`; `*out` is left empty for undefined.
    bool options(const Napi::Value& value, const char* name,
                 std::initializer_list<const char*> known, Napi::Object* out) const {
        if (value.IsUndefined()) {
            return true;
        }
        if (!value.IsObject() || value.IsArray() || value.IsFunction()) {
            return type_error(name, "must be an object");
        }
        const Napi::Object object = value.As<Napi::Object>();
        napi_value keys = nullptr;
        const napi_status status = napi_get_all_property_names(
            env_, object, napi_key_own_only,
            static_cast<napi_key_filter>(napi_key_enumerable | napi_key_skip_symbols),
            napi_key_numbers_to_strings, &keys);
        NAPI_THROW_IF_FAILED(env_, status, false);
        const Napi::Array names(env_, keys);
        for (uint32_t i = 0; i < names.Length(); ++i) {
            const std::string text = names.Get(i).ToString().Utf8Value();
            bool found = false;
            for (const char* k : known) {
                found = found || text == k;
            }
            if (!found) {
                return type_error("option '" + text + "'", "is unknown");
            }
        }
        *out = object;
        return true;
    }

    // A property of an options object (a getter that throws carries its
    // exception out as a C++ exception, to the script).
    static bool get(const Napi::Object& object, const char* name, Napi::Value* out) {
        *out = object.Get(name);
        return true;
    }

  private:
    std::string message(const std::string& name, const char* what) const {
        return std::string(control_) + ": " + name + " " + what;
    }

    // The bytes of a Buffer or any other typed byte view; false for
    // anything else.
    static bool view_bytes(const Napi::Value& value, std::string* out) {
        if (value.IsTypedArray()) {
            const Napi::TypedArray view = value.As<Napi::TypedArray>();
            out->assign(static_cast<const char*>(view.ArrayBuffer().Data()) + view.ByteOffset(),
                        view.ByteLength());
            return true;
        }
        if (value.IsDataView()) {
            const Napi::DataView view = value.As<Napi::DataView>();
            out->assign(static_cast<const char*>(view.ArrayBuffer().Data()) + view.ByteOffset(),
                        view.ByteLength());
            return true;
        }
        return false;
    }

    Napi::Env env_;
    const char* control_;
};

// An argument, or undefined past the ones given.
Napi::Value arg(const Napi::CallbackInfo& info, size_t index) {
    return info[index];
}

struct OpName {
    const char* name;
    vornsim::Op op;
};

constexpr OpName kOps[] = {
    {"any", vornsim::Op::Any},
    {"select", vornsim::Op::Select},
    {"readByte", vornsim::Op::ReadByte},
    {"writeByte", vornsim::Op::WriteByte},
    {"readBlock", vornsim::Op::ReadBlock},
    {"writeBlock", vornsim::Op::WriteBlock},
    {"rdwr", vornsim::Op::RdWr},
};

// The modem settings a reset applies after the board's own.
struct ModemStart {
    int boot_ms = DEFAULT_BOOT_MS;
    int answer_delay_ms = -1;  // -1: the modem's default
};

// Resets the board in real time.  Only while no driver thread runs: before
// Vorn.node is loaded, or after vorn_close.  The caller has checked every
// value, so a refusal here is a fault of the simulator itself.
bool reset_board(vornsim::BoardOptions options, const ModemStart& start) {
    options.time = vornsim::TimeMode::Real;
    vornsim::modem();  // installs the modem on the board before the reset
    if (!vornsim::board().reset(options) || !vornsim::modem().set_boot_ms(start.boot_ms)) {
        return false;
    }
    return start.answer_delay_ms < 0 || vornsim::modem().set_answer_delay_ms(start.answer_delay_ms);
}

// The i2c bus clock: 0 (no bus time) or a clock the board accepts.
constexpr Range kI2cClock{0, vornsim::kMaxI2cClockHz, false, "0, or 1000 to 5000000 (Hz)"};

bool i2c_clock(const Check& check, const Napi::Value& value, const char* name, int* out) {
    int hz = *out;
    if (!check.integer(value, name, kI2cClock, &hz)) {
        return false;
    }
    if (hz != 0 && hz < vornsim::kMinI2cClockHz) {
        return check.range_error(name, "must be an integer 0, or 1000 to 5000000 (Hz)");
    }
    *out = hz;
    return true;
}

// reset({bootMs, answerDelayMs, uartBaud, logCapacity, rxFlowControl, i2cDevice,
// i2cClockHz})
void reset(const Napi::CallbackInfo& info) {
    const Check check(info.Env(), "reset");
    Napi::Object object;
    if (!check.options(arg(info, 0), "options",
                       {"bootMs", "answerDelayMs", "uartBaud", "logCapacity", "rxFlowControl",
                        "i2cDevice", "i2cClockHz"},
                       &object)) {
        return;
    }
    vornsim::BoardOptions options;
    ModemStart start;
    if (!object.IsEmpty()) {
        Napi::Value boot, answer, baud, capacity, flow, device, clock;
        int64_t log_capacity = static_cast<int64_t>(options.log_capacity);
        if (!Check::get(object, "bootMs", &boot) ||
            !check.optional_integer(boot, "bootMs", kMs, &start.boot_ms) ||
            !Check::get(object, "answerDelayMs", &answer) ||
            !check.optional_integer(answer, "answerDelayMs", kMs, &start.answer_delay_ms) ||
            !Check::get(object, "uartBaud", &baud) ||
            !check.optional_integer(baud, "uartBaud", Range{1, kIntMax, false, "> 0 (baud)"},
                                    &options.uart_baud) ||
            !Check::get(object, "logCapacity", &capacity) ||
            !check.optional_integer(capacity, "logCapacity",
                                    Range{0, kSafeMax, false, ">= 0 (entries)"}, &log_capacity) ||
            !Check::get(object, "rxFlowControl", &flow) ||
            (!flow.IsUndefined() &&
             !check.boolean(flow, "rxFlowControl", &options.rx_flow_control)) ||
            !Check::get(object, "i2cDevice", &device) ||
            (!device.IsUndefined() && !check.boolean(device, "i2cDevice", &options.i2c_device)) ||
            !Check::get(object, "i2cClockHz", &clock) ||
            (!clock.IsUndefined() &&
             !i2c_clock(check, clock, "i2cClockHz", &options.i2c_clock_hz))) {
            return;
        }
        options.log_capacity = static_cast<size_t>(log_capacity);
    }
    // The driver refuses a new table while its receive thread runs; asking
    // first keeps the board from being reset under a running driver.
    if (vorn_platform_attach(vornsim::board().platform()) == 0) {
        throw Napi::Error::New(info.Env(), "reset: the driver is running; call vorn_close first");
    }
    if (!reset_board(options, start)) {
        check.refused();
        return;
    }
    vorn_platform_attach(vornsim::board().platform());
}

// The prefix of a rule: text that is not empty, or "" when the caller asks
// for every command (the last argument, set by index.js for EVERY_COMMAND).
bool rule_prefix(const Check& check, const Napi::CallbackInfo& info, int every_index,
                 std::string* out) {
    const Napi::Value flag = arg(info, every_index);
    const bool every = flag.IsBoolean() && flag.As<Napi::Boolean>().Value();
    if (every) {
        out->clear();
        return true;
    }
    return check.text(arg(info, 0), "prefix", false, out);
}

// on(prefix, lines, delayMs = 0, times = -1, every = false): lines is a
// text or an array of texts.
void on(const Napi::CallbackInfo& info) {
    const Check check(info.Env(), "on");
    std::string prefix;
    if (!rule_prefix(check, info, 4, &prefix)) {
        return;
    }
    std::vector<std::string> lines;
    const Napi::Value given = arg(info, 1);
    if (given.IsArray()) {
        const Napi::Array array = given.As<Napi::Array>();
        for (uint32_t i = 0; i < array.Length(); ++i) {
            const Napi::Value line = array.Get(i);
            lines.emplace_back();
            if (!check.text(line, "lines[" + std::to_string(i) + "]", true, &lines.back())) {
                return;
            }
        }
    } else {
        lines.emplace_back();
        if (!check.text(given, "lines", true, &lines.back())) {
            return;
        }
    }
    int delay_ms = 0;
    int times = -1;
    if (!check.optional_integer(arg(info, 2), "delayMs", kMs, &delay_ms) ||
        !check.optional_integer(arg(info, 3), "times", kTimes, &times)) {
        return;
    }
    if (!vornsim::modem().on(prefix, lines, delay_ms, times)) {
        check.refused();
    }
}

// onRaw(prefix, bytes, delayMs = 0, times = -1, every = false)
void onRaw(const Napi::CallbackInfo& info) {
    const Check check(info.Env(), "onRaw");
    std::string prefix;
    std::string bytes;
    int delay_ms = 0;
    int times = -1;
    if (!rule_prefix(check, info, 4, &prefix) || !check.text(arg(info, 1), "bytes", true, &bytes) ||
        !check.optional_integer(arg(info, 2), "delayMs", kMs, &delay_ms) ||
        !check.optional_integer(arg(info, 3), "times", kTimes, &times)) {
        return;
    }
    if (!vornsim::modem().on_raw(prefix, bytes, delay_ms, times)) {
        check.refused();
    }
}

// silence(prefix, times = -1, every = false)
void silence(const Napi::CallbackInfo& info) {
    const Check check(info.Env(), "silence");
    std::string prefix;
    int times = -1;
    if (!rule_prefix(check, info, 2, &prefix) ||
        !check.optional_integer(arg(info, 1), "times", kTimes, &times)) {
        return;
    }
    if (!vornsim::modem().silence(prefix, times)) {
        check.refused();
    }
}

void clearRules(const Napi::CallbackInfo& /*info*/) {
    vornsim::modem().clear_rules();
}

// The three emit controls: (text, delayMs = 0).
template <bool (vornsim::Modem::*emit)(const std::string&, int)>
void emit_control(const Napi::CallbackInfo& info, const char* control, const char* what) {
    const Check check(info.Env(), control);
    std::string bytes;
    int delay_ms = 0;
    if (!check.text(arg(info, 0), what, true, &bytes) ||
        !check.optional_integer(arg(info, 1), "delayMs", kMs, &delay_ms)) {
        return;
    }
    if (!(vornsim::modem().*emit)(bytes, delay_ms)) {
        check.refused();
    }
}

void emitLine(const Napi::CallbackInfo& info) {
    emit_control<&vornsim::Modem::emit_line>(info, "emitLine", "line");
}

void emitRaw(const Napi::CallbackInfo& info) {
    emit_control<&vornsim::Modem::emit_raw>(info, "emitRaw", "bytes");
}

void emitData(const Napi::CallbackInfo& info) {
    emit_control<&vornsim::Modem::emit_data>(info, "emitData", "bytes");
}

void setEcho(const Napi::CallbackInfo& info) {
    bool on = false;
    if (Check(info.Env(), "setEcho").boolean(arg(info, 0), "on", &on)) {
        vornsim::modem().set_echo(on);
    }
}

// The controls that set one integer of the modem: (value).
template <bool (vornsim::Modem::*setter)(int)>
void set_control(const Napi::CallbackInfo& info, const char* control, const char* name,
                 const Range& range) {
    const Check check(info.Env(), control);
    int value = 0;
    if (!check.integer(arg(info, 0), name, range, &value)) {
        return;
    }
    if (!(vornsim::modem().*setter)(value)) {
        check.refused();
    }
}

void setBootMs(const Napi::CallbackInfo& info) {
    set_control<&vornsim::Modem::set_boot_ms>(info, "setBootMs", "ms", kMs);
}

void setAnswerDelayMs(const Napi::CallbackInfo& info) {
    set_control<&vornsim::Modem::set_answer_delay_ms>(info, "setAnswerDelayMs", "ms", kMs);
}

void setConnectFailureCause(const Napi::CallbackInfo& info) {
    set_control<&vornsim::Modem::set_connect_failure_cause>(info, "setConnectFailureCause", "cause",
                                                            Range{0, kIntMax, false, ">= 0"});
}

Napi::Value commands(const Napi::CallbackInfo& info) {
    const std::vector<std::string> lines = vornsim::modem().commands();
    Napi::Array out = Napi::Array::New(info.Env(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        out.Set(static_cast<uint32_t>(i), Napi::String::New(info.Env(), lines[i]));
    }
    return out;
}

void clearCommands(const Napi::CallbackInfo& /*info*/) {
    vornsim::modem().clear_commands();
}

Napi::Value connected(const Napi::CallbackInfo& info) {
    return Napi::Boolean::New(info.Env(), vornsim::modem().connected());
}

Napi::Value connectAttempts(const Napi::CallbackInfo& info) {
    return Napi::Number::New(info.Env(), vornsim::modem().connect_attempts());
}

Napi::Value ready(const Napi::CallbackInfo& info) {
    return Napi::Boolean::New(info.Env(), vornsim::modem().ready());
}

// True when `name` is the name of a log kind.
bool known_kind(const std::string& name) {
    for (int k = 0; k <= static_cast<int>(vornsim::Ev::Note); ++k) {
        if (name == vornsim::ev_name(static_cast<vornsim::Ev>(k))) {
            return true;
        }
    }
    return false;
}

// log(kind?): the board's log as objects {t, thread, kind, addr, reg, path,
// text, bytes, result}; with a kind name, only entries of that kind.
Napi::Value log(const Napi::CallbackInfo& info) {
    const Check check(info.Env(), "log");
    std::string only;
    const Napi::Value kind_arg = arg(info, 0);
    const Napi::Env env = info.Env();
    if (!kind_arg.IsUndefined()) {
        if (!check.string(kind_arg, "kind", &only)) {
            return env.Undefined();
        }
        if (!known_kind(only)) {
            check.range_error("kind",
                              "is not a log kind (\"open\", \"smbus-write\", \"pin\", ...)");
            return env.Undefined();
        }
    }
    const std::vector<vornsim::LogEntry> entries = vornsim::board().log();
    Napi::Array out = Napi::Array::New(env);
    uint32_t n = 0;
    for (const vornsim::LogEntry& e : entries) {
        const char* kind = vornsim::ev_name(e.kind);
        if (!only.empty() && only != kind) {
            continue;
        }
        // One scope per entry: a long log makes many values.
        const Napi::HandleScope scope(env);
        Napi::Object row = Napi::Object::New(env);
        row.Set("t", Napi::Number::New(env, static_cast<double>(e.t_us)));
        row.Set("thread", Napi::Number::New(env, e.thread));
        row.Set("kind", Napi::String::New(env, kind));
        row.Set("addr", Napi::Number::New(env, e.addr));
        row.Set("reg", Napi::Number::New(env, e.reg));
        row.Set("path", Napi::String::New(env, e.path));
        row.Set("text", Napi::String::New(env, e.text));
        row.Set("bytes", Napi::Buffer<char>::Copy(
                             env, reinterpret_cast<const char*>(e.bytes.data()), e.bytes.size()));
        row.Set("result", Napi::Number::New(env, static_cast<double>(e.result)));
        out.Set(n++, row);
    }
    return out;
}

void clearLog(const Napi::CallbackInfo& /*info*/) {
    vornsim::board().clear_log();
}

void note(const Napi::CallbackInfo& info) {
    std::string text;
    if (Check(info.Env(), "note").text(arg(info, 0), "text", true, &text)) {
        vornsim::board().note(text);
    }
}

// failBus({addr, op, reg, skip, count, err, deliver})
void failBus(const Napi::CallbackInfo& info) {
    const Check check(info.Env(), "failBus");
    Napi::Object object;
    if (!check.options(arg(info, 0), "fault",
                       {"addr", "op", "reg", "skip", "count", "err", "deliver"}, &object)) {
        return;
    }
    vornsim::BusFault fault;
    if (!object.IsEmpty()) {
        Napi::Value addr, op, reg, skip, count, err, deliver;
        if (!Check::get(object, "addr", &addr) ||
            !check.optional_integer(addr, "addr", Range{0, 0x7F, true, "0 to 0x7f, or -1 for any"},
                                    &fault.addr) ||
            !Check::get(object, "reg", &reg) ||
            !check.optional_integer(reg, "reg", Range{0, 0xFF, true, "0 to 255, or -1 for any"},
                                    &fault.reg) ||
            !Check::get(object, "skip", &skip) ||
            !check.optional_integer(skip, "skip", Range{0, kIntMax, false, ">= 0"}, &fault.skip) ||
            !Check::get(object, "count", &count) ||
            !check.optional_integer(count, "count", kTimes, &fault.count) ||
            !Check::get(object, "err", &err) ||
            !check.optional_integer(err, "err", Range{1, kIntMax, false, "> 0 (an errno value)"},
                                    &fault.err) ||
            !Check::get(object, "deliver", &deliver) ||
            !check.optional_integer(deliver, "deliver",
                                    Range{0, kIntMax, true, ">= 0 (bytes), or -1 for off"},
                                    &fault.deliver) ||
            !Check::get(object, "op", &op)) {
            return;
        }
        if (!op.IsUndefined()) {
            std::string name;
            if (!check.string(op, "op", &name)) {
                return;
            }
            bool found = false;
            for (const OpName& entry : kOps) {
                if (name == entry.name) {
                    fault.op = entry.op;
                    found = true;
                }
            }
            if (!found) {
                check.range_error("op",
                                  "must be \"any\", \"select\", \"readByte\", \"writeByte\", "
                                  "\"readBlock\", \"writeBlock\" or \"rdwr\"");
                return;
            }
        }
    }
    if (!vornsim::board().add_bus_fault(fault)) {
        check.refused();
    }
}

void clearFaults(const Napi::CallbackInfo& /*info*/) {
    vornsim::board().clear_faults();
}

// setTxDraining(addr, draining): false leaves written bytes in the transmit FIFO.
void setTxDraining(const Napi::CallbackInfo& info) {
    const Check check(info.Env(), "setTxDraining");
    int addr = 0;
    bool draining = true;
    if (!check.integer(arg(info, 0), "addr", Range{0, 0x7F, false, "0 to 0x7f"}, &addr) ||
        !check.boolean(arg(info, 1), "draining", &draining)) {
        return;
    }
    if (vornsim::wiring::bridge_channel(addr) < 0) {
        check.range_error("addr", "must be UART1 (0x6c) or UART2 (0x5c)");
        return;
    }
    vornsim::board().set_tx_draining(addr, draining);
}

// setI2cClock(hz): the bus clock from the next transfer on.
void setI2cClock(const Napi::CallbackInfo& info) {
    const Check check(info.Env(), "setI2cClock");
    int hz = 0;
    if (!i2c_clock(check, arg(info, 0), "hz", &hz)) {
        return;
    }
    if (!vornsim::board().set_i2c_clock(hz)) {
        check.refused();
    }
}

Napi::Object bus_count(Napi::Env env, const vornsim::BusCount& c) {
    Napi::Object out = Napi::Object::New(env);
    out.Set("transactions", Napi::Number::New(env, static_cast<double>(c.transactions)));
    out.Set("bits", Napi::Number::New(env, static_cast<double>(c.bits)));
    out.Set("busyUs", Napi::Number::New(env, static_cast<double>(c.busy_ns) / 1000.0));
    out.Set("dataBytes", Napi::Number::New(env, static_cast<double>(c.data_bytes)));
    return out;
}

// busStats(): what the bus carried since the reset.
Napi::Value busStats(const Napi::CallbackInfo& info) {
    const Napi::Env env = info.Env();
    const vornsim::BusStats s = vornsim::board().bus_stats();
    Napi::Object out = bus_count(env, s.total);
    out.Set("clockHz", Napi::Number::New(env, s.clock_hz));
    out.Set("failed", Napi::Number::New(env, static_cast<double>(s.failed)));
    out.Set("waitUs", Napi::Number::New(env, static_cast<double>(s.wait_ns) / 1000.0));
    Napi::Object kinds = Napi::Object::New(env);
    kinds.Set("readByte", bus_count(env, s.read_byte));
    kinds.Set("writeByte", bus_count(env, s.write_byte));
    kinds.Set("readBlock", bus_count(env, s.read_block));
    kinds.Set("writeBlock", bus_count(env, s.write_block));
    kinds.Set("rdwr", bus_count(env, s.rdwr));
    out.Set("kinds", kinds);
    return out;
}

// rxOverruns(addr): bytes a full receive FIFO lost since the reset.
Napi::Value rxOverruns(const Napi::CallbackInfo& info) {
    const Check check(info.Env(), "rxOverruns");
    int addr = 0;
    if (!check.integer(arg(info, 0), "addr", Range{0, 0x7F, false, "0 to 0x7f"}, &addr)) {
        return info.Env().Undefined();
    }
    if (vornsim::wiring::bridge_channel(addr) < 0) {
        check.range_error("addr", "must be UART1 (0x6c) or UART2 (0x5c)");
        return info.Env().Undefined();
    }
    return Napi::Number::New(info.Env(), static_cast<double>(vornsim::board().rx_overruns(addr)));
}

Napi::Value nowUs(const Napi::CallbackInfo& info) {
    return Napi::Number::New(info.Env(), static_cast<double>(vornsim::board().now_us()));
}

// shiftWallClock(deltaMs): steps the wall clock, as a time daemon does; the
// board clock does not move.
void shiftWallClock(const Napi::CallbackInfo& info) {
    const Check check(info.Env(), "shiftWallClock");
    constexpr int64_t kCenturyMs = 100LL * 366 * 24 * 3600 * 1000;
    int64_t delta_ms = 0;
    if (!check.integer(arg(info, 0), "deltaMs",
                       Range{-kCenturyMs, kCenturyMs, false, "within a hundred years (ms)"},
                       &delta_ms)) {
        return;
    }
    vornsim::board().shift_wall_clock(delta_ms * 1000);
}

Napi::Value epochMs(const Napi::CallbackInfo& info) {
    return Napi::Number::New(info.Env(), static_cast<double>(vornsim::board().epoch_us() / 1000));
}

Napi::Object init(Napi::Env env, Napi::Object exports) {
    if (held.exchange(true)) {
        throw Napi::Error::New(
            env,
            "the simulated board is already loaded by another thread of this process (the main "
            "thread or a worker): load 'vorn/sim' in one thread at a time");
    }
    if (napi_add_env_cleanup_hook(
            env, [](void*) { held = false; }, nullptr) != napi_ok) {
        held = false;
        throw Napi::Error::New(
            env, "VornSim.node could not register its cleanup at the environment's end");
    }
    const bool fresh = reset_board(vornsim::BoardOptions(), ModemStart());
    const int attached = fresh ? vorn_platform_attach(vornsim::board().platform()) : 0;
    exports.Set("reset", Napi::Function::New(env, reset, "reset"));
    exports.Set("on", Napi::Function::New(env, on, "on"));
    exports.Set("onRaw", Napi::Function::New(env, onRaw, "onRaw"));
    exports.Set("silence", Napi::Function::New(env, silence, "silence"));
    exports.Set("clearRules", Napi::Function::New(env, clearRules, "clearRules"));
    exports.Set("emitLine", Napi::Function::New(env, emitLine, "emitLine"));
    exports.Set("emitRaw", Napi::Function::New(env, emitRaw, "emitRaw"));
    exports.Set("emitData", Napi::Function::New(env, emitData, "emitData"));
    exports.Set("setEcho", Napi::Function::New(env, setEcho, "setEcho"));
    exports.Set("setBootMs", Napi::Function::New(env, setBootMs, "setBootMs"));
    exports.Set("setAnswerDelayMs", Napi::Function::New(env, setAnswerDelayMs, "setAnswerDelayMs"));
    exports.Set("setConnectFailureCause",
                Napi::Function::New(env, setConnectFailureCause, "setConnectFailureCause"));
    exports.Set("commands", Napi::Function::New(env, commands, "commands"));
    exports.Set("clearCommands", Napi::Function::New(env, clearCommands, "clearCommands"));
    exports.Set("connected", Napi::Function::New(env, connected, "connected"));
    exports.Set("connectAttempts", Napi::Function::New(env, connectAttempts, "connectAttempts"));
    exports.Set("ready", Napi::Function::New(env, ready, "ready"));
    exports.Set("log", Napi::Function::New(env, log, "log"));
    exports.Set("clearLog", Napi::Function::New(env, clearLog, "clearLog"));
    exports.Set("note", Napi::Function::New(env, note, "note"));
    exports.Set("failBus", Napi::Function::New(env, failBus, "failBus"));
    exports.Set("clearFaults", Napi::Function::New(env, clearFaults, "clearFaults"));
    exports.Set("setTxDraining", Napi::Function::New(env, setTxDraining, "setTxDraining"));
    exports.Set("nowUs", Napi::Function::New(env, nowUs, "nowUs"));
    exports.Set("setI2cClock", Napi::Function::New(env, setI2cClock, "setI2cClock"));
    exports.Set("busStats", Napi::Function::New(env, busStats, "busStats"));
    exports.Set("rxOverruns", Napi::Function::New(env, rxOverruns, "rxOverruns"));
    exports.Set("shiftWallClock", Napi::Function::New(env, shiftWallClock, "shiftWallClock"));
    exports.Set("epochMs", Napi::Function::New(env, epochMs, "epochMs"));
    exports.Set("attached", Napi::Boolean::New(env, attached != 0));
    return exports;
}

}  // namespace

// Node-API modules are context-aware: after a worker that loaded it has
// ended, the main thread or another worker may load it again, also where
// the library stays mapped between the two (as it does on 32-bit ARM).
NODE_API_MODULE(VornSim, init)
