'use strict';
// An application's script through the five functions of require('vorn'), on
// the simulated board, against a loopback server that answers "got <line>":
// prints the reply as "RESULT <json>".
const net = require('net');

const server = net.createServer((c) => c.on('data', (d) => c.write('got ' + d)));
server.listen(0, '127.0.0.1', () => {
  require('vorn/sim');
  const vorn = require('vorn');
  vorn.vorn_open('127.0.0.1', server.address().port);
  vorn.vorn_receive((line) => {
    console.log('RESULT ' + JSON.stringify(line));
    vorn.vorn_close();
    server.close();
  });
  vorn.vorn_send('hello\n');
});
