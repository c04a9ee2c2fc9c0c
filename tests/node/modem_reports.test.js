'use strict';
// vorn/modem: what the modem reports reaches the script as the values the
// settings stand for: eDRX times exactly as in the table, GNSS positions
// without the receiver's no-fix reports, shared by every iteration.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { ROOT } = require('./support');

const sim = require(path.join(ROOT, 'sim', 'node'));
const { open } = require(path.join(ROOT, 'modem.js'));

let modem;

test.before(async () => {
  modem = await open();
});

test.after(async () => {
  await modem?.close();
});

test('eDRX reads back as the exact values of its table', { timeout: 20000 }, async (t) => {
  const cases = [
    { set: [20.48, 5.12], get: [20.48, 5.12] },
    { set: [5.12, 1.28], get: [5.12, 1.28] },
    { set: [2621.44, 20.48], get: [2621.44, 20.48] },
    { set: [102.4, 2.56], get: [102.4, 2.56] },
    // Requests round up to the next cycle, and to the nearest window step.
    { set: [6, 2.5], get: [10.24, 2.56] },
    { set: [1000, 12.9], get: [1310.72, 12.8] },
  ];
  for (const c of cases) {
    await t.test(`${c.set[0]} s / ${c.set[1]} s`, async () => {
      await modem.setEdrx({ enabled: true, cycleS: c.set[0], ptwS: c.set[1] });
      const { enabled, cycleS, ptwS } = await modem.getEdrx();
      assert.equal(enabled, true);
      assert.ok(cycleS === c.get[0] && ptwS === c.get[1], `${cycleS} / ${ptwS}`);
      assert.equal(JSON.stringify({ cycleS, ptwS }), JSON.stringify({ cycleS: c.get[0], ptwS: c.get[1] }));
    });
  }
});

test('locations() skips no-fix reports, and two iterations share the positions', { timeout: 30000 }, async () => {
  sim.clearCommands();
  const take = async (count) => {
    const fixes = [];
    for await (const fix of modem.locations()) {
      fixes.push(fix);
      if (fixes.length === count) break;
    }
    return fixes;
  };
  // The simulated receiver has no fix in its first second, then one a second.
  const [a, b] = await Promise.all([take(2), take(3)]);
  for (const fix of [...a, ...b]) {
    assert.ok(Math.abs(fix.latitude - 35.65) < 0.01 && Math.abs(fix.longitude - 139.76) < 0.01, JSON.stringify(fix));
    assert.ok(fix.time instanceof Date);
  }
  assert.deepEqual(a.map((f) => f.latitude), b.slice(0, 2).map((f) => f.latitude));
  // One start for both, one stop once the last one left.
  assert.deepEqual(
    sim.commands().filter((c) => c.startsWith('at+klbs')),
    ['at+klbs=1', 'at+klbs=0'],
  );
  // A later iteration starts the reports afresh.
  assert.equal((await take(1)).length, 1);
});
