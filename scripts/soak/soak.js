'use strict';
// The soak: the script binding on the simulated board, in real time,
// against a TCP server on 127.0.0.1 for a given number of minutes.
//
// Lines flow both ways at a steady rate, each carrying a sequence number:
// "up N" from the script to the server, "down N" from the server to the
// script.  Lines are counted by their numbers, never by callbacks, so a
// lost, doubled or reordered line shows whatever the deliveries look like.
// Now and then the server hangs up; the script's next send connects again.
// Meanwhile the modem's command channel carries unsolicited reports and
// GNSS sentences, which the receive thread files beside the data.
//
// A hang-up is announced in-band so that no line is in flight when the
// connection ends (a reconnect empties what the old connection left):
// the server stops its lines, sends "bye", and ends the connection a
// while later; the script stops sending when it reads "bye" and starts
// again after the connection has gone.
//
//   node --expose-gc scripts/soak/soak.js MINUTES
//
// Prints the figures; exits 1 on any lost, doubled or reordered line, or on
// an RSS growth above the bound (SOAK_RSS_BOUND_MB, default 8).
// SOAK_SEED picks the hang-up times, SOAK_TRACE=1 prints the RSS every 5 s.

const net = require('net');
const path = require('path');

const ROOT = path.join(__dirname, '..', '..');
const minutes = Number(process.argv[2]);
if (!Number.isFinite(minutes) || minutes <= 0) {
  console.error('usage: soak.js MINUTES');
  process.exit(2);
}

const PERIOD_MS = 50; // one line each way per period
const HANGUP_MIN_MS = 15000;
const HANGUP_SPREAD_MS = 10000;
const QUIET_BEFORE_BYE_MS = 300; // downlink pause before "bye"
const BYE_TO_END_MS = 1000; // "bye" to the server's end of the connection
const RESUME_AFTER_BYE_MS = 2000; // the script's pause after reading "bye"
const DRAIN_MS = 4000;
const RSS_BOUND_MB = Number(process.env.SOAK_RSS_BOUND_MB || 8);
const runMs = minutes * 60000;
const WARMUP_MS = Math.min(20000, runMs / 4); // start-up and JIT settle first

// Room for every sequence number the run can use, allocated before the
// first RSS reading so that the accounting itself does not grow.
const capacity = Math.ceil(runMs / PERIOD_MS) + 1000;
const upSent = new Uint8Array(capacity);
const upSeen = new Uint8Array(capacity);
const downSent = new Uint8Array(capacity);
const downSeen = new Uint8Array(capacity);

const sim = require(path.join(ROOT, 'sim', 'node'));
const vorn = require(ROOT);

// A small deterministic generator, so that a run's hang-up times repeat.
let seed = Number(process.env.SOAK_SEED || 1) >>> 0 || 1;
function random() {
  seed ^= seed << 13;
  seed >>>= 0;
  seed ^= seed >>> 17;
  seed ^= seed << 5;
  seed >>>= 0;
  return seed / 4294967296;
}

const stats = {
  upSent: 0,
  upReceived: 0,
  downSent: 0,
  downReceived: 0,
  duplicates: 0,
  reordered: 0,
  garbled: 0,
  hangups: 0,
  connects: 0,
  connectFailures: 0,
  sendFailures: 0,
  emptyDeliveries: 0,
  lastUpAt: 0,
  deliveries: 0,
};

function rssMb() {
  if (global.gc) global.gc();
  return process.memoryUsage().rss / (1024 * 1024);
}

// Splits a byte stream into lines; `onLine` gets each line without its end.
function lineSplitter(onLine) {
  let partial = '';
  return (text) => {
    partial += text;
    let lf;
    while ((lf = partial.indexOf('\n')) >= 0) {
      onLine(partial.slice(0, lf).replace(/\r$/, ''));
      partial = partial.slice(lf + 1);
    }
  };
}

