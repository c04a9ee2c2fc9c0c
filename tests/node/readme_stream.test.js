'use strict';
// The README's stream examples run as pasted, from an application's folder
// that has vorn (and mqtt) installed, on the simulated board: the MQTT one
// against a broker of the test's own, the HTTP one against a server here,
// their ports swapped in for the examples' 1883 and 8080.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { ROOT } = require('./support');
const { emulatedArch, nodeCommand } = require('./emulator');
const { startBroker, skipReason } = require('./broker');

const README = fs.readFileSync(path.join(ROOT, 'README.md'), 'utf8');
const HAS_MQTT = fs.existsSync(path.join(ROOT, 'node_modules', 'mqtt', 'package.json'));

// The first ```js block after `marker`.
function example(marker) {
  const at = README.indexOf(marker);
  assert.ok(at >= 0, `the README has no ${marker}`);
  const block = /```js\n([\s\S]*?)```/.exec(README.slice(at));
  assert.ok(block, `no js block after ${marker}`);
  return block[1];
}

// Runs `script` as example.js in an application's folder.
async function runInApp(script) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-readme-stream-'));
  try {
    fs.mkdirSync(path.join(work, 'node_modules'));
    fs.symlinkSync(ROOT, path.join(work, 'node_modules', 'vorn'), 'dir');
    if (HAS_MQTT) fs.symlinkSync(path.join(ROOT, 'node_modules', 'mqtt'), path.join(work, 'node_modules', 'mqtt'), 'dir');
    fs.writeFileSync(path.join(work, 'example.js'), script);
    return await new Promise((resolve) => {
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
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

const swapPort = (script, from, to) => {
  assert.ok(script.includes(from), `the example uses ${from}`);
  return script.replace(from, to);
};

const mqttSkip = (!HAS_MQTT && emulatedArch !== null ? 'the mqtt package is not staged in a cross run' : skipReason()) ?? false;

test('the README MQTT example runs as pasted', { skip: mqttSkip, timeout: 60000 }, async () => {
  const broker = await startBroker();
  try {
    const script = swapPort(example('**MQTT over the stream**'), 'createConnection(1883,', `createConnection(${broker.port},`);
    const run = await runInApp(script);
    assert.equal(run.status, 0, run.stdout + run.stderr);
    assert.match(run.stdout, /^received <Buffer 00 ff 10>$/m);
  } finally {
    await broker.stop();
  }
});

test('the README HTTP example runs as pasted', { timeout: 60000 }, async () => {
  const server = http.createServer((req, res) => res.end(`hello ${req.url}`));
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  try {
    const script = swapPort(example('**HTTP over the stream**'), 'port: 8080,', `port: ${server.address().port},`);
    const run = await runInApp(script);
    assert.equal(run.status, 0, run.stdout + run.stderr);
    assert.match(run.stdout, /^200 hello \/$/m);
  } finally {
    server.close();
  }
});
