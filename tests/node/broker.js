'use strict';
// A Mosquitto broker of a test's own (demo/lib/broker.js: a free port on
// 127.0.0.1, a configuration file in a temporary folder, stopped at the
// end).  Where mosquitto is not installed a test skips with the reason,
// except in CI (CI=true), which installs it: there its absence is a failure.

const { startBroker, findMosquitto } = require('../../demo/lib/broker');

// Why the broker's tests cannot run here, or null when they can.
function skipReason() {
  if (findMosquitto() !== null || process.env.CI === 'true') return null;
  return 'mosquitto is not installed (apt-get install -y mosquitto; .ci/run installs it)';
}

module.exports = { startBroker, skipReason };
