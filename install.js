'use strict';
// The package's install step: builds the native addons from the package's
// own sources with the system's CMake and C++ compiler, offline (nan comes
// bundled with the package).  The addons land in build/vorn, where the entry
// points look for them.
//
// Nothing is built in a development checkout (scripts/test-all.sh and
// `npm run build` build there), nor when `cmake --install` already put the
// addons into addon/.

const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const here = __dirname;
const say = (text) => console.error(`vorn: ${text}`);

function fail(text) {
  say(text);
  process.exit(1);
}

function has(command, args = ['--version']) {
  const run = spawnSync(command, args, { stdio: 'ignore' });
  return run.error === undefined && run.status === 0;
}

function run(command, args) {
  const result = spawnSync(command, args, { cwd: here, stdio: 'inherit' });
  if (result.error !== undefined || result.status !== 0) {
    fail(`\`${command} ${args.join(' ')}\` failed; see the output above`);
  }
}

if (fs.existsSync(path.join(here, '.git'))) {
  say('development checkout: nothing built here (use `npm run build` or scripts/test-all.sh)');
  process.exit(0);
}
if (fs.existsSync(path.join(here, 'addon', 'Vorn.node'))) process.exit(0);

if (!has('cmake')) {
  fail('CMake was not found on PATH; it builds the native addons. Install it (Debian: sudo apt-get install cmake) and install this package again.');
}
const compiler = process.env.CXX || 'c++';
if (!has(compiler)) {
  fail(`no C++ compiler (${compiler}) was found; it builds the native addons. Install one (Debian: sudo apt-get install g++) and install this package again.`);
}

let nan;
try {
  nan = path.dirname(require.resolve('nan/package.json', { paths: [here] }));
} catch {
  fail('the nan headers are missing from the package; install it from its packed file again');
}

const build = path.join(here, 'build');
run('cmake', [
  '-S', here, '-B', build,
  '-DCMAKE_BUILD_TYPE=Release',
  '-DVORN_BUILD_TESTS=OFF',
  `-DVORN_NAN_INCLUDE_DIR=${nan}`,
]);
run('cmake', ['--build', build, `-j${Math.max(1, os.cpus().length)}`, '--target', 'vorn_node', 'vorn_modem_node', 'vornsim_node']);
