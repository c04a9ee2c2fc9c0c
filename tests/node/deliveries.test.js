'use strict';
// What a receive is handed and what a send puts on the wire: whole lines
// however the server's bytes were cut into chunks, any bytes, any length;
// sends cut at whole characters; no pool thread held by a waiting receive.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { setTimeout: sleep } = require('node:timers/promises');
const { loadDriver, waitFor, openOnServer, closeOnServer } = require('./support');

const { sim, vorn } = loadDriver();
const receive = () => new Promise((resolve) => vorn.vorn_receive(resolve));

let server;

test.before(async () => {
  server = await openOnServer(vorn);
});

test.after(() => closeOnServer(vorn, server));

test('waiting receives get whole lines however the server cut them', { timeout: 20000 }, async (t) => {
  const cases = [
    { name: 'two lines in one write', writes: ['one\ntwo\n'], lines: ['one\n', 'two\n'] },
    { name: 'a line cut across writes', writes: ['ab', 'c\nde', 'f\n'], lines: ['abc\n', 'def\n'] },
    { name: 'three lines, the last one split', writes: ['1\n2\n3', '\n'], lines: ['1\n', '2\n', '3\n'] },
    { name: 'a NUL byte stays in the line', writes: ['a\0b\r\n'], lines: ['a\u0000b\r\n'] },
    { name: 'a line of 5000 bytes comes whole', writes: ['x'.repeat(5000) + '\nnext\n'], lines: ['x'.repeat(5000) + '\n', 'next\n'] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const pending = c.lines.map(() => receive());
      for (const bytes of c.writes) {
        server.socket.write(bytes);
        await sleep(60); // separate chunks on the data channel
      }
      assert.deepEqual(await Promise.all(pending), c.lines);
    });
  }
});

test('lines that arrive before any receive wait for the next receives, in order', { timeout: 20000 }, async () => {
  server.socket.write('early 1\nearly 2\n');
  await sleep(100);
  assert.equal(await receive(), 'early 1\n');
  assert.equal(await receive(), 'early 2\n');
});

test('vorn_send puts whole characters and Buffer bytes on the wire', { timeout: 20000 }, async (t) => {
  const cases = [
    { name: 'an emoji that does not fit is left out', arg: 'y'.repeat(1020) + '\u{1F600}', bytes: Buffer.from('y'.repeat(1020)) },
    { name: 'an emoji that fits is sent whole', arg: 'y'.repeat(1019) + '\u{1F600}', bytes: Buffer.from('y'.repeat(1019) + '\u{1F600}') },
    { name: 'a lone surrogate becomes U+FFFD', arg: 'a\uD800b\uDC00', bytes: Buffer.from([0x61, 0xef, 0xbf, 0xbd, 0x62, 0xef, 0xbf, 0xbd]) },
    { name: 'a Buffer is sent as its bytes', arg: Buffer.from([0xff, 0x00, 0x41, 0x0a]), bytes: Buffer.from([0xff, 0x00, 0x41, 0x0a]) },
    { name: 'a Uint8Array is sent as its bytes', arg: new Uint8Array([0xc3, 0x28]), bytes: Buffer.from([0xc3, 0x28]) },
    { name: 'a long Buffer gives its first 1023 bytes', arg: Buffer.alloc(1500, 0x80), bytes: Buffer.alloc(1023, 0x80) },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      vorn.vorn_send(c.arg);
      vorn.vorn_send('|');
      await waitFor(() => server.received.length >= c.bytes.length + 1, 5000, 'the bytes and the marker');
      assert.deepEqual(server.take(), Buffer.concat([c.bytes, Buffer.from('|')]));
    });
  }
});

test('ten waiting receives leave the thread pool to fs', { timeout: 20000 }, async () => {
  const pending = Array.from({ length: 10 }, () => receive());
  await sleep(50);
  const read = fs.promises.readFile(__filename, 'utf8');
  const first = await Promise.race([read.then(() => 'read'), sleep(3000).then(() => 'stuck')]);
  assert.equal(first, 'read');
  server.socket.write(Array.from({ length: 10 }, (_, i) => `r${i}\n`).join(''));
  assert.deepEqual((await Promise.all(pending)).sort(), Array.from({ length: 10 }, (_, i) => `r${i}\n`));
});

test('a send whose argument cannot become text throws before connecting', { timeout: 20000 }, async () => {
  server.socket.destroy();
  assert.equal(await receive(), '');
  const attempts = sim.connectAttempts();
  assert.throws(() => vorn.vorn_send(Symbol('no text')), TypeError);
  assert.equal(sim.connectAttempts(), attempts);
  assert.equal(vorn.vorn_send('back\n'), undefined);
  assert.equal(sim.connectAttempts(), attempts + 1);
  await waitFor(() => server.received.length >= 5, 5000, 'the text after reconnecting');
  assert.equal(server.take().toString(), 'back\n');
});
