'use strict';
// Loads Vorn.node, the driver's Node.js addon.  Loading it brings the board
// up before require() returns (a few seconds on a healthy board), so a
// script can send right away:
//
//   const vorn = require('vorn');
//   vorn.vorn_open('203.0.113.7', 9000);
//   vorn.vorn_receive((line) => console.log('server:', line));
//   vorn.vorn_send('hello\n');
//
// The addon is looked for in the build folder of this checkout: build/vorn,
// then build/, then the newest of the other build-*/vorn folders.  A script
// that runs on the simulated board requires 'vorn/sim' first; the addon is
// then taken from the folder the simulator was loaded from, so that both
// share one libvorn.so.

const fs = require('fs');
const path = require('path');

const FOLDER_KEY = Symbol.for('vorn.addonFolder');

// The folder that holds the addons: the fixed candidates first, then the
// most recently built of the other build folders.
function addonFolder(root, file) {
  const fixed = [path.join(root, 'build', 'vorn'), path.join(root, 'build')];
  for (const dir of fixed) {
    if (fs.existsSync(path.join(dir, file))) return dir;
  }
  let best = null;
  let bestTime = -1;
  for (const entry of fs.readdirSync(root, { withFileTypes: true })) {
    if (!entry.isDirectory() || !entry.name.startsWith('build-')) continue;
    const dir = path.join(root, entry.name, 'vorn');
    const candidate = path.join(dir, file);
    if (!fs.existsSync(candidate)) continue;
    const time = fs.statSync(candidate).mtimeMs;
    if (time > bestTime) {
      best = dir;
      bestTime = time;
    }
  }
  if (best === null) {
    throw new Error(`${file} was not found under ${path.join(root, 'build')}; run \`npm run build\` first`);
  }
  return best;
}

const folder = globalThis[FOLDER_KEY] || addonFolder(__dirname, 'Vorn.node');
globalThis[FOLDER_KEY] = folder;

module.exports = require(path.join(folder, 'Vorn.node'));
