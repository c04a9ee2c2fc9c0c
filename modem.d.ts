// require('vorn/modem'): the board as a Promise-based EventEmitter.
//
// Requiring the module does nothing to the board; open() brings it up on a
// thread of the addon's own.  Every driver call runs off the event loop, one
// at a time in the order asked for: a call made while another runs waits for
// it.  Failures reject with a VornError.

import { EventEmitter } from 'events';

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
  | 'ERR_TIMEOUT';

/** Every result code name, indexed by the driver's number (0 is 'ERR_NONE'). */
export const CODES: readonly string[];

/**
 * A failure of the driver or of an argument.  `code` names the driver's
 * result code; invalid arguments give 'ERR_INVALID' before anything reaches
 * the modem.  The message says what failed and what to check.
 */
export class VornError extends Error {
  constructor(code: VornErrorCode, message: string);
  readonly name: 'VornError';
  readonly code: VornErrorCode;
  /** For setupApn: the step (1..14) at which provisioning stopped. */
  step?: number;
}

/** Options of open(); none are defined yet. */
export interface OpenOptions {}

/** The modem's 2nd, 3rd and 7th indicator values. */
export interface Status {
  ind2: number;
  ind3: number;
  ind7: number;
}

/** eDRX: cycle and paging time window in seconds. */
export interface EdrxSettings {
  enabled: boolean;
  /** 5.12 to 2621.44; rounded up to the next cycle the modem knows. */
  cycleS?: number;
  /** 1.28 to 20.48, in steps of 1.28. */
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
  /** Access point name, at most 200 bytes, no quotes, commas, semicolons or control characters. */
  apn: string;
  /** PDP type of the second context; default 'IPV4V6'. */
  pdpType?: string;
}

/** One step of APN provisioning. */
export interface ApnProgress {
  /** 1 to 14, each reported once, in order. */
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
  /** 'remote': the server or the network ended it; 'disconnect': disconnect(); 'close': close(). */
  cause: 'remote' | 'disconnect' | 'close';
}

export interface ConnectOptions {
  /** Limit of the whole connect in milliseconds; default 4000, -1 for none. */
  timeoutMs?: number;
}

export interface SendOptions {
  /** Limit of the send in milliseconds; default 1000, -1 for none. */
  timeoutMs?: number;
}

/**
 * The board, once open.  Events: 'line' (a received line, without its line
 * terminator) and 'end' (the connection closed, with its cause).
 */
export class Modem extends EventEmitter {
  private constructor();

  /** Whether a data connection is open. */
  readonly connected: boolean;

  /**
   * Opens the transparent data connection.  `host` is a dotted IPv4 address
   * or a host name; `port` 1 to 65535.
   * @throws {VornError} 'ERR_INVALID' for a bad host or port, 'ERR_CONNECTED'
   *   when one is open, 'ERR_TIMEOUT', 'ERR_NOCARRIER_0'..'3' from the network.
   */
  connect(host: string, port: number, options?: ConnectOptions): Promise<void>;

  /**
   * Sends the bytes (a string as UTF-8) to the server, paced on the bridge's
   * transmit FIFO; resolves with the count handed over, which may be less
   * than the length when the time limit ran out.
   * @throws {VornError} 'ERR_NOT_CONNECTED' without a connection, 'ERR_FAIL'.
   */
  send(data: string | Buffer | Uint8Array, options?: SendOptions): Promise<number>;

  /**
   * The lines received from now on, as strings without the line terminator.
   * The iteration ends when the connection ends (at once when none is open);
   * a line that was cut short by the end comes last.  While one waits and a
   * connection is open, the process keeps running.
   */
  lines(): AsyncIterableIterator<string>;

  /** Ends the connection; 'end' is emitted with cause 'disconnect'. */
  disconnect(): Promise<void>;

  /** The modem's indicators. */
  status(): Promise<Status>;

  getEdrx(): Promise<Required<EdrxSettings>>;
  setEdrx(settings: EdrxSettings): Promise<void>;

  getPsm(): Promise<Required<PsmSettings>>;
  setPsm(settings: PsmSettings): Promise<void>;

  /**
   * Provisions the APN in fourteen steps (two modem restarts; may take
   * minutes), reporting each step as it starts.
   * @throws {VornError} with `step` set to where it stopped.
   */
  setupApn(settings: ApnSettings, options?: { onProgress?: (progress: ApnProgress) => void }): Promise<void>;

  /**
   * GNSS positions: reports start with the first next() and stop when the
   * iteration ends (break, return or throw).
   */
  locations(): AsyncIterableIterator<Location>;

  /** Restarts the modem. */
  reset(): Promise<void>;

  /** Powers the modem down. */
  shutdown(): Promise<void>;

  /**
   * Closes the driver after every call asked for before it; afterwards
   * nothing of the modem keeps the process alive and calls reject with
   * 'ERR_STATE'.
   */
  close(): Promise<void>;

  on(event: 'line', listener: (line: string) => void): this;
  on(event: 'end', listener: (info: EndInfo) => void): this;
  on(event: string | symbol, listener: (...args: any[]) => void): this;
  once(event: 'line', listener: (line: string) => void): this;
  once(event: 'end', listener: (info: EndInfo) => void): this;
  once(event: string | symbol, listener: (...args: any[]) => void): this;
}

/**
 * Brings the board up on a thread of the addon's own; the event loop keeps
 * turning meanwhile.  One board per process.
 * @throws {VornError} when the bring-up fails ('ERR_FAIL', 'ERR_TIMEOUT') or
 *   the board is already open ('ERR_STATE').
 */
export function open(options?: OpenOptions): Promise<Modem>;
