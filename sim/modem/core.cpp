/*
 * Parses and frames the text of AT commands, and schedules what the modem does later. An answer
 * reserves a slot no earlier than the answers already due, waits in the host's scheduler and is
 * then sent on UART2. Each scheduled event carries the epoch and run it was made in, so that one
 * left from before a whole reset does nothing.
 */
#include "sim/modem/core.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace vornsim {
namespace modem_text {

std::string upper(const std::string& s) {
    std::string out = s;
    for (char& c : out) {
        // toupper is undefined for a negative char other than EOF, hence the cast to unsigned.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

bool starts_with(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

std::string frame(const std::string& text) {
    return "\r\n" + text + "\r\n";
}

std::string frame_all(const std::vector<std::string>& lines) {
    std::string bytes;
    for (const std::string& l : lines) {
        bytes += frame(l);
    }
    return bytes;
}

bool parse_int(const std::string& text, int* out) {
    if (text.empty()) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    // Trailing text fails here, as in "12x"; the bounds matter where long is wider than int. On
    // failure *out is untouched.
    if (errno != 0 || *end != '\0' || v < -2147483647L || v > 2147483647L) {
        return false;
    }
    *out = static_cast<int>(v);
    return true;
}

// "1,,3" gives three fields, the middle one empty, and an empty text gives one empty field.
std::vector<std::string> split_commas(const std::string& text) {
    std::vector<std::string> fields;
    size_t begin = 0;
    for (;;) {
        size_t comma = text.find(',', begin);
        if (comma == std::string::npos) {
            fields.push_back(text.substr(begin));
            return fields;
        }
        fields.push_back(text.substr(begin, comma - begin));
        begin = comma + 1;
    }
}

std::string unquote(const std::string& text) {
    // The size check keeps a lone quote from making size() - 2 wrap around.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        return text.substr(1, text.size() - 2);
    }
    return text;
}

bool binary_digits(const std::string& text, size_t count) {
    return text.size() == count &&
           std::all_of(text.begin(), text.end(), [](char c) { return c == '0' || c == '1'; });
}

}  // namespace modem_text

void ModemCore::later(int64_t delay_us, std::function<void()> fn, bool this_run_only) {
    if (host == nullptr) {
        return;
    }
    std::weak_ptr<int> token = alive;
    const uint64_t e = epoch;
    const uint64_t r = run;
    host->schedule(now() + delay_us, [this, token, e, r, this_run_only, fn] {
        // The token is tested first: once the modem is gone, epoch and run must not be read
        // through this.
        if (token.expired() || e != epoch || (this_run_only && r != run)) {
            return;
        }
        fn();
    });
}

void ModemCore::send(int channel, const std::string& bytes) {
    if (host != nullptr && !bytes.empty()) {
        host->to_host(channel, bytes.data(), bytes.size());
    }
}

void ModemCore::note(const std::string& text) {
    if (host != nullptr) {
        host->note("modem: " + text);
    }
}

void ModemCore::set_status(int level) {
    if (host != nullptr) {
        host->set_status(level);
    }
}

int64_t ModemCore::answer_slot_us(int64_t delay_us) {
    // Answers still due from an earlier run were dropped with it.
    if (answers_run != run) {
        answers_run = run;
        answers_until_us = 0;
    }
    // With now at 1000, a delay of 5000 and answers due until 25000, the slot stays at 25000 and
    // the result is 24000.
    const int64_t at = now() + delay_us;
    if (at > answers_until_us) {
        answers_until_us = at;
    }
    return answers_until_us - now();
}

void ModemCore::answer_bytes(const std::string& bytes, int64_t extra_us) {
    later(
        answer_slot_us(answer_delay_us() + extra_us), [this, bytes] { send(2, bytes); }, true);
}

}  // namespace vornsim
