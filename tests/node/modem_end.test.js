'use strict';
// vorn/modem: whatever ends the modem's connection ends it in the API too.
// 'end' names the cause, lines() ends, `connected` turns false and later
// sends are refused by the driver; a line left without its line feed comes
// out as the connection's last line and never reaches the next connection.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { ROOT, waitFor, startServer, readFromBridge } = require('./support');

const sim = require(path.join(ROOT, 'sim', 'node'));
const { open, VornError } = require(path.join(ROOT, 'modem.js'));

const isVornError = (code) => (err) => err instanceof VornError && err.code === code;

let server;
let modem;

test.before(async () => {
  server = await startServer();
  modem = await open();
});

test.after(async () => {
  await modem?.close();
  await server.close();
});

// Connects, and waits until the server has taken the connection too: the
// modem reports it connected once its side is up, which may come before the
// server's accept has run, and a test writes on the newest socket.
async function connect() {
  const before = server.sockets.length;
  await modem.connect('127.0.0.1', server.port);
  await waitFor(() => server.sockets.length > before, 5000, 'the server to accept the connection');
}

// Connects and has the server send one whole line and the start of another;
// resolves once the start is in the driver's ring.
async function connectWithAPartialLine() {
  await connect();
  const lines = modem.lines()[Symbol.asyncIterator]();
  const ended = new Promise((resolve) => modem.once('end', resolve));
  sim.clearLog();
  server.socket.write('whole\npartial');
  await waitFor(() => readFromBridge(sim).includes('partial'), 5000, 'the partial line in the ring');
  return { lines, ended };
}

async function rest(lines) {
  const got = [];
  for (let r = await lines.next(); !r.done; r = await lines.next()) got.push(r.value);
  return got;
}

const cases = [
  { name: 'the server hanging up', cause: 'remote', end: () => server.socket.end() },
  { name: 'disconnect()', cause: 'disconnect', end: () => modem.disconnect() },
  { name: 'reset()', cause: 'reset', end: () => modem.reset() },
  // A modem powered down answers nothing more: the board is opened afresh.
  { name: 'shutdown()', cause: 'shutdown', end: () => modem.shutdown(), reopen: true },
  { name: 'setupApn(), which restarts the modem', cause: 'setupApn', end: () => modem.setupApn({ apn: 'internet.example' }) },
];

for (const c of cases) {
  test(`${c.name} ends the connection with cause '${c.cause}'`, { timeout: 30000 }, async () => {
    const { lines, ended } = await connectWithAPartialLine();
    await c.end();
    assert.deepEqual(await rest(lines), ['whole', 'partial']);
    assert.deepEqual(await ended, { cause: c.cause });
    assert.equal(modem.connected, false);
    await assert.rejects(modem.send('lost\n'), isVornError('ERR_NOT_CONNECTED'));
    await assert.rejects(modem.send(''), isVornError('ERR_NOT_CONNECTED'));
    if (c.reopen) {
      await modem.close();
      modem = await open();
    }
    // The next connection starts with its own bytes only.
    await connect();
    const next = modem.lines()[Symbol.asyncIterator]();
    server.socket.write('next\n');
    assert.deepEqual(await next.next(), { value: 'next', done: false });
    await modem.disconnect();
    assert.deepEqual(await next.next(), { value: undefined, done: true });
  });
}

test('close() ends the connection with cause "close", its partial line last', { timeout: 30000 }, async () => {
  const { lines, ended } = await connectWithAPartialLine();
  await modem.close();
  assert.deepEqual(await rest(lines), ['whole', 'partial']);
  assert.deepEqual(await ended, { cause: 'close' });
  assert.equal(modem.connected, false);
  await assert.rejects(modem.send(''), isVornError('ERR_STATE'));
  modem = null;
});
