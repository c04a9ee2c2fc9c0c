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

test("the README's MQTT example publishes through the simulated board's stream", { skip: whyNoBroker(), timeout: 60000 }, async () => {
  const mqtt = require('mqtt');
  const { startBroker } = require('../../demo/lib/broker');
  const { readmeExample, runInApp } = require('./readme_examples');
  const example = readmeExample('**Each board is an MQTT client over its LTE-M connection.**');
  const address = "'192.0.2.20', 1883";
  assert.ok(example.includes(address), `the example connects to ${address}`);

  const broker = await startBroker();
  let subscriber = null;
  try {
    subscriber = await mqtt.connectAsync({ host: broker.host, port: broker.port, reconnectPeriod: 0 });
    await subscriber.subscribeAsync('vorn/+/telemetry', { qos: 1 });
    const received = [];
    subscriber.on('message', (topic, payload) => received.push([topic, payload.toString()]));
    // An application's folder with this checkout and the mqtt package in it.
    const run = await runInApp("require('vorn/sim');\n" + example.replace(address, `'127.0.0.1', ${broker.port}`), ['mqtt']);
    assert.equal(run.status, 0, run.stdout + run.stderr);
    for (let i = 0; i < 100 && received.length === 0; i += 1) await new Promise((resolve) => setTimeout(resolve, 20));
    assert.equal(received.length, 1);
    assert.equal(received[0][0], 'vorn/board-7/telemetry');
    assert.match(received[0][1], /^\{"seq":1,"status":\{"ind2":\d+,"ind3":\d+,"ind7":\d+\}\}$/);
  } finally {
    if (subscriber !== null) await subscriber.endAsync(true);
    await broker.stop();
  }
});
