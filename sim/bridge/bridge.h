// The simulated dual-UART bridge: two channels, each with its registers, a
// 128-byte transmit FIFO that drains toward the modem at the UART rate, a
// 128-byte receive FIFO that the modem's bytes enter at the same rate, and
// four GPIOs.
//
// Byte movement is computed lazily: every access first moves what the UART
// rate allows between the last update and now, which is exact whatever the
// access pattern.  While a transmit FIFO holds bytes an event is kept
// scheduled for the next byte's departure, so the far end hears every byte
// at the time it leaves.
//
// The chip knows nothing of what is wired to it: the far end of its UARTs
// and GPIOs is a BridgePeer, its supply is switched by set_power(), and each
// channel answers on the bus as an I2cDevice (port()).  Used with the board
// lock held.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "sim/i2c/device.h"

namespace vornsim {

class Clock;

constexpr size_t kFifoSize = 128;
// Bytes sent toward the far end kept for take_sent(), at the least; older
// ones are dropped in chunks beyond a quarter more.
constexpr size_t kMaxSent = 16u << 20;

// What sits at the far end of the bridge's channels (0 and 1).
class BridgePeer {
  public:
    virtual ~BridgePeer() = default;
    // A byte has left a channel's transmit FIFO.
    virtual void byte_sent(int ch, uint8_t byte) = 0;
    // A GPIO output of a channel changed its level (0 or 1).
    virtual void output_changed(int ch, int bit, int level) = 0;
};

class Bridge {
  public:
    Bridge(Clock& clock, BridgePeer& peer);

    // Unpowered, registers and FIFOs clear, every input low, the register
    // pointers of combined transfers at 0.  `baud` must be positive.
    void reset(int baud, bool rx_flow_control);
    // Whether the chip is fed and out of reset; a change clears the chip.
    void set_power(bool on);
    bool operational() const { return operational_; }

    // Channel `ch` (0 or 1) on the bus.
    I2cDevice& port(int ch) { return ports_[ch]; }

    // Bus side (the chip must be operational; the caller checks).
    uint8_t read_reg(int ch, uint8_t reg);
    void write_reg(int ch, uint8_t reg, uint8_t value);
    // Block read of register 0x00: `count` bytes from the receive FIFO,
    // zeros once it is empty (an empty FIFO reads as zeros on the wire).
    void read_fifo(int ch, uint8_t* out, size_t count);

    // Test side.
    uint8_t stored(int ch, uint8_t reg);
    void set_stored(int ch, uint8_t reg, uint8_t value);
    void set_input(int ch, int bit, int level);
    int tx_level(int ch);
    int rx_level(int ch);
    void to_host(int ch, const uint8_t* bytes, size_t count);
    std::string take_sent(int ch);
    void set_tx_draining(int ch, bool draining);
    // Level of an output GPIO (0 or 1); -1 when the bit is not a driven output.
    int output_level(int ch, int bit) const;

    // Far-end receive rate and overruns (see Board::set_rx_rate).
    void set_rx_rate(int ch, int64_t bytes_per_s);
    int64_t rx_overruns(int ch);
    size_t rx_pending(int ch);

  private:
    // One channel as an i2c device.  Register 0x00 is the FIFO: block
    // transfers at it move every byte through the FIFO, block transfers
    // elsewhere auto-increment the register number.
    class Port : public I2cDevice {
      public:
        void bind(Bridge* chip, int ch) {
            chip_ = chip;
            ch_ = ch;
        }
        void reset() { pointer_ = 0; }
        bool acknowledges() const override { return chip_->operational_; }
        uint8_t read_byte(uint8_t reg) override { return chip_->read_reg(ch_, reg); }
        void write_byte(uint8_t reg, uint8_t value) override { chip_->write_reg(ch_, reg, value); }
        void read_block(uint8_t reg, uint8_t* out, size_t count) override;
        void write_block(uint8_t reg, const uint8_t* bytes, size_t count) override;
        uint8_t pointer() const override { return pointer_; }
        void write_message(const uint8_t* bytes, size_t count) override;
        void read_message(uint8_t* out, size_t count) override;

      private:
        Bridge* chip_ = nullptr;
        int ch_ = 0;
        uint8_t pointer_ = 0;
    };

    struct Channel {
        uint8_t regs[256] = {};
        std::deque<uint8_t> tx;
        std::deque<uint8_t> rx;
        std::deque<uint8_t> pending;  // sent by the far end, not yet arrived
        std::string sent;
        bool draining = true;
        int64_t tx_epoch_us = 0;  // start of the current transmit burst
        int64_t tx_done = 0;      // bytes sent in that burst
        bool tx_event = false;    // an event waits for the next departure
        uint64_t tx_gen = 0;      // bumped when the FIFO is emptied: stale events do nothing
        bool tx_syncing = false;  // the modem is hearing a byte: no nested delivery
        int64_t rx_epoch_us = 0;
        int64_t rx_done = 0;
        bool rx_held = false;  // flow control holds the far end back
        // Far-end bytes per second (0: the UART rate), and the bytes that
        // met a full receive FIFO and were lost.
        int64_t rx_rate = 0;
        int64_t rx_overruns = 0;
        int inputs[4] = {0, 0, 0, 0};
        int driven[4] = {-1, -1, -1, -1};
    };

    int64_t byte_time(int64_t epoch_us, int64_t n) const;
    int64_t rx_byte_time(const Channel& c, int64_t n) const;
    void sync(int ch);
    void sync_tx(int ch, int64_t now);
    void sync_rx(int ch, int64_t now);
    void ensure_tx_event(int ch);
    void clear_chip();
    void empty_fifos(Channel& c, int64_t now);
    void release_hold(Channel& c, int64_t now);
    void check_outputs(int ch);

    Clock& clock_;
    BridgePeer& peer_;
    Channel ch_[2];
    Port ports_[2];
    int baud_ = 115200;
    bool flow_control_ = true;
    bool operational_ = false;
};

}  // namespace vornsim
