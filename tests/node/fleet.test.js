'use strict';
// scripts/fleet/fleet.js (what scripts/fleet.sh runs): a small fleet of
// simulated boards publishing with QoS 1 through their data connections to
// a local mosquitto gets every message to the subscriber once, and leaves
// no process behind; a board that fails makes the run fail.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { ROOT } = require('./support');
const { whyNoBroker } = require('./mqtt_needs');

const FLEET = path.join(ROOT, 'scripts', 'fleet', 'fleet.js');
const skip = whyNoBroker();

function runFleet(args) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-fleet-test-'));
  const json = path.join(dir, 'fleet.json');
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [FLEET, ...args, '--json', json], { stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (d) => (output += d));
    child.stderr.on('data', (d) => (output += d));
    child.on('exit', (status) => {
      const result = fs.existsSync(json) ? JSON.parse(fs.readFileSync(json, 'utf8')) : null;
      fs.rmSync(dir, { recursive: true, force: true });
      resolve({ status, output, result });
    });
  });
}

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

test('three boards for five seconds: every message delivered once, nothing left running', { skip, timeout: 120000 }, async () => {
  const { status, output, result } = await runFleet(['3', '5']);
  assert.equal(status, 0, output);
  assert.ok(result, output);
  assert.equal(result.rows.length, 3);
  for (const row of result.rows) {
    assert.equal(row.failure, null, `${row.name}: ${row.failure}`);
    // A reading a second from the start of the five seconds.
    assert.ok(row.published >= 3, `${row.name} published ${row.published}\n${output}`);
    assert.equal(row.delivered, row.published, `${row.name}\n${output}`);
    assert.equal(row.lost, 0);
    assert.equal(row.duplicates, 0, `${row.name}\n${output}`);
    assert.ok(row.latency.median > 0 && row.latency.p99 >= row.latency.median, JSON.stringify(row.latency));
  }
  assert.equal(result.totals.delivered, result.totals.published);
  assert.match(output, /^i2c bus clock of the simulated boards: /m);
  assert.match(output, /^fleet: every message delivered$/m);
  const { broker, subscriber, boards } = result.pids;
  for (const pid of [broker, subscriber, ...boards]) assert.equal(alive(pid), false, `process ${pid} is still running`);
});

test('a board that cannot come up fails the run', { skip, timeout: 120000 }, async () => {
  // 7 Hz is no bus clock the simulator takes: every board fails at its start.
  const { status, output, result } = await runFleet(['2', '1', '--i2c-clock-hz', '7']);
  assert.equal(status, 1, output);
  assert.match(output, /^board-01 failed: did not come up: .*/m);
  assert.match(output, /^fleet: FAILED \(0 lost, 2 board\(s\) failed\)$/m);
  assert.equal(alive(result.pids.broker), false);
});
