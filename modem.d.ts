// require('vorn/modem'): the board as a Promise-based EventEmitter.
//
// Requiring the module does nothing to the board; open() brings it up on a
// thread of the addon's own.  Every driver call runs off the event loop, one
// at a time in the order asked for: a call made while another runs waits for
// it.  Failures reject with a VornError.  What the driver prints (its
// diagnostics) becomes 'diagnostic' events, or goes to standard error when
// nobody listens: never to standard output.

import { EventEmitter } from 'events';
import { Duplex } from 'stream';

/** Names of the driver's result codes. */
export type VornErrorCode =
  | 'ERR_FAIL'
  | 'ERR_INVALID'
  | 'ERR_CONNECTED'
  | 'ERR_NOT_CONNECTED'
  | 'ERR_NOCARRIER_0'
  | 'ERR_NOCARRIER_1'
  | 'ERR_NOCARRIER_2'
  | 'ERR_NOCARRIER_3'
  | 'ERR_STATE'
  | 'ERR_TIMEOUT'
  /** Not the driver's: a received line longer than the bound was dropped ('error' event). */
  | 'ERR_LINE_TOO_LONG';

/** Every result code name, indexed by the driver's number (0 is 'ERR_NONE'). */
export const CODES: readonly string[];

/**
 * A failure of the driver or of an argument.  `code` names the driver's
 * result code; invalid arguments give 'ERR_INVALID' before anything reaches
 * the modem.  The message says what failed and why: the driver's own
 * diagnosis when it printed one (see `diagnosis`), else what to check.
 */
export class VornError extends Error {
  constructor(code: VornErrorCode, message: string);
  readonly name: 'VornError';
  readonly code: VornErrorCode;
  /**
   * The first text the driver printed on standard error during the call,
   * without its line feed, when it printed one: the cause it diagnosed, for
   * instance "/dev/i2c-1 does not exist: I2C is not enabled. ...".  The
   * message then gives it as the reason.
   */
  diagnosis?: string;
  /**
   * For setupApn: the step (1..14) at which provisioning stopped; absent
   * when the call was refused before its first step (ERR_STATE, ERR_INVALID).
   */
  step?: number;
  /** For 'ERR_LINE_TOO_LONG': the bytes dropped (the line and its line feed). */
  bytes?: number;
  /** For 'ERR_LINE_TOO_LONG': the bound in force (OpenOptions.maxLineBytes). */
  limit?: number;
}

export interface OpenOptions {
  /**
   * The longest received line delivered, in bytes before its line feed (a
   * carriage return in front of it counts); 1 to 268435456, default 1048576
   * (1 MiB).  A longer line is dropped whole, never cut, and an 'error'
   * event with code 'ERR_LINE_TOO_LONG' says so; the connection and the
   * lines after it are kept.
   */
  maxLineBytes?: number;
}

/** A text the driver printed, as a 'diagnostic' event. */
export interface Diagnostic {
  /** Where the driver would have printed it without vorn/modem. */
  stream: 'stdout' | 'stderr';
  /** The text, without its final line feed (usually one line). */
  text: string;
}

/** The modem's 2nd, 3rd and 7th indicator values. */
export interface Status {
  ind2: number;
  ind3: number;
  ind7: number;
}

/**
 * eDRX: cycle and paging time window in seconds.  getEdrx() gives the
 * values of the modem's table exactly (20.48, never 20.479999...).
 */
export interface EdrxSettings {
  enabled: boolean;
  /**
   * 5.12 to 2621.44; rounded up to the next cycle the modem knows: 5.12,
   * 10.24, 20.48, 40.96, 61.44, 81.92, 102.4, 122.88, 143.36, 163.84, 327.68,
   * 655.36, 1310.72, 2621.44.
   */
  cycleS?: number;
  /** 1.28 to 20.48, rounded to a whole number of steps of 1.28. */
  ptwS?: number;
}

/** PSM: periodic-update timer and active time in seconds (-1: deactivated). */
export interface PsmSettings {
  enabled: boolean;
  /** 0 to 35712000 (whole seconds). */
  tauS?: number;
  /** 0 to 11160 (whole seconds). */
  activeS?: number;
}

