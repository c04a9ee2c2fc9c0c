'use strict';
// Node's http client runs unchanged over vorn/modem's stream: a GET and a
// POST with a binary body, each on a connection of its own made by
// modem.createConnection, against an http server on 127.0.0.1.

const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { once } = require('node:events');
const path = require('node:path');
const { ROOT } = require('./support');

const sim = require(path.join(ROOT, 'sim', 'node'));
const { open } = require(path.join(ROOT, 'modem.js'));

// Explicit, so that a change of the simulator's default bus cannot move it.
sim.reset({ i2cClockHz: 0 });

const BODY = Buffer.alloc(5000, Buffer.from([0x00, 0xff, 0x0d, 0x0a, 0x7f]));

let server;
let modem;

test.before(async () => {
  server = http.createServer((req, res) => {
    const parts = [];
    req.on('data', (d) => parts.push(d));
    req.on('end', () => {
      const body = Buffer.concat(parts);
      if (req.method === 'GET') {
        res.setHeader('content-type', 'text/plain');
        return res.end(`hello ${req.url}`);
      }
      // The body back, reversed: proof that every byte came and in order.
      res.setHeader('content-type', 'application/octet-stream');
      res.end(Buffer.from(body).reverse());
    });
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  modem = await open();
});

test.after(async () => {
  await modem.close();
  server.close();
});

function request(options, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: server.address().port, createConnection: modem.createConnection, ...options }, (res) => {
      const parts = [];
      res.on('data', (d) => parts.push(d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(parts) }));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end(body);
  });
}

test('a GET through createConnection', { timeout: 20000 }, async () => {
  const ended = once(modem, 'end');
  const res = await request({ path: '/status?board=1' });
  assert.equal(res.status, 200);
  assert.equal(res.body.toString(), 'hello /status?board=1');
  // The request was the connection's only one: it is closed after it.
  await ended;
  assert.equal(modem.connected, false);
});

test('a POST of binary bytes through createConnection', { timeout: 20000 }, async () => {
  const res = await request({ method: 'POST', path: '/upload', headers: { 'content-type': 'application/octet-stream' } }, BODY);
  assert.equal(res.status, 200);
  assert.deepEqual(res.body, Buffer.from(BODY).reverse());
});
