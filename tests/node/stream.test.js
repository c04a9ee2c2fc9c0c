'use strict';
// vorn/modem's connection as a stream.Duplex: every byte value both ways,
// bytes without a line feed, back-pressure in both directions (nothing
// lost, nothing piled up), end() and destroy(), the ends of either side
// with their cause, failures as VornErrors, and the line layer beside it.
//
// The UARTs run at 921600 baud on the instant bus, set here, so that the
// simulator's defaults cannot move what the transfers take.

const test = require('node:test');
const assert = require('node:assert/strict');
const { once } = require('node:events');
const path = require('node:path');
const { setTimeout: sleep } = require('node:timers/promises');
const { ROOT, waitFor, startServer } = require('./support');

const sim = require(path.join(ROOT, 'sim', 'node'));
const { open, VornError, VornSocket } = require(path.join(ROOT, 'modem.js'));

sim.reset({ uartBaud: 921600, i2cClockHz: 0 });

const EVERY_BYTE = Buffer.from(Array.from({ length: 256 }, (_, i) => i));

// Bytes that show where one was lost, doubled or moved: a counter's low bytes.
const pattern = (length, seed = 0) => {
  const bytes = Buffer.alloc(length);
  for (let i = 0; i < length; i++) bytes[i] = (i * 7 + seed + (i >> 8)) & 0xff;
  return bytes;
};

let server;
let modem;

test.before(async () => {
  server = await startServer();
  modem = await open();
});

test.after(async () => {
  await modem.close();
  await server.close();
});

// A connection through the stream, with the server's side of it.
async function connect() {
  const accepted = server.nextSocket();
  const socket = await modem.connect('127.0.0.1', server.port);
  const peer = await accepted;
  server.take();
  return { socket, peer };
}

// Everything the socket hands out from now on.
function collect(socket) {
  const state = { bytes: Buffer.alloc(0), events: [] };
  socket.on('data', (chunk) => {
    assert.ok(Buffer.isBuffer(chunk));
    state.bytes = Buffer.concat([state.bytes, chunk]);
  });
  for (const name of ['end', 'finish', 'close']) socket.on(name, () => state.events.push(name));
  return state;
}

async function closed(socket) {
  if (!socket.closed) await once(socket, 'close');
}

test('every byte value crosses both ways, and bytes without a line feed arrive', { timeout: 20000 }, async () => {
  const { socket, peer } = await connect();
  assert.ok(socket instanceof VornSocket);
  const got = collect(socket);
  socket.write(EVERY_BYTE);
  await waitFor(() => server.received.length >= 256, 5000, 'the bytes at the server');
  assert.deepEqual(server.take(), EVERY_BYTE);
  peer.write(EVERY_BYTE);
  await waitFor(() => got.bytes.length >= 256, 5000, 'the bytes at the script');
  assert.deepEqual(got.bytes, EVERY_BYTE);
  // No line feed follows, and the connection stays open: the bytes come anyway.
  peer.write('no line feed');
  await waitFor(() => got.bytes.length >= 256 + 12, 5000, 'bytes without a line feed');
  assert.equal(got.bytes.subarray(256).toString(), 'no line feed');
  assert.equal(socket.bytesRead, 268);
  assert.equal(socket.bytesWritten, 256);
  socket.destroy();
  await closed(socket);
});

test('write() says when the transmit path is full, and drain follows with every byte sent', { timeout: 30000 }, async () => {
  const { socket } = await connect();
  const bytes = pattern(48 * 1024);
  const pieces = [bytes.subarray(0, 8192), bytes.subarray(8192, 20000), bytes.subarray(20000)];
  const accepted = pieces.map((piece) => socket.write(piece));
  assert.deepEqual(accepted, [true, false, false]);
  await once(socket, 'drain');
  await waitFor(() => server.received.length >= bytes.length, 10000, 'the bytes at the server');
  assert.ok(server.take().equals(bytes), 'the server got the bytes in order, each once');
  socket.destroy();
  await closed(socket);
});

test('a socket not read holds the server back, and loses nothing once read', { timeout: 30000 }, async () => {
  const { socket, peer } = await connect();
  const bytes = pattern(192 * 1024, 3);
  peer.write(bytes);
  // Unread, the socket keeps its buffer's worth; the rest stays behind
  // the bridge's flow control, on the server's side of the TCP connection.
  await waitFor(() => socket.readableLength >= 64 * 1024, 10000, 'the socket full');
  await sleep(300);
  assert.ok(socket.readableLength < 64 * 1024 + 8192, `the socket kept ${socket.readableLength} bytes`);
  assert.ok(socket.bytesRead < 96 * 1024, `${socket.bytesRead} bytes were taken from the board`);
  const got = collect(socket);
  await waitFor(() => got.bytes.length >= bytes.length, 20000, 'every byte');
  assert.ok(got.bytes.equals(bytes), 'the bytes came in order, each once');
  socket.destroy();
  await closed(socket);
});

test('end() sends what is queued, then hangs up', { timeout: 30000 }, async () => {
  const { socket, peer } = await connect();
  const got = collect(socket);
  const ended = once(modem, 'end');
  const peerEnded = once(peer, 'end');
  const bytes = pattern(40 * 1024, 5);
  socket.write(bytes);
  socket.end(Buffer.from([0, 0xff]));
  await peerEnded;
  assert.ok(server.take().equals(Buffer.concat([bytes, Buffer.from([0, 0xff])])), 'every byte came before the hang-up');
  await closed(socket);
  assert.equal(got.events.at(-1), 'close');
  assert.deepEqual([...got.events].sort(), ['close', 'end', 'finish']);
  assert.equal(socket.endCause, 'disconnect');
  assert.deepEqual(await ended, [{ cause: 'disconnect' }]);
  assert.equal(modem.connected, false);
});

