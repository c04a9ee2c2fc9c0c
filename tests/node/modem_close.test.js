'use strict';
// vorn/modem: close() ends what waits without a limit instead of hanging
// on it, every close() resolves once the board is closed, calls after it
// are refused, and neither a worker's end nor process.exit() hangs on a
// call that waits.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { ROOT, waitFor, startServer, runScript } = require('./support');

const sim = require(path.join(ROOT, 'sim', 'node'));
const { open, VornError } = require(path.join(ROOT, 'modem.js'));

const isVornError = (code) => (err) => err instanceof VornError && err.code === code;

let server;

test.before(async () => {
  server = await startServer();
});

test.after(async () => {
  await server.close();
});

// Each case makes a call wait without a limit (the modem never answers the
// connect, or the bridge's transmit FIFO never drains), then closes.
const waits = [
  {
    name: 'a connect the modem never answers',
    arrange: async () => sim.silence('at+kdnp'),
    call: (modem) => modem.connect('127.0.0.1', server.port, { timeoutMs: -1 }),
    waiting: () => sim.commands().some((c) => c.startsWith('at+kdnp')),
    outcome: (settled) => assert.ok(isVornError('ERR_STATE')(settled.reason), String(settled.reason)),
  },
  {
    name: 'a send into a transmit FIFO that never drains',
    arrange: async (modem) => {
      await modem.connect('127.0.0.1', server.port);
      sim.setTxDraining(sim.UART1, false);
    },
    call: (modem) => modem.send(Buffer.alloc(4096, 0x41), { timeoutMs: -1 }),
    // Bytes went into the data channel's transmit FIFO.
    waiting: () => sim.log('smbus-write').some((e) => e.addr === sim.UART1 && e.reg === 0 && e.bytes.length > 0),
    // What reached the FIFO before the close counts as sent.
    outcome: (settled) => {
      assert.equal(settled.status, 'fulfilled', String(settled.reason));
      assert.ok(settled.value > 0 && settled.value < 4096, String(settled.value));
    },
  },
];

for (const w of waits) {
  test(`close() ends ${w.name} and resolves`, { timeout: 20000 }, async () => {
    const modem = await open();
    try {
      await w.arrange(modem);
      sim.clearCommands();
      sim.clearLog();
      const waiting = w.call(modem).then(
        (value) => ({ status: 'fulfilled', value }),
        (reason) => ({ status: 'rejected', reason }),
      );
      // Queued behind it, a call without a limit never runs; one with a limit does not either,
      // once the driver was closed to end the first.
      const queued = [
        modem.connect('127.0.0.1', server.port, { timeoutMs: -1 }),
        modem.status(),
      ].map((p) => p.then(() => 'resolved', (err) => err.code));
      await waitFor(w.waiting, 5000, 'the call to wait in the driver');
      await modem.close();
      w.outcome(await waiting);
      assert.deepEqual(await Promise.all(queued), ['ERR_STATE', 'ERR_STATE']);
    } finally {
      sim.clearRules();
      sim.setTxDraining(sim.UART1, true);
      await modem.close();
    }
  });
}

test('calls asked for before close() still run; one without a limit queued behind them does not', { timeout: 20000 }, async () => {
  const modem = await open();
  const before = [modem.status(), modem.getPsm()].map((p) => p.then(() => 'resolved', (err) => err.code));
  const unlimited = modem.connect('127.0.0.1', server.port, { timeoutMs: -1 }).then(() => 'resolved', (err) => err.code);
  await modem.close();
  assert.deepEqual(await Promise.all(before), ['resolved', 'resolved']);
  assert.equal(await unlimited, 'ERR_STATE');
});

test('every close() resolves once the board is closed, so open() may follow at once', { timeout: 20000 }, async () => {
  const modem = await open();
  const first = modem.close();
  const second = modem.close();
  await second;
  const again = await open();
  await first;
  await again.close();
});

test('after close() every call rejects with ERR_STATE', { timeout: 20000 }, async (t) => {
  const modem = await open();
  await modem.close();
  const calls = [
    ['disconnect()', () => modem.disconnect()],
    ["send('')", () => modem.send('')],
    ["send('x')", () => modem.send('x')],
    ['status()', () => modem.status()],
    ['connect()', () => modem.connect('127.0.0.1', server.port)],
    ['reset()', () => modem.reset()],
  ];
  for (const [name, call] of calls) {
    await t.test(name, () => assert.rejects(call(), isVornError('ERR_STATE')));
  }
});

test("send('') without a connection rejects with ERR_NOT_CONNECTED", { timeout: 20000 }, async () => {
  const modem = await open();
  try {
    await assert.rejects(modem.send(''), isVornError('ERR_NOT_CONNECTED'));
  } finally {
    await modem.close();
  }
});

// The environment ends while a connect waits without a limit: in a worker
// (terminated, or ending itself with process.exit), or in the main thread.
const SIM = JSON.stringify(path.join(ROOT, 'sim', 'node'));
const MODEM = JSON.stringify(path.join(ROOT, 'modem.js'));
const WAITING = `
  const sim = require(${SIM});
  const { open } = require(${MODEM});
  async function waitForever() {
    const modem = await open();
    sim.silence('at+kdnp');
    modem.connect('127.0.0.1', 9, { timeoutMs: -1 }).catch(() => {});
    // Until the modem has the connect command: the call waits in the driver.
    while (!sim.commands().some((c) => c.startsWith('at+kdnp'))) await new Promise((resolve) => setTimeout(resolve, 5));
  }
`;
const endings = [
  {
    name: 'process.exit() in the main thread',
    script: `${WAITING} waitForever().then(() => process.exit(7));`,
    code: 7,
  },
  {
    name: 'a worker terminated',
    script: `
      const { Worker } = require('node:worker_threads');
      const worker = new Worker(${JSON.stringify(WAITING)} + "waitForever().then(() => require('node:worker_threads').parentPort.postMessage('waiting'));", { eval: true });
      worker.on('message', () => worker.terminate());
      worker.on('exit', async () => {
        require(${SIM});
        const { open } = require(${MODEM});
        const modem = await open();
        console.log('main', JSON.stringify(await modem.status()));
        await modem.close();
      });`,
    code: 0,
    stdout: /main \{"ind2"/,
  },
  {
    name: 'process.exit() in a worker',
    script: `
      const { Worker } = require('node:worker_threads');
      const worker = new Worker(${JSON.stringify(WAITING)} + 'waitForever().then(() => process.exit(3));', { eval: true });
      worker.on('exit', (code) => console.log('worker exit', code));`,
    code: 0,
    stdout: /worker exit 3/,
  },
];

for (const e of endings) {
  test(`${e.name} does not hang on a connect that waits without a limit`, { timeout: 30000 }, async () => {
    const { code, signal, stdout, stderr } = await runScript(e.script, { limitMs: 20000 });
    assert.equal(signal, null, `the process had to be killed\n${stdout}${stderr}`);
    assert.equal(code, e.code, stdout + stderr);
    if (e.stdout) assert.match(stdout, e.stdout);
  });
}
