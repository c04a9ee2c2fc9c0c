'use strict';
// A fleet of simulated boards at one MQTT broker (scripts/fleet.sh runs it).
//
//   node scripts/fleet/fleet.js N SECONDS [--interval-ms MS] [--keepalive S]
//        [--i2c-clock-hz HZ] [--follow-positions] [--direct] [--json FILE]
//        [--pid-file FILE]
//
// Starts mosquitto on a free port of 127.0.0.1, a subscriber (subscriber.js)
// and N boards (board.js), one process each, and once every board's MQTT
// client is connected lets them all publish for SECONDS: a reading every
// MS (default 1000) with QoS 1, through each board's data connection.
// Then the boards stop, wait for the broker's acknowledgements and
// disconnect, the subscriber drains, the broker stops, and the results are
// printed per board and in total: messages published, delivered (distinct
// sequence numbers the subscriber got), lost, duplicates, end-to-end latency
// (median, p99), and what each process cost (CPU over the publishing
// window, in % of one core; resident memory).
//
// Each board's position is the one it took at bring-up;
// --follow-positions has every board follow its position feed instead,
// whose reads hold the board thread (and the stream's writes) for up to
// 300 ms each.  --direct runs the boards' MQTT clients over TCP sockets straight to the
// broker, with no simulated board: the baseline of the broker, the client
// and the harness.  --json FILE also writes the results as JSON.
// --pid-file FILE keeps the pids of the processes started and still
// running in FILE, for scripts/fleet.sh to stop them should this process be
// killed.  Exit status: 0 when every message was delivered and every board
// ran to the end, 1 otherwise, 2 for a bad argument.

const { fork } = require('child_process');
const fs = require('fs');
const path = require('path');
const { startBroker } = require('../../demo/lib/broker');
const { processCpu, memory } = require('./proc');
const { summary } = require('./stats');

const argv = process.argv.slice(2);
function option(name, fallback) {
  const i = argv.indexOf(name);
  return i >= 0 && i + 1 < argv.length ? argv[i + 1] : fallback;
}
function usage(why) {
  console.error(`fleet: ${why}`);
  console.error('usage: scripts/fleet.sh N SECONDS [--interval-ms MS] [--keepalive S] [--i2c-clock-hz HZ] [--follow-positions] [--direct] [--json FILE]');
  process.exit(2);
}

const count = Number(argv[0]);
const seconds = Number(argv[1]);
const intervalMs = Number(option('--interval-ms', '1000'));
const keepalive = Number(option('--keepalive', '60'));
const clockHz = option('--i2c-clock-hz', null);
const direct = argv.includes('--direct');
const followPositions = argv.includes('--follow-positions');
const jsonFile = option('--json', null);
const pidFile = option('--pid-file', null);
if (!Number.isInteger(count) || count < 1 || count > 1000) usage('N must be a whole number of boards, 1 to 1000');
if (!Number.isFinite(seconds) || seconds <= 0) usage('SECONDS must be a positive number');
if (!Number.isFinite(intervalMs) || intervalMs < 1) usage('--interval-ms must be at least 1');
if (!Number.isInteger(keepalive) || keepalive < 0 || keepalive > 65535) usage('--keepalive must be 0 to 65535 seconds');
if (clockHz !== null && !/^\d+$/.test(clockHz)) usage('--i2c-clock-hz must be a whole number of Hz');

const READY_TIMEOUT_MS = 60000 + 1000 * count;
const DONE_TIMEOUT_MS = 30000 + 200 * count;

