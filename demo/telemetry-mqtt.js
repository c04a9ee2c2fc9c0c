'use strict';
// The telemetry demo over MQTT: the board publishes a JSON reading of the
// modem's status and position once a second to the topic
// vorn/<board>/telemetry of an MQTT broker, with QoS 1 (the broker
// acknowledges each one), through the board's LTE-M data connection.
//
//   node demo/telemetry-mqtt.js --host 203.0.113.7 --port 1883   (a real board)
//   node demo/telemetry-mqtt.js --sim --host 127.0.0.1 --port N  (the simulated board)
//
// Options: --board NAME (default "board-1"; also the MQTT client id, so it
// must be unique among the broker's clients), --count N readings (default
// 5), --interval-ms MS between them (default 1000), --keepalive S (default
// 60).  demo/run.sh --mqtt starts a local broker and a subscriber and runs
// this on the simulated board.

const { setTimeout: sleep } = require('timers/promises');

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const host = option('--host', '127.0.0.1');
const port = Number(option('--port', '1883'));
const board = option('--board', 'board-1');
const count = Number(option('--count', '5'));
const intervalMs = Number(option('--interval-ms', '1000'));
const keepalive = Number(option('--keepalive', '60'));

// A topic level: no separators or wildcards.
if (!/^[A-Za-z0-9_.-]{1,64}$/.test(board)) {
  console.error('--board takes 1 to 64 letters, digits, dots, dashes or underscores');
  process.exit(2);
}

if (process.argv.includes('--sim')) {
  require('../sim/node');
}
const { open, VornError } = require('../modem');
const { connectBoardClient, endBoardClient } = require('./lib/board-mqtt');
const { startReadings } = require('./lib/readings');

async function main() {
  console.log('bringing the board up ...');
  const started = performance.now();
  const modem = await open();
  // The driver's own reports (lte_close's markers and the like) are shown
  // only when something fails.
  const diagnostics = [];
  modem.on('diagnostic', ({ text }) => diagnostics.push(text));
  console.log(`board up after ${((performance.now() - started) / 1000).toFixed(1)} s`);
  let readings = null;
  try {
    readings = startReadings(modem);
    console.log('waiting for a GNSS fix ...');
    await readings.firstFix(5000);
    const client = await connectBoardClient(modem, { host, port, clientId: board, keepalive });
    console.log(`connected to the broker at ${host}:${port} as ${board}`);
    client.on('close', () => console.log('connection to the broker closed'));
    const topic = `vorn/${board}/telemetry`;
    let acknowledged = 0;
    for (let seq = 1; seq <= count; seq += 1) {
      const { status, position } = await readings.read();
      const text = JSON.stringify({ board, seq, time: new Date().toISOString(), status, position });
      await client.publishAsync(topic, text, { qos: 1 });
      acknowledged += 1;
      console.log(`published to ${topic}: ${text}`);
      if (seq < count) await sleep(intervalMs);
    }
    await endBoardClient(client);
    console.log(`done: ${acknowledged} reading(s) published and acknowledged by the broker`);
  } catch (err) {
    for (const text of diagnostics) console.error(`driver: ${text}`);
    throw err;
  } finally {
    if (readings !== null) await readings.stop();
    await modem.close();
  }
}

main().catch((err) => {
  console.error(err instanceof VornError ? `failed (${err.code}): ${err.message}` : `failed: ${err.message}`);
  process.exitCode = 1;
});
