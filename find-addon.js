'use strict';
// Where the package's native addons are: the same fixed order for every entry
// point, so that they all load one libvorn.so.
//
//   1. <package>/addon                     where `cmake --install` puts them beside the package
//   2. <package>/prebuilds/<platform>-<arch>  the prebuilt addons the package carries
//                                          (linux-x64, linux-arm64, linux-arm), where one
//                                          matches this machine
//   3. <package>/build/vorn                where a build of this folder (or `npm install`) puts them
//   4. <package>/build
//
// In a development checkout (a .git beside this file) the build comes before
// the prebuilt addons, so that what was just built is what runs.  A folder
// whose addon the system cannot load (a C library older than the one it
// was built against, say) is passed over for the next.
//
// A script on the simulated board requires 'vorn/sim' first; the folder the
// simulator was loaded from is then used by the other entry points too.

const fs = require('fs');
const os = require('os');
const path = require('path');

const FOLDER_KEY = Symbol.for('vorn.addonFolder');

// The folder of prebuilt addons for this platform, as node-gyp-build names it.
const PREBUILD_TAG = `${process.platform}-${process.arch}`;

// The ARM architecture version of this machine's processor (7 for ARMv7,
// 8 for ARMv8 and AArch64), 0 when it cannot be told.
function armVersion() {
  const machine = typeof os.machine === 'function' ? os.machine() : '';
  const named = /^armv(\d+)/.exec(machine);
  if (named) return Number(named[1]);
  if (machine === 'aarch64' || machine === 'arm64') return 8;
  try {
    const cpu = /^CPU architecture\s*:\s*(\d+)/m.exec(fs.readFileSync('/proc/cpuinfo', 'utf8'));
    return cpu ? Number(cpu[1]) : 0;
  } catch {
    return 0;
  }
}

// Why the prebuilt addons for this platform cannot serve this machine, or
// null when they can.  The 32-bit ARM ones are built for ARMv7 and later
// (Debian's armhf): an ARMv6 processor (Pi 1, Zero, Zero W) cannot run them.
function prebuildMismatch() {
  if (process.arch === 'arm' && armVersion() < 7) {
    return `the prebuilt addons for ${PREBUILD_TAG} need an ARMv7 processor or later, and this one is ` +
      `${(typeof os.machine === 'function' && os.machine()) || 'older or unknown'}`;
  }
  return null;
}

function developmentCheckout() {
  return fs.existsSync(path.join(__dirname, '.git'));
}

// The folders to look in, in order.
function candidates() {
  const folder = (...parts) => path.join(__dirname, ...parts);
  const prebuilt = prebuildMismatch() === null ? [folder('prebuilds', PREBUILD_TAG)] : [];
  const built = [folder('build', 'vorn'), folder('build')];
  return [folder('addon'), ...(developmentCheckout() ? [...built, ...prebuilt] : [...prebuilt, ...built])];
}

function notFound(file, tried, failures) {
  const mismatch = prebuildMismatch();
  const why = [
    ...failures.map(({ dir, err }) => `${path.join(dir, file)} does not load here: ${err.message.split('\n')[0]}`),
    ...(mismatch ? [mismatch] : []),
  ];
  return new Error(
    `${file} was not found in ${tried.join(', ')}${why.length ? ` (${why.join('; ')})` : ''}; ` +
      'build it from the sources with `npm run build` in the package (it needs CMake and a C++ compiler), ' +
      'or install the package again, which builds it where no prebuilt addon serves this machine',
  );
}

// The first folder that holds `file`.
function addonFolder(file) {
  if (globalThis[FOLDER_KEY]) return globalThis[FOLDER_KEY];
  const tried = candidates();
  const found = tried.find((dir) => fs.existsSync(path.join(dir, file)));
  if (found === undefined) throw notFound(file, tried, []);
  return found;
}

// Loads `file` from the first folder that holds one the system can load, and
// remembers the folder.  An error the addon itself throws (the board already
// driven elsewhere in the process) is the caller's.
function loadAddon(file) {
  if (globalThis[FOLDER_KEY]) return require(path.join(globalThis[FOLDER_KEY], file));
  const tried = candidates();
  const failures = [];
  for (const dir of tried) {
    if (!fs.existsSync(path.join(dir, file))) continue;
    let addon;
    try {
      addon = require(path.join(dir, file));
    } catch (err) {
      if (err && err.code === 'ERR_DLOPEN_FAILED') {
        failures.push({ dir, err });
        continue;
      }
      throw err;
    }
    globalThis[FOLDER_KEY] = dir;
    return addon;
  }
  throw notFound(file, tried, failures);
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

module.exports = { FOLDER_KEY, PREBUILD_TAG, addonFolder, loadAddon, claimInterface, prebuildMismatch };
