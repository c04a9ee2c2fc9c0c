'use strict';
// Where the package's native addons are: the same fixed order for every entry
// point, so that they all load one libvorn.so.
//
//   1. <package>/addon      where `cmake --install` puts them beside the package
//   2. <package>/build/vorn where a build of this folder (or `npm install`) puts them
//   3. <package>/build
//
// A script on the simulated board requires 'vorn/sim' first; the folder the
// simulator was loaded from is then used by the other entry points too.

const fs = require('fs');
const path = require('path');

const FOLDER_KEY = Symbol.for('vorn.addonFolder');
const CANDIDATES = [['addon'], ['build', 'vorn'], ['build']];

function addonFolder(file) {
  if (globalThis[FOLDER_KEY]) return globalThis[FOLDER_KEY];
  const tried = CANDIDATES.map((parts) => path.join(__dirname, ...parts));
  const found = tried.find((dir) => fs.existsSync(path.join(dir, file)));
  if (found === undefined) {
    throw new Error(
      `${file} was not found in ${tried.join(', ')}; build it with \`npm run build\` ` +
        '(or reinstall the package, which builds it)',
    );
  }
  return found;
}

// Loads `file` from the addon folder and remembers the folder.
function loadAddon(file) {
  const folder = addonFolder(file);
  const addon = require(path.join(folder, file));
  globalThis[FOLDER_KEY] = folder;
  return addon;
}

// Which of the two script interfaces drives the board in this thread: the
// five functions and vorn/modem would take each other's lines.
const INTERFACE_KEY = Symbol.for('vorn.interface');

function claimInterface(name) {
  const other = globalThis[INTERFACE_KEY];
  if (other !== undefined && other !== name) {
    return `the board is already driven through ${other} in this process; use one interface only`;
  }
  globalThis[INTERFACE_KEY] = name;
  return null;
}

module.exports = { FOLDER_KEY, addonFolder, loadAddon, claimInterface };
