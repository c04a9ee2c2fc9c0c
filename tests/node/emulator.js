'use strict';
// What the tests need to know of a cross run (scripts/cross-test.sh), where
// they run on an emulated ARM build under qemu-user.

// The architecture the tests run emulated for (the cross run sets
// VORN_CROSS_ARCH however it starts the target's programs); null in a run
// on the host.
const emulatedArch = process.env.VORN_CROSS_ARCH || null;

// How a test starts another Node.js: `spawn(...nodeCommand(args), options)`.
// Normally this one's executable; when the kernel cannot start the target's
// programs itself (a cross run without binfmt_misc), it runs under the
// emulator that VORN_EMULATOR names.
function nodeCommand(args) {
  const emulator = process.env.VORN_EMULATOR;
  return emulator ? [emulator, [process.execPath, ...args]] : [process.execPath, args];
}

module.exports = { emulatedArch, nodeCommand };
