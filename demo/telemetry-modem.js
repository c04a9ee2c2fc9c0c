'use strict';
// The telemetry demo written with require('vorn/modem'): sends a JSON
// telemetry reading once a second to a server and prints the server's
// replies as they arrive.  Nothing here blocks the event loop.
//
//   node demo/telemetry-modem.js --host 203.0.113.7 --port 9000   (a real board)
//   node demo/telemetry-modem.js --sim --host 127.0.0.1 --port N  (the simulated board)
//
// Options: --count N readings (default 5), --interval-ms MS between them
// (default 1000).  With --sim the simulated board is put under the driver
// first; the rest of the script is the same for both.

const { setTimeout: sleep } = require('timers/promises');

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const host = option('--host', '127.0.0.1');
const port = Number(option('--port', '8501'));
const count = Number(option('--count', '5'));
const intervalMs = Number(option('--interval-ms', '1000'));

if (process.argv.includes('--sim')) {
  require('../sim/node');
}
const { open, VornError } = require('../modem');

// A made-up sensor: a slow temperature swing and a draining battery.
function reading(seq) {
  return {
    seq,
    time: new Date().toISOString(),
    temperature_c: Number((21 + 3 * Math.sin(seq / 2)).toFixed(2)),
    battery_pct: 100 - seq,
  };
}

async function main() {
  console.log('bringing the board up ...');
  const started = performance.now();
  const modem = await open();
  console.log(`board up after ${((performance.now() - started) / 1000).toFixed(1)} s`);
  try {
    await modem.connect(host, port);
    console.log(`connected to ${host}:${port}`);
    modem.on('end', ({ cause }) => console.log(`connection ended (${cause})`));

    let replies = 0;
    const replied = (async () => {
      for await (const line of modem.lines()) {
        replies += 1;
        console.log(`reply: ${line}`);
        if (replies === count) return;
      }
    })();

    for (let seq = 1; seq <= count; seq += 1) {
      const text = JSON.stringify(reading(seq));
      await modem.send(`${text}\n`);
      console.log(`sent ${text}`);
      if (seq < count) await sleep(intervalMs);
    }
    await Promise.race([replied, sleep(5000)]);
    console.log(`done: ${count} reading(s) sent, ${replies} reply(ies) received`);
  } finally {
    await modem.close();
  }
}

main().catch((err) => {
  console.error(err instanceof VornError ? `failed (${err.code}): ${err.message}` : err);
  process.exitCode = 1;
});
