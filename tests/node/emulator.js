'use strict';
// How a test starts another Node.js: `spawn(...nodeCommand(args), options)`.
// Normally this one's executable; when the tests run on an emulated ARM
// build where the kernel cannot start the target's programs itself
// (scripts/cross-test.sh without binfmt_misc), it runs under the emulator
// that VORN_EMULATOR names.

function nodeCommand(args) {
  const emulator = process.env.VORN_EMULATOR;
  return emulator ? [emulator, [process.execPath, ...args]] : [process.execPath, args];
}

module.exports = { nodeCommand };