/** APN provisioning. */
export interface ApnSettings {
  /**
   * Access point name, at most 234 bytes (the driver's LTE_APN_MAX), no
   * quotes, commas, semicolons or control characters.
   */
  apn: string;
  /** PDP type of the second context; default 'IPV4V6'.  With the APN at most 240 bytes. */
  pdpType?: string;
}

/** One step of APN provisioning. */
export interface ApnProgress {
  /** 1 to 14, each step of this call reported once, in order, as it starts. */
  step: number;
  total: 14;
}

/** A GNSS position. */
export interface Location {
  /** Degrees, without hemisphere sign. */
  latitude: number;
  /** Degrees, without hemisphere sign. */
  longitude: number;
  /** The fix's time. */
  time: Date;
}

/** Why a connection ended. */
export interface EndInfo {
  /**
   * 'remote': the server or the network ended it; otherwise the call that
   * did: disconnect(), close(), reset(), shutdown() or setupApn() (which
   * restarts the modem).
   */
  cause: 'remote' | 'disconnect' | 'close' | 'reset' | 'shutdown' | 'setupApn';
}

export interface ConnectOptions {
  /**
   * Limit of the whole connect in milliseconds; default 4000, -1 for none
   * (close() still ends it).
   */
  timeoutMs?: number;
}

/** Where createConnection() connects, as net.createConnection takes it. */
export interface SocketConnectOptions extends ConnectOptions {
  /** A dotted IPv4 address or a host name; default 'localhost'. */
  host?: string | null;
  /** 1 to 65535 (a string of digits is taken too); required. */
  port?: number | string | null;
}

/** Why a connection ended, as EndInfo gives it. */
export type EndCause = EndInfo['cause'];

/**
 * The data connection as a stream.Duplex of Buffers, binary-safe both
 * ways: what the server sends comes as 'data' as it arrives (no line
 * cutting, nothing held back for want of a line feed); what the script
 * writes goes out byte for byte (strings as UTF-8).  One connection at a
 * time, as the modem has.
 *
 * - write() returns false while the transmit path is full (16 KiB waiting
 *   for the bridge), then 'drain' follows.
 * - Unread received bytes are kept up to 64 KiB; beyond that the board
 *   stops taking them, and they wait in the driver and the bridge, whose
 *   flow control holds the server back: nothing is lost.
 * - end() sends what is queued, then hangs up ('finish'; 'end' and 'close'
 *   follow once read to its end).  destroy() hangs up at once, dropping what
 *   is queued.
 * - A hang-up of the far side: the bytes still unread, then 'end', then
 *   'close'; `endCause` says what ended it ('remote' there; 'disconnect'
 *   after end() or destroy(); 'close', 'reset', 'shutdown' or 'setupApn'
 *   after those calls of the Modem, which close the socket).
 * - Failures are VornErrors ('error' and then 'close'): a connect that
 *   fails (as connect() would reject), a write the connection's end cut
 *   short ('ERR_NOT_CONNECTED', or the code of the end).
 *
 * The Modem's lines ('line', lines()) are a layer over the same bytes:
 * both get every byte.  A script that reads lines and never reads the
 * socket is not held back by it: while lines are read and the socket is not
 * ('data' or 'readable' listeners, pipe(), resume(), async iteration), the
 * socket keeps nothing.
 *
 * While it is open and read, the socket keeps the process alive, unless
 * unref()'d.
 */
export class VornSocket extends Duplex {
  private constructor();
  /** True from createConnection() until the connection is up or has failed. */
  readonly connecting: boolean;
  /** True until connected, and again once ended. */
  readonly pending: boolean;
  readonly readyState: 'opening' | 'open' | 'readOnly' | 'writeOnly' | 'closed';
  /** What ended the connection, once it has ended; null before. */
  readonly endCause: EndCause | null;
  /** Bytes received on the connection. */
  readonly bytesRead: number;
  /** Bytes handed to the bridge. */
  readonly bytesWritten: number;
  /** The host and port given to the connect. */
  readonly remoteAddress: string;
  readonly remotePort: number;
  ref(): this;
  unref(): this;
  /** As net.Socket's; the modem's connection has no such setting. */
  setNoDelay(noDelay?: boolean): this;
  /** As net.Socket's; the modem's connection has no such setting. */
  setKeepAlive(enable?: boolean, initialDelay?: number): this;
  /** As net.Socket's: 'timeout' after `ms` without a byte either way (0: off); the socket stays open. */
  setTimeout(ms: number, callback?: () => void): this;
  address(): {};

