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
// Each control below is documented where it is defined, with its units and
// special values (index.d.ts beside this file holds the same as types).
// Every control checks all of its arguments before it changes anything: a
// wrong type throws a TypeError, a value out of range a RangeError, and the
// board is left exactly as it was.  Times are milliseconds of board time
// (the board clock itself counts microseconds).

const { FOLDER_KEY, loadAddon } = require('../../find-addon');

if (globalThis[FOLDER_KEY]) {
  throw new Error("require('vorn/sim') before require('vorn') or require('vorn/modem'): the driver is already loaded");
}

// The same place as the other entry points, which then load their addons
// from the folder chosen here.
const native = loadAddon('VornSim.node');
if (!native.attached) {
  delete globalThis[FOLDER_KEY];
  throw new Error('the simulated board could not be attached to the driver');
}

// Given as the prefix of on(), onRaw() or silence(), a rule that matches
// every command; an empty prefix is refused, so that a prefix lost on the
// way (an empty string, a variable never set) cannot match everything.
const EVERY_COMMAND = Symbol('vorn/sim every command');

// The prefix argument and the flag that asks the addon for every command.
const prefixArgs = (prefix) => (prefix === EVERY_COMMAND ? ['', true] : [prefix, false]);

/**
 * Starts a fresh board and modem in real time: unpowered, no GPIO exported,
 * empty FIFOs, log and command list, clock at 0, no rules or faults.  Only
 * while the driver is stopped (before 'vorn' is loaded, or after
 * vorn_close()).
 *
 * @param {object} [options]
 * @param {number} [options.bootMs=0] how long the modem boots after power-on,
 *   ms (>= 0)
 * @param {number} [options.answerDelayMs] from a command's end to its answer,
 *   ms (>= 0); left out: the modem's default of 5
 * @param {number} [options.uartBaud=115200] rate of both bridge UARTs, baud
 *   (> 0; a byte takes 10 bit times)
 * @param {number} [options.logCapacity=200000] newest log entries kept; older
 *   ones are dropped (>= 0; 0 keeps none)
 * @param {boolean} [options.rxFlowControl=true] false: bytes that reach a
 *   full receive FIFO are lost instead of held back by the far end
 * @param {boolean} [options.i2cDevice=true] false: the board has no
 *   /dev/i2c-1 (I2C not enabled); opening it fails with ENOENT
 * @param {number} [options.i2cClockHz=100000] the i2c bus clock, Hz: 0, or 1000
 *   to 5000000.  Every bus transfer then takes its bit time (a start, a
 *   repeated start or a stop 1, a byte with its acknowledge bit 9: a 32-byte
 *   block read 318) and holds the bus meanwhile, while the UARTs go on
 *   filling and draining the FIFOs; 100000 is a stock Raspberry Pi's, 400000
 *   what dtparam=i2c_arm_baudrate=400000 in config.txt gives.  0: transfers
 *   take no time (the instant bus)
 * @throws {TypeError} options not an object, an unknown option name, or a
 *   value of the wrong type
 * @throws {RangeError} a value out of range
 * @throws {Error} the driver is running
 */
function reset(options) {
  native.reset(options);
}

/**
 * Makes the modem answer commands that begin with `prefix` (compared without
 * regard to case) with `lines`, each framed by "\r\n" and all sent together,
 * in place of its built-in answer and its effects.  The newest matching rule
 * wins.
 *
 * @param {string|Buffer|symbol} prefix start of the command line, not empty;
 *   EVERY_COMMAND: every command
 * @param {string|Buffer|Array<string|Buffer>} lines the answer lines (an empty
 *   array: no lines)
 * @param {number} [delayMs=0] extra delay after the usual answer delay, ms
 *   (>= 0)
 * @param {number} [times=-1] matches before the rule is used up (>= 1); -1:
 *   never used up
 * @throws {TypeError|RangeError} a bad argument; no rule is added
 */
function on(prefix, lines, delayMs = 0, times = -1) {
  const [text, every] = prefixArgs(prefix);
  native.on(text, lines, delayMs, times, every);
}

/**
 * As on(), but `bytes` are sent exactly as given, with no framing.
 *
 * @param {string|Buffer|symbol} prefix not empty; EVERY_COMMAND: every command
 * @param {string|Buffer} bytes the answer (a string as its UTF-8 bytes)
 * @param {number} [delayMs=0] ms (>= 0)
 * @param {number} [times=-1] >= 1; -1: never used up
 * @throws {TypeError|RangeError} a bad argument; no rule is added
 */
