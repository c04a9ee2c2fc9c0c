'use strict';
// The packed package as an application gets it: `npm pack`, then
// `npm install --offline` of the tarball into an empty application folder
// with an empty npm cache (nan comes bundled; the install step builds the
// addons from the packed sources), then scripts on the simulated board
// through both entry points, the declarations under `tsc --strict`, and
// `npm run build` inside the installed package.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { ROOT } = require('./support');
const { emulatedArch } = require('./emulator');

const TSC = path.join(ROOT, 'node_modules', 'typescript', 'bin', 'tsc');
const TYPE_ROOTS = path.join(ROOT, 'node_modules', '@types');

// The application's scripts, shared with the test of the package that
// `cmake --install` writes.
const APP = path.join(ROOT, 'tests', 'install', 'app');

// In a cross run npm and the compiler its install starts are the host's:
// the addons it builds are for the host's architecture, which the emulated
// Node.js cannot load.  What needs the install skips there until the
// package carries prebuilt addons for the target.
const HOST_BUILD =
  emulatedArch !== null &&
  `a cross run: the install builds the addons with the host's compiler, which ${emulatedArch}'s Node.js cannot load`;

function npm(args, cwd, extraEnv = {}) {
  const result = spawnSync('npm', args, {
    cwd,
    encoding: 'utf8',
    env: { ...process.env, ...extraEnv },
    timeout: 600000,
  });
  assert.equal(result.status, 0, `npm ${args.join(' ')} failed:\n${result.stdout}\n${result.stderr}`);
  return result.stdout;
}

// The line "RESULT <json>" that a script printed, parsed.
function runScript(app, file) {
  const result = spawnSync(process.execPath, [file], { cwd: app, encoding: 'utf8', timeout: 60000 });
  assert.equal(result.status, 0, `${file} failed:\n${result.stdout}\n${result.stderr}`);
  const line = result.stdout.split('\n').find((l) => l.startsWith('RESULT '));
  assert.ok(line !== undefined, `${file} printed no result:\n${result.stdout}`);
  return JSON.parse(line.slice('RESULT '.length));
}

describe('the packed package, installed offline into an application', () => {
  let work;
  let app;
  let packed;

  before(() => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-package-'));
    app = path.join(work, 'app');
    fs.mkdirSync(app);
    const [pack] = JSON.parse(
      execFileSync('npm', ['pack', '--json', '--ignore-scripts', '--pack-destination', work], {
        cwd: ROOT,
        encoding: 'utf8',
        stdio: ['ignore', 'pipe', 'ignore'],
      }),
    );
    packed = pack;
    if (HOST_BUILD) return;
    fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify({ name: 'app', version: '1.0.0', private: true }));
    for (const file of fs.readdirSync(APP)) fs.copyFileSync(path.join(APP, file), path.join(app, file));
    // An empty cache: whatever the install needs comes with the tarball.
    // The build of the addons takes four jobs, beside the other tests.
    npm(
      ['install', '--offline', '--no-audit', '--no-fund', '--cache', path.join(work, 'npm-cache'), path.join(work, pack.filename)],
      app,
      { CMAKE_BUILD_PARALLEL_LEVEL: '4' },
    );
  });

  after(() => {
    if (work !== undefined) fs.rmSync(work, { recursive: true, force: true });
  });

  it('holds nothing of the tests or of a build', () => {
    const files = packed.files.map((f) => f.path);
    assert.deepEqual(files.filter((f) => /(^|\/)tests?\//.test(f) || /^build/.test(f)), []);
    assert.ok(files.includes('node_modules/nan/nan.h'), 'nan is bundled');
  });

  it('runs a script through vorn/modem on the simulated board', { skip: HOST_BUILD }, () => {
    assert.deepEqual(runScript(app, 'modem-app.js'), { ind2: 3, ind3: 1, ind7: 1 });
  });

  it('runs a script through the five functions on the simulated board', { skip: HOST_BUILD }, () => {
    assert.equal(runScript(app, 'functions-app.js'), 'got hello\n');
  });

  const noTsc = !fs.existsSync(TSC) && 'typescript is not installed';
  it('declares vorn, vorn/modem and vorn/sim for tsc --strict', { skip: HOST_BUILD || noTsc }, () => {
    const result = spawnSync(
      process.execPath,
      [TSC, '--strict', '--noEmit', '--target', 'es2022', '--module', 'node16', '--moduleResolution', 'node16',
        '--types', 'node', '--typeRoots', TYPE_ROOTS, 'types.ts'],
      { cwd: app, encoding: 'utf8' },
    );
    assert.equal(result.status, 0, result.stdout + result.stderr);
  });

  it('builds again with `npm run build` inside the installed package', { skip: HOST_BUILD }, () => {
    npm(['run', 'build'], path.join(app, 'node_modules', 'vorn'), { CMAKE_BUILD_PARALLEL_LEVEL: '4' });
    assert.ok(fs.existsSync(path.join(app, 'node_modules', 'vorn', 'build', 'vorn', 'Vorn.node')));
  });
});
