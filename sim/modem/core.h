// What every part of the simulated modem shares: the host it sits on, its
// settings, the runs that scheduled events belong to, and the answers it
// sends on UART2.  Used with the board lock held, like the whole modem.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/modem/modem.h"
#include "sim/modem/port.h"

namespace vornsim {
namespace modem_text {

std::string upper(const std::string& s);
bool starts_with(const std::string& s, const std::string& prefix);
// "\r\n" text "\r\n", the framing of every answer line.
std::string frame(const std::string& text);
std::string frame_all(const std::vector<std::string>& lines);
// A whole decimal integer, optionally signed, nothing else around it.
bool parse_int(const std::string& text, int* out);
std::vector<std::string> split_commas(const std::string& text);
std::string unquote(const std::string& text);
bool binary_digits(const std::string& text, size_t count);

}  // namespace modem_text

struct ModemCore {
    static constexpr int kDefaultAnswerDelayMs = 5;

    ModemHost* host = nullptr;
    // Lives as long as the modem; scheduled events hold a weak reference
    // so that an event that outlives the modem does nothing.
    std::shared_ptr<int> alive = std::make_shared<int>(0);
    // Bumped by a whole reset: every event scheduled before is dropped.
    uint64_t epoch = 0;
    // Bumped whenever the modem goes down or restarts: answers, reports and
    // connects scheduled in an earlier run are dropped.
    uint64_t run = 0;
    int answer_delay_ms = kDefaultAnswerDelayMs;
    ModemSettings settings;
    // When the latest answer of this run goes out (board time).
    int64_t answers_until_us = 0;
    uint64_t answers_run = 0;

    int64_t now() const { return host->now_us(); }
    // Runs `fn` `delay_us` from now unless the modem has been reset by then,
    // or, for `this_run_only`, has gone down or restarted.
    void later(int64_t delay_us, std::function<void()> fn, bool this_run_only);
    // Bytes toward the host on UART `channel` (1 or 2), at once.
    void send(int channel, const std::string& bytes);
    void note(const std::string& text);
    void set_status(int level);
    // Level of a host line the modem watches (-1: not driven).
    int line(int gpio) const { return host != nullptr ? host->host_line(gpio) : -1; }

    int64_t answer_delay_us() const { return static_cast<int64_t>(answer_delay_ms) * 1000; }
    // The delay from now at which an answer due `delay_us` from now goes
    // out: never before an answer to an earlier command, since the modem
    // answers its commands in the order it got them.  Reserves that time.
    int64_t answer_slot_us(int64_t delay_us);
    // Sends on UART2 after the answer delay (and `extra_us`), in this run,
    // in order with the other answers.
    void answer_bytes(const std::string& bytes, int64_t extra_us = 0);
    void answer(const std::vector<std::string>& lines) {
        answer_bytes(modem_text::frame_all(lines));
    }
    void ok() { answer({"OK"}); }
    void error() { answer({"ERROR"}); }
};

}  // namespace vornsim