// Marks a line "<word> N" seen; returns false for anything else.
function account(line, word, sent, seen, last) {
  const match = new RegExp(`^${word} (\\d+)$`).exec(line);
  if (!match) return false;
  const n = Number(match[1]);
  if (n >= capacity || !sent[n]) {
    stats.garbled++;
  } else if (seen[n]) {
    stats.duplicates++;
  } else {
    seen[n] = 1;
    if (n < last.value) stats.reordered++;
    last.value = n;
  }
  return true;
}

// ---- the server -------------------------------------------------------

const server = { socket: null, downlink: false, nextDown: 0, hangingUp: false };
const lastUp = { value: -1 };

const tcp = net.createServer((socket) => {
  server.socket = socket;
  stats.connects++;
  // Lines go down only once the script has sent on this connection, so that
  // none reaches the modem before the driver has opened it.
  server.downlink = false;
  const split = lineSplitter((line) => {
    if (account(line, 'up', upSent, upSeen, lastUp)) {
      stats.upReceived++;
      stats.lastUpAt = Date.now();
      if (!server.hangingUp && server.socket === socket) server.downlink = true;
    } else {
      stats.garbled++;
    }
  });
  socket.setEncoding('utf8');
  socket.on('data', split);
  socket.on('error', () => {});
  socket.on('close', () => {
    if (server.socket === socket) {
      server.socket = null;
      server.downlink = false;
    }
  });
});

// With SOAK_BURST=K, every K-th period sends two lines in one write, so
// that they reach the driver in one chunk.
const BURST_EVERY = Number(process.env.SOAK_BURST || 0);
let serverTicks = 0;

function serverTick() {
  if (server.downlink && server.socket && !stopping) {
    const count = BURST_EVERY > 0 && ++serverTicks % BURST_EVERY === 0 ? 2 : 1;
    let text = '';
    for (let i = 0; i < count; i++) {
      const n = server.nextDown++;
      downSent[n] = 1;
      stats.downSent++;
      text += `down ${n}\n`;
    }
    server.socket.write(text);
  }
}

function scheduleHangup() {
  setTimeout(hangup, HANGUP_MIN_MS + random() * HANGUP_SPREAD_MS);
}

function hangup() {
  if (stopping) return;
  const socket = server.socket;
  if (!socket || !server.downlink) {
    scheduleHangup();
    return;
  }
  server.hangingUp = true;
  server.downlink = false;
  setTimeout(() => {
    socket.write('bye\n');
    setTimeout(() => {
      stats.hangups++;
      socket.end();
      server.hangingUp = false;
      scheduleHangup();
    }, BYE_TO_END_MS);
  }, QUIET_BEFORE_BYE_MS);
}

// ---- the script -------------------------------------------------------

const script = { nextUp: 0, pausedUntil: 0 };
const lastDown = { value: -1 };

const deliver = lineSplitter((line) => {
  if (line === 'bye') {
    script.pausedUntil = Date.now() + RESUME_AFTER_BYE_MS;
  } else if (account(line, 'down', downSent, downSeen, lastDown)) {
    stats.downReceived++;
  } else {
    stats.garbled++;
  }
});

// One receive is always waiting; each callback queues the next.
function receive() {
  vorn.vorn_receive((text) => {
    stats.deliveries++;
    if (text === '') stats.emptyDeliveries++;
    deliver(text);
    if (!finished) receive();
  });
}

function scriptTick() {
  if (stopping || Date.now() < script.pausedUntil) return;
  const n = script.nextUp;
  try {
    vorn.vorn_send(`up ${n}\n`);
  } catch (err) {
    if (!(err instanceof TypeError)) throw err;
    if (err.message === "Can't connect") stats.connectFailures++;
    else stats.sendFailures++;
    return; // the same number goes out on the next tick
  }
  upSent[n] = 1;
  stats.upSent++;
  script.nextUp++;
}

