'use strict';
// How long vorn/modem's send() holds the event loop when it is handed a
// large Buffer, on the simulated board in real time: the time send() itself
// takes to return, and the longest gap of a 1 ms timer from the call until
// the first byte reaches a server on 127.0.0.1.  The send runs under a
// 300 ms limit, so only a few kilobytes actually cross the simulated UART.
//
//   node bench/send_handover_node.js [--mib N]     (default 1024: 1 GiB)

const path = require('path');
const net = require('net');

const root = path.join(__dirname, '..');
require(path.join(root, 'sim', 'node')); // first: the simulated board under the driver
const { open } = require(path.join(root, 'modem.js'));

function parseArgs(argv) {
  const opts = { mib: 1024 };
  for (let i = 0; i < argv.length; ++i) {
    if (argv[i] === '--mib' && i + 1 < argv.length) opts.mib = Number(argv[++i]);
    else {
      console.error('usage: node bench/send_handover_node.js [--mib N]');
      process.exit(2);
    }
  }
  return opts;
}

async function main() {
  const { mib } = parseArgs(process.argv.slice(2));
  let firstByte = null;
  const server = net.createServer((socket) => socket.once('data', () => (firstByte = process.hrtime.bigint())));
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const modem = await open();
  modem.on('diagnostic', () => {});
  await modem.connect('127.0.0.1', server.address().port);
  // Filled, so that its pages are real memory, as a script's data would be.
  const bytes = Buffer.alloc(mib * 1024 * 1024, 0x41);

  let last = process.hrtime.bigint();
  let longest = 0n;
  const timer = setInterval(() => {
    const now = process.hrtime.bigint();
    if (now - last > longest) longest = now - last;
    last = now;
  }, 1);
  await new Promise((resolve) => setTimeout(resolve, 50));
  longest = 0n;
  const called = process.hrtime.bigint();
  last = called;
  const sending = modem.send(bytes, { timeoutMs: 300 });
  const returned = process.hrtime.bigint();
  while (firstByte === null) await new Promise((resolve) => setTimeout(resolve, 1));
  const sent = await sending;
  clearInterval(timer);

  const ms = (ns) => (Number(ns) / 1e6).toFixed(2);
  console.log(`buffer                        ${mib} MiB`);
  console.log(`send() returned after         ${ms(returned - called)} ms`);
  console.log(`first byte at the server      ${ms(firstByte - called)} ms`);
  console.log(`longest event-loop gap        ${ms(longest)} ms (1 ms timer)`);
  console.log(`bytes handed over in 300 ms   ${sent}`);
  await modem.close();
  server.close();
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
