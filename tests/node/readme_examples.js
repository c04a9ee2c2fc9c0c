'use strict';
// The README's examples as tests run them: the first ```js block after a
// marker, and a run of a script as an application's example.js, from a
// folder of its own whose node_modules hold this checkout as `vorn` (and
// the development packages the example needs, from the checkout's).

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { ROOT } = require('./support');
const { nodeCommand } = require('./emulator');

const README = fs.readFileSync(path.join(ROOT, 'README.md'), 'utf8');

// The first ```js block of the README after `marker`.
function readmeExample(marker) {
  const at = README.indexOf(marker);
  assert.ok(at >= 0, `the README has no ${marker}`);
  const block = /```js\n([\s\S]*?)```/.exec(README.slice(at));
  assert.ok(block, `no js block after ${marker}`);
  return block[1];
}

// Runs `script`; resolves with { status, stdout, stderr } once it ends (it
// is killed after 30 s).  The folder is removed after.
async function runInApp(script, packages = []) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-readme-'));
  try {
    fs.mkdirSync(path.join(work, 'node_modules'));
    fs.symlinkSync(ROOT, path.join(work, 'node_modules', 'vorn'), 'dir');
    for (const name of packages) {
      fs.symlinkSync(path.dirname(require.resolve(`${name}/package.json`)), path.join(work, 'node_modules', name), 'dir');
    }
    fs.writeFileSync(path.join(work, 'example.js'), script);
    return await new Promise((resolve) => {
      const child = spawn(...nodeCommand(['example.js']), { cwd: work });
      let stdout = '';
      let stderr = '';
      child.stdout.on('data', (d) => (stdout += d));
      child.stderr.on('data', (d) => (stderr += d));
      const timer = setTimeout(() => child.kill(), 30000);
      child.on('exit', (status) => {
        clearTimeout(timer);
        resolve({ status, stdout, stderr });
      });
    });
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

module.exports = { readmeExample, runInApp };
