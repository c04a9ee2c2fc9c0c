'use strict';
// The script functions end to end: the driver on the simulated board, its
// data connection to a real TCP server on 127.0.0.1.

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadDriver, waitFor, startServer, lastConnect, posts } = require('./support');

const { sim, vorn } = loadDriver();

const receive = () => new Promise((resolve) => vorn.vorn_receive(resolve));
const typeError = (message) => (err) => err instanceof TypeError && err.message === message;

let server;

test.before(async () => {
  server = await startServer();
});

test.after(async () => {
  vorn.vorn_close();
  await server.close();
});

test('the module publishes the five functions in order', () => {
  assert.deepEqual(Object.keys(vorn), ['vorn_init', 'vorn_open', 'vorn_close', 'vorn_receive', 'vorn_send']);
  for (const name of Object.keys(vorn)) assert.equal(typeof vorn[name], 'function');
});

test('a send before any vorn_open, with no host and port 0, is refused before the modem hears of it', () => {
  assert.throws(() => vorn.vorn_send('x'), typeError("Can't connect"));
  assert.equal(lastConnect(sim), undefined);
});

test('vorn_receive refuses anything but a function and queues nothing', () => {
  const before = posts(sim);
  for (const args of [[], [undefined], ['text'], [42], [{}], [null]]) {
    assert.throws(() => vorn.vorn_receive(...args), typeError('Invalid Arguments'), `args ${JSON.stringify(args)}`);
  }
  assert.equal(posts(sim), before);
});

test('a round trip: the text reaches the server and its line, with CR LF, the callback', async () => {
  vorn.vorn_open('127.0.0.1', server.port);
  const reply = receive();
  vorn.vorn_send('hello\n');
  assert.equal(lastConnect(sim).line, `at+kdnp=127.0.0.1,,${server.port},1,`);
  await waitFor(() => server.received.length >= 6, 5000, 'the text at the server');
  assert.equal(server.take().toString(), 'hello\n');
  server.socket.write('ack 1\r\n');
  assert.equal(await reply, 'ack 1\r\n');
});

test('vorn_send writes the text as UTF-8, cut at 1023 bytes', async (t) => {
  const cases = [
    { name: '2000 ASCII characters give the first 1023 bytes', arg: ['x'.repeat(2000)], bytes: Buffer.from('x'.repeat(1023)) },
    { name: 'ten two-byte characters give 20 bytes', arg: ['é'.repeat(10)], bytes: Buffer.from('é'.repeat(10)) },
    { name: 'a cut never splits a character', arg: ['y'.repeat(1022) + 'é'], bytes: Buffer.from('y'.repeat(1022)) },
    { name: 'no argument sends the word undefined', arg: [], bytes: Buffer.from('undefined') },
    { name: 'a number sends its decimal text', arg: [-12.5], bytes: Buffer.from('-12.5') },
    { name: 'further arguments are ignored', arg: ['one', 'two'], bytes: Buffer.from('one') },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      assert.equal(vorn.vorn_send(...c.arg), undefined);
      await waitFor(() => server.received.length >= c.bytes.length, 5000, 'the bytes at the server');
      // A marker sent afterwards shows where the text ended.
      vorn.vorn_send('|');
      await waitFor(() => server.received.length >= c.bytes.length + 1, 5000, 'the marker');
      assert.deepEqual(server.take(), Buffer.concat([c.bytes, Buffer.from('|')]));
    });
  }
});

test('an empty text throws "Can\'t send" and writes nothing', async () => {
  assert.throws(() => vorn.vorn_send(''), typeError("Can't send"));
  vorn.vorn_send('|');
  await waitFor(() => server.received.length >= 1, 5000, 'the marker');
  assert.equal(server.take().toString(), '|');
});

test('a conversion that throws reaches the script and sends nothing', async () => {
  const bad = {
    toString() {
      throw new RangeError('no text');
    },
  };
  assert.throws(() => vorn.vorn_send(bad), { name: 'RangeError', message: 'no text' });
  vorn.vorn_send('|');
  await waitFor(() => server.received.length >= 1, 5000, 'the marker');
  assert.equal(server.take().toString(), '|');
});

test('two lines announced before any receive complete the next two receives', async () => {
  const before = posts(sim);
  server.socket.write('one\n');
  await waitFor(() => posts(sim) >= before + 1, 5000, 'the first announcement');
  server.socket.write('two\n');
  await waitFor(() => posts(sim) >= before + 2, 5000, 'the second announcement');
  const lines = await Promise.all([receive(), receive()]);
  assert.deepEqual(lines.sort(), ['one\n', 'two\n']);
});

test('the server closing while a receive waits gives it an empty string; the next send reconnects', async () => {
  const pending = receive();
  const attempts = sim.connectAttempts();
  server.socket.destroy();
  assert.equal(await pending, '');
  vorn.vorn_send('again\n');
  assert.equal(sim.connectAttempts(), attempts + 1);
  await waitFor(() => server.received.length >= 6, 5000, 'the text at the server');
  assert.equal(server.take().toString(), 'again\n');
});

test('the callback never runs before vorn_receive returns', async () => {
  const before = posts(sim);
  server.socket.write('early\n');
  await waitFor(() => posts(sim) >= before + 1, 5000, 'the announcement');
  let returned = false;
  const line = await new Promise((resolve) => {
    vorn.vorn_receive((text) => resolve({ text, returned }));
    returned = true;
  });
  assert.deepEqual(line, { text: 'early\n', returned: true });
});

test('a bring-up drops unread announcements and keeps waiting receives waiting', async () => {
  const before = posts(sim);
  server.socket.write('stale\n');
  await waitFor(() => posts(sim) >= before + 1, 5000, 'the announcement');
  vorn.vorn_open('127.0.0.1', server.port);
  const pending = receive();
  vorn.vorn_init();
  vorn.vorn_send('again\n');
  await waitFor(() => server.received.length >= 6, 5000, 'the text at the server');
  server.take();
  server.socket.write('fresh\n');
  assert.equal(await pending, 'fresh\n');
});

test('a connect that fails throws "Can\'t connect" and sends nothing', async () => {
  server.socket.destroy();
  const pending = receive(); // woken by the end of the connection
  assert.equal(await pending, '');
  const attempts = sim.connectAttempts();
  // The simulated modem refuses every address off the loopback interface.
  vorn.vorn_open('192.0.2.1', server.port);
  assert.throws(() => vorn.vorn_send('lost\n'), typeError("Can't connect"));
  assert.equal(lastConnect(sim).line, `at+kdnp=192.0.2.1,,${server.port},1,`);
  assert.equal(sim.connectAttempts(), attempts);
  assert.equal(server.received.length, 0);
});
