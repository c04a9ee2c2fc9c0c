'use strict';
// The demo application: sends a JSON telemetry reading once a second to a
// server and prints the server's replies as they arrive.
//
//   node demo/telemetry.js --host 203.0.113.7 --port 9000   (a real board)
//   node demo/telemetry.js --sim --host 127.0.0.1 --port N  (the simulated board)
//
// Options: --count N readings (default 5), --interval-ms MS between them
// (default 1000).  With --sim the simulated board is put under the driver
// first; the rest of the script is the same for both.
//
// One receive is queued per reading sent, so every receive completes (with
// the reply, or with an empty line if the connection ends) and the script
// ends on its own once the last reply is in.

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const host = option('--host', '');
const port = Number(option('--port', '8501'));
const count = Number(option('--count', '5'));
const intervalMs = Number(option('--interval-ms', '1000'));

if (process.argv.includes('--sim')) {
  require('../sim/node');
}

console.log('bringing the board up ...');
const started = performance.now();
const vorn = require('..');
console.log(`board up after ${((performance.now() - started) / 1000).toFixed(1)} s`);

vorn.vorn_open(host, port);
console.log(`server ${host || '(default)'}:${port}`);

let sent = 0;
let replies = 0;

function finish() {
  vorn.vorn_close();
  console.log(`done: ${sent} reading(s) sent, ${replies} reply(ies) received`);
}

function onReply(line) {
  replies += 1;
  console.log(line === '' ? 'connection ended before a reply' : `reply: ${line.trimEnd()}`);
  if (replies === sent && sent === count) finish();
}

// A made-up sensor: a slow temperature swing and a draining battery.
function reading(seq) {
  return {
    seq,
    time: new Date().toISOString(),
    temperature_c: Number((21 + 3 * Math.sin(seq / 2)).toFixed(2)),
    battery_pct: 100 - seq,
  };
}

function sendOne() {
  const seq = sent + 1;
  const text = JSON.stringify(reading(seq));
  try {
    vorn.vorn_send(`${text}\n`);
  } catch (err) {
    // Nothing went out, so no reply is awaited for this reading.
    console.log(`reading ${seq} not sent: ${err.message}`);
    if (seq === count) finish();
    else setTimeout(sendOne, intervalMs);
    return;
  }
  sent = seq;
  console.log(`sent ${text}`);
  vorn.vorn_receive(onReply);
  if (sent < count) setTimeout(sendOne, intervalMs);
}

sendOne();
