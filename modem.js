'use strict';
// require('vorn/modem'): the board as a Promise-based EventEmitter.
//
//   const { open } = require('vorn/modem');
//   const modem = await open();                       // bring-up off the loop
//   const socket = await modem.connect('203.0.113.7', 9000);
//   socket.write(Buffer.from([0x10, 0x00]));          // a stream.Duplex of bytes,
//   socket.on('data', (chunk) => { ... });            // or, as text lines:
//   for await (const line of modem.lines()) { ... }   // ends with the connection
//   await modem.close();
//
// Requiring this module does nothing to the board; open() brings it up.
// Every driver call runs on a thread of the addon's own (VornModem.node), one
// at a time in the order asked for, so a second call waits for the first
// instead of failing; received bytes (and the lines cut from them) come from
// one waiting thread.  The
// addon hands everything back in the order it happened: a call's outcome
// after the lines and diagnostics that came before it.  Failures reject with
// a VornError whose code names the driver's result code.

const { EventEmitter } = require('events');
const { Duplex } = require('stream');
const { loadAddon, claimInterface } = require('./find-addon');

const CODES = [
  'ERR_NONE',
  'ERR_FAIL',
  'ERR_INVALID',
  'ERR_CONNECTED',
  'ERR_NOT_CONNECTED',
  'ERR_NOCARRIER_0',
  'ERR_NOCARRIER_1',
  'ERR_NOCARRIER_2',
  'ERR_NOCARRIER_3',
  'ERR_STATE',
  'ERR_TIMEOUT',
];

const REASONS = {
  ERR_FAIL: 'the modem answered ERROR or the board did not respond on the bus (is the board powered and /dev/i2c-1 usable?)',
  ERR_INVALID: 'the request was refused as invalid',
  ERR_CONNECTED: 'a connection is already open; call disconnect() first',
  ERR_NOT_CONNECTED: 'no connection is open; call connect() first',
  ERR_NOCARRIER_0: 'the network ended the connection attempt (cause 0)',
  ERR_NOCARRIER_1: 'the network ended the connection attempt (cause 1)',
  ERR_NOCARRIER_2: 'the network ended the connection attempt (cause 2)',
  ERR_NOCARRIER_3: 'the network ended the connection attempt (cause 3)',
  ERR_STATE: 'the driver cannot do this now (is the board open and up?)',
  ERR_TIMEOUT: 'the modem did not answer in time',
};

const APN_STEPS = 14;

// Why a connection ended, by the addon's number.
const END_CAUSES = ['remote', 'disconnect', 'close', 'reset', 'shutdown', 'setupApn'];

// What the addon reports besides the outcome of a call.
const EVENT_LINE = 0;
const EVENT_END = 1;
const EVENT_OVERLONG = 2;
const EVENT_DIAGNOSTIC = 3;
const EVENT_DATA = 4;

// Received bytes a socket keeps unread before the board stops taking more
// (they then wait in the driver and the bridge, whose flow control holds
// the server back), and bytes written and not yet handed to the bridge
// beyond which write() returns false.
const READ_HIGH_WATER = 64 * 1024;
const WRITE_HIGH_WATER = 16 * 1024;

// The eDRX cycles the modem knows, by code, and the paging window's step:
// the values a setting reads back as.
const EDRX_CYCLES_S = [5.12, 10.24, 20.48, 40.96, 61.44, 81.92, 102.4, 122.88, 143.36, 163.84, 327.68, 655.36, 1310.72, 2621.44];

/** An error of the driver or of an argument, with the result code's name in `code`. */
class VornError extends Error {
  constructor(code, message) {
    super(message);
    this.name = 'VornError';
    this.code = code;
  }
}

const invalid = (message) => new VornError('ERR_INVALID', message);
const closed = (what) => new VornError('ERR_STATE', `${what}: the modem is closed`);

// A failed call: what failed and why.  The first text the driver printed on
// standard error during the call, when there was one, is the why (for
// instance "/dev/i2c-1 does not exist: ..."), and is kept in `diagnosis`.
const failure = (what, code, diagnosis) => {
  const name = CODES[code] || 'ERR_FAIL';
  const err = new VornError(name, `${what}: ${diagnosis || REASONS[name] || 'failed'}`);
  if (diagnosis) err.diagnosis = diagnosis;
  return err;
};

