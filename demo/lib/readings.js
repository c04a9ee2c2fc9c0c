'use strict';
// What the telemetry demos report about the board: the modem's indicators
// (status()) and the newest GNSS position (locations()), read the way an
// application on a real board reads them.
//
//   const readings = startReadings(modem);
//   const { status, position } = await readings.read();
//   await readings.stop();
//
// Positions come once a second after the receiver has a fix; a background
// loop keeps the newest, so read() never waits for one (position is null
// until the first fix).

function startReadings(modem) {
  let position = null;
  let failure = null;
  const iterator = modem.locations()[Symbol.asyncIterator]();
  const loop = (async () => {
    try {
      for (;;) {
        const { value, done } = await iterator.next();
        if (done) return;
        position = { latitude: Number(value.latitude.toFixed(6)), longitude: Number(value.longitude.toFixed(6)), time: value.time.toISOString() };
      }
    } catch (err) {
      failure = err;
    }
  })();
  return {
    async read() {
      if (failure !== null) throw failure;
      return { status: await modem.status(), position };
    },
    async stop() {
      await iterator.return();
      await loop;
    },
  };
}

module.exports = { startReadings };
