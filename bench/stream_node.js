'use strict';
// Throughput and round trip through vorn/modem's stream (VornSocket) on the
// simulated board in real time, at the line rate (UART 115200 baud, 11520
// B/s), on the instant bus and at 400 kHz:
//   uplink     the fraction of the line rate a long write reaches the server at
//   downlink   the server sends as fast as TCP lets it; the fraction of the
//              line rate the script receives at, and whether every byte came
//              intact and in order (lossless)
//   round trip a 16-byte MQTT-sized message out and its 16-byte echo back
//              (median, 99th percentile)
//
//   node bench/stream_node.js [--quick] [--json FILE]

const sim = require('vorn/sim'); // first: the simulated board under the driver
const { open } = require('vorn/modem');
const fs = require('fs');
const net = require('net');
const { parseArgs, percentile } = require('./node_common');

const LINE_BYTES_PER_S = 115200 / 10;

const pattern = (n) => Buffer.from(Array.from({ length: n }, (_, i) => (i * 31 + (i >> 8)) & 0xff));
const seconds = (t0) => Number(process.hrtime.bigint() - t0) / 1e9;

async function server(onSocket) {
  const s = net.createServer((c) => {
    c.setNoDelay(true);
    c.on('error', () => {});
    onSocket(c);
  });
  await new Promise((resolve) => s.listen(0, '127.0.0.1', resolve));
  return s;
}

// From the first byte at the server to the last.
async function uplink(modem, bytes) {
  let first = null;
  let got = 0;
  let done;
  const finished = new Promise((resolve) => (done = resolve));
  const s = await server((c) =>
    c.on('data', (d) => {
      first ??= process.hrtime.bigint();
      got += d.length;
      if (got >= bytes.length) done(process.hrtime.bigint());
    }),
  );
  const socket = await modem.connect('127.0.0.1', s.address().port);
  socket.on('data', () => {});
  socket.write(bytes);
  const last = await finished;
  socket.destroy();
  await new Promise((resolve) => socket.once('close', resolve));
  s.close();
  // The first byte's own time is not in the span: n - 1 bytes of line time.
  const span = Number(last - first) / 1e9;
  return (bytes.length - 1) / span / LINE_BYTES_PER_S;
}

// From the first byte at the script to the last.
async function downlink(modem, bytes) {
  const s = await server((c) => c.end(bytes));
  const socket = await modem.connect('127.0.0.1', s.address().port);
  const parts = [];
  let first = null;
  let last = null;
  socket.on('data', (d) => {
    first ??= process.hrtime.bigint();
    last = process.hrtime.bigint();
    parts.push(d);
  });
  await new Promise((resolve) => socket.once('close', resolve));
  s.close();
  const got = Buffer.concat(parts);
  const span = Number(last - first) / 1e9;
  return { fraction: (got.length - parts[0].length) / span / LINE_BYTES_PER_S, lossless: got.equals(bytes) };
}

async function roundTrip(modem, samples) {
  const s = await server((c) => c.on('data', (d) => c.write(d)));
  const socket = await modem.connect('127.0.0.1', s.address().port);
  const times = [];
  let failures = 0;
  for (let i = 0; i < samples; ++i) {
    await new Promise((resolve) => setTimeout(resolve, Math.random() * 10));
    const message = Buffer.from(String(i).padStart(16, '0'));
    const t0 = process.hrtime.bigint();
    const echoed = await new Promise((resolve) => {
      let got = Buffer.alloc(0);
      const timer = setTimeout(() => finish(false), 1000);
      const onData = (d) => {
        got = Buffer.concat([got, d]);
        if (got.length >= 16) finish(got.equals(message));
      };
      function finish(ok) {
        clearTimeout(timer);
        socket.off('data', onData);
        resolve(ok);
      }
      socket.on('data', onData);
      socket.write(message);
    });
    if (echoed) times.push(seconds(t0) * 1000);
    else ++failures;
  }
  socket.destroy();
  await new Promise((resolve) => socket.once('close', resolve));
  s.close();
  times.sort((a, b) => a - b);
  return { median_ms: percentile(times, 0.5), p99_ms: percentile(times, 0.99), samples: times.length, failures };
}

async function main() {
  const opts = parseArgs('stream_node.js', process.argv.slice(2));
  const bytes = pattern(opts.quick ? 48 * 1024 : 160 * 1024);
  const samples = opts.quick ? 50 : 300;
  const results = {};
  console.log('Through the stream (vorn/modem VornSocket), UART 115200 baud (11520 B/s):');
  console.log(`  ${'bus'.padEnd(10)} ${'uplink'.padStart(8)} ${'downlink'.padStart(9)} ${'lossless'.padStart(9)} ${'rt median'.padStart(10)} ${'rt p99'.padStart(9)}`);
  for (const clockHz of [0, 400000]) {
    sim.reset({ i2cClockHz: clockHz, uartBaud: 115200, rxFlowControl: true });
    sim.setAnswerDelayMs(0);
    const modem = await open();
    modem.on('diagnostic', () => {});
    const up = await uplink(modem, bytes);
    const down = await downlink(modem, bytes);
    const rt = await roundTrip(modem, samples);
    await modem.close();
    const name = clockHz === 0 ? 'instant' : `${clockHz / 1000} kHz`;
    results[clockHz === 0 ? 'instant' : `hz_${clockHz}`] = {
      i2c_clock_hz: clockHz,
      bytes: bytes.length,
      uplink_fraction: up,
      downlink_fraction: down.fraction,
      downlink_lossless: down.lossless,
      round_trip_16: rt,
    };
    console.log(
      `  ${name.padEnd(10)} ${up.toFixed(3).padStart(8)} ${down.fraction.toFixed(3).padStart(9)} ${String(down.lossless).padStart(9)} ` +
        `${rt.median_ms.toFixed(2).padStart(7)} ms ${rt.p99_ms.toFixed(2).padStart(6)} ms${rt.failures ? ` (${rt.failures} failed)` : ''}`,
    );
  }
  console.log('  targets: uplink >= 0.97 of the line rate; downlink lossless at 100 % of it');
  if (opts.json) fs.writeFileSync(opts.json, `${JSON.stringify({ stream_node: results }, null, 2)}\n`);
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
