'use strict';
// Loads Vorn.node, the driver's Node.js addon with the five script
// functions.  Loading it brings the board up before require() returns (a few
// seconds on a healthy board), so a script can send right away:
//
//   const vorn = require('vorn');
//   vorn.vorn_open('203.0.113.7', 9000);
//   vorn.vorn_receive((line) => console.log('server:', line));
//   vorn.vorn_send('hello\n');
//
// New code may prefer require('vorn/modem'): Promises, events, coded errors
// and nothing that blocks the event loop.  find-addon.js says where the addon
// is looked for.

const { loadAddon, claimInterface } = require('./find-addon');

const refused = claimInterface("require('vorn')");
if (refused !== null) throw new Error(refused);

module.exports = loadAddon('Vorn.node');
