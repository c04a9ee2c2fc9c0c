'use strict';
// require('vorn/modem'): the board as a Promise-based EventEmitter.
//
//   const { open } = require('vorn/modem');
//   const modem = await open();                       // bring-up off the loop
//   await modem.connect('203.0.113.7', 9000);
//   await modem.send('hello\n');
//   for await (const line of modem.lines()) { ... }   // ends with the connection
//   await modem.close();
//
// Requiring this module does nothing to the board; open() brings it up.
// Every driver call runs on a thread of the addon's own (VornModem.node), one
// at a time in the order asked for, so a second call waits for the first
// instead of failing; received lines come from one waiting thread.  Failures
// reject with a VornError whose code names the driver's result code.

const { EventEmitter } = require('events');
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

/** An error of the driver or of an argument, with the result code's name in `code`. */
class VornError extends Error {
  constructor(code, message) {
    super(message);
    this.name = 'VornError';
    this.code = code;
  }
}

const invalid = (message) => new VornError('ERR_INVALID', message);
const failure = (what, code) => {
  const name = CODES[code] || 'ERR_FAIL';
  return new VornError(name, `${what}: ${REASONS[name] || 'failed'}`);
};

// Bytes of what a script sends: a string as UTF-8 (a lone surrogate becomes
// U+FFFD), a Buffer or any other byte view as its bytes.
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

let native = null;
let current = null;

// The text of a line without its terminator.
const withoutTerminator = (text) => text.replace(/\r?\n$/, '');

class Modem extends EventEmitter {
  #open = true;
  #connected = false;
  #subscribers = new Set(); // the lines() iterations in progress

