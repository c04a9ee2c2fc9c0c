'use strict';
// The README's vorn/modem example runs as pasted: it is a CommonJS script
// (no top-level await), and on the simulated board, with the example's
// server address swapped for a loopback echo server's, it gets its reply,
// reads the settings and closes.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const Module = require('node:module');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const vm = require('node:vm');
const { ROOT } = require('./support');
const { nodeCommand } = require('./emulator');

const README = fs.readFileSync(path.join(ROOT, 'README.md'), 'utf8');
const ADDRESS = "'192.0.2.10', 8501";

// The first ```js block after `marker`.
function example(marker) {
  const at = README.indexOf(marker);
  assert.ok(at >= 0, `the README has no ${marker}`);
  const block = /```js\n([\s\S]*?)```/.exec(README.slice(at));
  assert.ok(block, `no js block after ${marker}`);
  return block[1];
}

const MODEM_EXAMPLE = example("**New code: `require('vorn/modem')`**");

test('the vorn/modem example is a CommonJS script', () => {
  assert.doesNotThrow(() => new vm.Script(Module.wrap(MODEM_EXAMPLE), { filename: 'README.md' }));
});

test('the vorn/modem example runs on the simulated board', async () => {
  assert.ok(MODEM_EXAMPLE.includes(ADDRESS), `the example connects to ${ADDRESS}`);
  const server = net.createServer((c) => c.pipe(c));
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-readme-'));
  try {
    // An application's folder, with the package of this checkout in it.
    // The echo server runs in this process, so the example runs beside it.
    fs.mkdirSync(path.join(work, 'node_modules'));
    fs.symlinkSync(ROOT, path.join(work, 'node_modules', 'vorn'), 'dir');
    const script = "require('vorn/sim');\n" + MODEM_EXAMPLE.replace(ADDRESS, `'127.0.0.1', ${server.address().port}`);
    fs.writeFileSync(path.join(work, 'example.js'), script);
    const run = await new Promise((resolve) => {
      const child = spawn(...nodeCommand(['example.js']), { cwd: work });
      let stdout = '';
      let stderr = '';
      child.stdout.on('data', (d) => (stdout += d));
      child.stderr.on('data', (d) => (stderr += d));
      const timer = setTimeout(() => child.kill(), 30000);
      child.on('exit', (status) => {
        clearTimeout(timer);
        resolve({ status, stdout, stderr });
      });
    });
    assert.equal(run.status, 0, run.stdout + run.stderr);
    assert.match(run.stdout, /^server said \{"t":\d+\}$/m);
  } finally {
    server.close();
    fs.rmSync(work, { recursive: true, force: true });
  }
});
