'use strict';
// The simulated board for Node.js scripts: run a Vorn script without
// hardware.
//
//   const sim = require('vorn/sim');   // first: attaches the simulated board
//   const vorn = require('vorn');      // then the driver, unchanged; its load
//                                      // brings the simulated board up
//
// Loading this module resets the simulated board in real time (the driver's
// waits are real waits, its data connection is a real TCP connection on
// loopback; any other address is refused by the simulated modem) with a
// modem that boots at once, and routes the driver's platform calls to it.
// It must be required before 'vorn', whose load brings the board up.
//
// Control of the board, from the script:
//   reset({bootMs, answerDelayMs, uartBaud})  fresh board and modem; only while
//                                   the driver is stopped (before 'vorn' is
//                                   loaded, or after vorn_close())
//   on(prefix, lines, delayMs, times)  the modem answers commands beginning
//                                   with prefix (any case) with these lines,
//                                   each framed by "\r\n"; times -1: always
//   onRaw(prefix, bytes, delayMs, times)  the same, bytes sent unframed
//   silence(prefix, times)          no answer to matching commands
//   clearRules()
//   emitLine(line, delayMs)         an unsolicited line on the command channel
//   emitRaw(bytes, delayMs)         raw bytes on the command channel
//   emitData(bytes, delayMs)        raw bytes on the data channel
//   setEcho(on), setBootMs(ms), setAnswerDelayMs(ms)
//   setConnectFailureCause(n)       cause reported when a connect is refused
//   commands()                      every command line the modem received
//   clearCommands()
//   connected(), connectAttempts(), ready()
//   log(kind)                       the board's log: {t (µs), thread, kind,
//                                   addr, reg, path, text, bytes, result},
//                                   optionally only entries of one kind
//                                   ("smbus-write", "pin", "sem-post", ...)
//   clearLog(), note(text)
//   failBus({addr, op, reg, skip, count, err})  fail bus operations; op is
//                                   "any", "select", "readByte", "writeByte",
//                                   "readBlock", "writeBlock" or "rdwr"
//   clearFaults()
//   setTxDraining(addr, on)         false: bytes stay in a transmit FIFO
//   nowUs()                         board clock, µs since the reset
//   UART1, UART2                    the bridge addresses of the two channels

const { FOLDER_KEY, addonFolder } = require('../../find-addon');

if (globalThis[FOLDER_KEY]) {
  throw new Error("require('vorn/sim') before require('vorn') or require('vorn/modem'): the driver is already loaded");
}

// The same place as the other entry points, which then load their addons
// from the folder chosen here.
const folder = addonFolder('VornSim.node');
const native = require(require('path').join(folder, 'VornSim.node'));
if (!native.attached) {
  throw new Error('the simulated board could not be attached to the driver');
}
globalThis[FOLDER_KEY] = folder;

module.exports = {
  UART1: 0x6c,
  UART2: 0x5c,
  reset: (options = {}) => native.reset(options),
  on: (prefix, lines, delayMs = 0, times = -1) => native.on(prefix, lines, delayMs, times),
  onRaw: (prefix, bytes, delayMs = 0, times = -1) => native.onRaw(prefix, bytes, delayMs, times),
  silence: (prefix, times = -1) => native.silence(prefix, times),
  clearRules: () => native.clearRules(),
  emitLine: (line, delayMs = 0) => native.emitLine(line, delayMs),
  emitRaw: (bytes, delayMs = 0) => native.emitRaw(bytes, delayMs),
  emitData: (bytes, delayMs = 0) => native.emitData(bytes, delayMs),
  setEcho: (on) => native.setEcho(!!on),
  setBootMs: (ms) => native.setBootMs(ms),
  setAnswerDelayMs: (ms) => native.setAnswerDelayMs(ms),
  setConnectFailureCause: (cause) => native.setConnectFailureCause(cause),
  commands: () => native.commands(),
  clearCommands: () => native.clearCommands(),
  connected: () => native.connected(),
  connectAttempts: () => native.connectAttempts(),
  ready: () => native.ready(),
  log: (kind) => native.log(kind),
  clearLog: () => native.clearLog(),
  note: (text) => native.note(String(text)),
  failBus: (fault = {}) => native.failBus(fault),
  clearFaults: () => native.clearFaults(),
  setTxDraining: (addr, on) => native.setTxDraining(addr, !!on),
  nowUs: () => native.nowUs(),
};
