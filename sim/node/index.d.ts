// The simulated board for Node.js scripts (require('vorn/sim')): run a Vorn
// script without hardware.  Require it before 'vorn' or 'vorn/modem'; it
// resets the board in real time with a modem that boots at once.
//
// Every control checks all of its arguments before it changes anything: a
// wrong type throws a TypeError, a value out of range a RangeError, and the
// board is left as it was.  Times are milliseconds of board time unless the
// name says µs; counts are whole numbers.

/// <reference types="node" />

/** Bus address of the bridge channel of the modem's UART1 (data): 0x6c. */
export const UART1: number;
/** Bus address of the bridge channel of the modem's UART2 (AT commands): 0x5c. */
export const UART2: number;

/**
 * Given as the prefix of on(), onRaw() or silence(): a rule that matches
 * every command.  An empty prefix is refused.
 */
export const EVERY_COMMAND: unique symbol;

/** The start of a command line, not empty, or EVERY_COMMAND. */
export type Prefix = string | Buffer | typeof EVERY_COMMAND;

export interface ResetOptions {
  /** How long the modem boots after power-on, ms (>= 0); default 0. */
  bootMs?: number;
  /** From a command's end to its answer, ms (>= 0); default: the modem's 5. */
  answerDelayMs?: number;
  /** Rate of both bridge UARTs, baud (> 0); default 115200. */
  uartBaud?: number;
  /** Newest log entries kept (>= 0; 0 keeps none); default 200000. */
  logCapacity?: number;
  /** false: bytes reaching a full receive FIFO are lost; default true. */
  rxFlowControl?: boolean;
  /** false: there is no /dev/i2c-1 (I2C not enabled), its open fails with ENOENT; default true. */
  i2cDevice?: boolean;
  /**
   * The i2c bus clock, Hz: 0, or 1000 to 5000000.  Every transfer then takes
   * its bit time and holds the bus (100000: a stock Raspberry Pi; 400000:
   * dtparam=i2c_arm_baudrate=400000).  Default 100000, a stock Pi's; 0:
   * transfers take no time.
   */
  i2cClockHz?: number;
}

/** What the bus carried, in all or of one kind of transfer. */
export interface BusCount {
  /** Transfers, failed ones included, selections not. */
  transactions: number;
  /** Their bit times on the wire. */
  bits: number;
  /** The time they held the bus, µs (0 while the clock is 0). */
  busyUs: number;
  /** Their data bytes (no address or register bytes). */
  dataBytes: number;
}

export interface BusStats extends BusCount {
  /** The bus clock now, Hz (0: no bus time). */
  clockHz: number;
  /** Transfers that failed on the wire. */
  failed: number;
  /** Time callers waited for another's transfer to end, µs. */
  waitUs: number;
  kinds: {
    readByte: BusCount;
    writeByte: BusCount;
    readBlock: BusCount;
    writeBlock: BusCount;
    rdwr: BusCount;
  };
}

/**
 * A fresh board and modem in real time, with no rules, faults, log or
 * commands.  Only while the driver is stopped.
 * @throws {TypeError} an unknown option or a value of the wrong type
 * @throws {RangeError} a value out of range
 * @throws {Error} the driver is running
 */
export function reset(options?: ResetOptions): void;

/**
 * The modem answers commands beginning with `prefix` (any case) with
 * `lines`, each framed by "\r\n", `delayMs` (>= 0) after the usual answer
 * delay; the rule is used up after `times` matches (>= 1; -1: never).
 */
export function on(prefix: Prefix, lines: string | Buffer | ReadonlyArray<string | Buffer>, delayMs?: number, times?: number): void;
/** As on(), the bytes sent exactly as given. */
export function onRaw(prefix: Prefix, bytes: string | Buffer, delayMs?: number, times?: number): void;
/** No answer to commands beginning with `prefix`; `times` >= 1 or -1 (never used up). */
export function silence(prefix: Prefix, times?: number): void;
/** Removes every rule. */
export function clearRules(): void;