// Unsolicited traffic on the command channel while data flows.
const REPORTS = [
  '+CEDRXS: 4,"0010","0011"',
  '+CPSMS: 1,,,"01000111","00001111"',
  '+CIND: 5,3,1,0,0,0,1,0',
  '$GNRMC,031500.00,A,3539.1234,N,13945.6789,E,0.012,,010124,,,A*5C',
  '+KEDRXR: 1',
];
let reportIndex = 0;
function commandChannelTick() {
  sim.emitLine(REPORTS[reportIndex++ % REPORTS.length]);
  // The simulator logs every bus transaction, up to a large capacity; its
  // log is emptied so that the RSS shows the driver and the binding.
  sim.clearLog();
}

// ---- the run ----------------------------------------------------------

let stopping = false;
let finished = false;

function lost(sent, seen, count) {
  let n = 0;
  for (let i = 0; i < count; i++) if (sent[i] && !seen[i]) n++;
  return n;
}

async function main() {
  await new Promise((resolve) => tcp.listen(0, '127.0.0.1', resolve));
  vorn.vorn_open('127.0.0.1', tcp.address().port);
  receive();
  const timers = [
    setInterval(scriptTick, PERIOD_MS),
    setInterval(serverTick, PERIOD_MS),
    setInterval(commandChannelTick, 1000),
  ];
  scheduleHangup();
  const started = Date.now();
  await new Promise((resolve) => setTimeout(resolve, WARMUP_MS));
  const rssStart = rssMb();
  let rssMax = rssStart;
  const sampler = setInterval(() => {
    const now = process.memoryUsage().rss / (1024 * 1024);
    rssMax = Math.max(rssMax, now);
    if (process.env.SOAK_TRACE) {
      console.log(`soak: ${((Date.now() - started) / 1000).toFixed(0)} s, RSS ${now.toFixed(1)} MiB`);
    }
  }, 5000);
  await new Promise((resolve) => setTimeout(resolve, Math.max(0, runMs - (Date.now() - started))));
  stopping = true;
  await new Promise((resolve) => setTimeout(resolve, DRAIN_MS));
  finished = true;
  for (const t of timers) clearInterval(t);
  clearInterval(sampler);
  const rssEnd = rssMb();

  const upLost = lost(upSent, upSeen, script.nextUp);
  const downLost = lost(downSent, downSeen, server.nextDown);
  const growth = rssEnd - rssStart;
  const lines = [
    `soak: ${minutes} min, one line each way every ${PERIOD_MS} ms`,
    `  up:   sent ${stats.upSent}, received ${stats.upReceived}, lost ${upLost}`,
    `  down: sent ${stats.downSent}, received ${stats.downReceived}, lost ${downLost}`,
    `  duplicates ${stats.duplicates}, reordered ${stats.reordered}, garbled ${stats.garbled}`,
    `  hang-ups ${stats.hangups}, connections ${stats.connects}, connect failures ${stats.connectFailures}, send failures ${stats.sendFailures}`,
    `  deliveries ${stats.deliveries} (empty ${stats.emptyDeliveries})`,
    `  last line at the server ${((stats.lastUpAt - started) / 1000).toFixed(0)} s into the run; modem connected at the end: ${sim.connected()}`,
    `  RSS start ${rssStart.toFixed(1)} MiB, end ${rssEnd.toFixed(1)} MiB, max ${rssMax.toFixed(1)} MiB, growth ${growth.toFixed(1)} MiB (bound ${RSS_BOUND_MB} MiB)`,
  ];
  console.log(lines.join('\n'));
  const failures = [];
  if (upLost || downLost) failures.push(`${upLost + downLost} lines lost`);
  if (stats.duplicates || stats.reordered || stats.garbled) failures.push('lines doubled, reordered or garbled');
  if (stats.upSent === 0 || stats.downSent === 0) failures.push('no traffic');
  if (growth > RSS_BOUND_MB) failures.push('RSS grew beyond its bound');
  if (failures.length) console.log(`soak: FAILED: ${failures.join('; ')}`);
  else console.log('soak: clean');
  vorn.vorn_close();
  tcp.close();
  for (const s of [server.socket]) if (s) s.destroy();
  process.exit(failures.length ? 1 : 0);
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
