'use strict';
// A Mosquitto broker of a test's own: a free port on 127.0.0.1, a
// configuration file in a temporary folder, stopped at the end.  Where
// mosquitto is not installed a test skips with the reason, except in CI
// (CI=true), which installs it: there its absence is a failure.

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const CANDIDATES = ['/usr/sbin/mosquitto', '/usr/bin/mosquitto'];

function mosquittoPath() {
  const found = CANDIDATES.find((p) => fs.existsSync(p));
  if (found) return found;
  const which = spawnSync('sh', ['-c', 'command -v mosquitto'], { encoding: 'utf8' });
  return which.status === 0 ? which.stdout.trim() : null;
}

// Why the broker's tests cannot run here, or null when they can.  In CI a
// missing broker is not a reason: the test fails instead.
function skipReason() {
  if (mosquittoPath() !== null || process.env.CI === 'true') return null;
  return 'mosquitto is not installed (apt-get install -y mosquitto; .ci/run installs it)';
}

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.on('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

function accepts(port) {
  return new Promise((resolve) => {
    const c = net.connect(port, '127.0.0.1');
    c.on('connect', () => {
      c.destroy();
      resolve(true);
    });
    c.on('error', () => resolve(false));
  });
}

// Starts the broker; resolves with { port, log(), stop() } once it accepts.
async function startBroker() {
  const binary = mosquittoPath();
  if (binary === null) throw new Error('mosquitto is not installed: apt-get install -y mosquitto');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-broker-'));
  const port = await freePort();
  const config = path.join(dir, 'mosquitto.conf');
  fs.writeFileSync(
    config,
    [`listener ${port} 127.0.0.1`, 'allow_anonymous true', 'persistence false', 'log_dest stdout', 'log_type error', 'log_type warning', ''].join('\n'),
  );
  const child = spawn(binary, ['-c', config], { stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stdout.on('data', (d) => (log += d));
  child.stderr.on('data', (d) => (log += d));
  let exited = null;
  child.on('exit', (code, signal) => (exited = { code, signal }));
  const deadline = Date.now() + 10000;
  while (!(await accepts(port))) {
    if (exited !== null || Date.now() > deadline) {
      child.kill('SIGKILL');
      fs.rmSync(dir, { recursive: true, force: true });
      throw new Error(`mosquitto did not start on 127.0.0.1:${port}: ${log}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  return {
    port,
    log: () => log,
    async stop() {
      if (exited === null) {
        const gone = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGTERM');
        await gone;
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

module.exports = { startBroker, skipReason };
