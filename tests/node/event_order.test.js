'use strict';
// Events that are ready together reach the script one callback at a time,
// each followed by the promise jobs it queued, as after any callback of
// Node.js: a script that awaits one is ready for the next.  Here a connect's
// outcome and the server's first line are both waiting while the event loop
// is held; the script awaits the connect and only then starts reading lines,
// and still gets the line.  The server runs in a worker, so that it answers
// while the main thread is held.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { once } = require('node:events');
const { Worker } = require('node:worker_threads');
const { ROOT } = require('./support');

require(path.join(ROOT, 'sim', 'node'));
const { open } = require(path.join(ROOT, 'modem.js'));

// Holds this thread (and so its event loop) for `ms` of real time.
const hold = (ms) => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);

test('a line that arrived with the connect reaches lines() started after the connect resolved', { timeout: 30000 }, async () => {
  const server = new Worker(
    `const net = require('node:net');
     const { parentPort } = require('node:worker_threads');
     const s = net.createServer((socket) => socket.write('first\\n'));
     s.listen(0, '127.0.0.1', () => parentPort.postMessage(s.address().port));
     parentPort.on('message', () => s.close(() => process.exit(0)));`,
    { eval: true },
  );
  const [port] = await once(server, 'message');
  const modem = await open();
  try {
    const connecting = modem.connect('127.0.0.1', port);
    // The board thread connects and the line waiter takes the server's line
    // meanwhile: both are queued for the loop when it runs again.
    hold(1500);
    await connecting;
    const lines = modem.lines()[Symbol.asyncIterator]();
    let timer;
    const lost = new Promise((resolve) => {
      timer = setTimeout(() => resolve('no line within 10 s: it went out before lines() began'), 10000);
    });
    assert.deepEqual(await Promise.race([lines.next(), lost]), { value: 'first', done: false });
    clearTimeout(timer);
  } finally {
    await modem.close();
    server.postMessage('stop');
    await once(server, 'exit');
  }
});
