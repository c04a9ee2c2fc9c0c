'use strict';
// A local MQTT broker for the demo, the fleet and their tests: Debian's
// mosquitto on a free port of 127.0.0.1, with a configuration of its own in
// a temporary folder (a listener on 127.0.0.1 only, anonymous clients, no
// persistence), so it neither needs nor touches the system's broker.
//
//   const { startBroker } = require('./broker');
//   const broker = await startBroker();   // { host, port, pid, version, stop() }
//   ...
//   await broker.stop();                  // SIGTERM, then the folder is removed
//
// A broker that is still running when this process exits is killed then,
// whatever ends the process, so none is left behind.

const { spawn, spawnSync } = require('child_process');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');

const INSTALL_HINT = 'mosquitto is not installed: install it with `sudo apt-get install -y mosquitto` (Debian and Raspberry Pi OS)';

// Debian installs the broker in /usr/sbin, which is not on every user's PATH.
function findMosquitto() {
  const dirs = (process.env.PATH || '').split(':').concat(['/usr/sbin', '/usr/local/sbin']);
  for (const dir of dirs) {
    if (!dir) continue;
    const candidate = path.join(dir, 'mosquitto');
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {
      // not here
    }
  }
  return null;
}

function mosquittoVersion(binary) {
  const out = spawnSync(binary, ['-h'], { encoding: 'utf8' });
  const match = /mosquitto version (\S+)/.exec(`${out.stdout}${out.stderr}`);
  return match ? match[1] : 'unknown';
}

// A port nobody listens on at the moment.  Another program may take it
// before the broker does; startBroker() then tries another.
function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function canConnect(port) {
  return new Promise((resolve) => {
    const socket = net.createConnection({ host: '127.0.0.1', port });
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

const live = new Set();
process.on('exit', () => {
  for (const child of live) child.kill('SIGKILL');
});

async function startOnce(binary, dir, port, options) {
  const config = path.join(dir, 'mosquitto.conf');
  const lines = [
    `listener ${port} 127.0.0.1`,
    'allow_anonymous true',
    'persistence false',
    // Started as root the broker drops to its own user, which a user
    // namespace (a container's, the cross tests') may not permit; it runs as
    // whoever started it instead, which is all a broker of this kind needs.
    `user ${os.userInfo().username}`,
    'log_dest stderr',
    `log_type ${options.verbose ? 'all' : 'error'}`,
    // The fleet connects many clients at once; the default backlog is short.
    'max_connections -1',
    'max_queued_messages 100000',
    'max_inflight_messages 0',
  ];
  fs.writeFileSync(config, `${lines.join('\n')}\n`);
  const child = spawn(binary, ['-c', config], { stdio: ['ignore', 'ignore', 'pipe'] });
  live.add(child);
  let log = '';
  child.stderr.on('data', (chunk) => {
    log += chunk;
    if (options.onLog) options.onLog(String(chunk));
  });
  let exited = false;
  const exit = new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      exited = true;
      live.delete(child);
      resolve({ code, signal });
    });
    child.on('error', (err) => {
      exited = true;
      live.delete(child);
      log += `${err.message}\n`;
      resolve({ code: null, signal: null });
    });
  });
  const deadline = Date.now() + 10000;
  while (!exited && Date.now() < deadline) {
    if (await canConnect(port)) return { child, exit, log: () => log };
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  if (!exited) child.kill('SIGKILL');
  await exit;
  return { failed: log.trim() || 'it did not listen within 10 s' };
}

/**
 * Starts a broker.  Rejects with an Error (`code` 'ENOMOSQUITTO' and the
 * install hint as message when the broker is not installed).
 *
 * @param {object} [options]
 * @param {boolean} [options.verbose=false] log connections and messages
 * @param {(text: string) => void} [options.onLog] the broker's log output
 */
async function startBroker(options = {}) {
  const binary = findMosquitto();
  if (binary === null) {
    const err = new Error(INSTALL_HINT);
    err.code = 'ENOMOSQUITTO';
    throw err;
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-broker-'));
  let last = '';
  try {
    for (let attempt = 0; attempt < 5; attempt += 1) {
      const port = await freePort();
      const started = await startOnce(binary, dir, port, options);
      if (started.failed) {
        last = started.failed;
        continue;
      }
      const { child, exit } = started;
      let stopping = null;
      return {
        host: '127.0.0.1',
        port,
        pid: child.pid,
        version: mosquittoVersion(binary),
        exited: exit,
        log: started.log,
        stop() {
          stopping ??= (async () => {
            child.kill('SIGTERM');
            const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
            await exit;
            clearTimeout(timer);
            fs.rmSync(dir, { recursive: true, force: true });
          })();
          return stopping;
        },
      };
    }
  } catch (err) {
    fs.rmSync(dir, { recursive: true, force: true });
    throw err;
  }
  fs.rmSync(dir, { recursive: true, force: true });
  throw new Error(`mosquitto did not start: ${last}`);
}

module.exports = { startBroker, findMosquitto, INSTALL_HINT };
