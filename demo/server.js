'use strict';
// The demo's server: a small TCP server on 127.0.0.1 that answers every
// line it receives with an acknowledgement line.
//
//   node demo/server.js [--port N] [--port-file PATH] [--once]
//
// --port 0 (the default) takes a free port; --port-file writes the port
// taken into PATH once the server listens; --once ends the server when its
// first client has gone.

const fs = require('fs');
const net = require('net');

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const port = Number(option('--port', '0'));
const portFile = option('--port-file', null);
const once = process.argv.includes('--once');
const log = (text) => console.log(`[server] ${text}`);

const server = net.createServer((socket) => {
  log(`client connected from ${socket.remoteAddress}:${socket.remotePort}`);
  let pending = '';
  let count = 0;
  socket.on('data', (chunk) => {
    pending += chunk.toString('utf8');
    let end;
    while ((end = pending.indexOf('\n')) >= 0) {
      const line = pending.slice(0, end).replace(/\r$/, '');
      pending = pending.slice(end + 1);
      count += 1;
      log(`received ${line}`);
      let reply = `ack ${count}`;
      try {
        const reading = JSON.parse(line);
        if (reading && typeof reading.seq === 'number') reply = `ack ${reading.seq} ok`;
      } catch {
        reply = `ack ${count} not json`;
      }
      socket.write(`${reply}\r\n`);
    }
  });
  socket.on('error', (err) => log(`connection error: ${err.message}`));
  socket.on('close', () => {
    log(`client gone after ${count} line(s)`);
    if (once) server.close();
  });
});

server.listen(port, '127.0.0.1', () => {
  const taken = server.address().port;
  log(`listening on 127.0.0.1:${taken}`);
  if (portFile) fs.writeFileSync(portFile, `${taken}\n`);
});
