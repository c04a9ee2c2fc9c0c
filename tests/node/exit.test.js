'use strict';
// A script may end while receives still wait for a line: process.exit() or
// an uncaught exception ends the process at once with its own status, and no
// waiting receive holds it up or calls back.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const { ROOT } = require('./support');
const { nodeCommand } = require('./emulator');

function childWith(ending) {
  return `
const { loadDriver } = require(${JSON.stringify(__dirname + '/support')});
const { vorn } = loadDriver();
vorn.vorn_receive((line) => console.log('callback', JSON.stringify(line)));
vorn.vorn_receive((line) => console.log('callback', JSON.stringify(line)));
setTimeout(() => { ${ending} }, 100);
`;
}

const cases = [
  { name: 'process.exit()', ending: 'process.exit(3);', status: 3 },
  { name: 'an uncaught exception', ending: "throw new Error('boom');", status: 1 },
];

for (const c of cases) {
  test(`${c.name} ends the process while receives wait`, async () => {
    const child = spawn(...nodeCommand(['-e', childWith(c.ending)]), {
      cwd: ROOT,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    child.stdout.on('data', (chunk) => (out += chunk));
    const killer = setTimeout(() => child.kill('SIGKILL'), 20000);
    const [code, signal] = await new Promise((resolve) =>
      child.on('exit', (exitCode, exitSignal) => resolve([exitCode, exitSignal])),
    );
    clearTimeout(killer);
    assert.equal(signal, null, 'the process had to be killed');
    assert.equal(code, c.status);
    assert.doesNotMatch(out, /callback/);
  });
}
