// VornSim.node: the simulated board for Node.js scripts.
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
#include <nan.h>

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
    explicit Check(const char* control) : control_(control) {}

    bool type_error(const std::string& name, const char* what) const {
        Nan::ThrowTypeError(message(name, what).c_str());
        return false;
    }
    bool range_error(const std::string& name, const char* what) const {
        Nan::ThrowRangeError(message(name, what).c_str());
        return false;
    }
    // For a control the board or the modem refused after the checks here.
    bool refused() const {
        Nan::ThrowError((std::string(control_) +
                         ": the simulator refused the call (its reason is on standard error)")
                            .c_str());
        return false;
    }

    // A string's UTF-8 bytes or a Buffer's (any Uint8Array's) bytes as they are.
    bool text(v8::Local<v8::Value> value, const std::string& name, bool allow_empty,
              std::string* out) const {
        if (node::Buffer::HasInstance(value)) {
            out->assign(node::Buffer::Data(value), node::Buffer::Length(value));
        } else if (!value->IsString()) {
            return type_error(name, "must be a string or a Buffer");
        } else if (!string(value, name, out)) {
            return false;
        }
        if (!allow_empty && out->empty()) {
            return range_error(name, "must not be empty");
        }
        return true;
    }

    // A string's UTF-8 bytes.
    bool string(v8::Local<v8::Value> value, const std::string& name, std::string* out) const {
        if (!value->IsString()) {
            return type_error(name, "must be a string");
        }
        Nan::Utf8String utf8(value);
        out->assign(*utf8 != nullptr ? *utf8 : "", static_cast<size_t>(utf8.length()));
        return true;
    }

    // A number that is a whole number inside `range`.
    bool integer(v8::Local<v8::Value> value, const std::string& name, const Range& range,
                 int64_t* out) const {
        if (!value->IsNumber()) {
            return type_error(name, "must be a number");
        }
        const double d = value.As<v8::Number>()->Value();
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

    bool integer(v8::Local<v8::Value> value, const std::string& name, const Range& range,
                 int* out) const {
        int64_t wide = 0;
        if (!integer(value, name, range, &wide)) {
            return false;
        }
        *out = static_cast<int>(wide);
        return true;
    }

    bool boolean(v8::Local<v8::Value> value, const std::string& name, bool* out) const {
        if (!value->IsBoolean()) {
            return type_error(name, "must be true or false");
        }
        *out = value.As<v8::Boolean>()->Value();
        return true;
    }

    // An argument that may be left out (undefined): `*out` keeps its default.
    template <typename T>
    bool optional_integer(v8::Local<v8::Value> value, const std::string& name, const Range& range,
                          T* out) const {
        return value->IsUndefined() || integer(value, name, range, out);
    }

    // An options object (undefined: none) whose property names all appear
    // in `known`; `*out` is left empty for undefined.
    bool options(v8::Local<v8::Value> value, const char* name,
                 std::initializer_list<const char*> known, v8::MaybeLocal<v8::Object>* out) const {
        if (value->IsUndefined()) {
            return true;
        }
        if (!value->IsObject() || value->IsArray() || value->IsFunction()) {
            return type_error(name, "must be an object");
        }
        v8::Local<v8::Object> object = value.As<v8::Object>();
        v8::Local<v8::Array> names;
        if (!Nan::GetOwnPropertyNames(object).ToLocal(&names)) {
            return false;
        }
        for (uint32_t i = 0; i < names->Length(); ++i) {
            v8::Local<v8::Value> key;
            if (!Nan::Get(names, i).ToLocal(&key)) {
                return false;
            }
            Nan::Utf8String utf8(key);
            const std::string text(*utf8 != nullptr ? *utf8 : "");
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

    // A property of an options object; false with the exception pending
    // when reading it threw.
    static bool get(v8::Local<v8::Object> object, const char* name, v8::Local<v8::Value>* out) {
        return Nan::Get(object, Nan::New(name).ToLocalChecked()).ToLocal(out);
    }

  private:
    std::string message(const std::string& name, const char* what) const {
        return std::string(control_) + ": " + name + " " + what;
    }

    const char* control_;
};

// An argument, or undefined past the ones given.
v8::Local<v8::Value> arg(const Nan::FunctionCallbackInfo<v8::Value>& info, int index) {
    return index < info.Length() ? info[index] : v8::Local<v8::Value>(Nan::Undefined());
}

v8::Local<v8::String> str(const std::string& text) {
    return Nan::New(text.data(), static_cast<int>(text.size())).ToLocalChecked();
}

void set(v8::Local<v8::Object> object, const char* name, v8::Local<v8::Value> value) {
    Nan::Set(object, Nan::New(name).ToLocalChecked(), value).Check();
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

bool i2c_clock(const Check& check, v8::Local<v8::Value> value, const char* name, int* out) {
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
NAN_METHOD(reset) {
    const Check check("reset");
    v8::MaybeLocal<v8::Object> maybe;
    if (!check.options(arg(info, 0), "options",
                       {"bootMs", "answerDelayMs", "uartBaud", "logCapacity", "rxFlowControl",
                        "i2cDevice", "i2cClockHz"},
                       &maybe)) {
        return;
    }
    vornsim::BoardOptions options;
    ModemStart start;
    v8::Local<v8::Object> object;
    if (maybe.ToLocal(&object)) {
        v8::Local<v8::Value> boot, answer, baud, capacity, flow, device, clock;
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
            (!flow->IsUndefined() &&
             !check.boolean(flow, "rxFlowControl", &options.rx_flow_control)) ||
            !Check::get(object, "i2cDevice", &device) ||
            (!device->IsUndefined() && !check.boolean(device, "i2cDevice", &options.i2c_device)) ||
            !Check::get(object, "i2cClockHz", &clock) ||
            (!clock->IsUndefined() &&
             !i2c_clock(check, clock, "i2cClockHz", &options.i2c_clock_hz))) {
            return;
        }
        options.log_capacity = static_cast<size_t>(log_capacity);
    }
    // The driver refuses a new table while its receive thread runs; asking
    // first keeps the board from being reset under a running driver.
    if (vorn_platform_attach(vornsim::board().platform()) == 0) {
        Nan::ThrowError("reset: the driver is running; call vorn_close first");
        return;
    }
    if (!reset_board(options, start)) {
        check.refused();
        return;
    }
    vorn_platform_attach(vornsim::board().platform());
}

// The prefix of a rule: text that is not empty, or "" when the caller asks
// for every command (the last argument, set by index.js for EVERY_COMMAND).
bool rule_prefix(const Check& check, const Nan::FunctionCallbackInfo<v8::Value>& info,
                 int every_index, std::string* out) {
    const bool every = arg(info, every_index)->IsTrue();
    if (every) {
        out->clear();
        return true;
    }
    return check.text(arg(info, 0), "prefix", false, out);
}

// on(prefix, lines, delayMs = 0, times = -1, every = false): lines is a
// text or an array of texts.
NAN_METHOD(on) {
    const Check check("on");
    std::string prefix;
    if (!rule_prefix(check, info, 4, &prefix)) {
        return;
    }
    std::vector<std::string> lines;
    v8::Local<v8::Value> given = arg(info, 1);
    if (given->IsArray()) {
        v8::Local<v8::Array> array = given.As<v8::Array>();
        for (uint32_t i = 0; i < array->Length(); ++i) {
            v8::Local<v8::Value> line;
            if (!Nan::Get(array, i).ToLocal(&line)) {
                return;
            }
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
NAN_METHOD(onRaw) {
    const Check check("onRaw");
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
NAN_METHOD(silence) {
    const Check check("silence");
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

NAN_METHOD(clearRules) {
    (void)info;
    vornsim::modem().clear_rules();
}

// The three emit controls: (text, delayMs = 0).
template <bool (vornsim::Modem::*emit)(const std::string&, int)>
void emit_control(const Nan::FunctionCallbackInfo<v8::Value>& info, const char* control,
                  const char* what) {
    const Check check(control);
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

NAN_METHOD(emitLine) {
    emit_control<&vornsim::Modem::emit_line>(info, "emitLine", "line");
}

NAN_METHOD(emitRaw) {
    emit_control<&vornsim::Modem::emit_raw>(info, "emitRaw", "bytes");
}

NAN_METHOD(emitData) {
    emit_control<&vornsim::Modem::emit_data>(info, "emitData", "bytes");
}

NAN_METHOD(setEcho) {
    bool on = false;
    if (Check("setEcho").boolean(arg(info, 0), "on", &on)) {
        vornsim::modem().set_echo(on);
    }
}

// The controls that set one integer of the modem: (value).
template <bool (vornsim::Modem::*setter)(int)>
void set_control(const Nan::FunctionCallbackInfo<v8::Value>& info, const char* control,
                 const char* name, const Range& range) {
    const Check check(control);
    int value = 0;
    if (!check.integer(arg(info, 0), name, range, &value)) {
        return;
    }
    if (!(vornsim::modem().*setter)(value)) {
        check.refused();
    }
}

NAN_METHOD(setBootMs) {
    set_control<&vornsim::Modem::set_boot_ms>(info, "setBootMs", "ms", kMs);
}

NAN_METHOD(setAnswerDelayMs) {
    set_control<&vornsim::Modem::set_answer_delay_ms>(info, "setAnswerDelayMs", "ms", kMs);
}

NAN_METHOD(setConnectFailureCause) {
    set_control<&vornsim::Modem::set_connect_failure_cause>(info, "setConnectFailureCause", "cause",
                                                            Range{0, kIntMax, false, ">= 0"});
}

NAN_METHOD(commands) {
    const std::vector<std::string> lines = vornsim::modem().commands();
    v8::Local<v8::Array> out = Nan::New<v8::Array>(static_cast<int>(lines.size()));
    for (size_t i = 0; i < lines.size(); ++i) {
        Nan::Set(out, static_cast<uint32_t>(i), str(lines[i])).Check();
    }
    info.GetReturnValue().Set(out);
}

NAN_METHOD(clearCommands) {
    (void)info;
    vornsim::modem().clear_commands();
}

NAN_METHOD(connected) {
    info.GetReturnValue().Set(vornsim::modem().connected());
}

NAN_METHOD(connectAttempts) {
    info.GetReturnValue().Set(vornsim::modem().connect_attempts());
}

NAN_METHOD(ready) {
    info.GetReturnValue().Set(vornsim::modem().ready());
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
NAN_METHOD(log) {
    const Check check("log");
    std::string only;
    v8::Local<v8::Value> kind_arg = arg(info, 0);
    if (!kind_arg->IsUndefined()) {
        if (!check.string(kind_arg, "kind", &only)) {
            return;
        }
        if (!known_kind(only)) {
            check.range_error("kind",
                              "is not a log kind (\"open\", \"smbus-write\", \"pin\", ...)");
            return;
        }
    }
    const std::vector<vornsim::LogEntry> entries = vornsim::board().log();
    v8::Local<v8::Array> out = Nan::New<v8::Array>();
    uint32_t n = 0;
    for (const vornsim::LogEntry& e : entries) {
        const char* kind = vornsim::ev_name(e.kind);
        if (!only.empty() && only != kind) {
            continue;
        }
        v8::Local<v8::Object> row = Nan::New<v8::Object>();
        set(row, "t", Nan::New<v8::Number>(static_cast<double>(e.t_us)));
        set(row, "thread", Nan::New(e.thread));
        set(row, "kind", Nan::New(kind).ToLocalChecked());
        set(row, "addr", Nan::New(e.addr));
        set(row, "reg", Nan::New(e.reg));
        set(row, "path", str(e.path));
        set(row, "text", str(e.text));
        set(row, "bytes",
            Nan::CopyBuffer(reinterpret_cast<const char*>(e.bytes.data()),
                            static_cast<uint32_t>(e.bytes.size()))
                .ToLocalChecked());
        set(row, "result", Nan::New<v8::Number>(static_cast<double>(e.result)));
        Nan::Set(out, n++, row).Check();
    }
    info.GetReturnValue().Set(out);
}

NAN_METHOD(clearLog) {
    (void)info;
    vornsim::board().clear_log();
}

NAN_METHOD(note) {
    std::string text;
    if (Check("note").text(arg(info, 0), "text", true, &text)) {
        vornsim::board().note(text);
    }
}

// failBus({addr, op, reg, skip, count, err, deliver})
NAN_METHOD(failBus) {
    const Check check("failBus");
    v8::MaybeLocal<v8::Object> maybe;
    if (!check.options(arg(info, 0), "fault",
                       {"addr", "op", "reg", "skip", "count", "err", "deliver"}, &maybe)) {
        return;
    }
    vornsim::BusFault fault;
    v8::Local<v8::Object> object;
    if (maybe.ToLocal(&object)) {
        v8::Local<v8::Value> addr, op, reg, skip, count, err, deliver;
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
        if (!op->IsUndefined()) {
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

NAN_METHOD(clearFaults) {
    (void)info;
    vornsim::board().clear_faults();
}

// setTxDraining(addr, draining): false leaves written bytes in the transmit FIFO.
NAN_METHOD(setTxDraining) {
    const Check check("setTxDraining");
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
NAN_METHOD(setI2cClock) {
    const Check check("setI2cClock");
    int hz = 0;
    if (!i2c_clock(check, arg(info, 0), "hz", &hz)) {
        return;
    }
    if (!vornsim::board().set_i2c_clock(hz)) {
        check.refused();
    }
}

v8::Local<v8::Object> bus_count(const vornsim::BusCount& c) {
    v8::Local<v8::Object> out = Nan::New<v8::Object>();
    set(out, "transactions", Nan::New<v8::Number>(static_cast<double>(c.transactions)));
    set(out, "bits", Nan::New<v8::Number>(static_cast<double>(c.bits)));
    set(out, "busyUs", Nan::New<v8::Number>(static_cast<double>(c.busy_ns) / 1000.0));
    set(out, "dataBytes", Nan::New<v8::Number>(static_cast<double>(c.data_bytes)));
    return out;
}

// busStats(): what the bus carried since the reset.
NAN_METHOD(busStats) {
    const vornsim::BusStats s = vornsim::board().bus_stats();
    v8::Local<v8::Object> out = bus_count(s.total);
    set(out, "clockHz", Nan::New<v8::Number>(s.clock_hz));
    set(out, "failed", Nan::New<v8::Number>(static_cast<double>(s.failed)));
    set(out, "waitUs", Nan::New<v8::Number>(static_cast<double>(s.wait_ns) / 1000.0));
    v8::Local<v8::Object> kinds = Nan::New<v8::Object>();
    set(kinds, "readByte", bus_count(s.read_byte));
    set(kinds, "writeByte", bus_count(s.write_byte));
    set(kinds, "readBlock", bus_count(s.read_block));
    set(kinds, "writeBlock", bus_count(s.write_block));
    set(kinds, "rdwr", bus_count(s.rdwr));
    set(out, "kinds", kinds);
    info.GetReturnValue().Set(out);
}

// rxOverruns(addr): bytes a full receive FIFO lost since the reset.
NAN_METHOD(rxOverruns) {
    const Check check("rxOverruns");
    int addr = 0;
    if (!check.integer(arg(info, 0), "addr", Range{0, 0x7F, false, "0 to 0x7f"}, &addr)) {
        return;
    }
    if (vornsim::wiring::bridge_channel(addr) < 0) {
        check.range_error("addr", "must be UART1 (0x6c) or UART2 (0x5c)");
        return;
    }
    info.GetReturnValue().Set(
        Nan::New<v8::Number>(static_cast<double>(vornsim::board().rx_overruns(addr))));
}

NAN_METHOD(nowUs) {
    info.GetReturnValue().Set(Nan::New<v8::Number>(static_cast<double>(vornsim::board().now_us())));
}

// shiftWallClock(deltaMs): steps the wall clock, as a time daemon does; the
// board clock does not move.
NAN_METHOD(shiftWallClock) {
    const Check check("shiftWallClock");
    constexpr int64_t kCenturyMs = 100LL * 366 * 24 * 3600 * 1000;
    int64_t delta_ms = 0;
    if (!check.integer(arg(info, 0), "deltaMs",
                       Range{-kCenturyMs, kCenturyMs, false, "within a hundred years (ms)"},
                       &delta_ms)) {
        return;
    }
    vornsim::board().shift_wall_clock(delta_ms * 1000);
}

NAN_METHOD(epochMs) {
    info.GetReturnValue().Set(
        Nan::New<v8::Number>(static_cast<double>(vornsim::board().epoch_us() / 1000)));
}

NAN_MODULE_INIT(init) {
    if (held.exchange(true)) {
        Nan::ThrowError(
            "the simulated board is already loaded by another thread of this process (the main "
            "thread or a worker): load 'vorn/sim' in one thread at a time");
        return;
    }
    node::AddEnvironmentCleanupHook(
        v8::Isolate::GetCurrent(), [](void*) { held = false; }, nullptr);
    const bool fresh = reset_board(vornsim::BoardOptions(), ModemStart());
    const int attached = fresh ? vorn_platform_attach(vornsim::board().platform()) : 0;
    Nan::Export(target, "reset", reset);
    Nan::Export(target, "on", on);
    Nan::Export(target, "onRaw", onRaw);
    Nan::Export(target, "silence", silence);
    Nan::Export(target, "clearRules", clearRules);
    Nan::Export(target, "emitLine", emitLine);
    Nan::Export(target, "emitRaw", emitRaw);
    Nan::Export(target, "emitData", emitData);
    Nan::Export(target, "setEcho", setEcho);
    Nan::Export(target, "setBootMs", setBootMs);
    Nan::Export(target, "setAnswerDelayMs", setAnswerDelayMs);
    Nan::Export(target, "setConnectFailureCause", setConnectFailureCause);
    Nan::Export(target, "commands", commands);
    Nan::Export(target, "clearCommands", clearCommands);
    Nan::Export(target, "connected", connected);
    Nan::Export(target, "connectAttempts", connectAttempts);
    Nan::Export(target, "ready", ready);
    Nan::Export(target, "log", log);
    Nan::Export(target, "clearLog", clearLog);
    Nan::Export(target, "note", note);
    Nan::Export(target, "failBus", failBus);
    Nan::Export(target, "clearFaults", clearFaults);
    Nan::Export(target, "setTxDraining", setTxDraining);
    Nan::Export(target, "nowUs", nowUs);
    Nan::Export(target, "setI2cClock", setI2cClock);
    Nan::Export(target, "busStats", busStats);
    Nan::Export(target, "rxOverruns", rxOverruns);
    Nan::Export(target, "shiftWallClock", shiftWallClock);
    Nan::Export(target, "epochMs", epochMs);
    Nan::Set(target, Nan::New("attached").ToLocalChecked(), Nan::New(attached != 0)).Check();
}

}  // namespace

// A context-aware module: after a worker that loaded it has ended, the main
// thread or another worker may load it again, also where the library stays
// mapped between the two (as it does on 32-bit ARM).  The module record's
// macro declares parameters it does not use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
NAN_MODULE_WORKER_ENABLED(VornSim, init)
#pragma GCC diagnostic pop
