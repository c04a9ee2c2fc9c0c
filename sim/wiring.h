// How the simulated board is wired: which host GPIO line, bridge address
// and bridge GPIO bit each signal uses.  The board connects its devices by
// these numbers; the devices themselves know only their own pins.  The
// driver keeps tables of its own and is checked against this one by the
// tests.
#pragma once

namespace vornsim {
namespace wiring {

// The i2c bus /dev/i2c-1.
constexpr int kUart1Addr = 0x6C;  // bridge channel 0: the modem's UART1 (data)
constexpr int kUart2Addr = 0x5C;  // bridge channel 1: the modem's UART2 (AT commands)
constexpr int kRtcAddr = 0x51;    // the real-time clock chip

// Host GPIO lines, by header line (BCM number).
constexpr int kBoardPower = 26;     // PCB_PWRON: feeds the bridge and the modem
constexpr int kBridgeReset = 21;    // MAX_RESET_N: low holds the bridge in reset
constexpr int kModemPowerKey = 27;  // PXN_PWRON: the modem's power key, active low
constexpr int kModemReset = 20;     // PXN_RESET_N: low holds the modem in reset

// Bridge GPIOs: channel (0: UART1, 1: UART2) and bit.
constexpr int kStatusChannel = 1;  // U2_GPIO1: the modem's status output
constexpr int kStatusBit = 1;
constexpr int kDataEndChannel = 0;  // U1_GPIO0: driven high by the host to end a connection
constexpr int kDataEndBit = 0;

// Bridge channel (0 or 1) of a bus address; -1 for any other address.
constexpr int bridge_channel(int addr) {
    return addr == kUart1Addr ? 0 : addr == kUart2Addr ? 1 : -1;
}
constexpr int bridge_address(int channel) {
    return channel == 0 ? kUart1Addr : kUart2Addr;
}

}  // namespace wiring
}  // namespace vornsim
