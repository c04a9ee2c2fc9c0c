'use strict';
// vorn_open's address: stored as UTF-8 of at most 63 bytes, whole characters
// only, and an empty text selecting the built-in default server.  What was
// stored shows in the connect command the next vorn_send makes the modem
// receive.

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadDriver, lastConnect } = require('./support');

const { sim, vorn } = loadDriver();

test.after(() => vorn.vorn_close());

// Connects with what vorn_open stored; the outcome does not matter here
// (addresses off the loopback interface are refused by the simulated modem).
function storedServer() {
  try {
    vorn.vorn_send('x');
  } catch (err) {
    if (!(err instanceof TypeError)) throw err;
  }
  return lastConnect(sim);
}

test('the stored address', async (t) => {
  const cases = [
    { name: 'an empty text gives the default server and port 8501', address: '', host: 'localhost', port: 8501 },
    { name: '100 characters keep the first 63', address: 'h'.repeat(100), host: 'h'.repeat(63), port: 7 },
    { name: 'a character across byte 63 is left out', address: 'h'.repeat(62) + 'é', host: 'h'.repeat(62), port: 7 },
    { name: 'a character ending at byte 63 is kept', address: 'h'.repeat(61) + 'é', host: 'h'.repeat(61) + 'é', port: 7 },
    { name: 'a number gives its decimal text', address: 12345, host: '12345', port: 7 },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      assert.equal(vorn.vorn_open(c.address, 7), undefined);
      const stored = storedServer();
      assert.equal(stored.host, c.host);
      assert.equal(stored.port, c.port);
    });
  }
});

test('too few arguments or a failing conversion leave the stored server and the link alone', async (t) => {
  vorn.vorn_open('192.0.2.44', 4444);
  const throwing = { toString() { throw new RangeError('no text'); }, valueOf() { throw new RangeError('no number'); } };
  const cases = [
    { name: 'no argument', args: [], error: { name: 'TypeError', message: 'Invalid Arguments' } },
    { name: 'one argument', args: ['127.0.0.1'], error: { name: 'TypeError', message: 'Invalid Arguments' } },
    { name: 'an address whose conversion throws', args: [throwing, 80], error: { name: 'RangeError', message: 'no text' } },
    { name: 'a port whose conversion throws', args: ['127.0.0.1', throwing], error: { name: 'RangeError', message: 'no number' } },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const bringUps = sim.log('thread-start').length;
      assert.throws(() => vorn.vorn_open(...c.args), c.error);
      // No bring-up ran: no receive thread was started.
      assert.equal(sim.log('thread-start').length, bringUps);
      assert.deepEqual(storedServer(), { host: '192.0.2.44', port: 4444, line: 'at+kdnp=192.0.2.44,,4444,1,' });
    });
  }
});
