'use strict';
// Whether the MQTT tests of the demo and the fleet can run here: they need
// the host's mosquitto and the mqtt package (a development dependency).
// Returns false when they can, else the reason to skip; in CI, which
// installs both, a missing one throws instead, so the tests fail there.

const { emulatedArch } = require('./emulator');
const { findMosquitto } = require('../../demo/lib/broker');

function whyNoBroker() {
  if (emulatedArch) return `these tests need the host's broker, not one under the ${emulatedArch} emulator`;
  const missing = [];
  if (findMosquitto() === null) missing.push('mosquitto (apt-get install mosquitto)');
  try {
    require.resolve('mqtt');
  } catch {
    missing.push('the mqtt package (npm install)');
  }
  if (missing.length === 0) return false;
  const text = `${missing.join(' and ')} not installed`;
  if (process.env.CI === 'true') throw new Error(`CI installs what these tests need, but here ${text}`);
  return text;
}

module.exports = { whyNoBroker };
