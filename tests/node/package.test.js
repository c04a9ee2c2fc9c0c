'use strict';
// What `npm pack` puts in the package: the entry points, their types, the
// sources and build files the install step builds from, the bundled nan,
// and nothing of the tests or build folders.

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { ROOT } = require('./support');

test('the packed file list holds what an install needs and no tests or builds', () => {
  const [pack] = JSON.parse(
    execFileSync('npm', ['pack', '--dry-run', '--json', '--ignore-scripts'], { cwd: ROOT, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }),
  );
  const files = pack.files.map((f) => f.path);
  for (const needed of ['package.json', 'index.js', 'index.d.ts', 'modem.js', 'modem.d.ts', 'find-addon.js', 'install.js',
    'sim/node/index.js', 'CMakeLists.txt', 'vorn/CMakeLists.txt', 'vorn/node.cmake', 'vorn/vorn_if.cpp', 'vorn/modem_if.cpp',
    'vorn/lte.h', 'sim/node/vornsim_addon.cpp', 'node_modules/nan/nan.h']) {
    assert.ok(files.includes(needed), `${needed} is missing`);
  }
  const unwanted = files.filter((f) => /(^|\/)tests?\//.test(f) || /^build/.test(f));
  assert.deepEqual(unwanted, []);
});