function onRaw(prefix, bytes, delayMs = 0, times = -1) {
  const [text, every] = prefixArgs(prefix);
  native.onRaw(text, bytes, delayMs, times, every);
}

/**
 * Makes the modem give no answer at all to commands beginning with `prefix`.
 *
 * @param {string|Buffer|symbol} prefix not empty; EVERY_COMMAND: every command
 * @param {number} [times=-1] >= 1; -1: never used up
 * @throws {TypeError|RangeError} a bad argument; no rule is added
 */
function silence(prefix, times = -1) {
  const [text, every] = prefixArgs(prefix);
  native.silence(text, times, every);
}

/**
 * Sends an unsolicited line on the command channel (UART2), framed by "\r\n".
 *
 * @param {string|Buffer} line the line, without its framing ('' allowed)
 * @param {number} [delayMs=0] from now, ms (>= 0)
 * @throws {TypeError|RangeError} a bad argument; nothing is sent
 */
function emitLine(line, delayMs = 0) {
  native.emitLine(line, delayMs);
}

/**
 * Sends bytes unframed on the command channel (UART2).
 *
 * @param {string|Buffer} bytes
 * @param {number} [delayMs=0] from now, ms (>= 0)
 * @throws {TypeError|RangeError} a bad argument; nothing is sent
 */
function emitRaw(bytes, delayMs = 0) {
  native.emitRaw(bytes, delayMs);
}

/**
 * Sends bytes on the data channel (UART1), as if the server had sent them.
 *
 * @param {string|Buffer} bytes
 * @param {number} [delayMs=0] from now, ms (>= 0)
 * @throws {TypeError|RangeError} a bad argument; nothing is sent
 */
function emitData(bytes, delayMs = 0) {
  native.emitData(bytes, delayMs);
}

/**
 * Turns the modem's command echo on or off (off after a reset).
 *
 * @param {boolean} on
 * @throws {TypeError} not a boolean
 */
function setEcho(on) {
  native.setEcho(on);
}

/**
 * Sets how long the modem boots after its next power-on or reset.
 *
 * @param {number} ms >= 0 (0 after a reset of this module)
 * @throws {TypeError|RangeError} a bad argument; nothing changes
 */
function setBootMs(ms) {
  native.setBootMs(ms);
}

/**
 * Sets the time from a command's end to its answer.
 *
 * @param {number} ms >= 0 (5 after a reset)
 * @throws {TypeError|RangeError} a bad argument; nothing changes
 */
function setAnswerDelayMs(ms) {
  native.setAnswerDelayMs(ms);
}

/**
 * Sets the cause of "NO CARRIER4NP: <cause>", the answer when a connection
 * cannot be made (a host that is not a loopback address, a refused connect).
 *
 * @param {number} cause >= 0 (3 after a reset)
 * @throws {TypeError|RangeError} a bad argument; nothing changes
 */
function setConnectFailureCause(cause) {
  native.setConnectFailureCause(cause);
}

/**
 * The board's log, oldest first: objects {t, thread, kind, addr, reg, path,
 * text, bytes, result}.  `t` is the board clock in µs since the reset,
 * `thread` a small id of the calling thread (0, 1, ... in order of first
 * appearance), `addr` and `reg` -1 when the entry has none, `bytes` a Buffer.
 *
 * @param {string} [kind] only entries of this kind: "open", "read", "write",
 *   "close", "select", "smbus-read", "smbus-write", "i2c-rdwr", "pin",
 *   "bridge-pin", "lock", "unlock", "sleep", "sem-post", "sem-wait",
 *   "thread-start", "thread-join" or "note"
 * @returns {Array<object>}
 * @throws {TypeError|RangeError} a kind that is not a string or not a kind
 */
function log(kind) {
  return native.log(kind);
}

/**
 * Adds a "note" entry to the log.
 *
 * @param {*} text any value, taken as String(text)
 */
function note(text) {
  native.note(String(text));
}

