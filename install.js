'use strict';
// Makes the package's native addons (Vorn.node, VornModem.node, VornSim.node)
// ready: the package's install step (`npm install`), and `npm run build`.
//
// The addons come from the first source that has them:
//   1. addon/                       `cmake --install` put them beside the package
//   2. prebuilds/<platform>-<arch>  the prebuilt addons the package carries
//                                   (linux-x64, linux-arm64, linux-arm), when
//                                   one matches this machine and loads here:
//                                   nothing is built, no compiler is needed
//   3. build/vorn                   a build of the package's own sources, made
//                                   here with the system's CMake and C++
//                                   compiler, offline (node-addon-api and the
//                                   Node-API headers come bundled)
//
// In a development checkout `npm install` builds nothing (scripts/test-all.sh
// builds there); `npm run build` (`node install.js --build`) builds from the
// sources in any case.

const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { PREBUILD_TAG, prebuildMismatch } = require('./find-addon');

const here = __dirname;
const ADDONS = ['Vorn.node', 'VornModem.node', 'VornSim.node'];
const TARGETS = ['vorn_node', 'vorn_modem_node', 'vornsim_node'];
// What a folder of prebuilt addons holds: the addons, and the driver they
// load through their run path ($ORIGIN).
const PREBUILT_FILES = [...ADDONS, 'libvorn.so.0'];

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

// The platforms the package carries prebuilt addons for.
function prebuiltPlatforms() {
  try {
    return fs.readdirSync(path.join(here, 'prebuilds')).sort();
  } catch {
    return [];
  }
}

// Why no prebuilt addon serves this machine, for the messages below; null
// when the prebuilt addons were used.
let prebuiltWhy = null;

// The prebuilt addons for this platform, when the package has them, this
// machine can run them and they load here.  Loading VornModem.node tells:
// it does nothing to the board, and the three addons were built together
// against the same libraries.
function usePrebuilt() {
  const dir = path.join('prebuilds', PREBUILD_TAG);
  const carried = prebuiltPlatforms();
  if (!carried.includes(PREBUILD_TAG)) {
    prebuiltWhy = carried.length
      ? `the package carries prebuilt addons for ${carried.join(', ')}, not for ${PREBUILD_TAG}`
      : 'the package carries no prebuilt addons';
    return false;
  }
  const mismatch = prebuildMismatch();
  if (mismatch !== null) {
    prebuiltWhy = mismatch;
    return false;
  }
  const missing = PREBUILT_FILES.filter((file) => !fs.existsSync(path.join(here, dir, file)));
  if (missing.length) {
    prebuiltWhy = `${dir} lacks ${missing.join(', ')}`;
    return false;
  }
  try {
    require(path.join(here, dir, 'VornModem.node'));
  } catch (err) {
    prebuiltWhy = `the prebuilt addons in ${dir} do not load here (${String(err.message).split('\n')[0]})`;
    return false;
  }
  say(`using the prebuilt addons in ${dir} (Node-API, for every Node.js from 18 on)`);
  return true;
}

// Each source returns true when the addons are in place afterwards, false
// when it has nothing to offer here; it throws an InstallError that says
// what to do when it should have worked and did not.
const SOURCES = [
  {
    name: 'installed addons',
    provide: () => holdsAddons('addon'),
  },
  {
    name: 'prebuilt addons',
    provide: usePrebuilt,
  },
  {
    name: 'a build from the sources',
    provide: buildFromSources,
  },
];

// The message for a build that cannot start: why no prebuilt addon
// served, what is missing, and how to get it.
function missingTool(what, install) {
  const why = prebuiltWhy === null ? '' : `${prebuiltWhy}, so they are built from the package's sources, and `;
  return new InstallError(
    `${why}${what} was not found; it builds the native addons. Install it (Debian: ${install}) and install this package again.`,
  );
}

function bundled(name) {
  try {
    return path.dirname(require.resolve(`${name}/package.json`, { paths: [here] }));
  } catch {
    throw new InstallError(`${name} is missing from the package; install it from its packed file again`);
  }
}

function buildFromSources() {
  if (!has('cmake')) {
    throw missingTool('CMake (cmake on PATH)', 'sudo apt-get install cmake');
  }
  const compiler = process.env.CXX || 'c++';
  if (!has(compiler)) {
    throw missingTool(`a C++ compiler (${compiler})`, 'sudo apt-get install g++');
  }
  if (prebuiltWhy !== null) say(`${prebuiltWhy}: building the addons from the sources`);
  const addonApi = bundled('node-addon-api');
  const apiHeaders = path.join(bundled('node-api-headers'), 'include');
  const build = path.join(here, 'build');
  // A checkout's build folder keeps the type its tests are built with; the
  // tests themselves are configured only where their sources are (not in
  // the packed package).
  const configured = fs.existsSync(path.join(build, 'CMakeCache.txt'));
  const type = configured ? [] : [`-DCMAKE_BUILD_TYPE=${developmentCheckout() ? 'RelWithDebInfo' : 'Release'}`];
  run('cmake', [
    '-S', here, '-B', build, ...type,
    `-DVORN_NODE_ADDON_API_DIR=${addonApi}`, `-DVORN_NODE_API_HEADERS_DIR=${apiHeaders}`,
  ]);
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