  on(event: 'connect' | 'ready' | 'end' | 'finish' | 'close' | 'drain' | 'timeout', listener: () => void): this;
  on(event: 'data', listener: (chunk: Buffer) => void): this;
  on(event: 'error', listener: (error: VornError) => void): this;
  on(event: string | symbol, listener: (...args: any[]) => void): this;
  once(event: 'connect' | 'ready' | 'end' | 'finish' | 'close' | 'drain' | 'timeout', listener: () => void): this;
  once(event: 'data', listener: (chunk: Buffer) => void): this;
  once(event: 'error', listener: (error: VornError) => void): this;
  once(event: string | symbol, listener: (...args: any[]) => void): this;
  [Symbol.asyncIterator](): AsyncIterableIterator<Buffer>;
}

export interface SendOptions {
  /**
   * Limit of the whole send in milliseconds, however long; default 1000, -1
   * for none (close() still ends it).
   */
  timeoutMs?: number;
}

/**
 * The board, once open.  Events: 'line' (a received line, without its line
 * terminator), 'end' (the connection closed, with its cause), 'diagnostic'
 * (a text the driver printed; without a listener it goes to standard error)
 * and 'error' (a received line over the bound was dropped, code
 * 'ERR_LINE_TOO_LONG'; without a listener the message goes to standard
 * error instead of being thrown; said only while the script reads lines,
 * so a script that reads the socket alone never hears of lines).
 */
export class Modem extends EventEmitter {
  private constructor();

  /** Whether a data connection is open. */
  readonly connected: boolean;

  /**
   * Opens the transparent data connection and resolves, once it is up,
   * with its stream.  `host` is a dotted IPv4 address or a host name of at
   * most 253 bytes (the driver's LTE_HOST_MAX); `port` 1 to 65535.
   * @throws {VornError} 'ERR_INVALID' for a bad host or port, 'ERR_CONNECTED'
   *   when one is open, 'ERR_TIMEOUT', 'ERR_NOCARRIER_0'..'3' from the network.
   */
  connect(host: string, port: number, options?: ConnectOptions): Promise<VornSocket>;

  /**
   * As net.createConnection: returns the socket at once and connects in the
   * background; 'connect' and 'ready' once up, or 'error' (a VornError, as
   * connect() would reject) and 'close'.  What http.request({
   * createConnection }) and mqtt's MqttClient(() => socket) take; bound to
   * its modem, so it can be passed on as it is.
   * @throws {VornError} 'ERR_INVALID' for a bad host, port or option, at once.
   */
  createConnection(options: SocketConnectOptions, connectListener?: (...args: any[]) => void): VornSocket;
  createConnection(port: number, host?: string, connectListener?: (...args: any[]) => void): VornSocket;

  /**
   * Sends the bytes (a string as UTF-8) to the server, paced on the bridge's
   * transmit FIFO; resolves with the count handed over, which may be less
   * than the length when the time limit ran out or the connection ended.
   * A Buffer or byte view is not copied: the board thread reads it where it
   * is (leave it unchanged until the promise settles), so the event loop
   * never waits for a copy, whatever its length (beyond 2 GiB too).  An
   * empty send resolves with 0 when a connection is open.
   * @throws {VornError} 'ERR_NOT_CONNECTED' without a connection (also after
   *   one ended), 'ERR_FAIL', connection-end codes; 'ERR_STATE' when close()
   *   ended it before anything was handed over.
   */
  send(data: string | Buffer | Uint8Array, options?: SendOptions): Promise<number>;

