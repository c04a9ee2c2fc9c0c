'use strict';
// The packed package with prebuilt addons, as an application on a machine
// without a compiler gets it: `npm install --offline` into an empty
// application folder with neither a C++ compiler nor CMake on PATH (they are
// stand-ins that note being called), then a script through each entry point
// on the simulated board.  On an emulated ARM build (scripts/cross-test.sh)
// the install step and the scripts run under the target's Node.js.
//
// The packed file is VORN_PACKAGE_TARBALL when set (CI packs one with the
// prebuilt addons for linux-x64, linux-arm64 and linux-arm: those are then
// checked too), else one packed here from the checkout with the addons the
// other tests load as this machine's prebuilt ones.
//
// Where no prebuilt addon serves the machine, the install builds from the
// sources, and says what is missing when it cannot.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { ROOT } = require('./support');
const { PREBUILD_TAG, addonFolder } = require(path.join(ROOT, 'find-addon.js'));
const {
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
} = require('./packing');

const GIVEN = process.env.VORN_PACKAGE_TARBALL;
const PREBUILT_FILES = ['Vorn.node', 'VornModem.node', 'VornSim.node', 'libvorn.so.0'];
const PLATFORMS = [
  { tag: 'linux-x64', machine: /X86-64/ },
  { tag: 'linux-arm64', machine: /AArch64/ },
  { tag: 'linux-arm', machine: /\bARM$/ },
];

let work;

// A packed file of the checkout with this machine's addons (the ones the
// other tests load) as its only prebuilt ones.
function packWithThisMachine() {
  const { file } = packCheckout(work);
  const from = addonFolder('VornModem.node');
  return repack(file, path.join(work, 'prebuilt.tgz'), (pkg) => {
    const dir = path.join(pkg, 'prebuilds', PREBUILD_TAG);
    fs.rmSync(path.join(pkg, 'prebuilds'), { recursive: true, force: true });
    fs.mkdirSync(dir, { recursive: true });
    for (const f of PREBUILT_FILES) fs.copyFileSync(path.join(from, f), path.join(dir, f));
  });
}

before(() => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-prebuilt-'));
});

after(() => {
  if (work !== undefined) fs.rmSync(work, { recursive: true, force: true });
});

describe('the packed package with prebuilt addons, installed with no compiler and no CMake', () => {
  let tarball;
  let tools;
  let app;
  let install;

  before(() => {
    tarball = GIVEN || packWithThisMachine();
    tools = toolsFolder(path.join(work, 'bin'));
    app = makeApp(path.join(work, 'app'));
    install = installOffline(app, tarball, { PATH: tools.dir });
  });

  it('installs without building and without calling a compiler or CMake', () => {
    assert.equal(install.status, 0, `npm install failed:\n${install.stdout}\n${install.stderr}`);
    assert.match(install.stdout + install.stderr, new RegExp(`using the prebuilt addons in prebuilds/${PREBUILD_TAG}\\b`));
    assert.ok(!fs.existsSync(tools.called), `called: ${fs.existsSync(tools.called) && fs.readFileSync(tools.called, 'utf8')}`);
    assert.ok(!fs.existsSync(path.join(app, 'node_modules', 'vorn', 'build')), 'nothing was built');
  });

  it('runs a script through vorn/modem on the simulated board', () => {
    assert.deepEqual(runScript(app, 'modem-app.js', { PATH: tools.dir }), { ind2: 3, ind3: 1, ind7: 1 });
  });

  it('runs a script through the five functions on the simulated board', () => {
    assert.equal(runScript(app, 'functions-app.js', { PATH: tools.dir }), 'got hello\n');
  });

  it('carries Node-API addons for linux-x64, linux-arm64 and linux-arm', { skip: !GIVEN && 'VORN_PACKAGE_TARBALL is not set' }, () => {
    const paths = tarballPaths(tarball);
    const prebuilds = path.join(app, 'node_modules', 'vorn', 'prebuilds');
    for (const { tag, machine } of PLATFORMS) {
      for (const f of [...PREBUILT_FILES, 'build.json']) assert.ok(paths.includes(`prebuilds/${tag}/${f}`), `${tag}/${f}`);
      for (const f of PREBUILT_FILES) {
        const header = execFileSync('readelf', ['-h', path.join(prebuilds, tag, f)], { encoding: 'utf8' });
        assert.match(/Machine:\s*(.*)/.exec(header)[1], machine, `${tag}/${f}`);
      }
      for (const f of PREBUILT_FILES.filter((name) => name.endsWith('.node'))) {
        assert.deepEqual(nodeApiProblems(path.join(prebuilds, tag, f), nodeApiVersion()), [], `${tag}/${f}`);
      }
    }
  });
});

describe('the packed package with no prebuilt addon for this machine, and nothing to build with', () => {
  // Each packed file: the checkout's with prebuilds/ as `shape` leaves it.
  const cases = [
    {
      name: 'no prebuilt addons, no CMake',
      shape: () => {},
      tools: {},
      says: [/carries no prebuilt addons/, /CMake \(cmake on PATH\) was not found.*apt-get install cmake/],
    },
    {
      name: 'prebuilt addons for other machines only, no C++ compiler',
      shape: (prebuilds) => {
        const dir = path.join(prebuilds, `${process.platform}-mips64`);
        fs.mkdirSync(dir, { recursive: true });
        fs.writeFileSync(path.join(dir, 'Vorn.node'), 'for another machine\n');
      },
      tools: { cmake: onPath('cmake') },
      says: [new RegExp(`carries prebuilt addons for ${process.platform}-mips64, not for ${PREBUILD_TAG}`),
        /a C\+\+ compiler \(c\+\+\) was not found.*apt-get install g\+\+/],
    },
    {
      name: 'a prebuilt addon that does not load here, no CMake',
      shape: (prebuilds) => {
        const dir = path.join(prebuilds, PREBUILD_TAG);
        fs.mkdirSync(dir, { recursive: true });
        for (const f of PREBUILT_FILES) fs.writeFileSync(path.join(dir, f), 'not an ELF file\n');
      },
      tools: {},
      says: [new RegExp(`prebuilt addons in prebuilds/${PREBUILD_TAG} do not load here`), /CMake \(cmake on PATH\) was not found/],
    },
  ];
  let packed;

  before(() => {
    packed = packCheckout(fs.mkdtempSync(path.join(work, 'pack-'))).file;
  });

  for (const c of cases) {
    it(`${c.name}: the install fails and says why and what to do`, { skip: c.tools.cmake === undefined && 'cmake' in c.tools && 'cmake is not installed' }, () => {
      const dir = fs.mkdtempSync(path.join(work, 'case-'));
      const tarball = repack(packed, path.join(dir, 'case.tgz'), (pkg) => {
        const prebuilds = path.join(pkg, 'prebuilds');
        fs.rmSync(prebuilds, { recursive: true, force: true });
        c.shape(prebuilds);
      });
      const app = makeApp(path.join(dir, 'app'));
      const result = installOffline(app, tarball, { PATH: toolsFolder(path.join(dir, 'bin'), c.tools).dir });
      const said = result.stdout + result.stderr;
      assert.notEqual(result.status, 0, said);
      for (const pattern of c.says) assert.match(said, pattern);
    });
  }
});
