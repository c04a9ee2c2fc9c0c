'use strict';
// require('vorn/modem') on the simulated board: bring-up and calls off the
// event loop, coded errors, lines in and out, the connection's end, the
// modem's settings, calls queued behind each other, and a process that
// ends by itself after close().

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { setTimeout: sleep } = require('node:timers/promises');
const { ROOT, waitFor, startServer } = require('./support');
const { nodeCommand } = require('./emulator');

const sim = require(path.join(ROOT, 'sim', 'node'));
const { open, VornError } = require(path.join(ROOT, 'modem.js'));

// Runs `during` while a 5 ms timer ticks; the longest gap between ticks.
async function longestGap(during) {
  let last = Date.now();
  let longest = 0;
  const timer = setInterval(() => {
    const now = Date.now();
    longest = Math.max(longest, now - last);
    last = now;
  }, 5);
  try {
    const result = await during();
    return { result, longest };
  } finally {
    clearInterval(timer);
  }
}

const isVornError = (code) => (err) => err instanceof VornError && err.code === code && err.message.length > 0;

let server;
let modem;

test.before(async () => {
  server = await startServer();
});

test.after(async () => {
  if (modem) await modem.close();
  await server.close();
});

test('open() keeps the event loop turning while the board comes up', { timeout: 20000 }, async () => {
  const { result, longest } = await longestGap(() => open());
  modem = result;
  // The bring-up itself takes seconds; the loop is never held for long.
  assert.ok(longest < 500, `the loop stood still for ${longest} ms`);
  await assert.rejects(open(), isVornError('ERR_STATE'));
});

test('bad arguments reject with ERR_INVALID before anything reaches the modem', { timeout: 20000 }, async (t) => {
  const cases = [
    ['an empty host', () => modem.connect('', server.port)],
    ['a host with a comma', () => modem.connect('a,b', server.port)],
    ['a host that is not text', () => modem.connect(42, server.port)],
    ['port 0', () => modem.connect('127.0.0.1', 0)],
    ['port 65536', () => modem.connect('127.0.0.1', 65536)],
    ['a fractional port', () => modem.connect('127.0.0.1', 80.5)],
    ['send of an object', () => modem.send({})],
    ['eDRX cycle out of range', () => modem.setEdrx({ enabled: true, cycleS: 5000, ptwS: 5.12 })],
    ['PSM active time out of range', () => modem.setPsm({ enabled: true, tauS: 60, activeS: 20000 })],
    ['an APN with a quote', () => modem.setupApn({ apn: 'a"b' })],
  ];
  sim.clearCommands();
  for (const [name, call] of cases) {
    await t.test(name, () => assert.rejects(call(), isVornError('ERR_INVALID')));
  }
  assert.deepEqual(sim.commands(), []);
});

test('send before connect rejects with ERR_NOT_CONNECTED', { timeout: 20000 }, async () => {
  await assert.rejects(modem.send('x'), isVornError('ERR_NOT_CONNECTED'));
});

test('a line goes out and comes back through lines() without its terminator', { timeout: 20000 }, async () => {
  await modem.connect('127.0.0.1', server.port, { timeoutMs: 4000 });
  assert.equal(modem.connected, true);
  const lines = modem.lines()[Symbol.asyncIterator]();
  const { result: sent, longest } = await longestGap(() => modem.send('x'.repeat(600) + '\n'));
  assert.equal(sent, 601);
  assert.ok(longest < 500, `the loop stood still for ${longest} ms`);
  await waitFor(() => server.received.length >= 601, 5000, 'the text at the server');
  assert.equal(server.take().toString(), 'x'.repeat(600) + '\n');
  const heard = [];
  modem.on('line', (line) => heard.push(line));
  server.socket.write('one\r\ntwo\n');
  assert.deepEqual(await lines.next(), { value: 'one', done: false });
  assert.deepEqual(await lines.next(), { value: 'two', done: false });
  assert.deepEqual(heard, ['one', 'two']);
  modem.removeAllListeners('line');
  await lines.return();
});

test('ten waits at once leave the thread pool to fs', { timeout: 20000 }, async () => {
  const waits = Array.from({ length: 10 }, () => modem.lines()[Symbol.asyncIterator]());
  const pending = waits.map((w) => w.next());
  await sleep(50);
  const first = await Promise.race([fs.promises.readFile(__filename).then(() => 'read'), sleep(3000).then(() => 'stuck')]);
  assert.equal(first, 'read');
  server.socket.write('to all\n');
  for (const result of await Promise.all(pending)) assert.deepEqual(result, { value: 'to all', done: false });
  await Promise.all(waits.map((w) => w.return()));
});

