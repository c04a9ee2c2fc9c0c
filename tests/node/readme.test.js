'use strict';
// The README's vorn/modem example runs as pasted: it is a CommonJS script
// (no top-level await), and on the simulated board, with the example's
// server address swapped for a loopback echo server's, it gets its reply,
// reads the settings and closes.

const test = require('node:test');
const assert = require('node:assert/strict');
const Module = require('node:module');
const net = require('node:net');
const vm = require('node:vm');
const { readmeExample, runInApp } = require('./readme_examples');

const ADDRESS = "'192.0.2.10', 8501";

const MODEM_EXAMPLE = readmeExample("**New code: `require('vorn/modem')`**");

test('the vorn/modem example is a CommonJS script', () => {
  assert.doesNotThrow(() => new vm.Script(Module.wrap(MODEM_EXAMPLE), { filename: 'README.md' }));
});

test('the vorn/modem example runs on the simulated board', async () => {
  assert.ok(MODEM_EXAMPLE.includes(ADDRESS), `the example connects to ${ADDRESS}`);
  const server = net.createServer((c) => c.pipe(c));
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  try {
    // The echo server runs in this process, so the example runs beside it.
    const script = "require('vorn/sim');\n" + MODEM_EXAMPLE.replace(ADDRESS, `'127.0.0.1', ${server.address().port}`);
    const run = await runInApp(script);
    assert.equal(run.status, 0, run.stdout + run.stderr);
    assert.match(run.stdout, /^server said \{"t":\d+\}$/m);
  } finally {
    server.close();
  }
});