// Every process started, for the pid file and for the last-resort kill.
const running = new Set();
function writePids(broker) {
  if (pidFile === null) return;
  const pids = [...running].map((c) => c.pid);
  if (broker && !broker.gone) pids.push(broker.pid);
  fs.writeFileSync(pidFile, pids.length ? `${pids.join('\n')}\n` : '');
}
let brokerState = null;
function start(script, args, name) {
  const child = fork(path.join(__dirname, script), args, { stdio: ['ignore', 'ignore', 'pipe', 'ipc'], serialization: 'advanced' });
  child.name = name;
  child.stderrText = '';
  child.stderr.on('data', (chunk) => {
    if (child.stderrText.length < 4000) child.stderrText += chunk;
  });
  child.messages = [];
  child.waiters = [];
  child.on('message', (message) => {
    const waiter = child.waiters.findIndex((w) => w.type === message.type || message.type === 'failed');
    if (waiter >= 0) child.waiters.splice(waiter, 1)[0].resolve(message);
    else child.messages.push(message);
  });
  // Gone once it has exited and its channel has closed: every message it
  // sent has arrived by then.
  const exit = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const channel = new Promise((resolve) => child.on('disconnect', resolve));
  child.exited = Promise.all([exit, channel]).then(([status]) => status);
  child.exited.then(() => {
    child.gone = true;
    running.delete(child);
    writePids(brokerState);
    for (const w of child.waiters.splice(0)) w.resolve({ type: 'failed', reason: `the process ended (${child.stderrText.trim().split('\n').pop() || 'no message'})` });
  });
  running.add(child);
  writePids(brokerState);
  return child;
}
// The next message of a type from a child ('failed' answers any), or a
// 'failed' one when the child ends or the time runs out.
function expect(child, type, timeoutMs) {
  const queued = child.messages.findIndex((m) => m.type === type || m.type === 'failed');
  if (queued >= 0) return Promise.resolve(child.messages.splice(queued, 1)[0]);
  if (child.gone) return Promise.resolve({ type: 'failed', reason: `the process ended (${child.stderrText.trim().split('\n').pop() || 'no message'})` });
  return new Promise((resolve) => {
    const waiter = { type, resolve: null };
    const timer = setTimeout(() => {
      child.waiters.splice(child.waiters.indexOf(waiter), 1);
      resolve({ type: 'failed', reason: `no '${type}' within ${timeoutMs / 1000} s` });
    }, timeoutMs);
    waiter.resolve = (message) => {
      clearTimeout(timer);
      resolve(message);
    };
    child.waiters.push(waiter);
  });
}

process.on('exit', () => {
  for (const child of running) child.kill('SIGKILL');
});
let interrupted = false;
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(signal, () => {
    if (interrupted) return;
    interrupted = true;
    console.error(`fleet: ${signal}: stopping`);
    for (const child of running) child.kill('SIGTERM');
    const stopped = brokerState ? brokerState.stop() : Promise.resolve();
    stopped.finally(() => process.exit(130));
  });
}

const pct = (cpuS, windowS) => (windowS > 0 ? (100 * cpuS) / windowS : 0);
const mib = (bytes) => (bytes / 1048576).toFixed(1);
const ms = (value) => (value === null ? '-' : value.toFixed(1));
const mean = (values) => (values.length ? values.reduce((a, b) => a + b, 0) / values.length : 0);