/**
 * Makes matching bus operations fail (or, with `deliver`, shortens block
 * reads); several faults may be active together.  Left-out fields match
 * anything.
 *
 * @param {object} [fault]
 * @param {number} [fault.addr=-1] bus address 0 to 0x7f; -1: any
 * @param {string} [fault.op='any'] "any" (every transfer, not a selection),
 *   "select", "readByte", "writeByte", "readBlock", "writeBlock" or "rdwr"
 * @param {number} [fault.reg=-1] register 0 to 255; -1: any
 * @param {number} [fault.skip=0] matching operations let through first (>= 0)
 * @param {number} [fault.count=-1] operations failed after that (>= 1); -1: all
 * @param {number} [fault.err] errno value of the failure (> 0; EREMOTEIO)
 * @param {number} [fault.deliver=-1] >= 0: a hit block read succeeds with only
 *   this many bytes; -1: off
 * @throws {TypeError|RangeError} a bad field or an unknown one; no fault is added
 */
function failBus(fault) {
  native.failBus(fault);
}

/**
 * Stalls or releases a bridge channel's transmit FIFO.
 *
 * @param {number} addr UART1 (0x6c) or UART2 (0x5c)
 * @param {boolean} draining false: written bytes stay in the transmit FIFO
 * @throws {TypeError|RangeError} a bad argument; nothing changes
 */
function setTxDraining(addr, draining) {
  native.setTxDraining(addr, draining);
}

/**
 * Sets the i2c bus clock from the next transfer on (see reset()).
 *
 * @param {number} hz 0, or 1000 to 5000000
 * @throws {TypeError|RangeError} a bad argument; nothing changes
 */
function setI2cClock(hz) {
  native.setI2cClock(hz);
}

/**
 * What the i2c bus carried since the reset: {clockHz, transactions, bits,
 * busyUs, dataBytes, failed, waitUs, kinds}.  `transactions` counts
 * transfers (failed ones included, selections not), `bits` their bit times,
 * `busyUs` the time they held the bus (0 while the clock is 0), `dataBytes`
 * their data bytes (no address or register bytes), `failed` those that
 * failed on the wire, `waitUs` the time callers waited for another's
 * transfer to end.  `kinds` has {transactions, bits, busyUs, dataBytes} for
 * each of readByte, writeByte, readBlock, writeBlock and rdwr.
 *
 * @returns {object}
 */
function busStats() {
  return native.busStats();
}

/**
 * Bytes that reached a full receive FIFO of a bridge channel since the reset
 * and were lost (with rxFlowControl false; with it the far end waits).
 *
 * @param {number} addr UART1 (0x6c) or UART2 (0x5c)
 * @returns {number}
 * @throws {TypeError|RangeError} a bad argument
 */
function rxOverruns(addr) {
  return native.rxOverruns(addr);
}

/**
 * Steps the wall clock that the driver's getmsec() and the board's
 * gettimeofday report, as a time daemon steps the system time (a board
 * without a battery clock gets such a step at almost every boot).  The board
 * clock, on which the driver measures its limits, pauses and deadlines, does
 * not move.
 *
 * @param {number} deltaMs integer milliseconds, negative: back; within a
 *   hundred years
 * @throws {TypeError|RangeError} a bad argument; the clock does not move
 */
function shiftWallClock(deltaMs) {
  native.shiftWallClock(deltaMs);
}

module.exports = {
  /** Bus address of the bridge channel of the modem's UART1 (data). */
  UART1: 0x6c,
  /** Bus address of the bridge channel of the modem's UART2 (AT commands). */
  UART2: 0x5c,
  EVERY_COMMAND,
  reset,
  on,
  onRaw,
  silence,
  /** Removes every rule of on(), onRaw() and silence(). */
  clearRules: () => native.clearRules(),
  emitLine,
  emitRaw,
  emitData,
  setEcho,
  setBootMs,
  setAnswerDelayMs,
  setConnectFailureCause,
  /** Every command line the modem received, without its terminator: the newest 100000 since the reset or clearCommands(). */
  commands: () => native.commands(),
  clearCommands: () => native.clearCommands(),
  /** Whether the data connection is open. */
  connected: () => native.connected(),
  /** TCP connects tried since the reset (refused hosts are not tried). */
  connectAttempts: () => native.connectAttempts(),
  /** Whether the modem has booted and answers. */
  ready: () => native.ready(),
  log,
  clearLog: () => native.clearLog(),
  note,
  failBus,
  /** Removes every bus fault. */
  clearFaults: () => native.clearFaults(),
  setTxDraining,
  /** The board clock, µs since the reset. */
  nowUs: () => native.nowUs(),
  shiftWallClock,
  setI2cClock,
  busStats,
  rxOverruns,
  /** The wall clock, ms since 1970 (what Date.now() would be on the board). */
  epochMs: () => native.epochMs(),
};
