// APN provisioning: both packet data contexts, their authentication and a
// fixed group of modem parameters, with a restart after each half, counted
// step by step in the device's progress word (SetupAPNState).
#include <cstdio>

#include "operations.h"
#include "procedures.h"
#include "settings.h"

namespace vorn {
namespace {

constexpr int APN_LINE_SIZE = 260;
constexpr int APN_ATTEMPTS = 5;
constexpr int APN_STEPS = 14;
constexpr int APN_DONE = APN_STEPS + 1;

enum class StepKind { Command, Restart, Ready };

struct Step {
    StepKind kind;
    const char* line;  // the command, or its format for the two context steps
};

// The sequence, step 1 first.  The context lines take the caller's texts.
constexpr Step APN_SEQUENCE[APN_STEPS] = {
    {StepKind::Command, "AT+CGDCONT=1,\"IPV4V6\",\"%s\"\r"},
    {StepKind::Command, "AT+CGAUTH=1,0\r"},
    {StepKind::Command, "AT+CGDCONT=2,\"%s\",\"%s\"\r"},
    {StepKind::Command, "AT+CGAUTH=2,0\r"},
    {StepKind::Restart, nullptr},
    {StepKind::Ready, nullptr},
    {StepKind::Command, "AT+KCOMSET=0\r"},
    {StepKind::Command, "AT+CEDRXS=1,4,\"0010\",\"0011\"\r"},
    {StepKind::Command, "AT+CPSMS=0,,,\"01000111\",\"00001111\"\r"},
    {StepKind::Command, "AT+KNIPR=9600\r"},
    {StepKind::Command, "AT+IPR=9600\r"},
    {StepKind::Command, "AT+KXCFGNP=3000,1372\r"},
    {StepKind::Restart, nullptr},
    {StepKind::Ready, nullptr},
};

// Runs step `number` (1 to 14); its result code.
Result run_step(Device& dev, int number, const char* pdp_type, const char* apn) {
    const Step& step = APN_SEQUENCE[number - 1];
    switch (step.kind) {
        case StepKind::Restart:
            return _lte_reset(dev);
        case StepKind::Ready:
            return wait_for_ready(dev);
        case StepKind::Command:
            break;
    }
    char line[APN_LINE_SIZE];
    if (number == 1) {
        snprintf(line, sizeof line, step.line, apn);
    } else if (number == 3) {
        snprintf(line, sizeof line, step.line, pdp_type, apn);
    } else {
        snprintf(line, sizeof line, "%s", step.line);
    }
    return ex_cmd(dev, line, APN_ATTEMPTS);
}

// Length of `text`, counted no further than `limit` + 1; -1 when it holds a
// byte that cannot stand inside double quotes on a command line.
int quoted_length(const char* text, int limit) {
    int length = 0;
    for (; length <= limit && text[length] != '\0'; ++length) {
        const unsigned char c = static_cast<unsigned char>(text[length]);
        if (c == '"' || c < 0x20 || c == 0x7F) {
            return -1;
        }
    }
    return length;
}

}  // namespace

bool apn_texts_ok(const char* pdp_type, const char* apn) {
    if (pdp_type == nullptr || apn == nullptr) {
        return false;
    }
    const int apn_length = quoted_length(apn, APN_MAX);
    const int pdp_length = quoted_length(pdp_type, APN_TEXTS_MAX);
    return apn_length >= 0 && pdp_length >= 0 && apn_length <= APN_MAX &&
           apn_length + pdp_length <= APN_TEXTS_MAX;
}

Result setup_apn(Device& dev, const APNINFO* info) {
    std::atomic<int>& progress = *dev.apn_progress;
    // Both texts are taken once, at the start.
    const char* pdp_type = info != nullptr ? info->pdp_type : nullptr;
    const char* apn = info != nullptr ? info->apn : nullptr;
    // A call refused for the driver's state never holds the mark.
    if (dev.Vorn_State != ST_READY) {
        progress = 0;
        dev.apn_complete = false;
        return Result::state;
    }
    OperationMark mark(dev);
    if (!mark.held()) {
        return Result::state;
    }
    progress = 0;
    dev.apn_complete = false;
    if (dev.Vorn_State != ST_READY || !modem_reachable(dev)) {
        return Result::state;
    }
    // Texts that would not fit the lines or would break their quoting are
    // refused before the modem sees anything.
    if (!apn_texts_ok(pdp_type, apn)) {
        return Result::invalid;
    }
    int step = 1;
    Result result = Result::ok;
    {
        const BusyState busy(dev);
        progress = step;
        // The final readiness poll ends the sequence whatever it returns; its
        // outcome is the call's result.  Nothing is undone when a step fails.
        while ((result = run_step(dev, step, pdp_type, apn)) == Result::ok && step < APN_STEPS) {
            ++step;
            progress = step;
        }
    }
    // apn_state() says 15 only after a run whose every step succeeded.
    dev.apn_complete = result == Result::ok;
    progress = step + 1;
    return result;
}

int apn_state(const Device& dev) {
    const int state = dev.Vorn_State;
    const int progress = *dev.apn_progress;
    if (state == ST_BUSY) {
        return progress;
    }
    return progress == APN_DONE && dev.apn_complete ? APN_DONE : -1;
}

}  // namespace vorn
