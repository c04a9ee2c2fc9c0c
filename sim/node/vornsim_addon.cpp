// VornSim.node: the simulated board for Node.js scripts.
//
// Loading the addon resets the simulated board in real time (scripts talk
// to real TCP peers and wait on real timers), gives its modem a short boot
// and hands the board's platform table to the driver, so that a Vorn.node
// loaded afterwards runs on it.  The functions below let the script drive
// the modem and the board and read back what the driver did; index.js in
// this folder wraps them.
#include <nan.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../../platform/vorn_platform.h"
#include "../board.h"
#include "../modem.h"

namespace {

constexpr int DEFAULT_BOOT_MS = 0;

// Reads a text argument; a Buffer gives its bytes unchanged, anything else
// its UTF-8 text.
std::string bytes_of(v8::Local<v8::Value> value) {
    if (node::Buffer::HasInstance(value)) {
        return std::string(node::Buffer::Data(value), node::Buffer::Length(value));
    }
    Nan::Utf8String text(value);
    return std::string(*text != nullptr ? *text : "", static_cast<size_t>(text.length()));
}

int int_arg(const Nan::FunctionCallbackInfo<v8::Value>& info, int index, int fallback) {
    if (info.Length() <= index || info[index]->IsUndefined()) {
        return fallback;
    }
    return static_cast<int>(Nan::To<int32_t>(info[index]).FromMaybe(fallback));
}

// A property of an options object as an integer, or `fallback` when absent.
int64_t option(v8::Local<v8::Object> options, const char* name, int64_t fallback) {
    v8::Local<v8::Value> value;
    if (!Nan::Get(options, Nan::New(name).ToLocalChecked()).ToLocal(&value) ||
        value->IsUndefined()) {
        return fallback;
    }
    return Nan::To<int64_t>(value).FromMaybe(fallback);
}

bool has_option(v8::Local<v8::Object> options, const char* name) {
    v8::Local<v8::Value> value;
    return Nan::Get(options, Nan::New(name).ToLocalChecked()).ToLocal(&value) &&
           !value->IsUndefined();
}

v8::Local<v8::String> str(const std::string& text) {
    return Nan::New(text.data(), static_cast<int>(text.size())).ToLocalChecked();
}

void set(v8::Local<v8::Object> object, const char* name, v8::Local<v8::Value> value) {
    Nan::Set(object, Nan::New(name).ToLocalChecked(), value).Check();
}

const char* kind_name(vornsim::Ev kind) {
    switch (kind) {
        case vornsim::Ev::Open:
            return "open";
        case vornsim::Ev::Read:
            return "read";
        case vornsim::Ev::Write:
            return "write";
        case vornsim::Ev::Close:
            return "close";
        case vornsim::Ev::Select:
            return "select";
        case vornsim::Ev::SmbusRead:
            return "smbus-read";
        case vornsim::Ev::SmbusWrite:
            return "smbus-write";
        case vornsim::Ev::RdWr:
            return "i2c-rdwr";
        case vornsim::Ev::Pin:
            return "pin";
        case vornsim::Ev::BridgePin:
            return "bridge-pin";
        case vornsim::Ev::LockTake:
            return "lock";
        case vornsim::Ev::LockGive:
            return "unlock";
        case vornsim::Ev::Sleep:
            return "sleep";
        case vornsim::Ev::SemPost:
            return "sem-post";
        case vornsim::Ev::SemWait:
            return "sem-wait";
        case vornsim::Ev::ThreadStart:
            return "thread-start";
        case vornsim::Ev::ThreadJoin:
            return "thread-join";
        case vornsim::Ev::Note:
            return "note";
    }
    return "?";
}

vornsim::Op op_of(const std::string& name, bool* ok) {
    static const struct {
        const char* name;
        vornsim::Op op;
    } kOps[] = {
        {"any", vornsim::Op::Any},
        {"select", vornsim::Op::Select},
        {"readByte", vornsim::Op::ReadByte},
        {"writeByte", vornsim::Op::WriteByte},
        {"readBlock", vornsim::Op::ReadBlock},
        {"writeBlock", vornsim::Op::WriteBlock},
        {"rdwr", vornsim::Op::RdWr},
    };
    for (const auto& entry : kOps) {
        if (name == entry.name) {
            *ok = true;
            return entry.op;
        }
    }
    *ok = false;
    return vornsim::Op::Any;
}

// Resets the board in real time with the given modem boot time.  Only while
// no driver thread runs: before Vorn.node is loaded, or after vorn_close.
void reset_board(int boot_ms, int answer_delay_ms, int uart_baud) {
    vornsim::BoardOptions options;
    options.time = vornsim::TimeMode::Real;
    options.uart_baud = uart_baud;
    vornsim::modem();  // installs the modem on the board before the reset
    vornsim::board().reset(options);
    vornsim::modem().set_boot_ms(boot_ms);
    if (answer_delay_ms >= 0) {
        vornsim::modem().set_answer_delay_ms(answer_delay_ms);
    }
}

// reset({bootMs, answerDelayMs, uartBaud})
NAN_METHOD(reset) {
    int64_t boot_ms = DEFAULT_BOOT_MS;
    int64_t answer_delay_ms = -1;
    int64_t uart_baud = vornsim::BoardOptions().uart_baud;
    if (info.Length() > 0 && info[0]->IsObject()) {
        v8::Local<v8::Object> options = info[0].As<v8::Object>();
        boot_ms = option(options, "bootMs", boot_ms);
        answer_delay_ms = option(options, "answerDelayMs", answer_delay_ms);
        uart_baud = option(options, "uartBaud", uart_baud);
    }
    // The driver refuses a new table while its receive thread runs; asking
    // first keeps the board from being reset under a running driver.
    if (vorn_platform_attach(vornsim::board().platform()) == 0) {
        Nan::ThrowError("reset: the driver is running; call vorn_close first");
        return;
    }
    reset_board(static_cast<int>(boot_ms), static_cast<int>(answer_delay_ms),
                static_cast<int>(uart_baud));
    vorn_platform_attach(vornsim::board().platform());
}

// on(prefix, lines, delayMs = 0, times = -1): lines is a text or an array of texts.
NAN_METHOD(on) {
    if (info.Length() < 2) {
        Nan::ThrowTypeError("on(prefix, lines, delayMs, times)");
        return;
    }
    std::vector<std::string> lines;
    if (info[1]->IsArray()) {
        v8::Local<v8::Array> array = info[1].As<v8::Array>();
        for (uint32_t i = 0; i < array->Length(); ++i) {
            lines.push_back(bytes_of(Nan::Get(array, i).ToLocalChecked()));
        }
    } else {
        lines.push_back(bytes_of(info[1]));
    }
    vornsim::modem().on(bytes_of(info[0]), lines, int_arg(info, 2, 0), int_arg(info, 3, -1));
}

// onRaw(prefix, bytes, delayMs = 0, times = -1)
NAN_METHOD(onRaw) {
    if (info.Length() < 2) {
        Nan::ThrowTypeError("onRaw(prefix, bytes, delayMs, times)");
        return;
    }
    vornsim::modem().on_raw(bytes_of(info[0]), bytes_of(info[1]), int_arg(info, 2, 0),
                            int_arg(info, 3, -1));
}

// silence(prefix, times = -1)
NAN_METHOD(silence) {
    vornsim::modem().silence(info.Length() > 0 ? bytes_of(info[0]) : std::string(),
                             int_arg(info, 1, -1));
}

NAN_METHOD(clearRules) {
    (void)info;
    vornsim::modem().clear_rules();
}

NAN_METHOD(emitLine) {
    vornsim::modem().emit_line(info.Length() > 0 ? bytes_of(info[0]) : std::string(),
                               int_arg(info, 1, 0));
}

NAN_METHOD(emitRaw) {
    vornsim::modem().emit_raw(info.Length() > 0 ? bytes_of(info[0]) : std::string(),
                              int_arg(info, 1, 0));
}

NAN_METHOD(emitData) {
    vornsim::modem().emit_data(info.Length() > 0 ? bytes_of(info[0]) : std::string(),
                               int_arg(info, 1, 0));
}

NAN_METHOD(setEcho) {
    vornsim::modem().set_echo(info.Length() > 0 && Nan::To<bool>(info[0]).FromMaybe(false));
}

NAN_METHOD(setBootMs) {
    vornsim::modem().set_boot_ms(int_arg(info, 0, DEFAULT_BOOT_MS));
}

NAN_METHOD(setAnswerDelayMs) {
    vornsim::modem().set_answer_delay_ms(int_arg(info, 0, 5));
}

NAN_METHOD(setConnectFailureCause) {
    vornsim::modem().set_connect_failure_cause(int_arg(info, 0, 3));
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

// log(kind?): the board's log as objects {t, thread, kind, addr, reg, path,
// text, bytes, result}; with a kind name, only entries of that kind.
NAN_METHOD(log) {
    std::string only;
    if (info.Length() > 0 && !info[0]->IsUndefined()) {
        only = bytes_of(info[0]);
    }
    const std::vector<vornsim::LogEntry> entries = vornsim::board().log();
    v8::Local<v8::Array> out = Nan::New<v8::Array>();
    uint32_t n = 0;
    for (const vornsim::LogEntry& e : entries) {
        const char* kind = kind_name(e.kind);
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
    vornsim::board().note(info.Length() > 0 ? bytes_of(info[0]) : std::string());
}

// failBus({addr, op, reg, skip, count, err}): op is one of "any", "select",
// "readByte", "writeByte", "readBlock", "writeBlock", "rdwr".
NAN_METHOD(failBus) {
    vornsim::BusFault fault;
    if (info.Length() > 0 && info[0]->IsObject()) {
        v8::Local<v8::Object> options = info[0].As<v8::Object>();
        fault.addr = static_cast<int>(option(options, "addr", fault.addr));
        fault.reg = static_cast<int>(option(options, "reg", fault.reg));
        fault.skip = static_cast<int>(option(options, "skip", fault.skip));
        fault.count = static_cast<int>(option(options, "count", fault.count));
        fault.err = static_cast<int>(option(options, "err", fault.err));
        if (has_option(options, "op")) {
            bool ok = false;
            fault.op = op_of(
                bytes_of(Nan::Get(options, Nan::New("op").ToLocalChecked()).ToLocalChecked()), &ok);
            if (!ok) {
                Nan::ThrowTypeError("failBus: unknown op");
                return;
            }
        }
    }
    vornsim::board().add_bus_fault(fault);
}

NAN_METHOD(clearFaults) {
    (void)info;
    vornsim::board().clear_faults();
}

// setTxDraining(addr, draining): false leaves written bytes in the transmit FIFO.
NAN_METHOD(setTxDraining) {
    vornsim::board().set_tx_draining(int_arg(info, 0, 0x6C),
                                     info.Length() > 1 && Nan::To<bool>(info[1]).FromMaybe(true));
}

NAN_METHOD(nowUs) {
    info.GetReturnValue().Set(Nan::New<v8::Number>(static_cast<double>(vornsim::board().now_us())));
}

NAN_MODULE_INIT(init) {
    reset_board(DEFAULT_BOOT_MS, -1, vornsim::BoardOptions().uart_baud);
    const int attached = vorn_platform_attach(vornsim::board().platform());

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
    Nan::Set(target, Nan::New("attached").ToLocalChecked(), Nan::New(attached != 0)).Check();
}

}  // namespace

NODE_MODULE(VornSim, init)
