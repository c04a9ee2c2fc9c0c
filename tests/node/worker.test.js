'use strict';
// Worker threads: a worker that loaded the driver may end in every way
// without taking the process down, and only one environment at a time
// drives the board.  Each case runs in a child process of its own.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const { ROOT } = require('./support');
const { nodeCommand } = require('./emulator');

const SUPPORT = JSON.stringify(__dirname + '/support');

// The worker loads the simulator and the driver, queues a receive and then
// does `ending`; the main thread then loads the driver itself.
function childWith(ending, mainSide) {
  return `
const { Worker } = require('node:worker_threads');
const worker = new Worker(\`
  const { parentPort } = require('node:worker_threads');
  const { vorn } = require(${SUPPORT}).loadDriver();
  vorn.vorn_receive(() => {});
  parentPort.postMessage('up');
  ${ending}
\`, { eval: true });
worker.on('message', (m) => { if (m === 'up') { ${mainSide} } });
worker.on('error', (err) => console.log('worker error:', err.message));
worker.on('exit', () => {
  setTimeout(() => {
    const { vorn } = require(${SUPPORT}).loadDriver();
    vorn.vorn_close();
    console.log('main drove the board');
  }, 300);
});
`;
}

const cases = [
  { name: 'process.exit() in the worker', ending: 'process.exit(0);', main: '' },
  { name: 'the worker terminated while its receive waits', ending: '', main: 'worker.terminate();' },
  { name: 'the worker ending by an uncaught exception', ending: "setTimeout(() => { throw new Error('boom'); }, 10);", main: '' },
];

function run(script) {
  const child = spawn(...nodeCommand(['-e', script]), { cwd: ROOT, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (chunk) => (out += chunk));
  child.stderr.on('data', (chunk) => (out += chunk));
  const killer = setTimeout(() => child.kill('SIGKILL'), 30000);
  return new Promise((resolve) =>
    child.on('exit', (code, signal) => {
      clearTimeout(killer);
      resolve({ code, signal, out });
    }),
  );
}

for (const c of cases) {
  test(`${c.name} leaves the process running and the board free`, async () => {
    const { code, signal, out } = await run(childWith(c.ending, c.main));
    assert.equal(signal, null, out);
    assert.equal(code, 0, out);
    assert.match(out, /main drove the board/);
  });
}

test('a second environment is refused with an error that says why', async () => {
  const script = `
const { Worker } = require('node:worker_threads');
const { vorn } = require(${SUPPORT}).loadDriver();
const worker = new Worker(\`
  const path = require('node:path');
  try {
    require(path.join(${JSON.stringify(ROOT)}, 'index.js'));
  } catch (err) {
    console.log('refused:', err.message);
  }
\`, { eval: true });
worker.on('exit', () => { vorn.vorn_close(); });
`;
  const { code, signal, out } = await run(script);
  assert.equal(signal, null, out);
  assert.equal(code, 0, out);
  assert.match(out, /refused: .*one process drives one board/);
});

test('the simulated board in a worker is refused while the main thread holds it', async () => {
  const script = `
const { Worker } = require('node:worker_threads');
const { vorn } = require(${SUPPORT}).loadDriver();
const worker = new Worker(\`
  const path = require('node:path');
  try {
    require(path.join(${JSON.stringify(ROOT)}, 'sim', 'node'));
  } catch (err) {
    console.log('refused:', err.message);
  }
\`, { eval: true });
worker.on('exit', () => { vorn.vorn_close(); });
`;
  const { code, signal, out } = await run(script);
  assert.equal(signal, null, out);
  assert.equal(code, 0, out);
  assert.match(out, /refused: the simulated board is already loaded by another thread/);
});

test('vorn/modem in a worker is refused while the main thread drives the board through vorn', async () => {
  const script = `
const { Worker } = require('node:worker_threads');
const { vorn } = require(${SUPPORT}).loadDriver();
const worker = new Worker(\`
  const path = require('node:path');
  require(path.join(${JSON.stringify(ROOT)}, 'modem.js')).open().then(
    () => console.log('opened'),
    (err) => console.log('refused:', err.code, err.message),
  );
\`, { eval: true });
worker.on('exit', () => { vorn.vorn_close(); });
`;
  const { code, signal, out } = await run(script);
  assert.equal(signal, null, out);
  assert.equal(code, 0, out);
  assert.match(out, /refused: ERR_STATE .*use one interface only/);
});

test('a worker terminated with vorn/modem open leaves the board to the main thread', async () => {
  const script = `
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const worker = new Worker(\`
  const path = require('node:path');
  const { parentPort } = require('node:worker_threads');
  require(path.join(${JSON.stringify(ROOT)}, 'sim', 'node'));
  require(path.join(${JSON.stringify(ROOT)}, 'modem.js')).open().then((modem) => {
    modem.status();
    parentPort.postMessage('up');
  });
\`, { eval: true });
worker.on('message', () => worker.terminate());
worker.on('exit', async () => {
  require(path.join(${JSON.stringify(ROOT)}, 'sim', 'node'));
  const modem = await require(path.join(${JSON.stringify(ROOT)}, 'modem.js')).open();
  console.log('main status', JSON.stringify(await modem.status()));
  await modem.close();
});
`;
  const { code, signal, out } = await run(script);
  assert.equal(signal, null, out);
  assert.equal(code, 0, out);
  assert.match(out, /main status \{"ind2"/);
});
