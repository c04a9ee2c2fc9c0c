'use strict';
// Shared pieces of the script tests: the simulated board under the driver,
// a TCP server on 127.0.0.1 that records what reaches it, and waits for
// events of real peers (the simulated board runs in real time here).

const net = require('net');
const path = require('path');
const { nodeCommand } = require('./emulator');

const ROOT = path.join(__dirname, '..', '..');

// Loads the simulator first, then the driver (whose load brings the board up).
function loadDriver() {
  const sim = require(path.join(ROOT, 'sim', 'node'));
  const vorn = require(ROOT);
  return { sim, vorn };
}

// Resolves once `done()` holds; rejects after `limitMs` of real time.
function waitFor(done, limitMs = 5000, what = 'condition') {
  const deadline = Date.now() + limitMs;
  return new Promise((resolve, reject) => {
    const poll = () => {
      if (done()) return resolve();
      if (Date.now() > deadline) return reject(new Error(`timed out waiting for ${what}`));
      setTimeout(poll, 5);
    };
    poll();
  });
}

// A server on 127.0.0.1 that keeps every byte it receives and the sockets
// it accepted, so that a test can answer on them or close them.
async function startServer() {
  const state = { received: Buffer.alloc(0), sockets: [] };
  const server = net.createServer((socket) => {
    state.sockets.push(socket);
    socket.on('data', (chunk) => {
      state.received = Buffer.concat([state.received, chunk]);
    });
    socket.on('error', () => {});
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    get received() {
      return state.received;
    },
    get sockets() {
      return state.sockets;
    },
    take() {
      const bytes = state.received;
      state.received = Buffer.alloc(0);
      return bytes;
    },
    // The socket of the newest connection.
    get socket() {
      return state.sockets[state.sockets.length - 1];
    },
    // The socket of the next connection accepted from now on, once the
    // server has it.  A client's connect completes in the kernel, so it may
    // return before this loop has taken the connection: take the promise
    // before connecting and await it after.
    nextSocket() {
      return new Promise((resolve) => server.once('connection', resolve));
    },
    close() {
      for (const socket of state.sockets) socket.destroy();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

// The last connect command the modem received, split into host and port.
function lastConnect(sim) {
  const line = sim.commands().filter((c) => c.startsWith('at+kdnp=')).pop();
  if (line === undefined) return undefined;
  // "at+kdnp=<address>,,<port>,1," or "at+kdnp=,<name>,<port>,1,"
  const fields = line.slice('at+kdnp='.length).split(',');
  return { host: fields[0] || fields[1], port: Number(fields[2]), line };
}

// Number of times the receive thread has announced a line.
function posts(sim) {
  return sim.log('sem-post').length;
}

// Every byte the receive thread has read from the data channel's FIFO since
// the log was cleared: once a text is in it, the text is in the driver's ring.
function readFromBridge(sim) {
  const reads = sim.log('smbus-read').filter((e) => e.addr === sim.UART1 && e.reg === 0 && e.bytes.length > 0);
  return Buffer.concat(reads.map((e) => e.bytes));
}

// Runs a Node.js script in a child process; resolves with its exit and output.
function runScript(script, { limitMs = 30000, args = [] } = {}) {
  const { spawn } = require('child_process');
  const child = spawn(...nodeCommand(['-e', script, ...args]), { cwd: ROOT, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (chunk) => (stdout += chunk));
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const killer = setTimeout(() => child.kill('SIGKILL'), limitMs);
  return new Promise((resolve) =>
    child.on('exit', (code, signal) => {
      clearTimeout(killer);
      resolve({ code, signal, stdout, stderr });
    }),
  );
}

// Starts a server and opens the five functions' driver on it, with a first
// text through it so that the connection is up; resolves with the server,
// whose received bytes start empty.  closeOnServer ends both.
async function openOnServer(vorn) {
  const server = await startServer();
  vorn.vorn_open('127.0.0.1', server.port);
  vorn.vorn_send('hello\n');
  await waitFor(() => server.received.length >= 6, 5000, 'the first text');
  server.take();
  return server;
}

async function closeOnServer(vorn, server) {
  vorn.vorn_close();
  await server.close();
}

module.exports = {
  ROOT,
  loadDriver,
  waitFor,
  startServer,
  openOnServer,
  closeOnServer,
  lastConnect,
  posts,
  readFromBridge,
  runScript,
};