/** An unsolicited line on the command channel, framed by "\r\n", after `delayMs` (>= 0). */
export function emitLine(line: string | Buffer, delayMs?: number): void;
/** Raw bytes on the command channel after `delayMs` (>= 0). */
export function emitRaw(bytes: string | Buffer, delayMs?: number): void;
/** Raw bytes on the data channel after `delayMs` (>= 0). */
export function emitData(bytes: string | Buffer, delayMs?: number): void;

/** The modem's command echo (off after a reset). */
export function setEcho(on: boolean): void;
/** Boot time of the modem's next power-on, ms (>= 0). */
export function setBootMs(ms: number): void;
/** From a command's end to its answer, ms (>= 0; 5 after a reset). */
export function setAnswerDelayMs(ms: number): void;
/** Cause of "NO CARRIER4NP: <cause>" when a connection cannot be made (>= 0; 3 after a reset). */
export function setConnectFailureCause(cause: number): void;

/** Every command line the modem received, without its terminator (the newest 100000). */
export function commands(): string[];
export function clearCommands(): void;
/** Whether the data connection is open. */
export function connected(): boolean;
/** TCP connects tried since the reset (refused hosts are not tried). */
export function connectAttempts(): number;
/** Whether the modem has booted and answers. */
export function ready(): boolean;

export type LogKind =
  | 'open' | 'read' | 'write' | 'close' | 'select' | 'smbus-read' | 'smbus-write' | 'i2c-rdwr'
  | 'pin' | 'bridge-pin' | 'lock' | 'unlock' | 'sleep' | 'sem-post' | 'sem-wait'
  | 'thread-start' | 'thread-join' | 'note';

export interface LogEntry {
  /** Board clock, µs since the reset. */
  t: number;
  /** Small id of the calling thread, in order of first appearance. */
  thread: number;
  kind: LogKind;
  /** Bus address, header line or channel address; -1: none. */
  addr: number;
  /** Register or bit; -1: none. */
  reg: number;
  path: string;
  text: string;
  bytes: Buffer;
  result: number;
}

/** The board's log, oldest first; with a kind, only entries of that kind. */
export function log(kind?: LogKind): LogEntry[];
export function clearLog(): void;
/** Adds a "note" entry with String(text). */
export function note(text: unknown): void;

export type BusOp = 'any' | 'select' | 'readByte' | 'writeByte' | 'readBlock' | 'writeBlock' | 'rdwr';

export interface BusFault {
  /** Bus address 0 to 0x7f; -1 (default): any. */
  addr?: number;
  /** Default "any": every transfer, not a selection. */
  op?: BusOp;
  /** Register 0 to 255; -1 (default): any. */
  reg?: number;
  /** Matching operations let through first (>= 0); default 0. */
  skip?: number;
  /** Operations failed after that (>= 1); -1 (default): all. */
  count?: number;
  /** errno value of the failure (> 0); default EREMOTEIO. */
  err?: number;
  /** >= 0: a hit block read succeeds with only this many bytes; -1 (default): off. */
  deliver?: number;
}

/** Makes matching bus operations fail; no field given: every transfer fails. */
export function failBus(fault?: BusFault): void;
/** Removes every bus fault. */
export function clearFaults(): void;
/** false: bytes written to the channel (UART1 or UART2) stay in its transmit FIFO. */
export function setTxDraining(addr: number, draining: boolean): void;
/** The board clock, µs since the reset. */
export function nowUs(): number;
/** Sets the i2c bus clock from the next transfer on: 0, or 1000 to 5000000 Hz. */
export function setI2cClock(hz: number): void;
/** What the i2c bus carried since the reset. */
export function busStats(): BusStats;
/** Bytes a full receive FIFO of UART1 (0x6c) or UART2 (0x5c) lost since the reset. */
export function rxOverruns(addr: number): number;
/**
 * Steps the wall clock (getmsec(), the board's gettimeofday) by `deltaMs`
 * (integer, negative: back, within a hundred years), as a time daemon does;
 * the board clock behind the driver's limits does not move.
 */
export function shiftWallClock(deltaMs: number): void;
/** The wall clock, ms since 1970. */
export function epochMs(): number;
