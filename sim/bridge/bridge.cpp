// The dual-UART bridge chip: registers, FIFOs paced at the UART rate, GPIOs.
#include "sim/bridge/bridge.h"

#include <cstring>

#include "sim/time/clock.h"

namespace vornsim {
namespace {

// Models the chip by arithmetic on the clock. Register accesses and level queries first call
// sync(), which counts from the start of a burst how many bytes have left the transmit FIFO or
// reached the receive FIFO by now. Departing bytes go to the peer, and a scheduled event keeps
// them moving while nobody touches the chip; arrivals have no event and wait for the next access.
// GPIO changes are found by comparing output levels with those last driven. Port turns bus
// transfers into these register and FIFO calls.
constexpr uint8_t kRegData = 0x00;
constexpr uint8_t kRegFifoReset = 0x0A;
constexpr uint8_t kFifoResetBit = 0x02;
constexpr uint8_t kRegTxLevel = 0x11;
constexpr uint8_t kRegRxLevel = 0x12;
constexpr uint8_t kRegGpioDir = 0x18;
constexpr uint8_t kRegGpioData = 0x19;
constexpr int kGpioBits = 4;

// The register after `reg` in an auto-incrementing transfer; the FIFO
// register stays where it is.
uint8_t next_reg(uint8_t reg) {
    return static_cast<uint8_t>(reg == kRegData ? kRegData : reg + 1);
}

}  // namespace

Bridge::Bridge(Clock& clock, BridgePeer& peer) : clock_(clock), peer_(peer) {
    ports_[0].bind(this, 0);
    ports_[1].bind(this, 1);
}

void Bridge::reset(int baud, bool rx_flow_control) {
    baud_ = baud > 0 ? baud : 115200;
    flow_control_ = rx_flow_control;
    operational_ = false;
    for (Channel& c : ch_) {
        c = Channel();
    }
    for (Port& p : ports_) {
        p.reset();
    }
}

// Departure (or arrival) time of the n-th byte of a burst that began at
// `epoch_us`: each byte takes 10 bit times.
int64_t Bridge::byte_time(int64_t epoch_us, int64_t n) const {
    // Counting from the epoch and rounding up once keeps the error under a microsecond however
    // long the burst is. At 115200 baud byte 1 falls at 87 us and byte 128 at 11112 us, where
    // adding 87 each time would give 11136.
    return epoch_us + (n * 10000000 + baud_ - 1) / baud_;
}

// Arrival time of the n-th byte of the far end's current burst: at the UART
// rate, or at the far end's own rate when one is set.
int64_t Bridge::rx_byte_time(const Channel& c, int64_t n) const {
    if (c.rx_rate <= 0) {
        return byte_time(c.rx_epoch_us, n);
    }
    return c.rx_epoch_us + (n * 1000000 + c.rx_rate - 1) / c.rx_rate;
}

// Registers and both FIFOs are lost in a switch, but input pin levels, pending bytes and the sent
// text outlive it. Repeating the current state must not clear a running chip, hence the early
// return.
void Bridge::set_power(bool on) {
    if (on == operational_) {
        return;
    }
    // Settle what happened under the old state before switching.
    sync(0);
    sync(1);
    operational_ = on;
    clear_chip();
}

void Bridge::clear_chip() {
    const int64_t now = clock_.now();
    for (int ch = 0; ch < 2; ++ch) {
        Channel& c = ch_[ch];
        std::memset(c.regs, 0, sizeof(c.regs));
        empty_fifos(c, now);
        // With the direction register zeroed no bit is an output, so this only marks the lines
        // undriven and does not call the peer.
        check_outputs(ch);
    }
}

void Bridge::empty_fifos(Channel& c, int64_t now) {
    c.tx.clear();
    c.rx.clear();
    // A departure event may still be queued in the clock. The new generation makes it return
    // without acting, and clearing tx_event lets the next write schedule a fresh one.
    ++c.tx_gen;
    c.tx_event = false;
    release_hold(c, now);
}

// Restarts a far end stopped by flow control, once there is room. The burst begins again now, so
// the first held byte arrives one byte time later; counted from the old epoch, the held bytes
// would be overdue and arrive at once.
void Bridge::release_hold(Channel& c, int64_t now) {
    if (c.rx_held && c.rx.size() < kFifoSize) {
        c.rx_held = false;
        c.rx_epoch_us = now;
        c.rx_done = 0;
    }
}

void Bridge::sync(int ch) {
    const int64_t now = clock_.now();
    sync_tx(ch, now);
    sync_rx(ch, now);
    ensure_tx_event(ch);
}

void Bridge::sync_tx(int ch, int64_t now) {
    Channel& c = ch_[ch];
    if (!operational_ || !c.draining || c.tx_syncing) {
        return;
    }
    // byte_sent() may call back into the bridge and so reach sync() again. The flag makes that
    // nested pass skip this loop, which keeps bytes reaching the peer one at a time and in order.
    c.tx_syncing = true;
    while (!c.tx.empty() && byte_time(c.tx_epoch_us, c.tx_done + 1) <= now) {
        const uint8_t byte = c.tx.front();
        c.tx.pop_front();
        ++c.tx_done;
        c.sent.push_back(static_cast<char>(byte));
        // Waits until the text passes 20 MiB and then cuts it to 16 MiB, so the costly erase at
        // the front runs about once per 4 MiB.
        if (c.sent.size() > kMaxSent + kMaxSent / 4) {
            c.sent.erase(0, c.sent.size() - kMaxSent);
        }
        peer_.byte_sent(ch, byte);
    }
    c.tx_syncing = false;
}

void Bridge::sync_rx(int ch, int64_t now) {
    Channel& c = ch_[ch];
    while (!c.pending.empty() && !c.rx_held && rx_byte_time(c, c.rx_done + 1) <= now) {
        // The byte stays in pending and out of rx_done, and arrivals stop until release_hold()
        // finds room.
        if (operational_ && c.rx.size() >= kFifoSize && flow_control_) {
            c.rx_held = true;  // the far end waits for room
            break;
        }
        const uint8_t byte = c.pending.front();
        c.pending.pop_front();
        ++c.rx_done;
        // Lost when the chip is down, or on overrun without flow control.
        if (operational_ && c.rx.size() < kFifoSize) {
            c.rx.push_back(byte);
        } else if (operational_) {
            ++c.rx_overruns;
        }
    }
}

void Bridge::ensure_tx_event(int ch) {
    Channel& c = ch_[ch];
    // One waiting event per channel is enough: when it fires, sync() delivers what is due and
    // comes back here for the next byte. An empty FIFO or a paused transmitter ends the chain
    // until a write or set_tx_draining() restarts it.
    if (c.tx_event || !operational_ || !c.draining || c.tx.empty()) {
        return;
    }
    c.tx_event = true;
    const uint64_t gen = c.tx_gen;
    clock_.schedule(byte_time(c.tx_epoch_us, c.tx_done + 1), [this, ch, gen] {
        if (ch_[ch].tx_gen != gen) {
            return;
        }
        // Cleared before sync(), or ensure_tx_event() would take this event as still waiting and
        // the chain would stop.
        ch_[ch].tx_event = false;
        sync(ch);
    });
}

uint8_t Bridge::read_reg(int ch, uint8_t reg) {
    sync(ch);
    Channel& c = ch_[ch];
    switch (reg) {
        case kRegData: {
            uint8_t byte = 0;
            read_fifo(ch, &byte, 1);
            return byte;
        }
        case kRegTxLevel:
            return static_cast<uint8_t>(c.tx.size());
        case kRegRxLevel:
            return static_cast<uint8_t>(c.rx.size());
        case kRegGpioData: {
            // Outputs and the unused high bits read as stored; inputs read
            // the level on the pin.
            const uint8_t dir = c.regs[kRegGpioDir];
            // With direction 0x01, stored data 0x05 and pin 1 high, the mask 0xF1 keeps 0x01 and
            // the loop adds 0x02, giving 0x03. The stored 0x04 stays hidden because bit 2 is an
            // input.
            uint8_t value = static_cast<uint8_t>(c.regs[kRegGpioData] & (dir | 0xF0));
            for (int bit = 0; bit < kGpioBits; ++bit) {
                if (!(dir & (1u << bit)) && c.inputs[bit]) {
                    value = static_cast<uint8_t>(value | (1u << bit));
                }
            }
            return value;
        }
        default:
            return c.regs[reg];
    }
}

void Bridge::write_reg(int ch, uint8_t reg, uint8_t value) {
    // Has to precede the empty test below: bytes already gone would still seem to fill the FIFO,
    // and the new byte would join a finished burst.
    sync(ch);
    Channel& c = ch_[ch];
    const int64_t now = clock_.now();
    switch (reg) {
        case kRegData:
            if (c.tx.empty()) {
                c.tx_epoch_us = now;  // the line was idle: the burst starts now
                c.tx_done = 0;
            }
            if (c.tx.size() < kFifoSize) {
                c.tx.push_back(value);
            }
            ensure_tx_event(ch);
            return;
        case kRegFifoReset:
            c.regs[reg] = value;
            if (value & kFifoResetBit) {
                empty_fifos(c, now);
            }
            return;
        case kRegTxLevel:
        case kRegRxLevel:
            return;  // read-only
        case kRegGpioDir:
        case kRegGpioData:
            c.regs[reg] = value;
            check_outputs(ch);
            return;
        default:
            c.regs[reg] = value;
    }
}

void Bridge::read_fifo(int ch, uint8_t* out, size_t count) {
    sync(ch);
    Channel& c = ch_[ch];
    for (size_t i = 0; i < count; ++i) {
        if (c.rx.empty()) {
            out[i] = 0;
        } else {
            out[i] = c.rx.front();
            c.rx.pop_front();
        }
    }
    release_hold(c, clock_.now());
}

uint8_t Bridge::stored(int ch, uint8_t reg) {
    if (reg == kRegTxLevel) {
        return static_cast<uint8_t>(tx_level(ch));
    }
    if (reg == kRegRxLevel) {
        return static_cast<uint8_t>(rx_level(ch));
    }
    return ch_[ch].regs[reg];
}

// Unlike write_reg(), stores the value without acting on the FIFOs: no byte is queued and the
// reset bit empties nothing. Only the GPIO outputs follow.
void Bridge::set_stored(int ch, uint8_t reg, uint8_t value) {
    Channel& c = ch_[ch];
    c.regs[reg] = value;
    if (reg == kRegGpioData) {
        // So that the register reads back as set whatever the directions.
        for (int bit = 0; bit < kGpioBits; ++bit) {
            c.inputs[bit] = (value >> bit) & 1;
        }
    }
    if (reg == kRegGpioDir || reg == kRegGpioData) {
        check_outputs(ch);
    }
}

void Bridge::set_input(int ch, int bit, int level) {
    if (bit >= 0 && bit < kGpioBits) {
        ch_[ch].inputs[bit] = level ? 1 : 0;
    }
}

int Bridge::tx_level(int ch) {
    sync(ch);
    return static_cast<int>(ch_[ch].tx.size());
}

int Bridge::rx_level(int ch) {
    sync(ch);
    return static_cast<int>(ch_[ch].rx.size());
}

void Bridge::to_host(int ch, const uint8_t* bytes, size_t count) {
    const int64_t now = clock_.now();
    // Removes due arrivals from pending first, or an idle line would look busy and the new bytes
    // would count from an old epoch. Bytes added while others are pending continue that burst.
    sync_rx(ch, now);
    Channel& c = ch_[ch];
    if (c.pending.empty() && !c.rx_held) {
        c.rx_epoch_us = now;  // the far end's line was idle
        c.rx_done = 0;
    }
    c.pending.insert(c.pending.end(), bytes, bytes + count);
}

std::string Bridge::take_sent(int ch) {
    sync(ch);
    std::string sent;
    sent.swap(ch_[ch].sent);
    return sent;
}

void Bridge::set_tx_draining(int ch, bool draining) {
    sync(ch);
    Channel& c = ch_[ch];
    // Resuming starts a new burst; counted from the old epoch, bytes that waited out the pause
    // would leave all at once.
    if (draining && !c.draining) {
        c.tx_epoch_us = clock_.now();
        c.tx_done = 0;
    }
    c.draining = draining;
    ensure_tx_event(ch);
}

int Bridge::output_level(int ch, int bit) const {
    const Channel& c = ch_[ch];
    if (!operational_ || bit < 0 || bit >= kGpioBits || !(c.regs[kRegGpioDir] & (1u << bit))) {
        return -1;
    }
    return (c.regs[kRegGpioData] >> bit) & 1;
}

// driven holds the last level of each bit, -1 when undriven. Rewriting the same level is therefore
// silent, while a bit that becomes an output is reported even at 0.
void Bridge::check_outputs(int ch) {
    Channel& c = ch_[ch];
    for (int bit = 0; bit < kGpioBits; ++bit) {
        const int level = output_level(ch, bit);
        if (level == c.driven[bit]) {
            continue;
        }
        c.driven[bit] = level;
        if (level < 0) {
            continue;  // no longer driven: nothing for the far end to see
        }
        peer_.output_changed(ch, bit, level);
    }
}

// --- The channels on the bus --------------------------------------------

void Bridge::Port::read_block(uint8_t reg, uint8_t* out, size_t count) {
    if (reg == kRegData) {
        chip_->read_fifo(ch_, out, count);
        return;
    }
    for (size_t k = 0; k < count; ++k) {
        out[k] = chip_->read_reg(ch_, static_cast<uint8_t>(reg + k));
    }
}

void Bridge::Port::write_block(uint8_t reg, const uint8_t* bytes, size_t count) {
    for (size_t k = 0; k < count; ++k) {
        chip_->write_reg(ch_, static_cast<uint8_t>(reg == kRegData ? kRegData : reg + k), bytes[k]);
    }
}

void Bridge::Port::write_message(const uint8_t* bytes, size_t count) {
    // The first byte selects the register and the rest are data: 0x18, 0x0F, 0x01 writes 0x0F to
    // 0x18 and 0x01 to 0x19, leaving the pointer at 0x1A. A single byte only sets the pointer.
    uint8_t r = count > 0 ? bytes[0] : kRegData;
    for (size_t k = 1; k < count; ++k, r = next_reg(r)) {
        chip_->write_reg(ch_, r, bytes[k]);
    }
    pointer_ = r;
}

void Bridge::Port::read_message(uint8_t* out, size_t count) {
    // Works on a copy, so a repeated read without a new write starts at the same register.
    uint8_t r = pointer_;
    for (size_t k = 0; k < count; ++k, r = next_reg(r)) {
        out[k] = chip_->read_reg(ch_, r);
    }
}

// --- Far-end receive rate and overruns ---------------------------------

void Bridge::set_rx_rate(int ch, int64_t bytes_per_s) {
    const int64_t now = clock_.now();
    sync_rx(ch, now);
    Channel& c = ch_[ch];
    c.rx_rate = bytes_per_s > 0 ? bytes_per_s : 0;
    // Bytes still to come start a new burst at the new rate.
    if (!c.rx_held) {
        c.rx_epoch_us = now;
        c.rx_done = 0;
    }
}

int64_t Bridge::rx_overruns(int ch) {
    sync_rx(ch, clock_.now());
    return ch_[ch].rx_overruns;
}

// Counts bytes still on their way, including those flow control holds back, but not those already
// in the receive FIFO.
size_t Bridge::rx_pending(int ch) {
    sync_rx(ch, clock_.now());
    return ch_[ch].pending.size();
}

}  // namespace vornsim