async function main() {
  const broker = await startBroker();
  brokerState = broker;
  broker.exited.then(() => {
    broker.gone = true;
    writePids(broker);
  });
  writePids(broker);
  const where = direct
    ? 'over TCP sockets straight to the broker (baseline: no boards)'
    : `through each simulated board's LTE-M data connection, ${followPositions ? 'positions followed' : 'the position taken at bring-up'}`;
  console.log(`fleet: ${count} board(s) for ${seconds} s, a reading every ${intervalMs} ms each, QoS 1, ${where}`);
  console.log(`broker: mosquitto ${broker.version} on ${broker.host}:${broker.port}`);

  const subscriber = start('subscriber.js', ['--host', broker.host, '--port', String(broker.port)], 'subscriber');
  const subReady = await expect(subscriber, 'ready', 30000);
  if (subReady.type !== 'ready') throw new Error(`the subscriber did not start: ${subReady.reason}`);

  const width = String(count).length;
  const names = Array.from({ length: count }, (_, i) => `board-${String(i + 1).padStart(Math.max(2, width), '0')}`);
  const boardArgs = (name) => {
    const args = ['--board', name, '--host', broker.host, '--port', String(broker.port), '--interval-ms', String(intervalMs), '--keepalive', String(keepalive)];
    if (clockHz !== null) args.push('--i2c-clock-hz', clockHz);
    if (direct) args.push('--direct');
    if (followPositions) args.push('--follow-positions');
    return args;
  };
  const bringUp = performance.now();
  const boards = names.map((name) => start('board.js', boardArgs(name), name));
  const ready = await Promise.all(boards.map((b) => expect(b, 'ready', READY_TIMEOUT_MS)));
  const failures = new Map();
  ready.forEach((message, i) => {
    if (message.type !== 'ready') failures.set(names[i], `did not come up: ${message.reason}`);
  });
  const clocks = [...new Set(ready.filter((m) => m.type === 'ready' && m.clockHz !== null).map((m) => m.clockHz))];
  const live = boards.filter((b) => !failures.has(b.name));
  console.log(`boards up and connected: ${live.length} of ${count} after ${((performance.now() - bringUp) / 1000).toFixed(1)} s`);
  if (!direct) {
    const text = clocks.map((hz) => (hz === 0 ? '0 (transfers take no time)' : `${hz} Hz`)).join(', ');
    console.log(`i2c bus clock of the simulated boards: ${text || 'unknown'}`);
  }

  const brokerCpu0 = processCpu(broker.pid);
  const subCpu0 = processCpu(subscriber.pid);
  const goAt = performance.now();
  for (const b of live) b.send('go');
  if (live.length > 0) await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
  for (const b of live) b.send('stop');
  const windowS = (performance.now() - goAt) / 1000;
  const brokerCpu = processCpu(broker.pid) - brokerCpu0;
  const subCpu = processCpu(subscriber.pid) - subCpu0;
  const brokerMem = memory(broker.pid);

  const done = await Promise.all(live.map((b) => expect(b, 'done', DONE_TIMEOUT_MS)));
  const results = new Map();
  done.forEach((message, i) => {
    const name = live[i].name;
    if (message.type !== 'done') failures.set(name, `did not finish: ${message.reason}`);
    else {
      results.set(name, message);
      if (message.failure !== null) failures.set(name, message.failure + (message.diagnostics.length ? ` (${message.diagnostics.join('; ')})` : ''));
    }
  });
  await Promise.all(live.map((b) => b.exited));

  const expected = Object.fromEntries([...results].map(([name, r]) => [name, r.published]));
  subscriber.send({ type: 'drain', expected });
  const drained = await expect(subscriber, 'result', 60000);
  const subMem = memory(subscriber.pid);
  await subscriber.exited;
  await broker.stop();
  if (drained.type !== 'result') throw new Error(`the subscriber failed: ${drained.reason}`);

  // Per board and in total.
  const rows = [];
  const all = [];
  let totals = { published: 0, delivered: 0, lost: 0, duplicates: 0 };
  for (const name of names) {
    const r = results.get(name);
    const got = drained.boards[name] ?? { delivered: 0, maxSeq: 0, duplicates: 0, latencies: [] };
    // A board that did not report published at least what the subscriber
    // saw numbered: a gap below its highest number is a loss either way.
    const published = Math.max(r ? r.published : 0, got.maxSeq);
    const lost = Math.max(0, published - got.delivered);
    const lat = summary(got.latencies);
    all.push(...got.latencies);
    totals.published += published;
    totals.delivered += got.delivered;
    totals.lost += lost;
    totals.duplicates += got.duplicates;
    rows.push({
      name,
      published,
      acknowledged: r ? r.acknowledged : 0,
      delivered: got.delivered,
      lost,
      duplicates: got.duplicates,
      latency: { median: lat.median, p99: lat.p99, max: lat.max },
      cpu: r ? r.cpu : null,
      memory: r ? r.memory : null,
      bus: r ? r.bus : null,
      failure: failures.get(name) ?? null,
    });
  }
  const total = summary(all);

  const head = ['board', 'published', 'delivered', 'lost', 'dup', 'median ms', 'p99 ms', 'cpu %', 'rss MiB'];
  const table = [head];
  for (const row of rows) {
    const cpu = row.cpu ? pct(row.cpu.main + row.cpu.node + row.cpu.board, windowS).toFixed(1) : '-';
    table.push([row.name, row.published, row.delivered, row.lost, row.duplicates, ms(row.latency.median), ms(row.latency.p99), cpu, row.memory ? mib(row.memory.rss) : '-']);
  }
  table.push(['total', totals.published, totals.delivered, totals.lost, totals.duplicates, ms(total.median), ms(total.p99), '', '']);
  const widths = head.map((_, c) => Math.max(...table.map((r) => String(r[c]).length)));
  for (const r of table) console.log(r.map((cell, c) => (c === 0 ? String(cell).padEnd(widths[c]) : String(cell).padStart(widths[c]))).join('  '));

  const measured = rows.filter((r) => r.cpu !== null);
  const perBoard = {
    main: mean(measured.map((r) => pct(r.cpu.main, windowS))),
    node: mean(measured.map((r) => pct(r.cpu.node, windowS))),
    board: mean(measured.map((r) => pct(r.cpu.board, windowS))),
    rss: mean(measured.map((r) => r.memory.rss)),
    peak: mean(measured.map((r) => r.memory.peak)),
    busBusy: mean(measured.filter((r) => r.bus).map((r) => pct(r.bus.busyUs / 1e6, windowS))),
  };
  const sumCpu = perBoard.main + perBoard.node + perBoard.board;
  console.log(`delivered ${totals.delivered} of ${totals.published} (${totals.published ? ((100 * totals.delivered) / totals.published).toFixed(2) : '0.00'} %), ${totals.lost} lost, ${totals.duplicates} duplicate(s); latency median ${ms(total.median)} ms, p99 ${ms(total.p99)} ms, max ${ms(total.max)} ms`);
  console.log(`cost over the ${windowS.toFixed(1)} s of publishing, CPU in % of one core:`);
  console.log(
    `  per board process (mean): ${sumCpu.toFixed(2)} %: main thread ${perBoard.main.toFixed(2)} (JavaScript: the MQTT client, vorn/modem, the event loop), ` +
      `Node.js helper threads ${perBoard.node.toFixed(2)}` +
      (direct ? '' : `, simulated board and driver threads ${perBoard.board.toFixed(2)}`) +
      `; resident ${mib(perBoard.rss)} MiB (peak ${mib(perBoard.peak)} MiB)` +
      (direct || !clocks.some((hz) => hz > 0) ? '' : `; i2c bus busy ${perBoard.busBusy.toFixed(1)} % of the time`),
  );
  console.log(`  all ${measured.length} board processes: ${(sumCpu * measured.length).toFixed(1)} %, ${mib(perBoard.rss * measured.length)} MiB`);
  console.log(`  broker: ${pct(brokerCpu, windowS).toFixed(2)} %, resident ${brokerMem ? mib(brokerMem.rss) : '-'} MiB`);
  console.log(`  subscriber: ${pct(subCpu, windowS).toFixed(2)} %, resident ${subMem ? mib(subMem.rss) : '-'} MiB`);
  if (drained.malformed) console.log(`the subscriber got ${drained.malformed} message(s) it could not read`);
  for (const [name, why] of failures) console.log(`${name} failed: ${why}`);

  const ok = failures.size === 0 && totals.lost === 0 && drained.malformed === 0;
  console.log(ok ? 'fleet: every message delivered' : `fleet: FAILED (${totals.lost} lost, ${failures.size} board(s) failed)`);
  if (jsonFile !== null) {
    const out = {
      boards: count,
      seconds,
      intervalMs,
      direct,
      followPositions,
      i2cClockHz: clocks,
      windowS,
      totals: { ...totals, latency: { median: total.median, p99: total.p99, max: total.max } },
      perBoard,
      broker: { cpuPct: pct(brokerCpu, windowS), memory: brokerMem, version: broker.version },
      subscriber: { cpuPct: pct(subCpu, windowS), memory: subMem },
      rows,
      failures: Object.fromEntries(failures),
      malformed: drained.malformed,
      pids: { broker: broker.pid, subscriber: subscriber.pid, boards: boards.map((b) => b.pid) },
    };
    fs.writeFileSync(jsonFile, `${JSON.stringify(out, null, 2)}\n`);
  }
  return ok ? 0 : 1;
}

main().then(
  (status) => {
    process.exitCode = status;
  },
  async (err) => {
    console.error(`fleet: ${err.message}`);
    for (const child of running) child.kill('SIGTERM');
    if (brokerState) await brokerState.stop();
    process.exitCode = 1;
  },
);
