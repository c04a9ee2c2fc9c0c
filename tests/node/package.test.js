'use strict';
// The packed package without prebuilt addons, as an application gets it
// where none serves its machine: `npm pack`, then `npm install --offline` of
// the tarball into an empty application folder with an empty npm cache
// (node-addon-api and the Node-API headers come bundled; the install step
// builds the addons from the packed sources), then scripts on the simulated
// board through both entry points, the declarations under `tsc --strict`,
// and `npm run build` inside the installed package.
//
// The build needs a C++ compiler for this machine: on an emulated ARM build
// (scripts/cross-test.sh) the one here builds for the build machine, so the
// test is left to the native run there; prebuilt.test.js installs the
// prebuilt addons on every machine.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { ROOT } = require('./support');
const { packCheckout, repack, makeApp, installOffline, runScript } = require('./packing');

const TSC = path.join(ROOT, 'node_modules', 'typescript', 'bin', 'tsc');
const TYPE_ROOTS = path.join(ROOT, 'node_modules', '@types');

// Why the C++ compiler here cannot build this machine's addons, or false.
function noCompilerForThisMachine() {
  const prefix = { x64: 'x86_64', arm64: 'aarch64', arm: 'arm' }[process.arch];
  const result = spawnSync(process.env.CXX || 'c++', ['-dumpmachine'], { encoding: 'utf8' });
  const target = result.status === 0 ? result.stdout.trim() : '';
  if (prefix !== undefined && target.startsWith(prefix)) return false;
  return `the C++ compiler here builds for ${target || 'nothing'}, not for ${process.arch}`;
}

describe('the packed package, installed offline into an application, built from its sources', { skip: noCompilerForThisMachine() }, () => {
  let work;
  let app;
  let packed;

  before(() => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-package-'));
    packed = packCheckout(work);
    // Prebuilt addons the checkout may hold are left out: this install builds.
    const tarball = repack(packed.file, path.join(work, 'sources-only.tgz'), (pkg) =>
      fs.rmSync(path.join(pkg, 'prebuilds'), { recursive: true, force: true }),
    );
    app = makeApp(path.join(work, 'app'));
    // The build of the addons takes four jobs, beside the other tests.
    const result = installOffline(app, tarball, { CMAKE_BUILD_PARALLEL_LEVEL: '4' });
    assert.equal(result.status, 0, `npm install failed:\n${result.stdout}\n${result.stderr}`);
  });

  after(() => {
    if (work !== undefined) fs.rmSync(work, { recursive: true, force: true });
  });

  it('holds nothing of the tests or of a build, and the headers it builds with', () => {
    const own = packed.paths.filter((f) => !f.startsWith('node_modules/'));
    assert.deepEqual(own.filter((f) => /(^|\/)tests?\//.test(f) || /^build/.test(f)), []);
    for (const header of ['node_modules/node-addon-api/napi.h', 'node_modules/node-api-headers/include/node_api.h']) {
      assert.ok(packed.paths.includes(header), `${header} is bundled`);
    }
    assert.ok(!packed.paths.some((f) => f.startsWith('node_modules/nan/')), 'nan is gone');
  });

  it('built the addons from the packed sources', () => {
    for (const file of ['Vorn.node', 'VornModem.node', 'VornSim.node']) {
      assert.ok(fs.existsSync(path.join(app, 'node_modules', 'vorn', 'build', 'vorn', file)), file);
    }
  });

  it('runs a script through vorn/modem on the simulated board', () => {
    assert.deepEqual(runScript(app, 'modem-app.js'), { ind2: 3, ind3: 1, ind7: 1 });
  });

  it('runs a script through the five functions on the simulated board', () => {
    assert.equal(runScript(app, 'functions-app.js'), 'got hello\n');
  });

  const noTsc = !fs.existsSync(TSC) && 'typescript is not installed';
  it('declares vorn, vorn/modem and vorn/sim for tsc --strict', { skip: noTsc }, () => {
    const result = spawnSync(
      process.execPath,
      [TSC, '--strict', '--noEmit', '--target', 'es2022', '--module', 'node16', '--moduleResolution', 'node16',
        '--types', 'node', '--typeRoots', TYPE_ROOTS, 'types.ts'],
      { cwd: app, encoding: 'utf8' },
    );
    assert.equal(result.status, 0, result.stdout + result.stderr);
  });

  it('builds again with `npm run build` inside the installed package', () => {
    const pkg = path.join(app, 'node_modules', 'vorn');
    const result = spawnSync('npm', ['run', 'build'], {
      cwd: pkg,
      encoding: 'utf8',
      env: { ...process.env, CMAKE_BUILD_PARALLEL_LEVEL: '4' },
      timeout: 600000,
    });
    assert.equal(result.status, 0, `npm run build failed:\n${result.stdout}\n${result.stderr}`);
    assert.ok(fs.existsSync(path.join(pkg, 'build', 'vorn', 'Vorn.node')));
  });
});