  /**
   * The lines received from now on (cut from the bytes the socket gets), as
   * strings without the line terminator,
   * each whole (up to OpenOptions.maxLineBytes; a longer one is dropped with
   * an 'error' event).  The iteration ends when the connection ends (at once
   * when none is open), whatever ended it; what was left without a line
   * feed comes last, so no byte of one connection reaches the next.  While
   * one waits and a connection is open, the process keeps running.
   */
  lines(): AsyncIterableIterator<string>;

  /**
   * Ends the connection ('end' with cause 'disconnect', after its last
   * lines); resolves as well when none is open.
   */
  disconnect(): Promise<void>;

  /** The modem's indicators. */
  status(): Promise<Status>;

  /** The setting, in the table's exact values (0 for values the modem did not report). */
  getEdrx(): Promise<Required<EdrxSettings>>;
  setEdrx(settings: EdrxSettings): Promise<void>;

  getPsm(): Promise<Required<PsmSettings>>;
  setPsm(settings: PsmSettings): Promise<void>;

  /**
   * Provisions the APN in fourteen steps (two modem restarts; may take
   * minutes), reporting each step of this call as it starts (a call queued
   * behind another reports nothing until its own run begins).  The
   * restarts end an open connection ('end' with cause 'setupApn').  An
   * exception thrown by `onProgress` ends the reports and, once the
   * provisioning has run its course, rejects the call with that exception.
   * @throws {VornError} with `step` set to where it stopped.
   */
  setupApn(settings: ApnSettings, options?: { onProgress?: (progress: ApnProgress) => void }): Promise<void>;

  /**
   * GNSS positions: reports start with the first next() and stop when the
   * iteration ends (break, return or throw); the reports of a receiver that
   * has no fix yet (0, 0) are skipped.  Several iterations at once share one
   * reading: each gets every position from its first next() on, and the
   * reports stop once the last one has ended.  close() ends them.
   */
  locations(): AsyncIterableIterator<Location>;

  /** Restarts the modem; an open connection ends ('end' with cause 'reset'). */
  reset(): Promise<void>;

  /** Powers the modem down; an open connection ends ('end' with cause 'shutdown'). */
  shutdown(): Promise<void>;

  /**
   * Ends the connection ('end' with cause 'close') and closes the driver,
   * after the calls asked for before it.  A connect or send that waits
   * without a limit (timeoutMs -1) does not hold it up: one running is ended
   * at once (a connect rejects with 'ERR_STATE', a send resolves with what it
   * handed over, or rejects with 'ERR_STATE' when that was nothing), and the
   * calls queued behind it, like one without a limit that is still queued,
   * reject with 'ERR_STATE' without running.  lines() and locations() end.
   * Every close() resolves once the board is closed (open() may follow at
   * once); afterwards nothing of the modem keeps the process alive and
   * calls reject with 'ERR_STATE'.
   */
  close(): Promise<void>;

  on(event: 'line', listener: (line: string) => void): this;
  on(event: 'end', listener: (info: EndInfo) => void): this;
  on(event: 'diagnostic', listener: (diagnostic: Diagnostic) => void): this;
  on(event: 'error', listener: (error: VornError) => void): this;
  on(event: string | symbol, listener: (...args: any[]) => void): this;
  once(event: 'line', listener: (line: string) => void): this;
  once(event: 'end', listener: (info: EndInfo) => void): this;
  once(event: 'diagnostic', listener: (diagnostic: Diagnostic) => void): this;
  once(event: 'error', listener: (error: VornError) => void): this;
  once(event: string | symbol, listener: (...args: any[]) => void): this;
}

/**
 * Brings the board up on a thread of the addon's own; the event loop keeps
 * turning meanwhile.  One board per process.  What the driver prints during
 * the bring-up goes to standard error (no listener can exist yet); a failed
 * bring-up names the first cause it diagnosed in the error.
 * @throws {VornError} when the bring-up fails ('ERR_FAIL', 'ERR_TIMEOUT'), the
 *   board is already open ('ERR_STATE') or an option is invalid ('ERR_INVALID').
 */
export function open(options?: OpenOptions): Promise<Modem>;
