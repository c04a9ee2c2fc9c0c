// The simulated LTE-M modem that sits on the bridge's two UARTs.
//
// Its parts: power and boot (power.h), the AT dialogue with its command
// table and the scripted answers of tests (commands.h), the data connection
// over loopback TCP (data.h, tcp.h) and the GNSS receiver (gnss.h), sharing
// the host and the settings (core.h).
//
// Power: PCB_PWRON (GPIO 26) feeds it; a low pulse of at least 100 ms on
// PXN_PWRON (GPIO 27) switches it on, a press of at least 2.5 s switches a
// running modem off (a shorter press leaves it running); PXN_RESET_N
// (GPIO 20) low holds it in reset and its rise restarts the boot.  After
// power-on it boots for boot_ms, with its status line (bridge UART2 GPIO 1)
// at 1, then drives the line to 0 and answers.  The status line also reads 1
// while the modem is off.
//
// UART2 carries the AT dialogue: command lines end in "\r" (or "\r\n");
// answers are framed by "\r\n" ("\r\nOK\r\n"); echo may be on.  UART1 is
// transparent once a connect command has been answered "CONNECT": bytes go
// to and from a real TCP connection on loopback (any other address is
// refused, with "NO CARRIER4NP: <cause>", before any network access).  The
// server closing the connection gives the line "NO CARRIER4NP: 0"; the host
// driving UART1's GPIO 0 high ends it, and cancels a connect still being
// made (answered "NO CARRIER").  Every answer is scheduled on the board
// clock, and the modem answers its commands in the order it got them: an
// answer never overtakes the answer to an earlier command (one that a
// scripted delay holds back holds the later ones back too).
//
// "AT+CEDRXS?" reports "+CEDRXS: <act>,\"vvvv\",\"pppp\"" while eDRX is on
// and "+CEDRXS: 0" (no access technology uses eDRX) while it is off.
//
// Tests script it: answers for given commands, silence, delays, unsolicited
// lines, raw bytes (garbage, lines split across FIFO reads).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/modem/port.h"

namespace vornsim {

// What the modem holds of its settings, for tests to read back.
struct ModemSettings {
    int cfun = 1;
    std::map<int, std::string> contexts;  // cid -> the rest of AT+CGDCONT=cid,...
    std::map<int, std::string> auth;      // cid -> the rest of AT+CGAUTH=cid,...
    int ipr = 115200;
    int knipr = 115200;
    std::string kcomset;  // argument text of AT+KCOMSET
    std::string kxcfgnp;  // argument text of AT+KXCFGNP
    int kslcm = -1;       // location mode
    // eDRX: mode, access technology, value and paging window as binary-digit texts.
    int edrx_mode = 0;
    int edrx_act = 4;
    std::string edrx_value = "0010";
    std::string edrx_ptw = "0011";
    // PSM: mode and the two requested timers as binary-digit texts.
    int psm_mode = 0;
    std::string psm_tau = "01000111";
    std::string psm_active = "00001111";
    // Indicator line reported by at+cind? (the text after "+CIND: ").
    std::string cind = "5,3,1,0,0,0,1,0";
    bool gnss_on = false;
    int factory_resets = 0;
};

class Modem : public ModemModel {
  public:
    // ModemModel.
    void attach(ModemHost* host) override;
    void reset() override;
    void from_host(int channel, uint8_t byte) override;
    void on_host_line(int gpio, int level) override;
    void on_bridge_output(int channel, int bit, int level) override;

    // The controls below that take a time, a count or a cause check it
    // first: out of range, they return false, print "vornsim: <control>:
    // <reason>" on standard error and change nothing.  Times are in
    // milliseconds of board time.

    // Power and boot.
    bool set_boot_ms(int ms);          // >= 0; default 2000
    bool set_answer_delay_ms(int ms);  // from a command's end to its answer, >= 0; default 5
    bool powered() const;
    bool ready() const;      // booted and answering
    void set_echo(bool on);  // default off

    // Scripted answers.  A rule matches a command line whose start equals
    // `prefix` without regard to case ("" matches every command); the newest
    // matching rule wins and is used up after `times` matches (>= 1; -1:
    // never used up).  Each line is sent framed as "\r\n" line "\r\n",
    // `delay_ms` (>= 0) after the usual answer delay (and after the answers
    // to earlier commands); all lines of a rule go out together, in order.
    // A matching rule replaces the built-in answer and its effects.
    bool on(const std::string& prefix, const std::vector<std::string>& lines, int delay_ms = 0,
            int times = -1);
    // As on(), but the bytes are sent exactly as given, with no framing.
    bool on_raw(const std::string& prefix, const std::string& bytes, int delay_ms = 0,
                int times = -1);
    // No answer at all to matching commands.
    bool silence(const std::string& prefix, int times = -1);
    void clear_rules();

    // Unsolicited traffic toward the host, after `delay_ms` (>= 0).
    bool emit_line(const std::string& line, int delay_ms = 0);   // framed "\r\n" line "\r\n"
    bool emit_raw(const std::string& bytes, int delay_ms = 0);   // UART2, unframed
    bool emit_data(const std::string& bytes, int delay_ms = 0);  // UART1, unframed

    // Every command line received on UART2, in order, without its
    // terminator: the newest 100000 since the reset or clear_commands().
    std::vector<std::string> commands() const;
    void clear_commands();

    // The data connection.
    bool connected() const;
    // TCP connects tried since the reset (refused hosts are not tried).
    int connect_attempts() const;
    // Cause number of "NO CARRIER4NP:" when a connection cannot be made
    // (>= 0); default 3.
    bool set_connect_failure_cause(int cause);
    const ModemSettings& settings() const;
    ModemSettings& settings();

    // GNSS: the sentences sent once a second while reporting is on; each
    // entry is one second's burst of lines (sent framed by "\r\n"), taken
    // in turn and from the first again after the last; empty: none sent.
    void set_gnss_track(const std::vector<std::vector<std::string>>& seconds);

    // Master-reset access code the modem accepts.
    void set_master_code(const std::string& code);

    struct Impl;
    Modem();
    ~Modem() override;
    // A modem owns its state (and its connection's socket and thread): a
    // copy would free them twice.
    Modem(const Modem&) = delete;
    Modem& operator=(const Modem&) = delete;

  private:
    Impl* impl_;
};

}  // namespace vornsim
