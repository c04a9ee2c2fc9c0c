'use strict';
// The mqtt package runs unchanged over vorn/modem's stream: a client on the
// simulated board, its connection made with modem.createConnection(), and a
// peer on 127.0.0.1 meet at a Mosquitto broker of the test's own.  Binary
// payloads (0x00, 0xFF, no line feed, one larger than the bridge's FIFO)
// cross both ways with QoS 0 and 1, and keepalive pings cross while the
// connection idles.

const test = require('node:test');
const assert = require('node:assert/strict');
const { once } = require('node:events');
const path = require('node:path');
const { setTimeout: sleep } = require('node:timers/promises');
const { ROOT, waitFor } = require('./support');
const { emulatedArch } = require('./emulator');
const { startBroker, skipReason } = require('./broker');

// The cross run stages the package's own dependencies only, no dev ones.
let mqtt = null;
try {
  mqtt = require('mqtt');
} catch {
  mqtt = null;
}
const skip = (mqtt === null && emulatedArch !== null ? 'the mqtt package is not staged in a cross run' : skipReason()) ?? false;

const sim = require(path.join(ROOT, 'sim', 'node'));
const { open } = require(path.join(ROOT, 'modem.js'));

// Explicit, so that a change of the simulator's default bus cannot move it.
sim.reset({ i2cClockHz: 0 });

// Every byte value but the line feed, and a payload of 3000 such bytes.
const NO_LINE_FEED = Buffer.from(Array.from({ length: 256 }, (_, i) => i).filter((b) => b !== 0x0a));
const LARGE = Buffer.alloc(3000, NO_LINE_FEED);
const PAYLOADS = [
  { name: 'zero and 0xff', bytes: Buffer.from([0x00, 0xff, 0x00, 0xff]) },
  { name: 'every byte but the line feed', bytes: NO_LINE_FEED },
  { name: 'larger than the FIFO', bytes: LARGE },
];

const publish = (client, topic, bytes, qos) =>
  new Promise((resolve, reject) => client.publish(topic, bytes, { qos }, (err, packet) => (err ? reject(err) : resolve(packet))));
const subscribe = (client, topic, qos) =>
  new Promise((resolve, reject) => client.subscribe(topic, { qos }, (err, granted) => (err ? reject(err) : resolve(granted))));

// What a client receives, by topic.
function inbox(client) {
  const got = new Map();
  client.on('message', (topic, payload, packet) => {
    if (!got.has(topic)) got.set(topic, []);
    got.get(topic).push({ payload: Buffer.from(payload), qos: packet.qos });
  });
  return got;
}

test('mqtt publishes and subscribes through the stream', { skip, timeout: 60000 }, async (t) => {
  assert.ok(mqtt !== null, 'the mqtt package is installed (a devDependency: npm install)');
  const broker = await startBroker();
  const modem = await open();
  const sent = [];
  const received = [];
  const board = new mqtt.MqttClient(() => modem.createConnection(broker.port, '127.0.0.1'), {
    clientId: 'board',
    protocolVersion: 4,
    keepalive: 1,
    reconnectPeriod: 0,
    clean: true,
  });
  board.on('packetsend', (p) => sent.push(p.cmd));
  board.on('packetreceive', (p) => received.push(p.cmd));
  const peer = mqtt.connect(`mqtt://127.0.0.1:${broker.port}`, { clientId: 'peer', reconnectPeriod: 0 });
  try {
    await Promise.all([once(board, 'connect'), once(peer, 'connect')]);
    const boardGot = inbox(board);
    const peerGot = inbox(peer);
    await subscribe(board, 'down/#', 1);
    await subscribe(peer, 'up/#', 1);

    for (const qos of [0, 1]) {
      for (const { name, bytes } of PAYLOADS) {
        await t.test(`QoS ${qos}, ${name}`, async () => {
          const up = `up/${qos}/${name}`;
          const down = `down/${qos}/${name}`;
          const acked = await publish(board, up, bytes, qos);
          if (qos === 1) assert.equal(acked.cmd, 'publish'); // the callback came with the PUBACK
          await publish(peer, down, bytes, qos);
          await waitFor(() => peerGot.has(up) && boardGot.has(down), 10000, 'both messages');
          assert.deepEqual(peerGot.get(up), [{ payload: bytes, qos }]);
          assert.deepEqual(boardGot.get(down), [{ payload: bytes, qos }]);
        });
      }
    }
    assert.ok(received.includes('puback'), 'the broker acknowledged the board’s QoS 1 messages');
    assert.ok(sent.includes('puback'), 'the board acknowledged the QoS 1 messages it got');

    await t.test('keepalive pings cross while the connection idles', async () => {
      const before = received.filter((c) => c === 'pingresp').length;
      await sleep(2500);
      assert.ok(sent.includes('pingreq'), `the board sent a ping: ${sent.join(' ')}`);
      assert.ok(received.filter((c) => c === 'pingresp').length > before, 'the broker answered it');
      assert.equal(board.connected, true);
    });

    const ended = once(modem, 'end');
    await new Promise((resolve) => board.end(false, {}, resolve));
    assert.deepEqual(await ended, [{ cause: 'disconnect' }]);
  } finally {
    board.end(true);
    peer.end(true);
    await modem.close();
    await broker.stop();
  }
});
