'use strict';
// vorn/modem: APN provisioning reports the steps of its own call only, each
// once and in order, with or without a callback; a failure names its step,
// a throwing callback becomes the call's outcome.  The texts' bounds are the
// driver's own.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { ROOT } = require('./support');

const sim = require(path.join(ROOT, 'sim', 'node'));
const { open, VornError } = require(path.join(ROOT, 'modem.js'));

const ALL_STEPS = Array.from({ length: 14 }, (_, i) => i + 1);
const APN_MAX = 234; // LTE_APN_MAX of the C header
const HOST_MAX = 253; // LTE_HOST_MAX

let modem;

test.before(async () => {
  modem = await open();
});

test.after(async () => {
  await modem?.close();
});

test('setupApn without onProgress resolves and the event loop keeps turning', { timeout: 20000 }, async () => {
  let ticks = 0;
  const timer = setInterval(() => ++ticks, 5);
  try {
    await modem.setupApn({ apn: 'internet.example' });
  } finally {
    clearInterval(timer);
  }
  assert.ok(ticks > 0);
});

test('calls queued together each report their own fourteen steps, no earlier run\'s', { timeout: 30000 }, async () => {
  // A run that leaves the driver's counter at its end, then two calls
  // queued behind a slow status query.
  await modem.setupApn({ apn: 'first.example' });
  sim.on('at+cind?', ['+CIND: 5,4,1,0,0,0,1,0', 'OK'], 300, 1);
  const order = [];
  const steps = { a: [], b: [] };
  const status = modem.status().then(() => order.push('status'));
  const a = modem
    .setupApn({ apn: 'a.example' }, { onProgress: ({ step }) => (steps.a.push(step), order.push(`a${step}`)) })
    .then(() => order.push('a done'));
  const b = modem
    .setupApn({ apn: 'b.example' }, { onProgress: ({ step }) => (steps.b.push(step), order.push(`b${step}`)) })
    .then(() => order.push('b done'));
  await Promise.all([status, a, b]);
  assert.deepEqual(steps, { a: ALL_STEPS, b: ALL_STEPS });
  // Nothing of a call is reported before the call ahead of it has ended.
  assert.ok(order.indexOf('a1') > order.indexOf('status'), order.join(' '));
  assert.ok(order.indexOf('b1') > order.indexOf('a done'), order.join(' '));
});

test('a failing step rejects with that step, reported up to it', { timeout: 20000 }, async () => {
  sim.on('AT+CGDCONT=1', ['ERROR']);
  const steps = [];
  const err = await modem.setupApn({ apn: 'internet.example' }, { onProgress: ({ step }) => steps.push(step) }).then(
    () => assert.fail('resolved'),
    (e) => e,
  );
  sim.clearRules();
  assert.ok(err instanceof VornError, String(err));
  assert.ok(Number.isInteger(err.step) && err.step >= 1 && err.step <= 14, String(err.step));
  assert.match(err.message, new RegExp(`at step ${err.step} of 14`));
  assert.deepEqual(steps, ALL_STEPS.slice(0, err.step));
});

test('an exception thrown by onProgress rejects that call with it and ends its reports', { timeout: 20000 }, async () => {
  const boom = new Error('boom');
  const steps = [];
  await assert.rejects(
    modem.setupApn(
      { apn: 'internet.example' },
      {
        onProgress: ({ step }) => {
          steps.push(step);
          if (step === 3) throw boom;
        },
      },
    ),
    (err) => err === boom,
  );
  assert.deepEqual(steps, [1, 2, 3]);
  // The board is free again: the next call runs.
  await modem.status();
});

test('the texts are bounded by the driver\'s own limits', { timeout: 20000 }, async (t) => {
  const cases = [
    { name: `an APN of ${APN_MAX} bytes is sent`, call: () => modem.setupApn({ apn: 'a'.repeat(APN_MAX), pdpType: 'IP' }), sent: true },
    { name: `an APN of ${APN_MAX + 1} bytes is refused`, call: () => modem.setupApn({ apn: 'a'.repeat(APN_MAX + 1) }), sent: false },
    { name: 'an APN and a PDP type over 240 bytes together are refused', call: () => modem.setupApn({ apn: 'a'.repeat(APN_MAX), pdpType: 'IPV4V6X' }), sent: false },
    { name: `a host of ${HOST_MAX} bytes is sent`, call: () => modem.connect('h'.repeat(HOST_MAX), 9000), sent: true },
    { name: `a host of ${HOST_MAX + 1} bytes is refused`, call: () => modem.connect('h'.repeat(HOST_MAX + 1), 9000), sent: false },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      sim.clearCommands();
      const outcome = await c.call().then(() => 'resolved', (err) => err.code);
      if (c.sent) assert.ok(sim.commands().length > 0, 'nothing reached the modem');
      else assert.deepEqual([outcome, sim.commands()], ['ERR_INVALID', []]);
    });
  }
});

test('a provisioning asked for once close() was called rejects with ERR_STATE and no step', { timeout: 20000 }, async () => {
  const provision = () => modem.setupApn({ apn: 'internet.example' }).then(() => assert.fail('resolved'), (e) => e);
  const closing = modem.close();
  const during = provision();
  await closing;
  for (const err of [await during, await provision()]) {
    assert.equal(err.code, 'ERR_STATE');
    assert.equal(err.step, undefined);
    assert.doesNotMatch(err.message, /step/);
  }
  modem = null;
});
