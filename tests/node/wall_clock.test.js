'use strict';
// The line waiter and the driver's waits under it do not follow the wall
// clock: with the simulated board's wall clock stepped back an hour, forward
// a day and forward thirty days while a receive waits, the server's lines
// (a short one, and one longer than the driver's receive ring, which only
// the waiter's periodic drain brings in) arrive as they do without a step.

const test = require('node:test');
const assert = require('node:assert/strict');
const { setTimeout: sleep } = require('node:timers/promises');
const { loadDriver, waitFor, openOnServer, closeOnServer } = require('./support');

const { sim, vorn } = loadDriver();
const receive = () => new Promise((resolve) => vorn.vorn_receive(resolve));

const HOUR_MS = 3600 * 1000;
const DAY_MS = 24 * HOUR_MS;

let server;

test.before(async () => {
  server = await openOnServer(vorn);
});

test.after(() => closeOnServer(vorn, server));

test('lines reach a waiting receive whatever the wall clock does meanwhile', { timeout: 30000 }, async (t) => {
  const steps = [
    { name: 'back an hour', deltaMs: -HOUR_MS },
    { name: 'forward a day', deltaMs: DAY_MS },
    { name: 'forward thirty days', deltaMs: 30 * DAY_MS },
  ];
  const long = 'y'.repeat(6000) + '\n';
  for (const step of steps) {
    await t.test(step.name, async () => {
      const pending = [receive(), receive()];
      await sleep(30); // the receives wait
      const wallBefore = sim.epochMs();
      const boardBefore = sim.nowUs();
      sim.shiftWallClock(step.deltaMs);
      const moved = sim.epochMs() - wallBefore - (sim.nowUs() - boardBefore) / 1000;
      assert.ok(Math.abs(moved - step.deltaMs) < 1000, `the wall clock moved by ${moved} ms`);
      server.socket.write('short\n');
      await sleep(50);
      server.socket.write(long);
      const lines = [];
      pending.forEach((p, i) => p.then((line) => (lines[i] = line)));
      await waitFor(() => lines[0] !== undefined && lines[1] !== undefined, 5000, 'both lines');
      assert.deepEqual(lines, ['short\n', long]);
      sim.shiftWallClock(-step.deltaMs);
    });
  }
});

test('shiftWallClock refuses what is no step and leaves the clock alone', () => {
  const rows = [
    ['no delta', [], TypeError],
    ['a delta as text', ['1000'], TypeError],
    ['a fractional delta', [1.5], RangeError],
    ['a step of two centuries', [200 * 366 * DAY_MS], RangeError],
    ['NaN', [NaN], RangeError],
  ];
  for (const [what, args, expected] of rows) {
    const before = sim.epochMs() - sim.nowUs() / 1000;
    assert.throws(
      () => sim.shiftWallClock(...args),
      (err) => err instanceof expected && err.message.startsWith('shiftWallClock: '),
      what,
    );
    const after = sim.epochMs() - sim.nowUs() / 1000;
    assert.ok(Math.abs(after - before) < 1000, `${what}: the wall clock moved`);
  }
});
