'use strict';
// vorn/modem: received lines come whole up to the bound a script sets, and
// a longer one is dropped whole with an 'error' event, the connection kept;
// a send hands the script's own bytes to the board thread, which passes
// them to the driver in pieces that fit its int length.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { constants } = require('node:buffer');
const { ROOT, waitFor, startServer } = require('./support');

const sim = require(path.join(ROOT, 'sim', 'node'));
const { addonFolder } = require(path.join(ROOT, 'find-addon.js'));
const { open, VornError } = require(path.join(ROOT, 'modem.js'));

const MAX_LINE = 64;

let server;
let modem;
let native;
let peer; // the server's side of the connection

test.before(async () => {
  server = await startServer();
  modem = await open({ maxLineBytes: MAX_LINE });
  native = require(path.join(addonFolder('VornModem.node'), 'VornModem.node'));
  const accepted = server.nextSocket();
  await modem.connect('127.0.0.1', server.port);
  peer = await accepted;
});

test.after(async () => {
  native.setSendPiece(2 ** 30);
  await modem.close();
  await server.close();
});

test('open() refuses a line bound it cannot keep', { timeout: 20000 }, async (t) => {
  for (const maxLineBytes of [0, 1.5, 2 ** 28 + 1, '64']) {
    await t.test(String(maxLineBytes), () =>
      assert.rejects(open({ maxLineBytes }), (err) => err instanceof VornError && err.code === 'ERR_INVALID'),
    );
  }
});

test('lines come whole up to the bound; longer ones are dropped whole and said', { timeout: 20000 }, async (t) => {
  const e = 'é'; // two bytes in UTF-8
  const cases = [
    { name: 'a line of exactly the bound', writes: ['a'.repeat(MAX_LINE) + '\n'], lines: ['a'.repeat(MAX_LINE)], dropped: [] },
    { name: 'two-byte characters up to the bound', writes: [e.repeat(MAX_LINE / 2) + '\n'], lines: [e.repeat(MAX_LINE / 2)], dropped: [] },
    { name: 'one byte over the bound', writes: ['b'.repeat(MAX_LINE + 1) + '\n'], lines: [], dropped: [MAX_LINE + 2] },
    { name: 'two-byte characters over the bound are never cut', writes: [e.repeat(MAX_LINE / 2 + 1) + '\n'], lines: [], dropped: [MAX_LINE + 3] },
    {
      name: 'a long line arriving in chunks',
      writes: ['c'.repeat(50), 'c'.repeat(50), 'c'.repeat(100) + '\nafter\n'],
      lines: ['after'],
      dropped: [201],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const lines = modem.lines()[Symbol.asyncIterator]();
      const dropped = [];
      const onError = (err) => {
        assert.ok(err instanceof VornError && err.code === 'ERR_LINE_TOO_LONG' && err.limit === MAX_LINE, String(err));
        dropped.push(err.bytes);
      };
      modem.on('error', onError);
      try {
        for (const bytes of c.writes) {
          sim.clearLog();
          peer.write(bytes);
          await waitFor(() => sim.log('smbus-read').length > 0, 5000, 'the bytes on the bus');
        }
        peer.write('marker\n');
        const got = [];
        for (let r = await lines.next(); r.value !== 'marker'; r = await lines.next()) got.push(r.value);
        assert.deepEqual(got, c.lines);
        assert.deepEqual(dropped, c.dropped);
        assert.equal(modem.connected, true);
      } finally {
        modem.off('error', onError);
        await lines.return();
      }
    });
  }
});

// The bytes 0..250 over and over, so that a piece sent twice or out of
// place shows.
const pattern = (length) => Buffer.from(Array.from({ length }, (_, i) => i % 251));

test('a send crosses pieces in order, within one time limit for the whole', { timeout: 20000 }, async (t) => {
  const cases = [
    { name: 'pieces of 100 bytes, 1000 in all', piece: 100, length: 1000, sent: 1000 },
    { name: 'a last piece shorter than the others', piece: 100, length: 250, sent: 250 },
    // A transmit FIFO that never drains takes its 128 bytes; the limit then
    // ends the send in the second piece.
    { name: 'a limit that runs out in a later piece', piece: 100, length: 1000, stall: true, timeoutMs: 300, sent: 128 },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      native.setSendPiece(c.piece);
      server.take();
      if (c.stall) sim.setTxDraining(sim.UART1, false);
      const bytes = pattern(c.length);
      const sent = await modem.send(bytes, { timeoutMs: c.timeoutMs ?? 5000 });
      sim.setTxDraining(sim.UART1, true);
      assert.equal(sent, c.sent);
      await waitFor(() => server.received.length >= c.sent, 5000, 'the bytes at the server');
      assert.deepEqual(server.take(), bytes.subarray(0, c.sent));
    });
  }
  native.setSendPiece(2 ** 30);
});

test(
  'a Buffer longer than 2^31 bytes is sent, not wrapped into a negative length',
  { timeout: 20000, skip: constants.MAX_LENGTH < 2 ** 31 + 5 && 'Buffers of 2 GiB are not available here' },
  async () => {
    // Its pages are never touched but for the few the send reads.
    const huge = Buffer.allocUnsafe(2 ** 31 + 5);
    huge.fill(0x5a, 0, 4096);
    server.take();
    const sent = await modem.send(huge, { timeoutMs: 200 });
    assert.ok(sent > 0 && sent < 4096, String(sent));
    await waitFor(() => server.received.length >= sent, 5000, 'the bytes at the server');
    assert.deepEqual(server.take(), Buffer.alloc(sent, 0x5a));
  },
);
