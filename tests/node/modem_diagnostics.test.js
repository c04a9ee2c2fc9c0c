'use strict';
// vorn/modem keeps the script's standard output its own: the driver's
// diagnostic texts become 'diagnostic' events, or go to standard error when
// nobody listens, and a failed call's error says what the driver diagnosed.
// Each case runs in a child process, whose two streams are read apart.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { ROOT, runScript } = require('./support');

const SIM = JSON.stringify(path.join(ROOT, 'sim', 'node'));
const MODEM = JSON.stringify(path.join(ROOT, 'modem.js'));

// The script prints one JSON object on standard output; nothing else may
// appear there.
const cases = [
  {
    name: 'open and close with nobody listening',
    body: `
      const modem = await open();
      await modem.status();
      await modem.close();
      out({ ok: true });`,
    result: { ok: true },
    stderr: /lte_close:1334\nlte_close:1336\n/,
  },
  {
    name: "open and close with a 'diagnostic' listener",
    body: `
      const modem = await open();
      const heard = [];
      modem.on('diagnostic', (d) => heard.push(d));
      await modem.close();
      out({ heard });`,
    result: {
      heard: [
        { stream: 'stdout', text: 'lte_close:1334' },
        { stream: 'stdout', text: 'lte_close:1336' },
      ],
    },
    stderr: /^$/,
  },
  {
    name: "a line over the bound with nobody listening for 'error'",
    body: `
      const server = require('net').createServer((s) => s.end('x'.repeat(100) + '\\nshort\\n'));
      await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
      const modem = await open({ maxLineBytes: 16 });
      modem.on('diagnostic', () => {});
      await modem.connect('127.0.0.1', server.address().port);
      const got = [];
      for await (const line of modem.lines()) got.push(line);
      await modem.close();
      server.close();
      out({ got });`,
    result: { got: ['short'] },
    stderr: /^vorn\/modem: a received line of 101 bytes was dropped: lines are delivered whole up to 16 bytes/,
  },
  {
    name: 'a bring-up on a board without /dev/i2c-1',
    body: `
      sim.reset({ i2cDevice: false });
      const err = await open().then(() => null, (e) => e);
      out({ code: err.code, message: err.message, diagnosis: err.diagnosis });`,
    result: (r) => {
      assert.match(r.diagnosis, /^\/dev\/i2c-1 does not exist: I2C is not enabled/);
      assert.equal(r.message, `open: the board did not come up: ${r.diagnosis}`);
      assert.equal(r.code, 'ERR_FAIL');
    },
    stderr: /I2C error\./,
  },
];

for (const c of cases) {
  test(`${c.name}: standard output holds only the script's JSON`, { timeout: 60000 }, async () => {
    const script = `
      const sim = require(${SIM});
      const { open } = require(${MODEM});
      const out = (value) => process.stdout.write(JSON.stringify(value) + '\\n');
      (async () => { ${c.body} })();`;
    const { code, signal, stdout, stderr } = await runScript(script, { limitMs: 50000 });
    assert.equal(signal, null, stdout + stderr);
    assert.equal(code, 0, stdout + stderr);
    const lines = stdout.split('\n').filter((line) => line !== '');
    assert.equal(lines.length, 1, stdout);
    const result = JSON.parse(lines[0]);
    if (typeof c.result === 'function') c.result(result);
    else assert.deepEqual(result, c.result);
    assert.match(stderr, c.stderr);
  });
}