test('a server hang-up ends lines() and emits "end" with the cause', { timeout: 20000 }, async () => {
  const lines = modem.lines();
  const ended = new Promise((resolve) => modem.once('end', resolve));
  server.socket.end('last words\n');
  const got = [];
  for await (const line of lines) got.push(line);
  assert.deepEqual(got, ['last words']);
  assert.deepEqual(await ended, { cause: 'remote' });
  assert.equal(modem.connected, false);
  assert.deepEqual(await modem.lines().next(), { value: undefined, done: true });
});

test('settings round-trip through the modem', { timeout: 20000 }, async () => {
  await modem.setEdrx({ enabled: true, cycleS: 20.48, ptwS: 5.12 });
  const edrx = await modem.getEdrx();
  assert.equal(edrx.enabled, true);
  assert.ok(Math.abs(edrx.cycleS - 20.48) < 1e-3 && Math.abs(edrx.ptwS - 5.12) < 1e-3, JSON.stringify(edrx));
  await modem.setPsm({ enabled: true, tauS: 252000, activeS: 30 });
  assert.deepEqual(await modem.getPsm(), { enabled: true, tauS: 252000, activeS: 30 });
  await modem.setPsm({ enabled: false });
  assert.equal((await modem.getPsm()).enabled, false);
  sim.on('at+cind?', ['+CIND: 5,3,1,0,0,0,1,0', 'OK'], 0, 1);
  assert.deepEqual(await modem.status(), { ind2: 3, ind3: 1, ind7: 1 });
});

test('calls made together queue behind each other instead of failing', { timeout: 20000 }, async () => {
  const results = await Promise.all([modem.status(), modem.getEdrx(), modem.getPsm(), modem.status()]);
  assert.equal(results.length, 4);
});

test('setupApn reports the fourteen steps in order', { timeout: 20000 }, async () => {
  const steps = [];
  await modem.setupApn({ apn: 'internet.example', pdpType: 'IPV4V6' }, { onProgress: ({ step, total }) => steps.push(`${step}/${total}`) });
  assert.deepEqual(steps, Array.from({ length: 14 }, (_, i) => `${i + 1}/14`));
  assert.ok(sim.commands().includes('AT+CGDCONT=1,"IPV4V6","internet.example"'));
});

test('a failing modem command rejects with its code', { timeout: 20000 }, async () => {
  sim.on('AT+CFUN=9', ['ERROR'], 0, 1);
  await assert.rejects(modem.shutdown(), isVornError('ERR_FAIL'));
});

test('locations() starts reports, yields positions and stops them when the loop ends', { timeout: 20000 }, async () => {
  sim.clearCommands();
  for await (const fix of modem.locations()) {
    assert.ok(fix.time instanceof Date);
    if (fix.latitude !== 0) {
      assert.ok(Math.abs(fix.latitude - 35.65) < 0.01, String(fix.latitude));
      break;
    }
  }
  assert.deepEqual(
    sim.commands().filter((c) => c.startsWith('at+klbs')),
    ['at+klbs=1', 'at+klbs=0'],
  );
});

test('close() lets the process end by itself', { timeout: 20000 }, async () => {
  const child = `
const path = require('path');
require(path.join(${JSON.stringify(ROOT)}, 'sim', 'node'));
const { open } = require(path.join(${JSON.stringify(ROOT)}, 'modem.js'));
const net = require('net');
const server = net.createServer((s) => s.on('data', (d) => s.write(d)));
server.listen(0, '127.0.0.1', async () => {
  const modem = await open();
  await modem.connect('127.0.0.1', server.address().port);
  const lines = modem.lines();
  await modem.send('ping\\n');
  for await (const line of lines) { console.log('got', line); break; }
  modem.on('line', () => {});
  await modem.close();
  server.close();
});
`;
  const proc = spawn(...nodeCommand(['-e', child]), { cwd: ROOT, stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  proc.stdout.on('data', (chunk) => (out += chunk));
  const killer = setTimeout(() => proc.kill('SIGKILL'), 20000);
  const [code, signal] = await new Promise((resolve) => proc.on('exit', (c, s) => resolve([c, s])));
  clearTimeout(killer);
  assert.equal(signal, null, 'the process had to be killed');
  assert.equal(code, 0);
  assert.match(out, /got ping/);
});

test('a bring-up that fails rejects with a VornError', { timeout: 60000 }, async () => {
  await modem.close();
  modem = null;
  // The driver gives the modem 30 s to answer before it gives up.
  sim.failBus({ op: 'any' });
  try {
    await assert.rejects(open(), (err) => err instanceof VornError && /did not come up/.test(err.message) && err.code !== 'ERR_NONE');
  } finally {
    sim.clearFaults();
  }
});
