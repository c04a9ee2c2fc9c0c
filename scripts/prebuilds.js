'use strict';
// The record of the prebuilt addons in prebuilds/, and the check `npm pack`
// runs first (the package's prepack step).
//
//   node scripts/prebuilds.js record DIR ARCH   writes DIR/build.json (scripts/prebuild.sh)
//   node scripts/prebuilds.js check             before packing
//
// build.json names the sources the addons were built from by a digest of
// every file that goes into them (the C and C++ sources and headers, the
// CMake files and linker maps of the driver, the platform seam, the
// simulator and the bindings), and the Node-API version.  The check passes a
// package without prebuilds/ (its install builds from the sources) and one
// with prebuilt addons for every platform, all built from the sources as they
// are now; it fails on a partial or stale set, which would ship addons that
// disagree with the package's own scripts.

const crypto = require('crypto');
const fs = require('fs');
const path = require('path');

const ROOT = path.join(__dirname, '..');
const PLATFORMS = ['linux-x64', 'linux-arm64', 'linux-arm'];
const FILES = ['Vorn.node', 'VornModem.node', 'VornSim.node', 'libvorn.so.0', 'build.json'];
const SOURCE_DIRS = ['cmake', 'platform', 'vorn', 'sim', 'bindings'];
const SOURCE_FILE = /(\.(c|cpp|h|cmake|in|map)|^CMakeLists\.txt)$/;

// Every source file of the addons, relative to the root, in a fixed order.
function sourceFiles() {
  const files = ['CMakeLists.txt'];
  const walk = (dir) => {
    for (const entry of fs.readdirSync(path.join(ROOT, dir), { withFileTypes: true })) {
      const rel = path.posix.join(dir, entry.name);
      if (entry.isDirectory()) {
        if (entry.name !== 'tests') walk(rel);
      } else if (SOURCE_FILE.test(entry.name)) {
        files.push(rel);
      }
    }
  };
  SOURCE_DIRS.forEach(walk);
  return files.sort();
}

function sourceDigest() {
  const hash = crypto.createHash('sha256');
  for (const file of sourceFiles()) {
    hash.update(`${file}\0`);
    hash.update(fs.readFileSync(path.join(ROOT, file)));
    hash.update('\0');
  }
  return hash.digest('hex');
}

function napiVersion() {
  const cmake = fs.readFileSync(path.join(ROOT, 'bindings', 'CMakeLists.txt'), 'utf8');
  return Number(/set\(VORN_NODE_API_VERSION (\d+)/.exec(cmake)[1]);
}

function record(dir, arch, compiler) {
  const info = { platform: path.basename(dir), arch, napi: napiVersion(), compiler, sources: sourceDigest() };
  fs.writeFileSync(path.join(dir, 'build.json'), JSON.stringify(info, null, 2) + '\n');
}

function check() {
  const prebuilds = path.join(ROOT, 'prebuilds');
  if (!fs.existsSync(prebuilds)) {
    console.error('prebuilds: none; the package builds its addons from the sources at install');
    return 0;
  }
  const digest = sourceDigest();
  const problems = [];
  for (const platform of PLATFORMS) {
    const dir = path.join(prebuilds, platform);
    const missing = FILES.filter((f) => !fs.existsSync(path.join(dir, f)));
    if (missing.length) {
      problems.push(`prebuilds/${platform} lacks ${missing.join(', ')}`);
      continue;
    }
    const info = JSON.parse(fs.readFileSync(path.join(dir, 'build.json'), 'utf8'));
    if (info.sources !== digest) problems.push(`prebuilds/${platform} was built from other sources than these`);
  }
  const extra = fs.readdirSync(prebuilds).filter((p) => !PLATFORMS.includes(p));
  if (extra.length) problems.push(`prebuilds/ holds ${extra.join(', ')}, which is none of ${PLATFORMS.join(', ')}`);
  if (problems.length) {
    console.error(`prebuilds: ${problems.join('; ')}. Build them again with scripts/prebuild.sh ` +
      '(or remove prebuilds/ for a package that builds from the sources at install).');
    return 1;
  }
  console.error(`prebuilds: ${PLATFORMS.join(', ')}, built from these sources`);
  return 0;
}

const [command, ...args] = process.argv.slice(2);
if (command === 'record' && args.length >= 2) {
  record(args[0], args[1], args[2] || '');
} else if (command === 'check') {
  process.exitCode = check();
} else {
  console.error('usage: node scripts/prebuilds.js record DIR ARCH [COMPILER] | check');
  process.exitCode = 2;
}