// Bytes of what a script sends: a string as UTF-8 (a lone surrogate becomes
// U+FFFD), a Buffer or any other byte view as its bytes, not copied.
function bytesOf(data) {
  if (typeof data === 'string') return Buffer.from(data, 'utf8');
  if (Buffer.isBuffer(data)) return data;
  if (ArrayBuffer.isView(data)) return Buffer.from(data.buffer, data.byteOffset, data.byteLength);
  return null;
}

function checkNumber(value, name, low, high, integer) {
  if (typeof value !== 'number' || !Number.isFinite(value) || (integer && !Number.isInteger(value))) {
    throw invalid(`${name} must be a${integer ? 'n integer' : ' finite'} number`);
  }
  if (value < low || value > high) throw invalid(`${name} must lie in ${low}..${high}`);
}

function checkText(value, name, max) {
  if (typeof value !== 'string' || value.length === 0) throw invalid(`${name} must be a non-empty string`);
  if (Buffer.byteLength(value) > max) throw invalid(`${name} must be at most ${max} bytes`);
  // Nothing that could end or reshape the modem command it goes into.
  if (/[\u0000-\u001f\u007f",;]/.test(value)) {
    throw invalid(`${name} must not hold control characters, quotes, commas or semicolons`);
  }
}

// A connect's host, port and options; its time limit.
function checkConnect(host, port, options) {
  if (options === null || typeof options !== 'object') throw invalid('connect: options must be an object');
  checkText(host, 'host', native.limits.hostMax);
  checkNumber(port, 'port', 1, 65535, true);
  const timeoutMs = options.timeoutMs ?? 4000;
  checkNumber(timeoutMs, 'timeoutMs', -1, 2 ** 31 - 1, true);
  return timeoutMs;
}

// A reported eDRX setting as the table's own values: the cycle the code
// stands for, and the window's whole number of steps.
const exactCycle = (seconds) =>
  seconds === 0 ? 0 : EDRX_CYCLES_S.reduce((best, c) => (Math.abs(c - seconds) < Math.abs(best - seconds) ? c : best));
const exactPtw = (seconds) => (seconds === 0 ? 0 : (Math.round(seconds / 1.28) * 128) / 100);

// What a Modem gives its socket: the modem's own calls, kept out of the
// socket's public face.
const kConnected = Symbol('connected');
const kData = Symbol('data');
const kEnded = Symbol('ended');
const kLinesRead = Symbol('linesRead');
const kWaiting = Symbol('waiting');

/**
 * The data connection as a stream.Duplex of Buffers (see modem.d.ts), made
 * by Modem.connect() and Modem.createConnection().
 */
class VornSocket extends Duplex {
  #ops; // the modem's calls: write(buf), hangUp(), hold(on), updateRef()
  #connecting = true;
  #open = false; // connected and its end not yet reported
  #endCause = null;
  #held = false; // the board's flow is held for this socket's reader
  #refed = true;
  #whenConnected = []; // writes and an end() asked for while connecting
  #idleMs = 0;
  #idleTimer = null;
  #bytesRead = 0;
  #bytesWritten = 0;

  constructor(ops, host, port) {
    super({
      allowHalfOpen: false,
      readableHighWaterMark: READ_HIGH_WATER,
      writableHighWaterMark: WRITE_HIGH_WATER,
    });
    this.#ops = ops;
    this.remoteAddress = host;
    this.remotePort = port;
    const update = () => setImmediate(() => this.#ops.updateRef());
    this.on('newListener', update);
    this.on('removeListener', update);
    this.on('resume', update);
    this.on('pause', update);
  }

  /** True until the connection is up (or has failed). */
  get connecting() {
    return this.#connecting;
  }

  get pending() {
    return !this.#open;
  }

  get readyState() {
    if (this.#connecting) return 'opening';
    if (this.readable && this.writable) return 'open';
    if (this.readable) return 'readOnly';
    if (this.writable) return 'writeOnly';
    return 'closed';
  }

  /**
   * How the connection ended, once it has: the cause of the modem's 'end'
   * event; null while it is open or before it was made.
   */
  get endCause() {
    return this.#endCause;
  }

  get bytesRead() {
    return this.#bytesRead;
  }

  get bytesWritten() {
    return this.#bytesWritten;
  }

  // Whether the script reads the socket as a stream ('data' or 'readable'
  // listeners, pipe(), resume(), async iteration), and so waits on it.
  get #reading() {
    return this.readableFlowing === true || this.listenerCount('readable') > 0;
  }

  // Whether the socket keeps the process alive: while it is read, unless unref()'d.
  get [kWaiting]() {
    return this.#open && this.#refed && this.#reading;
  }

  ref() {
    this.#refed = true;
    this.#ops.updateRef();
    return this;
  }

  unref() {
    this.#refed = false;
    this.#ops.updateRef();
    return this;
  }

  // As net.Socket has them; the modem's connection has no such settings.
  setNoDelay() {
    return this;
  }

  setKeepAlive() {
    return this;
  }

  address() {
    return {};
  }

  /**
   * 'timeout' after `ms` without a byte in either direction (0: never), as
   * net.Socket does; the socket stays open.  The timer does not keep the
   * process alive.
   */
  setTimeout(ms, callback) {
    checkNumber(ms, 'timeout', 0, 2 ** 31 - 1, false);
    this.#idleMs = ms;
    if (callback !== undefined) {
      if (ms === 0) this.off('timeout', callback);
      else this.once('timeout', callback);
    }
    this.#active();
    return this;
  }

  #active() {
    clearTimeout(this.#idleTimer);
    this.#idleTimer = null;
    if (this.#idleMs > 0 && !this.destroyed) {
      this.#idleTimer = setTimeout(() => this.emit('timeout'), this.#idleMs);
      this.#idleTimer.unref();
    }
  }

  [kConnected]() {
    this.#connecting = false;
    this.#open = true;
    this.#active();
    const waiting = this.#whenConnected.splice(0);
    process.nextTick(() => {
      if (this.destroyed) return;
      this.emit('connect');
      this.emit('ready');
      for (const run of waiting) run();
    });
  }

  // Bytes of the connection.  The socket keeps them until read; when the
  // script reads lines and not the socket, the socket keeps nothing and
  // never holds the flow, so a line reader is never held back by a socket
  // it does not read.
  [kData](chunk, linesRead) {
    if (this.destroyed || !this.#open) return;
    this.#bytesRead += chunk.length;
    this.#active();
    if (linesRead && !this.#reading) return;
    if (!this.push(chunk) && !linesRead) this.#hold(true);
  }

  [kLinesRead]() {
    if (this.#held) this.#hold(false);
  }

  // The connection ended (`cause` as the modem's 'end' event).  After a
  // hang-up of the far side the bytes still unread come first, then 'end'
  // and 'close'; an end this side made closes the socket now unless the
  // script is reading it to its end.
  [kEnded](cause) {
    if (!this.#open && !this.#connecting) return;
    this.#connecting = false;
    this.#open = false;
    this.#endCause = cause;
    clearTimeout(this.#idleTimer);
    if (this.#held) this.#hold(false);
    this.push(null);
    if (cause !== 'remote' && !this.#reading && !this.destroyed) this.destroy();
    this.#ops.updateRef();
  }

  #hold(on) {
    this.#held = on;
    this.#ops.hold(on);
  }

  _read() {
    if (this.#held) this.#hold(false);
  }

  _write(chunk, encoding, callback) {
    this.#send(chunk, callback);
  }

  _writev(chunks, callback) {
    const all = chunks.length === 1 ? chunks[0].chunk : Buffer.concat(chunks.map((c) => c.chunk));
    this.#send(all, callback);
  }

  // Hands the bytes to the board thread, which writes them as the
  // transmit FIFO makes room; what a write leaves (another call came
  // between its pieces) goes next.
  #send(bytes, callback) {
    if (this.#connecting) {
      this.#whenConnected.push(() => this.#send(bytes, callback));
      return;
    }
    if (bytes.length === 0) return callback();
    this.#ops.write(bytes).then(
      (sent) => {
        this.#bytesWritten += sent;
        if (sent > 0) this.#active();
        if (sent >= bytes.length || this.destroyed) return callback();
        this.#send(bytes.subarray(sent), callback);
      },
      (err) => callback(err),
    );
  }

  _final(callback) {
    if (this.#connecting) {
      this.#whenConnected.push(() => this._final(callback));
      return;
    }
    if (!this.#open) return callback();
    this.#ops.hangUp().then(() => callback(), callback);
  }

  _destroy(err, callback) {
    clearTimeout(this.#idleTimer);
    this.#whenConnected.length = 0;
    if (this.#held) this.#hold(false);
    if (!this.#open) return callback(err);
    this.#ops.hangUp().then(
      () => callback(err),
      (hangUpErr) => callback(err ?? hangUpErr),
    );
  }
}

let native = null;
let current = null;

// The text of a line without its terminator.
const withoutTerminator = (text) => text.replace(/\r?\n$/, '');

const done = () => ({ value: undefined, done: true });

let dispatch; // (modem, kind, a, b): an event of the addon to its Modem

class Modem extends EventEmitter {
  #open = true;
  #closing = null; // the promise of close(), once asked for
  #connected = false;
  #maxLineBytes;
  #subscribers = new Set(); // the lines() iterations in progress
  #locFeed = null; // the location reports being read, shared by the locations() iterations
  #locFinished = Promise.resolve(); // the last feed's end
  #queued = 0; // calls handed to the board thread; they settle in that order
  #settled = 0; // of those, the ones settled
  #socket = null; // the socket of the open connection
  #socketOps = {
    write: (bytes) => this.#call('write', 'write', [bytes, '', 0]).then(([sent]) => sent),
    hangUp: () => this.disconnect(),
    hold: (on) => native.hold(on),
    updateRef: () => this.#updateRef(),
  };

  static {
    dispatch = (modem, kind, a, b) => modem.#dispatch(kind, a, b);
  }

  constructor(maxLineBytes) {
    super();
    this.#maxLineBytes = maxLineBytes;
    this.on('newListener', () => setImmediate(() => this.#updateRef()));
    this.on('removeListener', () => this.#updateRef());
    this.createConnection = this.createConnection.bind(this);
  }

  /**
   * Queues one driver call; resolves with its values or rejects with a
   * VornError.  `hooks.queued(id)` runs once it is queued, `hooks.ok(values)`
   * and `hooks.fail(err, values)` as it settles, before anything else runs.
   */
  #call(op, what, args = [], hooks = {}) {
    if (!this.#open) return Promise.reject(closed(what));
    return new Promise((resolve, reject) => {
      const id = native.call(op, args, (code, values, diagnosis, released) => {
        this.#settled += 1;
        if (code === 0) {
          hooks.ok?.(values);
          return resolve(values);
        }
        const err = released
          ? new VornError('ERR_STATE', `${what}: ended by close() while it waited`)
          : failure(what, code, diagnosis);
        hooks.fail?.(err, values);
        reject(err);
      });
      this.#queued += 1;
      hooks.queued?.(id);
    });
  }

  // Whether the script reads the connection's lines.
  get #linesRead() {
    return this.listenerCount('line') > 0 || this.#subscribers.size > 0;
  }

  // The connection keeps the process alive only while it is open and
  // somebody waits for its lines or reads its socket.
  #updateRef() {
    if (!this.#open) return;
    let waiting = this.listenerCount('line') > 0 || (this.#socket?.[kWaiting] ?? false);
    for (const s of this.#subscribers) waiting ||= s.waiting.length > 0;
    native.refLines(this.#connected && waiting);
    if (this.#socket !== null && this.#linesRead) this.#socket[kLinesRead]();
  }

  #dispatch(kind, a, b) {
    if (kind === EVENT_LINE) this.#line(a);
    else if (kind === EVENT_END) this.#end(END_CAUSES[a] ?? 'remote', b ?? '');
    else if (kind === EVENT_OVERLONG) this.#overlong(a);
    else if (kind === EVENT_DIAGNOSTIC) this.#diagnostic(a, b ?? '');
    else if (kind === EVENT_DATA) this.#socket?.[kData](a, this.#linesRead);
  }

  #line(text) {
    const line = withoutTerminator(text);
    for (const s of this.#subscribers) {
      if (s.waiting.length > 0) s.waiting.shift()({ value: line, done: false });
      else s.ready.push(line);
    }
    this.emit('line', line);
    this.#updateRef();
  }

  // The connection ended; what was left of it without a line feed comes
  // first, as its last line.
  #end(cause, rest = '') {
    if (!this.#connected) return;
    if (rest !== '') this.#line(rest);
    this.#connected = false;
    for (const s of this.#subscribers) {
      s.ended = true;
      for (const resolve of s.waiting.splice(0)) resolve(done());
    }
    this.#subscribers.clear();
    const socket = this.#socket;
    this.#socket = null;
    this.#updateRef();
    socket?.[kEnded](cause);
    this.emit('end', { cause });
  }

  // A line over the bound was dropped; the connection goes on.  Said only
  // while the script reads lines: a stream of bytes has no lines to drop.
  #overlong(bytes) {
    if (!this.#linesRead) return;
    const limit = this.#maxLineBytes;
    const err = new VornError(
      'ERR_LINE_TOO_LONG',
      `a received line of ${bytes} bytes was dropped: lines are delivered whole up to ${limit} bytes ` +
        '(open({ maxLineBytes }) sets the bound)',
    );
    err.bytes = bytes;
    err.limit = limit;
    if (this.listenerCount('error') > 0) this.emit('error', err);
    else process.stderr.write(`vorn/modem: ${err.message}\n`);
  }

  // A text the driver printed: to the listeners, or where the driver would
  // have printed it, standard error instead of standard output.
  #diagnostic(stream, text) {
    if (this.listenerCount('diagnostic') > 0) {
      this.emit('diagnostic', { stream: stream === 2 ? 'stderr' : 'stdout', text: text.replace(/\n$/, '') });
    } else {
      process.stderr.write(text);
    }
  }

  /** Whether a data connection is open. */
  get connected() {
    return this.#connected;
  }

  async connect(host, port, options = {}) {
    const timeoutMs = checkConnect(host, port, options);
    const socket = new VornSocket(this.#socketOps, host, port);
    await this.#connectSocket(socket, host, port, timeoutMs);
    return socket;
  }

  /**
   * As net.createConnection: (options[, connectListener]) with options
   * { host, port, timeoutMs }, or (port[, host][, connectListener]).  The
   * socket comes at once and connects in the background: 'connect' and
   * 'ready' once up, or 'error' and 'close'.
   */
  createConnection(first, ...rest) {
    const listener = typeof rest[rest.length - 1] === 'function' ? rest.pop() : undefined;
    const options = first !== null && typeof first === 'object' ? first : { port: first, host: rest[0] };
    const host = options.host ?? 'localhost';
    const port = typeof options.port === 'string' && /^\d+$/.test(options.port) ? Number(options.port) : options.port;
    const timeoutMs = checkConnect(host, port, options);
    const socket = new VornSocket(this.#socketOps, host, port);
    if (listener !== undefined) socket.once('connect', listener);
    this.#connectSocket(socket, host, port, timeoutMs).catch((err) => socket.destroy(err));
    return socket;
  }

  #connectSocket(socket, host, port, timeoutMs) {
    return this.#call('connect', `connect to ${host}:${port}`, [host, '', port, timeoutMs], {
      // Before any byte of the connection, which the addon hands on after this.
      ok: () => {
        this.#connected = true;
        if (socket.destroyed) {
          // Given up while it connected: nobody is left to end it.
          this.disconnect().catch(() => {});
          return;
        }
        this.#socket = socket;
        socket[kConnected]();
        this.#updateRef();
      },
    });
  }

  async send(data, options = {}) {
    const bytes = bytesOf(data);
    if (bytes === null) throw invalid('send: data must be a string, a Buffer or a Uint8Array');
    const timeoutMs = options.timeoutMs ?? 1000;
    checkNumber(timeoutMs, 'timeoutMs', -1, 2 ** 31 - 1, true);
    const [sent] = await this.#call('send', 'send', [bytes, '', timeoutMs]);
    return sent;
  }

  lines() {
    const subscriber = { ready: [], waiting: [], ended: !this.#connected };
    if (!subscriber.ended) this.#subscribers.add(subscriber);
    const modem = this;
    return {
      [Symbol.asyncIterator]() {
        return this;
      },
      next() {
        if (subscriber.ready.length > 0) return Promise.resolve({ value: subscriber.ready.shift(), done: false });
        if (subscriber.ended) return Promise.resolve(done());
        const next = new Promise((resolve) => subscriber.waiting.push(resolve));
        modem.#updateRef();
        return next;
      },
      return() {
        subscriber.ended = true;
        subscriber.ready.length = 0;
        modem.#subscribers.delete(subscriber);
        for (const resolve of subscriber.waiting.splice(0)) resolve(done());
        modem.#updateRef();
        return Promise.resolve(done());
      },
    };
  }

  async disconnect() {
    await this.#call('disconnect', 'disconnect');
    this.#end('disconnect');
  }

  async status() {
    const [ind2, ind3, ind7] = await this.#call('status', 'status');
    return { ind2, ind3, ind7 };
  }

  async getEdrx() {
    const [enabled, cycleS, ptwS] = await this.#call('getEdrx', 'getEdrx');
    return { enabled: enabled === 1, cycleS: exactCycle(cycleS), ptwS: exactPtw(ptwS) };
  }

  async setEdrx(settings) {
    const { enabled, cycleS = 5.12, ptwS = 1.28 } = settings ?? {};
    if (typeof enabled !== 'boolean') throw invalid('setEdrx: enabled must be true or false');
    if (enabled) {
      checkNumber(cycleS, 'cycleS', 5.12, 2621.44, false);
      checkNumber(ptwS, 'ptwS', 1.28, 20.48, false);
    }
    await this.#call('setEdrx', 'setEdrx', ['', '', enabled ? 1 : 0, cycleS, ptwS]);
  }

  async getPsm() {
    const [enabled, tauS, activeS] = await this.#call('getPsm', 'getPsm');
    return { enabled: enabled === 1, tauS, activeS };
  }

  async setPsm(settings) {
    const { enabled, tauS = 0, activeS = 0 } = settings ?? {};
    if (typeof enabled !== 'boolean') throw invalid('setPsm: enabled must be true or false');
    if (enabled) {
      checkNumber(tauS, 'tauS', 0, 35712000, true);
      checkNumber(activeS, 'activeS', 0, 11160, true);
    }
    await this.#call('setPsm', 'setPsm', ['', '', enabled ? 1 : 0, tauS, activeS]);
  }

  async setupApn(settings, options = {}) {
    const { apn, pdpType = 'IPV4V6' } = settings ?? {};
    const { apnMax, apnTextsMax } = native.limits;
    checkText(apn, 'apn', apnMax);
    checkText(pdpType, 'pdpType', apnTextsMax);
    if (Buffer.byteLength(apn) + Buffer.byteLength(pdpType) > apnTextsMax) {
      throw invalid(`apn and pdpType must be at most ${apnTextsMax} bytes together`);
    }
    const { onProgress } = options ?? {};
    if (onProgress !== undefined && typeof onProgress !== 'function') {
      throw invalid('setupApn: onProgress must be a function');
    }
    // Steps of this call only, each once and in order; the first exception
    // of the callback ends the reports and becomes the call's outcome.
    let reported = 0;
    let thrown = null;
    const report = (step) => {
      while (thrown === null && reported < Math.min(step, APN_STEPS)) {
        reported += 1;
        if (onProgress === undefined) continue;
        try {
          onProgress({ step: reported, total: APN_STEPS });
        } catch (err) {
          thrown = { err };
        }
      }
    };
    let id = 0;
    // The call's run begins once the calls ahead of it have ended; their
    // outcomes reach the script on the loop, maybe after a poll saw this
    // run's first step, so the reports also wait until those have settled.
    const ahead = this.#queued;
    const poll = setInterval(() => {
      if (this.#settled >= ahead) report(native.apnStep(id));
    }, 10);
    try {
      await this.#call('setupApn', 'setupApn', [pdpType, apn], {
        queued: (queuedId) => (id = queuedId),
        ok: () => report(APN_STEPS),
        fail: (err, values) => {
          // The driver's counter stands one past the step that ran last;
          // a call refused before its first step has no step.
          const step = values[0] - 1;
          if (step >= 1 && step <= APN_STEPS) {
            report(step);
            err.step = step;
            err.message += ` (at step ${step} of ${APN_STEPS})`;
          }
        },
      });
    } catch (err) {
      if (thrown === null) throw err;
    } finally {
      clearInterval(poll);
    }
    if (thrown !== null) throw thrown.err;
  }

  locations() {
    const modem = this;
    const sub = { ready: [], waiting: [], done: false, error: null, feed: null };
    return {
      [Symbol.asyncIterator]() {
        return this;
      },
      next() {
        if (sub.ready.length > 0) return Promise.resolve({ value: sub.ready.shift(), done: false });
        if (sub.error !== null) {
          const { error } = sub;
          sub.error = null;
          sub.done = true;
          return Promise.reject(error);
        }
        if (sub.done || !modem.#open) {
          sub.done = true;
          return Promise.resolve(done());
        }
        if (sub.feed === null) modem.#locJoin(sub);
        return new Promise((resolve, reject) => sub.waiting.push({ resolve, reject }));
      },
      async return() {
        sub.done = true;
        sub.ready.length = 0;
        for (const { resolve } of sub.waiting.splice(0)) resolve(done());
        if (sub.feed !== null) await modem.#locLeave(sub.feed, sub);
        return done();
      },
    };
  }

  // One reading of the reports for every iteration that wants them: started
  // with the first, stopped once the last has left.
  #locJoin(sub) {
    let feed = this.#locFeed;
    if (feed === null) {
      feed = { subs: new Set() };
      const previous = this.#locFinished;
      feed.finished = previous.then(() => this.#locPump(feed));
      this.#locFeed = feed;
      this.#locFinished = feed.finished;
    }
    feed.subs.add(sub);
    sub.feed = feed;
  }

  async #locLeave(feed, sub) {
    feed.subs.delete(sub);
    if (feed.subs.size > 0) return;
    if (this.#locFeed === feed) this.#locFeed = null;
    await feed.finished;
  }

  // Ends the iterations of a feed: each waiting next() resolves as done, or
  // rejects with `error`; one that is not waiting gets the error at its next.
  #locEnd(feed, error = null) {
    for (const sub of feed.subs) {
      const waiting = sub.waiting.splice(0);
      if (error !== null && waiting.length === 0) {
        sub.error = error;
        continue;
      }
      sub.done = true;
      for (const { resolve, reject } of waiting) {
        if (error === null) resolve(done());
        else reject(error);
      }
    }
    feed.subs.clear();
  }

  async #locPump(feed) {
    let started = false;
    try {
      if (feed.subs.size === 0) return;
      await this.#call('locStart', 'locations');
      started = true;
      while (feed.subs.size > 0 && this.#open) {
        let values;
        try {
          // Each read waits up to 300 ms on the board thread for a position.
          values = await this.#call('locReceive', 'locations');
        } catch {
          continue;
        }
        const [latitude, longitude, time] = values;
        // A receiver without a fix yet reports 0, 0: not a position.
        if (latitude === 0 && longitude === 0) continue;
        for (const sub of feed.subs) {
          const fix = { latitude, longitude, time: new Date(time * 1000) };
          if (sub.waiting.length > 0) sub.waiting.shift().resolve({ value: fix, done: false });
          else sub.ready.push(fix);
        }
      }
    } catch (err) {
      this.#locEnd(feed, err);
    } finally {
      if (this.#locFeed === feed) this.#locFeed = null;
      this.#locEnd(feed);
      if (started && this.#open) await this.#call('locStop', 'locations').catch(() => {});
    }
  }

  async reset() {
    await this.#call('reset', 'reset');
  }

  async shutdown() {
    await this.#call('shutdown', 'shutdown');
  }

  /**
   * Closes the driver once every call asked for before has run; a call that
   * waits without a limit is ended instead of waited for.  Every close()
   * resolves when the board is closed.
   */
  close() {
    this.#closing ??= (async () => {
      native.release();
      const closing = this.#call('close', 'close');
      this.#open = false;
      await closing.catch(() => {});
      this.#end('close');
      this.#subscribers.clear();
      if (this.#locFeed !== null) this.#locEnd(this.#locFeed);
      await new Promise((resolve) => native.stop(resolve));
      current = null;
    })();
    return this.#closing;
  }
}

/** Brings the board up on a thread of the addon's own and resolves with the Modem. */
async function open(options = {}) {
  if (options === null || typeof options !== 'object') throw invalid('open: options must be an object');
  const refused = claimInterface("require('vorn/modem')");
  if (refused !== null) throw new VornError('ERR_STATE', `open: ${refused}`);
  native ??= loadAddon('VornModem.node');
  const maxLineBytes = options.maxLineBytes ?? native.limits.maxLineBytes;
  checkNumber(maxLineBytes, 'maxLineBytes', 1, native.limits.maxLineBytesLimit, true);
  if (current !== null) throw new VornError('ERR_STATE', 'open: the board is already open in this process');
  const modem = new Modem(maxLineBytes);
  current = modem;
  try {
    native.start((kind, a, b) => dispatch(modem, kind, a, b), maxLineBytes);
  } catch (err) {
    current = null;
    throw new VornError('ERR_STATE', `open: ${err.message}`);
  }
  await new Promise((resolve, reject) => {
    native.call('open', [], (code, values, diagnosis) => {
      if (code === 0) return resolve();
      const err = failure('open: the board did not come up', code, diagnosis);
      native.call('close', [], () => {});
      native.stop(() => {
        current = null;
        reject(err);
      });
    });
  });
  return modem;
}

module.exports = { open, VornError, Modem, VornSocket, CODES };
