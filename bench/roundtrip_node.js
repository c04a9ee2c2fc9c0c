'use strict';
// Round trip of a 16-byte line through Vorn.node on the simulated board in
// real time (UART 115200 baud, a modem without delays of its own): the
// script queues a receive, sends the line with vorn_send to an echo server
// on 127.0.0.1 and waits for its callback.  Prints the median and 99th
// percentile beside the UART time floor (16 bytes each way), as a row of
// the table vorn-latency prints.
//
//   node bench/roundtrip_node.js [--quick] [--json FILE]
//
// The driver prints "completed" and "released" for every receive on
// standard output; scripts/bench.sh filters them out.

const sim = require('vorn/sim'); // first: the simulated board under the driver
sim.setI2cClock(0); // the instant bus: vorn-bus measures the driver with bus time
sim.setAnswerDelayMs(0);
const vorn = require('vorn'); // its load brings the simulated board up

const fs = require('fs');
const net = require('net');
const { parseArgs, percentile } = require('./node_common');

const BAUD = 115200;
const BYTES = 16;
const FLOOR_MS = ((2 * BYTES * 10) / BAUD) * 1000;



const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// One line out and its echo back; resolves with the milliseconds it took,
// or null when the reply did not come back intact within a second.
function roundTrip(line) {
  return new Promise((resolve) => {
    const t0 = process.hrtime.bigint();
    let done = false;
    const timer = setTimeout(() => {
      done = true;
      resolve(null);
    }, 1000);
    vorn.vorn_receive((reply) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      const ms = Number(process.hrtime.bigint() - t0) / 1e6;
      resolve(reply === line ? ms : null);
    });
    vorn.vorn_send(line);
  });
}

async function main() {
  const opts = parseArgs('roundtrip_node.js', process.argv.slice(2));
  const samples = opts.quick ? 50 : 300;

  const server = net.createServer((socket) => {
    socket.setNoDelay(true);
    socket.on('data', (chunk) => socket.write(chunk));
    socket.on('error', () => {});
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  vorn.vorn_open('127.0.0.1', server.address().port);

  // The first send opens the data connection; it is not counted.
  await roundTrip('0'.repeat(BYTES - 1) + '\n');

  const times = [];
  let failures = 0;
  for (let i = 0; i < samples; ++i) {
    // Pauses of 0 to 10 ms spread the sends over the receive thread's poll cycle.
    await pause(Math.random() * 10);
    const ms = await roundTrip(String(i).padStart(BYTES - 1, '0') + '\n');
    if (ms === null) {
      ++failures;
      // A late reply still in flight: let it land before the next sample.
      await pause(50);
    } else times.push(ms);
  }
  vorn.vorn_close();
  server.close();

  times.sort((a, b) => a - b);
  const result = {
    bytes: BYTES,
    samples: times.length,
    failures,
    median_ms: percentile(times, 0.5),
    p99_ms: percentile(times, 0.99),
    floor_ms: FLOOR_MS,
  };
  const row = `  ${'Vorn.node'.padEnd(20)} ${result.median_ms.toFixed(2).padStart(7)} ms ` +
    `${result.p99_ms.toFixed(2).padStart(6)} ms ${result.floor_ms.toFixed(2).padStart(6)} ms ` +
    `${String(result.samples).padStart(8)}${failures ? ' (some failed)' : ''}`;
  process.stdout.write(`${row}\n`);
  if (opts.json) {
    fs.writeFileSync(opts.json, `${JSON.stringify({ round_trip_node: result }, null, 2)}\n`);
  }
  // Receives still queued after a failure keep the event loop alive.
  process.exit(failures === samples ? 1 : 0);
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
