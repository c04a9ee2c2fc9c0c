'use strict';
// The pieces the package tests share: packing the checkout as `npm pack`
// does, changing what a packed file holds, installing a packed file offline
// into an empty application folder, and what the Node-API addons may take
// from the process that loads them.
//
// The tests may run on an emulated ARM build (scripts/cross-test.sh), where
// this Node.js is the target's under qemu: npm is then the build machine's
// (its node and npm on PATH), and the package's install step, run by npm
// through the `node` on the PATH it is given, is the target's Node.js again.

const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { ROOT } = require('./support');
const { nodeCommand } = require('./emulator');

// The first `name` on PATH, or undefined.
function onPath(name) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const file = path.join(dir, name);
    try {
      fs.accessSync(file, fs.constants.X_OK);
      return file;
    } catch {
      // not in this folder
    }
  }
  return undefined;
}

// npm, run by the node beside it on PATH (the build machine's).
const HOST_NODE = onPath('node') || process.execPath;
const NPM_CLI = onPath('npm') && fs.realpathSync(onPath('npm'));

function npm(args, options = {}) {
  assert.ok(NPM_CLI, 'npm is not on PATH');
  return spawnSync(HOST_NODE, [NPM_CLI, ...args], { encoding: 'utf8', timeout: 600000, ...options });
}

// `npm pack` of the checkout into `work`, without its prepack step (the
// tests shape the prebuilt addons themselves); the packed file's path and
// the paths it holds.
function packCheckout(work) {
  const result = npm(['pack', '--json', '--ignore-scripts', '--pack-destination', work], { cwd: ROOT });
  assert.equal(result.status, 0, `npm pack failed:\n${result.stderr}`);
  const [pack] = JSON.parse(result.stdout);
  return { file: path.join(work, pack.filename), paths: pack.files.map((f) => f.path) };
}

// The packed file `tarball` with its package folder changed by `edit(dir)`,
// written as `out`.
function repack(tarball, out, edit) {
  const unpacked = `${out}.d`;
  fs.mkdirSync(unpacked, { recursive: true });
  execFileSync('tar', ['-xzf', tarball, '-C', unpacked]);
  edit(path.join(unpacked, 'package'));
  execFileSync('tar', ['-czf', out, '-C', unpacked, 'package']);
  fs.rmSync(unpacked, { recursive: true, force: true });
  return out;
}

// The paths a packed file holds, without the package/ in front.
function tarballPaths(tarball) {
  return execFileSync('tar', ['-tzf', tarball], { encoding: 'utf8' })
    .split('\n')
    .filter(Boolean)
    .map((p) => p.replace(/^package\//, ''));
}

// A folder of commands for a PATH that offers only `node` (this Node.js, the
// target's on an emulated build), `sh` (npm runs install steps with it) and
// whatever `extra` names (command -> file).  Compilers and CMake are stand-ins
// that note being called in `called` and fail.
const BUILD_TOOLS = ['cmake', 'c++', 'g++', 'gcc', 'cc', 'clang', 'clang++', 'make', 'ninja'];

function toolsFolder(dir, extra = {}) {
  fs.mkdirSync(dir, { recursive: true });
  const called = path.join(dir, 'called');
  const [command, args] = nodeCommand([]);
  if (args.length === 0) {
    fs.symlinkSync(command, path.join(dir, 'node'));
  } else {
    const quoted = [command, ...args].map((a) => `'${a.replace(/'/g, "'\\''")}'`).join(' ');
    fs.writeFileSync(path.join(dir, 'node'), `#!/bin/sh\nexec ${quoted} "$@"\n`, { mode: 0o755 });
  }
  fs.symlinkSync('/bin/sh', path.join(dir, 'sh'));
  for (const tool of BUILD_TOOLS) {
    if (extra[tool]) continue;
    fs.writeFileSync(path.join(dir, tool), `#!/bin/sh\necho "${tool} $*" >>'${called}'\nexit 127\n`, { mode: 0o755 });
  }
  for (const [name, file] of Object.entries(extra)) fs.symlinkSync(file, path.join(dir, name));
  return { dir, called };
}

// A fresh application folder under `work` with the scripts of tests/install/app.
const APP = path.join(ROOT, 'tests', 'install', 'app');

function makeApp(dir) {
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ name: 'app', version: '1.0.0', private: true }));
  for (const file of fs.readdirSync(APP)) fs.copyFileSync(path.join(APP, file), path.join(dir, file));
  return dir;
}

