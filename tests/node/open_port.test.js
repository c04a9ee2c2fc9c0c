'use strict';
// vorn_open's port goes through the engine's integer conversion and keeps
// its low 32 bits; vorn_init and vorn_close ignore their arguments.

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadDriver, lastConnect } = require('./support');

const { sim, vorn } = loadDriver();

test.after(() => vorn.vorn_close());

test('the stored port', async (t) => {
  const cases = [
    { port: '8080', stored: 8080 },
    { port: 80.9, stored: 80 },
    { port: 'not a number', stored: 0 },
    { port: 2 ** 32 + 99, stored: 99 },
  ];
  for (const c of cases) {
    await t.test(`${JSON.stringify(c.port)} stores ${c.stored}`, () => {
      vorn.vorn_open('192.0.2.1', c.port);
      const before = lastConnect(sim);
      // The simulated modem refuses the address, after the command shows the port;
      // port 0 is refused by the driver before any command is written.
      assert.throws(() => vorn.vorn_send('x'), { name: 'TypeError', message: "Can't connect" });
      if (c.stored === 0) {
        assert.deepEqual(lastConnect(sim), before);
      } else {
        assert.deepEqual(lastConnect(sim), { host: '192.0.2.1', port: c.stored, line: `at+kdnp=192.0.2.1,,${c.stored},1,` });
      }
    });
  }
});

test('vorn_init and vorn_close ignore their arguments and bring the link up and down', () => {
  const count = (kind) => sim.log(kind).length;
  const starts = count('thread-start');
  assert.equal(vorn.vorn_init('extra', 1), undefined);
  assert.equal(count('thread-start'), starts + 1, 'vorn_init started a receive thread');
  const joins = count('thread-join');
  assert.equal(vorn.vorn_close(1, 2, 3), undefined);
  assert.equal(count('thread-join'), joins + 1, 'vorn_close stopped it');
});
