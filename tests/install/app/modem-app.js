'use strict';
// An application's script through require('vorn/modem'), on the simulated
// board: prints the modem's indicators as "RESULT <json>".
require('vorn/sim');
const { open } = require('vorn/modem');

(async () => {
  const modem = await open();
  const status = await modem.status();
  await modem.close();
  console.log('RESULT ' + JSON.stringify(status));
})().catch((err) => {
  console.error(err);
  process.exit(1);
});