// `npm install --offline` of `tarball` into `app` with an empty cache of its
// own: whatever the install needs comes with the packed file.  `env` is
// merged into this process's environment; the install step's output is
// shown (--foreground-scripts) so that a test can read what it said.
function installOffline(app, tarball, env = {}) {
  return npm(
    ['install', '--offline', '--no-audit', '--no-fund', '--foreground-scripts', '--cache', path.join(app, '..', 'npm-cache'), tarball],
    { cwd: app, env: { ...process.env, ...env } },
  );
}

// The line "RESULT <json>" that a script of the application printed, parsed.
function runScript(app, file, env = {}) {
  const result = spawnSync(...nodeCommand([file]), { cwd: app, encoding: 'utf8', timeout: 120000, env: { ...process.env, ...env } });
  assert.equal(result.status, 0, `${file} failed:\n${result.stdout}\n${result.stderr}`);
  const line = result.stdout.split('\n').find((l) => l.startsWith('RESULT '));
  assert.ok(line !== undefined, `${file} printed no result:\n${result.stdout}`);
  return JSON.parse(line.slice('RESULT '.length));
}

// --- What a Node-API addon takes from the process ---------------------------

// The Node-API functions of every version up to `version`.
function nodeApiSymbols(version) {
  const { symbols } = require(path.join(ROOT, 'node_modules', 'node-api-headers'));
  const v = symbols[`v${version}`];
  return new Set([...v.js_native_api_symbols, ...v.node_api_symbols]);
}

// The dynamic symbols of an ELF file: { imported, exported } names.
function dynamicSymbols(file) {
  const out = execFileSync('readelf', ['--dyn-syms', '--wide', file], { encoding: 'utf8' });
  const imported = [];
  const exported = [];
  for (const line of out.split('\n')) {
    const fields = line.trim().split(/\s+/);
    if (fields.length < 8 || !/^\d+:$/.test(fields[0])) continue;
    const name = fields[7].replace(/@.*$/, '');
    if (!name) continue;
    (fields[6] === 'UND' ? imported : exported).push(name);
  }
  return { imported, exported };
}

// What is wrong with `file` as an addon that loads in every Node.js with
// Node-API `version`: an empty list when nothing is.
function nodeApiProblems(file, version) {
  const { imported, exported } = dynamicSymbols(file);
  const allowed = nodeApiSymbols(version);
  const problems = [];
  const abiBound = imported.filter((n) => /^(_ZN2v8|_ZN4node|uv_|node_module_register)/.test(n));
  if (abiBound.length) problems.push(`takes V8, libuv or Node.js C++ symbols: ${abiBound.slice(0, 5).join(', ')}`);
  const registers = exported.filter((n) => /^node_register_module_v\d+/.test(n));
  if (registers.length) problems.push(`registers for one Node.js ABI: ${registers.join(', ')}`);
  if (!exported.includes('napi_register_module_v1')) problems.push('does not export napi_register_module_v1');
  const napi = imported.filter((n) => /^(napi|node_api)_/.test(n));
  if (napi.length === 0) problems.push('takes no Node-API function');
  const newer = napi.filter((n) => !allowed.has(n));
  if (newer.length) problems.push(`takes Node-API functions newer than version ${version}: ${newer.join(', ')}`);
  return problems;
}

// The Node-API version the addons are built for (bindings/CMakeLists.txt).
function nodeApiVersion() {
  const cmake = fs.readFileSync(path.join(ROOT, 'bindings', 'CMakeLists.txt'), 'utf8');
  return Number(/set\(VORN_NODE_API_VERSION (\d+)/.exec(cmake)[1]);
}

module.exports = {
  BUILD_TOOLS,
  onPath,
  packCheckout,
  repack,
  tarballPaths,
  toolsFolder,
  makeApp,
  installOffline,
  runScript,
  nodeApiProblems,
  nodeApiVersion,
};
