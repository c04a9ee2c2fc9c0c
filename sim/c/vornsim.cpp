// C interface of the board simulator: a thin layer over vornsim::board()
// and vornsim::modem().
#include "vornsim.h"

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/modem.h"

namespace {

// The SMBus transfer sizes of <linux/i2c.h> the driver uses.
const char* size_name(int size) {
    switch (size) {
        case 2:
            return "byte-data";
        case 6:
            return "i2c-block-broken";
        case 8:
            return "i2c-block-data";
        default:
            return "size?";
    }
}

// Entries that change the board, or read the modem's status line.
bool changes_board(const vornsim::LogEntry& e) {
    switch (e.kind) {
        case vornsim::Ev::Write:
        case vornsim::Ev::Pin:
        case vornsim::Ev::BridgePin:
        case vornsim::Ev::SmbusWrite:
        case vornsim::Ev::RdWr:
        case vornsim::Ev::ThreadStart:
        case vornsim::Ev::Note:
            return true;
        case vornsim::Ev::SmbusRead:
            // Register 0x19 holds the bridge's GPIO levels. Other SMBus reads, such as polls of
            // the FIFO levels, stay out of the short log.
            return e.reg == 0x19;
        default:
            return false;
    }
}

// Command texts handed out by vornsim_modem_command stay valid until the next call.
std::vector<std::string>& command_cache() {
    static std::vector<std::string> cache;
    return cache;
}

}  // namespace

