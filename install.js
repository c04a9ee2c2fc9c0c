'use strict';
// Makes the package's native addons (Vorn.node, VornModem.node, VornSim.node)
// ready: the package's install step (`npm install`), and `npm run build`.
//
// The addons come from the first source that has them:
//   1. addon/      `cmake --install` put them beside the package
//   2. build/vorn  a build of the package's own sources, made here with the
//                  system's CMake and C++ compiler, offline (nan comes
//                  bundled with the package)
// A further source (prebuilt addons for the platform) goes in front of the
// build in SOURCES.
//
// In a development checkout `npm install` builds nothing (scripts/test-all.sh
// builds there); `npm run build` (`node install.js --build`) builds in any
// case.

const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const here = __dirname;
const ADDONS = ['Vorn.node', 'VornModem.node', 'VornSim.node'];
const TARGETS = ['vorn_node', 'vorn_modem_node', 'vornsim_node'];

const say = (text) => console.error(`vorn: ${text}`);

class InstallError extends Error {}

function has(command, args = ['--version']) {
  const result = spawnSync(command, args, { stdio: 'ignore' });
  return result.error === undefined && result.status === 0;
}

function run(command, args) {
  const result = spawnSync(command, args, { cwd: here, stdio: 'inherit' });
  if (result.error !== undefined || result.status !== 0) {
    throw new InstallError(`\`${command} ${args.join(' ')}\` failed; see the output above`);
  }
}

const holdsAddons = (dir) => ADDONS.every((file) => fs.existsSync(path.join(here, dir, file)));

// Each source returns true when the addons are in place afterwards, false
// when it has nothing to offer here; it throws an InstallError that says
// what to do when it should have worked and did not.
const SOURCES = [
  {
    name: 'installed addons',
    provide: () => holdsAddons('addon'),
  },
  {
    name: 'a build from the sources',
    provide: buildFromSources,
  },
];

function buildFromSources() {
  if (!has('cmake')) {
    throw new InstallError(
      'CMake was not found on PATH; it builds the native addons. Install it (Debian: sudo apt-get install cmake) and install this package again.',
    );
  }
  const compiler = process.env.CXX || 'c++';
  if (!has(compiler)) {
    throw new InstallError(
      `no C++ compiler (${compiler}) was found; it builds the native addons. Install one (Debian: sudo apt-get install g++) and install this package again.`,
    );
  }
  let nan;
  try {
    nan = path.dirname(require.resolve('nan/package.json', { paths: [here] }));
  } catch {
    throw new InstallError('the nan headers are missing from the package; install it from its packed file again');
  }
  const build = path.join(here, 'build');
  // A checkout's build folder keeps the type its tests are built with; the
  // tests themselves are configured only where their sources are (not in
  // the packed package).
  const configured = fs.existsSync(path.join(build, 'CMakeCache.txt'));
  const type = configured ? [] : [`-DCMAKE_BUILD_TYPE=${developmentCheckout() ? 'RelWithDebInfo' : 'Release'}`];
  run('cmake', ['-S', here, '-B', build, ...type, `-DVORN_NAN_INCLUDE_DIR=${nan}`]);
  const jobs = process.env.CMAKE_BUILD_PARALLEL_LEVEL || String(Math.max(1, os.cpus().length));
  run('cmake', ['--build', build, `-j${jobs}`, '--target', ...TARGETS]);
  return holdsAddons(path.join('build', 'vorn'));
}

function developmentCheckout() {
  return fs.existsSync(path.join(here, '.git'));
}

function main(argv) {
  const force = argv.includes('--build');
  if (!force && developmentCheckout()) {
    say('development checkout: nothing built here (use `npm run build` or scripts/test-all.sh)');
    return 0;
  }
  for (const source of force ? SOURCES.filter((s) => s.provide === buildFromSources) : SOURCES) {
    try {
      if (source.provide()) return 0;
    } catch (err) {
      if (!(err instanceof InstallError)) throw err;
      say(err.message);
      return 1;
    }
  }
  say(`the native addons (${ADDONS.join(', ')}) could not be made ready; see the output above`);
  return 1;
}

process.exitCode = main(process.argv.slice(2));
