'use strict';
// What the fleet's child processes (board.js, subscriber.js) share: their
// command-line options and their IPC channel to fleet.js.  Loading this
// module ties the child to fleet.js: when fleet.js goes away (the channel
// closes without the child having left on its own) the child ends at once,
// so none is left behind.

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const report = (message) => {
  if (process.connected) process.send(message);
};

let leaving = false;
process.on('disconnect', () => {
  if (!leaving) process.exit(1);
});

// The last report, then the channel closes once it is sent.
const leave = (message) => {
  leaving = true;
  if (process.connected) process.send(message, () => process.disconnect());
};

module.exports = { option, report, leave };
