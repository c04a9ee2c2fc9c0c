'use strict';
// The simulator's script controls check their arguments before they change
// anything: each bad argument throws a TypeError or RangeError naming the
// control, and the board and modem go on exactly as before (the rules in
// force, the bus, the log, the clock).  The declarations of 'vorn/sim'
// compile and reject what the controls reject by type.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { setTimeout: sleep } = require('node:timers/promises');
const { ROOT, startServer } = require('./support');
const { nodeCommand } = require('./emulator');

const sim = require(path.join(ROOT, 'sim', 'node'));
const { open, VornError } = require(path.join(ROOT, 'modem.js'));

// An array whose first element throws when read.
const throwingArray = () => {
  const lines = ['OK'];
  Object.defineProperty(lines, 0, {
    get() {
      throw new Error('from a getter');
    },
  });
  return lines;
};

// Calls `control` with each row's arguments; every one must throw the
// row's error (a class, or a pattern for an exception thrown by a getter).
function assertRefused(t, control, rows) {
  return t.test(control, () => {
    for (const [what, args, expected] of rows) {
      const matcher =
        expected instanceof RegExp ? expected : (err) => err instanceof expected && err.message.startsWith(`${control}: `);
      assert.throws(() => sim[control](...args), matcher, `${control}: ${what}`);
    }
  });
}

// What the default modem reports for at+cind?, and what the rule below makes it report.
const DEFAULT_STATUS = { ind2: 3, ind3: 1, ind7: 1 };
const RULE_STATUS = { ind2: 4, ind3: 1, ind7: 1 };

let modem;
let server;

test.after(async () => {
  if (modem) await modem.close();
  if (server) await server.close();
});

test('a refused reset leaves the board as it was', async (t) => {
  sim.reset({ bootMs: 0, answerDelayMs: 1, uartBaud: 115200, logCapacity: 1000, rxFlowControl: true });
  assert.deepEqual(sim.log(), []);
  sim.note('before the refused resets');
  await sleep(20);
  const before = sim.nowUs();
  await assertRefused(t, 'reset', [
    ['uartBaud 0', [{ uartBaud: 0 }], RangeError],
    ['a negative uartBaud', [{ uartBaud: -9600 }], RangeError],
    ['a fractional uartBaud', [{ uartBaud: 9600.5 }], RangeError],
    ['uartBaud as text', [{ uartBaud: '9600' }], TypeError],
    ['a negative bootMs', [{ bootMs: -1 }], RangeError],
    ['bootMs NaN', [{ bootMs: NaN }], RangeError],
    ['a negative answerDelayMs', [{ answerDelayMs: -1 }], RangeError],
    ['a negative logCapacity', [{ logCapacity: -1 }], RangeError],
    ['rxFlowControl as text', [{ rxFlowControl: 'yes' }], TypeError],
    ['a misspelt option', [{ bootMS: 0 }], TypeError],
    ['options that are not an object', ['fast'], TypeError],
    ['null options', [null], TypeError],
    ['a getter that throws', [{ get bootMs() { throw new Error('from a getter'); } }], /from a getter/],
  ]);
  assert.deepEqual(sim.log('note').map((e) => e.text), ['before the refused resets']);
  assert.ok(sim.nowUs() >= before, 'the board clock started again');
});

