'use strict';
// The addons the tests load are Node-API addons: one binary for every
// Node.js from 18 on.  They take no V8, libuv or Node.js C++ symbol, register
// through Node-API rather than for one Node.js ABI (node_register_module_v*),
// and take no Node-API function newer than the version they are built for,
// which every Node.js they claim provides.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { ROOT } = require('./support');
const { addonFolder } = require(path.join(ROOT, 'find-addon.js'));
const { nodeApiProblems, nodeApiVersion } = require('./packing');

test('the Node-API version is one every Node.js from 18.0 on provides', () => {
  assert.ok(nodeApiVersion() <= 8, `Node-API ${nodeApiVersion()}: Node.js 18.0 provides 8`);
  assert.ok(Number(process.versions.napi) >= nodeApiVersion(), `this Node.js provides ${process.versions.napi}`);
});

for (const file of ['Vorn.node', 'VornModem.node', 'VornSim.node']) {
  test(`${file} takes only Node-API from the process that loads it`, () => {
    assert.deepEqual(nodeApiProblems(path.join(addonFolder(file), file), nodeApiVersion()), []);
  });
}
