'use strict';
// The README's stream examples run as pasted, from an application's folder
// that has vorn (and mqtt) installed, on the simulated board: the MQTT one
// against a broker of the test's own, the HTTP one against a server here,
// their ports swapped in for the examples' 1883 and 8080.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { ROOT } = require('./support');
const { emulatedArch } = require('./emulator');
const { readmeExample, runInApp } = require('./readme_examples');
const { startBroker, skipReason } = require('./broker');

const HAS_MQTT = fs.existsSync(path.join(ROOT, 'node_modules', 'mqtt', 'package.json'));

const swapPort = (script, from, to) => {
  assert.ok(script.includes(from), `the example uses ${from}`);
  return script.replace(from, to);
};

const mqttSkip = (!HAS_MQTT && emulatedArch !== null ? 'the mqtt package is not staged in a cross run' : skipReason()) ?? false;

test('the README MQTT example runs as pasted', { skip: mqttSkip, timeout: 60000 }, async () => {
  const broker = await startBroker();
  try {
    const script = swapPort(readmeExample('**MQTT over the stream**'), 'createConnection(1883,', `createConnection(${broker.port},`);
    const run = await runInApp(script, HAS_MQTT ? ['mqtt'] : []);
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
    const script = swapPort(readmeExample('**HTTP over the stream**'), 'port: 8080,', `port: ${server.address().port},`);
    const run = await runInApp(script);
    assert.equal(run.status, 0, run.stdout + run.stderr);
    assert.match(run.stdout, /^200 hello \/$/m);
  } finally {
    server.close();
  }
});