extern "C" {

// The start time, baud rate, GPIO base, udev delay and bus clock come from BoardOptions, so these
// C defaults follow the C++ ones. The remaining values are fixed here. The pointer must not be
// null.
void vornsim_default_options(struct vornsim_options* options) {
    const vornsim::BoardOptions defaults;
    options->real_time = 0;
    options->start_epoch_us = defaults.start_epoch_us;
    options->uart_baud = defaults.uart_baud;
    options->modem_boot_ms = 2000;
    options->i2c_device = 1;
    options->gpio_export = 1;
    options->gpio_base = defaults.gpio_base;
    options->gpio_label = nullptr;
    options->gpio_udev_ms = defaults.gpio_udev_ms;
    options->i2c_clock_hz = defaults.i2c_clock_hz;
}

const struct vorn_platform* vornsim_open(const struct vornsim_options* options) {
    struct vornsim_options o;
    vornsim_default_options(&o);
    if (options != nullptr) {
        // Replaces the defaults as a whole, without merging field by field. A caller that wants to
        // change only some fields fills the struct with vornsim_default_options() first.
        o = *options;
    }
    vornsim::BoardOptions b;
    b.time = o.real_time ? vornsim::TimeMode::Real : vornsim::TimeMode::Virtual;
    b.start_epoch_us = o.start_epoch_us;
    b.uart_baud = o.uart_baud;
    b.i2c_device = o.i2c_device != 0;
    b.gpio_export = o.gpio_export != 0;
    // An empty label counts as no label, and then only the base number is passed on.
    if (o.gpio_label != nullptr && *o.gpio_label != '\0') {
        vornsim::set_kernel_gpio(b, o.gpio_base, o.gpio_label);
    } else {
        b.gpio_base = o.gpio_base;
    }
    b.gpio_udev_ms = o.gpio_udev_ms;
    b.i2c_clock_hz = o.i2c_clock_hz;
    // Checked before the board is reset, so a refused call leaves the board as it was.
    if (o.modem_boot_ms < 0) {
        std::fprintf(stderr, "vornsim: vornsim_open: modem_boot_ms is negative\n");
        return nullptr;
    }
    vornsim::modem();  // installs the modem on the board before the reset
    if (!vornsim::board().reset(b)) {
        return nullptr;
    }
    vornsim::modem().set_boot_ms(o.modem_boot_ms);
    return vornsim::board().platform();
}

int64_t vornsim_now_us(void) {
    return vornsim::board().now_us();
}

int64_t vornsim_epoch_us(void) {
    return vornsim::board().epoch_us();
}

void vornsim_shift_wall_clock(int64_t delta_us) {
    vornsim::board().shift_wall_clock(delta_us);
}

void vornsim_set_clock_synchronised(int synchronised) {
    vornsim::board().set_clock_synchronised(synchronised != 0);
}

int vornsim_set_i2c_clock_hz(int hz) {
    return vornsim::board().set_i2c_clock(hz) ? 1 : 0;
}

// Fills the struct from one copy of the statistics. Nanoseconds are cut to whole microseconds, so
// 1999 ns reads as 1. A null pointer is ignored.
void vornsim_get_bus_stats(struct vornsim_bus_stats* stats) {
    if (stats == nullptr) {
        return;
    }
    const vornsim::BusStats s = vornsim::board().bus_stats();
    stats->clock_hz = s.clock_hz;
    stats->transactions = s.total.transactions;
    stats->bits = s.total.bits;
    stats->busy_us = s.total.busy_ns / 1000;
    stats->data_bytes = s.total.data_bytes;
    stats->wait_us = s.wait_ns / 1000;
}

int64_t vornsim_rx_overruns(int addr) {
    return vornsim::board().rx_overruns(addr);
}

int vornsim_modem_on(const char* prefix, const char* line, int delay_ms, int times) {
    // Null strings are refused here with 0, the same result as when the modem model turns the rule
    // down.
    if (prefix == nullptr || line == nullptr) {
        return 0;
    }
    return vornsim::modem().on(prefix, {line}, delay_ms, times) ? 1 : 0;
}

int vornsim_modem_emit_line(const char* line, int delay_ms) {
    if (line == nullptr) {
        return 0;
    }
    return vornsim::modem().emit_line(line, delay_ms) ? 1 : 0;
}

int vornsim_modem_command_count(void) {
    // Refilling the cache also ends the life of a pointer returned earlier by
    // vornsim_modem_command(), so copy that text before asking for the count again.
    command_cache() = vornsim::modem().commands();
    return static_cast<int>(command_cache().size());
}

const char* vornsim_modem_command(int index) {
    // The list is fetched anew on each call, so the index applies to the commands seen up to now,
    // and one beyond an earlier count may already be valid. An index out of range gives null.
    command_cache() = vornsim::modem().commands();
    if (index < 0 || static_cast<size_t>(index) >= command_cache().size()) {
        return nullptr;
    }
    return command_cache()[static_cast<size_t>(index)].c_str();
}

long vornsim_log_count(void) {
    return static_cast<long>(vornsim::board().log().size());
}

void vornsim_print_log(FILE* out, int everything) {
    for (const vornsim::LogEntry& e : vornsim::board().log()) {
        if (!everything && !changes_board(e)) {
            continue;
        }
        // An entry at 1234567 us prints as 1234.567 ms. The time is right-aligned and the event
        // name padded to 12 characters, so the columns line up across entries.
        std::fprintf(out, "%10.3f ms  t%d  %-12s", static_cast<double>(e.t_us) / 1000.0, e.thread,
                     vornsim::ev_name(e.kind));
        // A negative address, register or size means the entry has none. The tests admit 0 because
        // it is a real value: register 0x00 is the bridge's FIFO.
        if (e.addr >= 0)
            std::fprintf(out, " addr=0x%02x", e.addr);
        if (e.reg >= 0)
            std::fprintf(out, " reg=0x%02x", e.reg);
        if (e.size >= 0)
            std::fprintf(out, " %s", size_name(e.size));
        if (!e.path.empty())
            std::fprintf(out, " %s", e.path.c_str());
        if (!e.bytes.empty()) {
            std::fputs(" [", out);
            for (size_t i = 0; i < e.bytes.size(); ++i) {
                // The first byte goes without a leading space, so 0x18 and 0x0F print as [18 0f].
                std::fprintf(out, i == 0 ? "%02x" : " %02x", e.bytes[i]);
            }
            std::fputs("]", out);
        }
        if (!e.text.empty()) {
            std::string shown;
            // Line ends inside the text are spelled out, so that each entry stays on one output
            // line: OK followed by CR and LF shows as "OK\r\n". Other characters pass unchanged.
            for (char c : e.text) {
                if (c == '\n')
                    shown += "\\n";
                else if (c == '\r')
                    shown += "\\r";
                else
                    shown += c;
            }
            std::fprintf(out, " \"%s\"", shown.c_str());
        }
        // The result is printed even when it is 0, while errno appears only when the operation set
        // one.
        std::fprintf(out, " -> %ld", e.result);
        if (e.err != 0)
            std::fprintf(out, " (errno %d)", e.err);
        std::fputc('\n', out);
    }
}

}  // extern "C"
