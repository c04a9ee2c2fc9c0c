'use strict';
// demo/run.sh --mqtt (demo/mqtt.js once the addons are built): the board's
// readings reach the subscriber over MQTT, each once, in order, whole, and
// the demo ends on its own with status 0, its broker stopped.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const path = require('node:path');
const { ROOT } = require('./support');
const { whyNoBroker } = require('./mqtt_needs');

test('the MQTT demo prints every reading the subscriber receives', { skip: whyNoBroker(), timeout: 60000 }, async () => {
  const run = await new Promise((resolve) => {
    const child = spawn(process.execPath, [path.join(ROOT, 'demo', 'mqtt.js'), '--count', '3', '--interval-ms', '100'], { stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (d) => (output += d));
    child.stderr.on('data', (d) => (output += d));
    child.on('exit', (status) => resolve({ status, output }));
  });
  assert.equal(run.status, 0, run.output);
  const received = [...run.output.matchAll(/^\[subscriber\] vorn\/board-1\/telemetry (.*)$/gm)].map((m) => JSON.parse(m[1]));
  assert.deepEqual(received.map((r) => r.seq), [1, 2, 3], run.output);
  for (const reading of received) {
    assert.equal(reading.board, 'board-1');
    assert.deepEqual(Object.keys(reading.status).sort(), ['ind2', 'ind3', 'ind7']);
    assert.ok(reading.position === null || typeof reading.position.latitude === 'number', JSON.stringify(reading));
  }
  assert.match(run.output, /^\[subscriber\] received 3 message\(s\)$/m);
  const port = /listening on 127\.0\.0\.1:(\d+)/.exec(run.output)[1];
  // The broker is gone with the demo.
  const net = require('node:net');
  const refused = await new Promise((resolve) => {
    const socket = net.createConnection({ host: '127.0.0.1', port: Number(port) });
    socket.once('connect', () => (socket.destroy(), resolve(false)));
    socket.once('error', () => resolve(true));
  });
  assert.ok(refused, `the broker still listens on ${port}`);
});