test('refused controls leave the modem answering and the bus working as before', { timeout: 60000 }, async (t) => {
  server = await startServer();
  sim.on('at+cind?', ['+CIND: 5,4,1,0,0,0,1,0', 'OK']);
  sim.setConnectFailureCause(2);
  // Rules and faults that, had any of them been installed, would break
  // bring-up or replace the rule above.
  await assertRefused(t, 'on', [
    ['a prefix that is a symbol', [Symbol('at'), ['ERROR']], TypeError],
    ['a prefix that is a number', [42, ['ERROR']], TypeError],
    ['an empty prefix', ['', ['ERROR']], RangeError],
    ['an empty Buffer prefix', [Buffer.alloc(0), ['ERROR']], RangeError],
    ['no prefix', [undefined, ['ERROR']], TypeError],
    ['no lines', ['at'], TypeError],
    ['a line that is a number', ['at', ['OK', 1]], TypeError],
    ['lines that are an object', ['at', { toString: () => 'ERROR' }], TypeError],
    ['a line that throws when read', ['at', throwingArray()], /from a getter/],
    ['a negative delay', ['at', ['ERROR'], -1], RangeError],
    ['a fractional delay', ['at', ['ERROR'], 1.5], RangeError],
    ['a delay as text', ['at', ['ERROR'], '5'], TypeError],
    ['times 0', ['at', ['ERROR'], 0, 0], RangeError],
    ['times -2', ['at', ['ERROR'], 0, -2], RangeError],
    ['times Infinity', ['at', ['ERROR'], 0, Infinity], RangeError],
  ]);
  await assertRefused(t, 'onRaw', [
    ['a prefix that is a symbol', [Symbol('at'), 'ERROR\r\n'], TypeError],
    ['an empty prefix', ['', 'ERROR\r\n'], RangeError],
    ['bytes that are a number', ['at', 7], TypeError],
    ['bytes that are an array', ['at', ['ERROR']], TypeError],
    ['a negative delay', ['at', 'ERROR\r\n', -5], RangeError],
    ['times 0', ['at', 'ERROR\r\n', 0, 0], RangeError],
  ]);
  await assertRefused(t, 'silence', [
    ['an empty prefix', [''], RangeError],
    ['a null prefix', [null], TypeError],
    ['a prefix that is an object', [{}], TypeError],
    ['times 0', ['at', 0], RangeError],
    ['fractional times', ['at', 1.5], RangeError],
  ]);
  await assertRefused(t, 'failBus', [
    ['an address as text', [{ addr: '0x5c' }], TypeError],
    ['an address beyond 0x7f', [{ addr: 0x80 }], RangeError],
    ['a fractional count', [{ count: 1.5 }], RangeError],
    ['count 0', [{ count: 0 }], RangeError],
    ['err 0', [{ err: 0 }], RangeError],
    ['a register beyond 255', [{ reg: 256 }], RangeError],
    ['a negative skip', [{ skip: -1 }], RangeError],
    ['deliver -2', [{ deliver: -2 }], RangeError],
    ['an unknown op', [{ op: 'write' }], RangeError],
    ['an op that is not text', [{ op: 1 }], TypeError],
    ['an unknown field', [{ op: 'any', cnt: 1 }], TypeError],
    ['a fault that is text', ['any'], TypeError],
  ]);
  await assertRefused(t, 'setTxDraining', [
    ['no draining flag', [sim.UART2], TypeError],
    ['a draining flag as text', [sim.UART2, 'no'], TypeError],
    ['an address that is not a channel', [0x10, false], RangeError],
    ['an address as text', ['0x5c', false], TypeError],
  ]);
  await assertRefused(t, 'setConnectFailureCause', [
    ['a negative cause', [-1], RangeError],
    ['a cause as text', ['0'], TypeError],
    ['no cause', [], TypeError],
  ]);
  await assertRefused(t, 'setBootMs', [
    ['a negative time', [-1], RangeError],
    ['no time', [], TypeError],
  ]);
  await assertRefused(t, 'setAnswerDelayMs', [
    ['a negative time', [-1], RangeError],
    ['a time as text', ['5'], TypeError],
  ]);
  await assertRefused(t, 'setEcho', [
    ['no flag', [], TypeError],
    ['a number', [1], TypeError],
  ]);
  for (const control of ['emitLine', 'emitRaw', 'emitData']) {
    await assertRefused(t, control, [
      ['no text', [], TypeError],
      ['an object', [{ toString: () => 'RING' }], TypeError],
      ['a negative delay', ['RING', -1], RangeError],
      ['a delay as text', ['RING', '1'], TypeError],
    ]);
  }
  await assertRefused(t, 'log', [
    ['a kind that is a number', [5], TypeError],
    ['an unknown kind', ['smbus'], RangeError],
  ]);

  modem = await open();
  assert.deepEqual(await modem.status(), RULE_STATUS);
  await assert.rejects(modem.connect('192.0.2.1', server.port), (err) => err instanceof VornError && err.code === 'ERR_NOCARRIER_2');
});

test('EVERY_COMMAND is the one way to match every command', { timeout: 20000 }, async () => {
  sim.on(sim.EVERY_COMMAND, ['+CIND: 5,2,1,0,0,0,0,0', 'OK'], 0, 1);
  assert.deepEqual(await modem.status(), { ind2: 2, ind3: 1, ind7: 0 });
  // Used up after one match: the earlier rule answers again.
  assert.deepEqual(await modem.status(), RULE_STATUS);
});

test('reset refuses while the driver runs and works once it is closed', { timeout: 60000 }, async () => {
  sim.note('driver running');
  assert.throws(() => sim.reset(), { name: 'Error', message: /driver is running/ });
  assert.ok(sim.log('note').some((e) => e.text === 'driver running'));
  assert.deepEqual(await modem.status(), RULE_STATUS);

  await modem.close();
  modem = null;
  sim.reset({ uartBaud: 57600 });
  assert.deepEqual(sim.commands(), []);
  modem = await open();
  // The reset dropped the rule: the modem's own answer.
  assert.deepEqual(await modem.status(), DEFAULT_STATUS);
});

const tsc = path.join(ROOT, 'node_modules', 'typescript', 'bin', 'tsc');

test('the declarations of vorn/sim compile and reject misuse by type', { skip: !fs.existsSync(tsc) && 'TypeScript is not installed' }, () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vornsim-types-'));
  try {
    const file = path.join(dir, 'example.ts');
    fs.writeFileSync(
      file,
      `import * as sim from ${JSON.stringify(path.join(ROOT, 'sim', 'node', 'index.js'))};
sim.reset({ bootMs: 0, answerDelayMs: 5, uartBaud: 9600, logCapacity: 10, rxFlowControl: false });
sim.on('at+cind?', ['+CIND: 5,4,1,0,0,0,1,0', 'OK'], 0, 1);
sim.on(sim.EVERY_COMMAND, 'ERROR');
sim.onRaw(Buffer.from('at'), Buffer.from('OK\\r\\n'), 10, -1);
sim.silence('at+kdnp');
sim.failBus({ addr: sim.UART2, op: 'readBlock', count: 1, deliver: 4 });
const entries: sim.LogEntry[] = sim.log('smbus-write');
const t: number = entries.length > 0 ? entries[0].t : sim.nowUs();
sim.note(t);
// @ts-expect-error a misspelt option
sim.reset({ bootMS: 0 });
// @ts-expect-error not a log kind
sim.log('smbus');
// @ts-expect-error not a bus operation
sim.failBus({ op: 'write' });
// @ts-expect-error a symbol that is not EVERY_COMMAND
sim.silence(Symbol('at'));
`,
    );
    const run = spawnSync(
      ...nodeCommand([tsc, '--strict', '--noEmit', '--target', 'es2022', '--module', 'node16', '--moduleResolution', 'node16',
        '--types', 'node', '--typeRoots', path.join(ROOT, 'node_modules', '@types'), file]),
      { encoding: 'utf8' },
    );
    assert.equal(run.status, 0, run.stdout + run.stderr);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