  constructor() {
    super();
    this.on('newListener', () => setImmediate(() => this.#updateRef()));
    this.on('removeListener', () => this.#updateRef());
  }

  /** Queues one driver call; resolves with its values or rejects with a VornError. */
  #call(op, what, args = []) {
    if (!this.#open) return Promise.reject(new VornError('ERR_STATE', `${what}: the modem is closed`));
    return new Promise((resolve, reject) => {
      native.call(op, args, (code, values) => {
        if (code === 0) resolve(values);
        else reject(failure(what, code));
      });
    });
  }

  // Line delivery keeps the process alive only while a connection is open
  // and somebody waits for its lines.
  #updateRef() {
    if (!this.#open) return;
    let waiting = this.listenerCount('line') > 0;
    for (const s of this.#subscribers) waiting ||= s.waiting.length > 0;
    native.refLines(this.#connected && waiting);
  }

  _line(text) {
    const line = withoutTerminator(text);
    for (const s of this.#subscribers) {
      if (s.waiting.length > 0) s.waiting.shift()({ value: line, done: false });
      else s.ready.push(line);
    }
    this.emit('line', line);
    this.#updateRef();
  }

  _end(cause, rest = '') {
    if (!this.#connected) return;
    if (rest !== '') this._line(rest);
    this.#connected = false;
    for (const s of this.#subscribers) {
      s.ended = true;
      for (const resolve of s.waiting.splice(0)) resolve({ value: undefined, done: true });
    }
    this.#subscribers.clear();
    this.#updateRef();
    this.emit('end', { cause });
  }

  /** Whether a data connection is open. */
  get connected() {
    return this.#connected;
  }

  async connect(host, port, options = {}) {
    checkText(host, 'host', 255);
    checkNumber(port, 'port', 1, 65535, true);
    const timeoutMs = options.timeoutMs ?? 4000;
    checkNumber(timeoutMs, 'timeoutMs', -1, 2 ** 31 - 1, true);
    await this.#call('connect', `connect to ${host}:${port}`, [host, '', port, timeoutMs]);
    this.#connected = true;
    this.#updateRef();
  }

  async send(data, options = {}) {
    const bytes = bytesOf(data);
    if (bytes === null) throw invalid('send: data must be a string, a Buffer or a Uint8Array');
    const timeoutMs = options.timeoutMs ?? 1000;
    checkNumber(timeoutMs, 'timeoutMs', -1, 2 ** 31 - 1, true);
    if (bytes.length === 0) return 0;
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
        if (subscriber.ended) return Promise.resolve({ value: undefined, done: true });
        const next = new Promise((resolve) => subscriber.waiting.push(resolve));
        modem.#updateRef();
        return next;
      },
      return() {
        subscriber.ended = true;
        subscriber.ready.length = 0;
        modem.#subscribers.delete(subscriber);
        for (const resolve of subscriber.waiting.splice(0)) resolve({ value: undefined, done: true });
        modem.#updateRef();
        return Promise.resolve({ value: undefined, done: true });
      },
    };
  }

  async disconnect() {
    await this.#call('disconnect', 'disconnect').catch(() => {});
    this._end('disconnect');
  }

  async status() {
    const [ind2, ind3, ind7] = await this.#call('status', 'status');
    return { ind2, ind3, ind7 };
  }

  async getEdrx() {
    const [enabled, cycleS, ptwS] = await this.#call('getEdrx', 'getEdrx');
    return { enabled: enabled === 1, cycleS, ptwS };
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
    checkText(apn, 'apn', 200);
    checkText(pdpType, 'pdpType', 16);
    const { onProgress } = options;
    if (onProgress !== undefined && typeof onProgress !== 'function') {
      throw invalid('setupApn: onProgress must be a function');
    }
    let reported = 0;
    const report = (step) => {
      for (; reported < Math.min(step, APN_STEPS); ) onProgress?.({ step: ++reported, total: APN_STEPS });
    };
    const poll = setInterval(() => report(native.apnStep()), 10);
    try {
      await this.#call('setupApn', 'setupApn', [pdpType, apn]);
      report(APN_STEPS);
    } catch (err) {
      const step = native.apnStep() - 1;
      err.step = step;
      err.message += ` (at step ${step} of ${APN_STEPS})`;
      throw err;
    } finally {
      clearInterval(poll);
    }
  }

  locations() {
    const modem = this;
    let started = null;
    let stopped = false;
    const stop = async () => {
      if (stopped) return;
      stopped = true;
      if (started) await started.then(() => modem.#call('locStop', 'locations').catch(() => {}), () => {});
    };
    return {
      [Symbol.asyncIterator]() {
        return this;
      },
      async next() {
        if (stopped) return { value: undefined, done: true };
        started ??= modem.#call('locStart', 'locations');
        await started;
        // Each read waits up to 300 ms on the board thread for a position.
        while (!stopped) {
          try {
            const [latitude, longitude, time] = await modem.#call('locReceive', 'locations');
            return { value: { latitude, longitude, time: new Date(time * 1000) }, done: false };
          } catch (err) {
            if (!modem.#open) throw err;
          }
        }
        return { value: undefined, done: true };
      },
      async return() {
        await stop();
        return { value: undefined, done: true };
      },
    };
  }

  async reset() {
    await this.#call('reset', 'reset');
  }

  async shutdown() {
    await this.#call('shutdown', 'shutdown');
  }

  /** Closes the driver once every call asked for before has run. */
  async close() {
    if (!this.#open) return;
    const closing = this.#call('close', 'close');
    this.#open = false;
    await closing.catch(() => {});
    this._end('close');
    this.#subscribers.clear();
    await new Promise((resolve) => native.stop(resolve));
    current = null;
  }
}

/** Brings the board up on a thread of the addon's own and resolves with the Modem. */
async function open(options = {}) {
  if (options === null || typeof options !== 'object') throw invalid('open: options must be an object');
  if (current !== null) throw new VornError('ERR_STATE', 'open: the board is already open in this process');
  const refused = claimInterface("require('vorn/modem')");
  if (refused !== null) throw new VornError('ERR_STATE', `open: ${refused}`);
  native ??= loadAddon('VornModem.node');
  const modem = new Modem();
  current = modem;
  try {
    native.start(
      (text) => modem._line(text),
      (rest) => modem._end('remote', rest),
    );
  } catch (err) {
    current = null;
    throw new VornError('ERR_STATE', `open: ${err.message}`);
  }
  await new Promise((resolve, reject) => {
    native.call('open', [], (code) => {
      if (code === 0) return resolve();
      const err = failure('open', code);
      err.message = `open: the board did not come up: ${REASONS[err.code] || 'failed'}`;
      native.call('close', [], () => {});
      native.stop(() => {
        current = null;
        reject(err);
      });
    });
  });
  return modem;
}

module.exports = { open, VornError, Modem, CODES };
