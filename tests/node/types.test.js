'use strict';
// The type declarations of both entry points compile under `tsc --strict`
// with a typed example script (when TypeScript is installed).

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { ROOT } = require('./support');
const { nodeCommand } = require('./emulator');

const tsc = path.join(ROOT, 'node_modules', 'typescript', 'bin', 'tsc');

test('the declarations compile under tsc --strict', { skip: !fs.existsSync(tsc) && 'TypeScript is not installed' }, () => {
  const run = spawnSync(...nodeCommand([tsc, '-p', path.join(ROOT, 'tests', 'types')]), { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stdout + run.stderr);
});