test('destroy() hangs up at once, without the bytes still queued', { timeout: 30000 }, async () => {
  const { socket, peer } = await connect();
  const peerClosed = once(peer, 'close');
  const bytes = pattern(4 * 1024 * 1024, 9); // some 45 s of the line
  socket.write(bytes);
  await waitFor(() => server.received.length > 0, 5000, 'the first bytes');
  socket.destroy();
  await closed(socket);
  await peerClosed;
  assert.equal(socket.endCause, 'disconnect');
  assert.equal(modem.connected, false);
  assert.ok(server.received.length < bytes.length / 4, `${server.received.length} bytes went`);
  assert.ok(bytes.subarray(0, server.received.length).equals(server.take()), 'what went, went in order');
});

test('a hang-up of the server: its last bytes, then end and close, with the cause', { timeout: 20000 }, async () => {
  const { socket, peer } = await connect();
  const got = collect(socket);
  const ended = once(modem, 'end');
  peer.end(Buffer.from([0xde, 0xad, 0x00]));
  await closed(socket);
  assert.deepEqual(got.bytes, Buffer.from([0xde, 0xad, 0x00]));
  assert.deepEqual(got.events.filter((e) => e !== 'finish'), ['end', 'close']);
  assert.equal(socket.endCause, 'remote');
  assert.deepEqual(await ended, [{ cause: 'remote' }]);
});

test("the modem's own calls end the socket, with their cause", { timeout: 30000 }, async (t) => {
  for (const { cause, run } of [
    { cause: 'disconnect', run: () => modem.disconnect() },
    { cause: 'reset', run: () => modem.reset() },
  ]) {
    await t.test(cause, async () => {
      const { socket } = await connect();
      socket.on('data', () => {});
      await run();
      await closed(socket);
      assert.equal(socket.endCause, cause);
    });
  }
});

test('failures are VornErrors', { timeout: 30000 }, async (t) => {
  await t.test('a refused connection: error, then close', async () => {
    const nobody = await startServer();
    const port = nobody.port;
    await nobody.close();
    const socket = modem.createConnection({ host: '127.0.0.1', port });
    assert.equal(socket.connecting, true);
    const [err] = await once(socket, 'error');
    assert.ok(err instanceof VornError && /^ERR_NOCARRIER_/.test(err.code), String(err));
    await closed(socket);
    assert.equal(socket.endCause, null);
    await assert.rejects(modem.connect('127.0.0.1', port), (e) => e instanceof VornError && /^ERR_NOCARRIER_/.test(e.code));
  });
  await t.test('a second connection while one is open', async () => {
    const { socket } = await connect();
    const second = modem.createConnection(server.port, '127.0.0.1');
    const [err] = await once(second, 'error');
    assert.ok(err instanceof VornError && err.code === 'ERR_CONNECTED', String(err));
    assert.equal(socket.destroyed, false);
    assert.equal(modem.connected, true);
    socket.destroy();
    await closed(socket);
  });
  await t.test('arguments are checked before anything reaches the modem', () => {
    for (const args of [[{ host: '127.0.0.1', port: 0 }], [{ host: 'a,b', port: 80 }], [{ host: '127.0.0.1', port: '80x' }], [{ port: 80, timeoutMs: 1.5 }]]) {
      assert.throws(() => modem.createConnection(...args), (e) => e instanceof VornError && e.code === 'ERR_INVALID', JSON.stringify(args));
    }
  });
  await t.test('the server hangs up under a write', async () => {
    const { socket, peer } = await connect();
    socket.on('data', () => {});
    socket.write(pattern(4 * 1024 * 1024));
    await waitFor(() => server.received.length > 0, 5000, 'the first bytes');
    peer.destroy();
    const [err] = await once(socket, 'error');
    assert.ok(err instanceof VornError && err.code === 'ERR_NOT_CONNECTED', String(err));
    await closed(socket);
    assert.equal(socket.endCause, 'remote');
  });
});

test('the line layer over the same bytes', { timeout: 30000 }, async (t) => {
  await t.test('both read: each gets every byte', async () => {
    const { socket, peer } = await connect();
    const got = collect(socket);
    const lines = [];
    modem.on('line', (line) => lines.push(line));
    peer.write('one\ntw');
    peer.write(Buffer.from('o\n\u0000\u00ff', 'latin1'));
    await waitFor(() => got.bytes.length >= 10 && lines.length >= 2, 5000, 'bytes and lines');
    assert.deepEqual(lines, ['one', 'two']);
    assert.deepEqual(got.bytes, Buffer.from('one\ntwo\n\u0000\u00ff', 'latin1'));
    modem.removeAllListeners('line');
    socket.destroy();
    await closed(socket);
  });
  await t.test('lines read and the socket not: the socket holds nothing back', async () => {
    const { socket, peer } = await connect();
    // More than the socket keeps unread.
    const text = Array.from({ length: 1600 }, (_, i) => `line ${i} ${'x'.repeat(40)}\n`).join('');
    const lines = modem.lines();
    peer.end(text);
    let count = 0;
    for await (const line of lines) assert.equal(line, `line ${count++} ${'x'.repeat(40)}`);
    assert.equal(count, 1600);
    assert.equal(socket.readableLength, 0);
  });
});
