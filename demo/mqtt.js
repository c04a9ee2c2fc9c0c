'use strict';
// demo/run.sh --mqtt: starts a local MQTT broker (mosquitto on a free port
// of 127.0.0.1), subscribes to every board's telemetry over plain TCP, runs
// demo/telemetry-mqtt.js on the simulated board against the broker, and
// prints each message the subscriber receives.  Arguments go to the board's
// script (e.g. --count 3).  Exits with the board script's status; the broker
// and the subscriber are stopped on every way out.

const { spawn } = require('child_process');
const path = require('path');
const mqtt = require('mqtt');
const { startBroker } = require('./lib/broker');

const args = process.argv.slice(2);
const countAt = args.indexOf('--count');
const expected = countAt >= 0 ? Number(args[countAt + 1]) : 5;
const log = (text) => console.log(`[subscriber] ${text}`);

async function main() {
  const broker = await startBroker();
  console.log(`[broker] mosquitto ${broker.version} listening on ${broker.host}:${broker.port}`);
  let subscriber = null;
  let board = null;
  const stop = () => {
    if (board !== null) board.kill('SIGTERM');
  };
  process.once('SIGINT', stop);
  process.once('SIGTERM', stop);
  try {
    subscriber = await mqtt.connectAsync({ host: broker.host, port: broker.port, clientId: 'demo-subscriber', reconnectPeriod: 0 });
    await subscriber.subscribeAsync('vorn/+/telemetry', { qos: 1 });
    log('subscribed to vorn/+/telemetry');
    let received = 0;
    subscriber.on('message', (topic, payload) => {
      received += 1;
      log(`${topic} ${payload.toString('utf8')}`);
    });

    board = spawn(process.execPath, [path.join(__dirname, 'telemetry-mqtt.js'), '--sim', '--host', broker.host, '--port', String(broker.port), ...args], {
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    board.stdout.on('data', (chunk) => {
      for (const line of String(chunk).split('\n')) if (line) console.log(`[board] ${line}`);
    });
    const status = await new Promise((resolve) => board.on('exit', (code, signal) => resolve(code ?? (signal ? 1 : 0))));
    board = null;
    // What the broker acknowledged reaches the subscriber within moments.
    for (let waited = 0; received < expected && waited < 3000; waited += 50) {
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    log(`received ${received} message(s)`);
    return status !== 0 ? status : received >= expected ? 0 : 1;
  } finally {
    if (subscriber !== null) await subscriber.endAsync(true);
    await broker.stop();
  }
}

main().then(
  (status) => (process.exitCode = status),
  (err) => {
    console.error(`demo failed: ${err.message}`);
    process.exitCode = 1;
  },
);
