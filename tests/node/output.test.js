'use strict';
// What a receive prints: "completed" once its line is read, then, after the
// callback has run, "released".  The lines come from C stdio, so they are
// read from the standard output of a child process.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const { ROOT } = require('./support');
const { nodeCommand } = require('./emulator');

// Two receives, one after the other, each answered by one server line.
const CHILD = `
const net = require('net');
const { loadDriver } = require(${JSON.stringify(__dirname + '/support')});
const { vorn } = loadDriver();
const replies = ['one\\n', 'two\\n'];
const server = net.createServer((socket) => {
  let text = '';
  socket.on('data', (chunk) => {
    text += chunk;
    for (let end; (end = text.indexOf('\\n')) >= 0; text = text.slice(end + 1)) socket.write(replies.shift());
  });
});
server.listen(0, '127.0.0.1', () => {
  vorn.vorn_open('127.0.0.1', server.address().port);
  const next = (left) => {
    if (left === 0) {
      vorn.vorn_close();
      server.close();
      process.exit(0);
    }
    vorn.vorn_receive((line) => {
      process.stdout.write('callback ' + line);
      setImmediate(() => next(left - 1));
    });
    vorn.vorn_send('ping\\n');
  };
  next(2);
});
`;

test('each receive prints "completed", then its callback runs, then "released"', async () => {
  const child = spawn(...nodeCommand(['-e', CHILD]), { cwd: ROOT, stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.on('data', (chunk) => (out += chunk));
  const code = await new Promise((resolve) => child.on('exit', resolve));
  assert.equal(code, 0);
  const lines = out.split('\n').filter((line) => /^(completed|released|callback )/.test(line));
  assert.deepEqual(lines, ['completed', 'callback one', 'released', 'completed', 'callback two', 'released']);
});
