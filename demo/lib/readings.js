'use strict';
// What the telemetry demos report about the board: the modem's indicators
// (status()) and a GNSS position (locations()), read the way an application
// on a real board reads them.
//
//   const readings = startReadings(modem);            // positions followed
//   await readings.firstFix(5000);                    // optional
//   const { status, position } = await readings.read();
//   await readings.stop();
//
// Followed, a background loop keeps the newest position (one a second once
// the receiver has a fix), so read() never waits for one; position is null
// until the first fix.  That loop keeps a position read waiting on the
// board thread (up to 300 ms at a time), and the data connection's writes
// queue behind it: an application that wants its messages out at once takes
// a position now and then instead, with `follow: false` and fix().

const POSITION_DIGITS = 6;

const positionOf = (fix) => ({
  latitude: Number(fix.latitude.toFixed(POSITION_DIGITS)),
  longitude: Number(fix.longitude.toFixed(POSITION_DIGITS)),
  time: fix.time.toISOString(),
});

// One position: the first the receiver reports, or null after `timeoutMs`.
async function takeFix(modem, timeoutMs) {
  const iterator = modem.locations()[Symbol.asyncIterator]();
  let timer = null;
  try {
    const timeout = new Promise((resolve) => (timer = setTimeout(() => resolve(null), timeoutMs)));
    const next = await Promise.race([iterator.next(), timeout]);
    return next === null || next.done ? null : positionOf(next.value);
  } finally {
    clearTimeout(timer);
    await iterator.return();
  }
}

/**
 * @param {object} modem an open vorn/modem Modem
 * @param {object} [options]
 * @param {boolean} [options.follow=true] keep the newest position in the
 *   background; false: the position is the one fix() took last
 */
function startReadings(modem, { follow = true } = {}) {
  let position = null;
  let failure = null;
  let firstFix = null;
  let loop = Promise.resolve();
  let iterator = null;
  if (follow) {
    iterator = modem.locations()[Symbol.asyncIterator]();
    let gotFirst;
    firstFix = new Promise((resolve) => (gotFirst = resolve));
    loop = (async () => {
      try {
        for (;;) {
          const { value, done } = await iterator.next();
          if (done) return;
          position = positionOf(value);
          gotFirst();
        }
      } catch (err) {
        failure = err;
      } finally {
        gotFirst();
      }
    })();
  }
  return {
    /** Resolves once a position is known, or after `timeoutMs`. */
    async firstFix(timeoutMs) {
      if (firstFix === null) return;
      let timer;
      await Promise.race([firstFix, new Promise((resolve) => (timer = setTimeout(resolve, timeoutMs)))]);
      clearTimeout(timer);
    },
    /** Takes a position now (not followed); keeps the last one if none comes. */
    async fix(timeoutMs = 3000) {
      const taken = await takeFix(modem, timeoutMs);
      if (taken !== null) position = taken;
      return position;
    },
    async read() {
      if (failure !== null) throw failure;
      return { status: await modem.status(), position };
    },
    async stop() {
      if (iterator !== null) await iterator.return();
      await loop;
    },
  };
}

module.exports = { startReadings };
