'use strict';
// One board of the fleet, in a process of its own (the simulator holds one
// board per process), started by fleet.js with an IPC channel.
//
//   node scripts/fleet/board.js --board NAME --host H --port P
//        [--interval-ms MS] [--keepalive S] [--i2c-clock-hz HZ] [--direct]
//        [--follow-positions]
//
// Brings the simulated board up, connects its MQTT client to the broker
// through the board's data connection and reports 'ready'.  On 'go' it
// publishes a reading every interval to vorn/<board>/telemetry with QoS 1:
// a sequence number from 1 and the wall-clock time of the publish (ms, with
// fractions) beside the modem's status and position, so the subscriber
// can count losses and duplicates and measure the latency.  On 'stop' it
// stops publishing, waits for the broker's acknowledgements of what is in
// flight, disconnects, closes the board and reports what it published and
// what its threads cost.  The position is the one taken at bring-up;
// --follow-positions keeps the newest from a running position feed instead.
// --direct: no board, the client over a TCP socket straight to the broker
// (the fleet's baseline).
//
// The process ends when fleet.js goes away (its IPC channel closes), so a
// board is never left behind.

const fs = require('fs');
const { setTimeout: sleep } = require('timers/promises');
const { threadCpu, memory } = require('./proc');
const { option, report, leave } = require('./child');

const board = option('--board', 'board-1');
const host = option('--host', '127.0.0.1');
const port = Number(option('--port', '1883'));
const intervalMs = Number(option('--interval-ms', '1000'));
const keepalive = Number(option('--keepalive', '60'));
const clockOption = option('--i2c-clock-hz', null);
const direct = process.argv.includes('--direct');
const followPositions = process.argv.includes('--follow-positions');

// A wall-clock time in ms with sub-millisecond resolution; the subscriber
// reads the same clock, so the difference is the end-to-end latency.
const wallMs = () => performance.timeOrigin + performance.now();

function cpuOf(sample, tids) {
  let sum = 0;
  for (const tid of tids) sum += sample.get(tid) ?? 0;
  return sum;
}

async function main() {
  // The libuv pool starts its threads at its first job; start them now, so
  // that every thread that appears with the board below is the board's.
  await fs.promises.readFile('/proc/self/stat');
  const nodeThreads = new Set(threadCpu().keys());
  nodeThreads.delete(process.pid);

  let modem = null;
  let sim = null;
  const diagnostics = [];
  if (!direct) {
    sim = require('../../sim/node');
    if (clockOption !== null) sim.reset({ i2cClockHz: Number(clockOption) });
    modem = await require('../../modem').open();
    modem.on('diagnostic', ({ text }) => {
      if (diagnostics.length < 20) diagnostics.push(text);
    });
  }
  const { connectBoardClient, endBoardClient } = require('../../demo/lib/board-mqtt');
  const { startReadings } = require('../../demo/lib/readings');
  // The board's position, taken once at bring-up: a running position feed
  // holds the board thread for up to 300 ms a read, and every write of
  // the stream would wait behind it (--follow-positions shows that).
  const readings = modem === null ? null : startReadings(modem, { follow: followPositions });
  if (readings !== null) {
    if (followPositions) await readings.firstFix(5000);
    else await readings.fix(5000);
  }
  const client = await connectBoardClient(modem, { host, port, clientId: board, keepalive, direct });
  const topic = `vorn/${board}/telemetry`;

  let stopping = false;
  let failure = null;
  const fail = (why) => {
    if (failure === null) failure = why;
  };
  client.on('close', () => {
    if (!stopping) fail('the connection to the broker closed');
  });
  client.on('error', (err) => fail(`MQTT client: ${err.message}`));

  let published = 0;
  let acknowledged = 0;
  let failedPublishes = 0;

  const publishOne = async () => {
    const { status, position } = readings === null ? { status: null, position: null } : await readings.read();
    const seq = published + 1;
    const sentAt = wallMs();
    published = seq;
    client.publish(topic, JSON.stringify({ board, seq, sentAt, status, position }), { qos: 1 }, (err) => {
      if (err) {
        failedPublishes += 1;
        fail(`publish ${seq}: ${err.message}`);
      } else {
        acknowledged += 1;
      }
    });
  };

  let loop = null;
  let cpuAtGo = null;
  let busAtGo = null;
  const halt = new AbortController();
  const go = () => {
    cpuAtGo = threadCpu();
    busAtGo = sim === null ? null : sim.busStats();
    const start = performance.now();
    // Readings on a fixed schedule: one late does not shift the ones after it.
    loop = (async () => {
      for (let k = 1; !stopping && failure === null; k += 1) {
        await publishOne();
        const wait = start + k * intervalMs - performance.now();
        if (wait > 0) await sleep(wait, undefined, { signal: halt.signal }).catch(() => {});
      }
    })().catch((err) => fail(err.message));
  };

  const stop = async () => {
    stopping = true;
    halt.abort();
    await loop;
    const cpuAtStop = threadCpu();
    const bus = sim === null ? null : sim.busStats();
    const threads = [...cpuAtStop.keys()];
    const boardThreads = threads.filter((tid) => tid !== process.pid && !nodeThreads.has(tid));
    const helperThreads = threads.filter((tid) => nodeThreads.has(tid));
    const cpu = {
      main: (cpuAtStop.get(process.pid) ?? 0) - (cpuAtGo.get(process.pid) ?? 0),
      node: cpuOf(cpuAtStop, helperThreads) - cpuOf(cpuAtGo, helperThreads),
      board: cpuOf(cpuAtStop, boardThreads) - cpuOf(cpuAtGo, boardThreads),
    };
    const mem = memory();
    if (failure === null) {
      try {
        await endBoardClient(client);
      } catch (err) {
        fail(`disconnect: ${err.message}`);
      }
    } else {
      client.end(true);
    }
    if (readings !== null) await readings.stop();
    if (modem !== null) await modem.close();
    leave({
      type: 'done',
      board,
      published,
      acknowledged,
      failedPublishes,
      cpu,
      boardThreads: boardThreads.length,
      memory: mem,
      bus: bus === null ? null : { clockHz: bus.clockHz, busyUs: bus.busyUs - busAtGo.busyUs, transactions: bus.transactions - busAtGo.transactions },
      failure,
      diagnostics: failure === null ? [] : diagnostics,
    });
  };

  process.on('message', (message) => {
    if (message === 'go' && loop === null) go();
    else if (message === 'stop') {
      if (loop === null) go();
      stop().catch((err) => {
        process.exitCode = 1;
        leave({ type: 'failed', board, reason: `stopping: ${err.message}` });
      });
    }
  });
  report({ type: 'ready', board, clockHz: sim === null ? null : sim.busStats().clockHz });
}

main().catch((err) => {
  leave({ type: 'failed', board, reason: err.message });
  process.exitCode = 1;
  setTimeout(() => process.exit(1), 2000).unref();
});
