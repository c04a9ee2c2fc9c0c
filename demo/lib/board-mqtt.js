'use strict';
// The board's MQTT client: an `mqtt` client running over the board's LTE-M
// data connection, the stream that modem.connect() resolves with.  The one
// place where the demo and the fleet make their client, so both run the
// same way.
//
//   const { connectBoardClient } = require('./board-mqtt');
//   const client = await connectBoardClient(modem, { host, port, clientId });
//   client.publish('vorn/board-1/telemetry', json, { qos: 1 }, done);
//   await endBoardClient(client);          // DISCONNECT sent, stream closed
//
// The modem carries one connection at a time, so the client never
// reconnects on its own (reconnectPeriod 0): a dropped connection ends it
// with 'close', and the application decides what to do next.
//
// `direct: true` runs the same client over a plain TCP socket straight to
// the broker, with no board in the path: the fleet's baseline, which shows
// what the broker, the client and the harness cost without the boards.

const net = require('net');
const mqtt = require('mqtt');

const CONNECT_TIMEOUT_MS = 15000;

// The stream under the client: the board's data connection, or with
// `direct` a TCP socket of this machine.
async function openStream(modem, { host, port, direct, timeoutMs }) {
  if (direct) {
    return await new Promise((resolve, reject) => {
      const socket = net.createConnection({ host, port });
      socket.setNoDelay(true);
      socket.once('connect', () => {
        socket.off('error', reject);
        resolve(socket);
      });
      socket.once('error', reject);
    });
  }
  const socket = await modem.connect(host, port, { timeoutMs });
  if (socket === null || typeof socket !== 'object' || typeof socket.pipe !== 'function') {
    throw new Error('this vorn/modem resolves connect() with no stream: it is older than the MQTT client needs');
  }
  return socket;
}

/**
 * Connects an MQTT client to the broker at host:port through the board's
 * data connection, and resolves once the broker has accepted it (CONNACK).
 *
 * @param {object|null} modem an open vorn/modem Modem (null with `direct`)
 * @param {object} options
 * @param {string} options.host the broker's address
 * @param {number} options.port the broker's port
 * @param {string} options.clientId unique per board: the broker drops the
 *   older of two clients with the same id
 * @param {number} [options.keepalive=60] seconds; the client pings when it
 *   has sent nothing for this long, which keeps the network's idle timers
 *   from dropping the connection
 * @param {boolean} [options.direct=false] a TCP socket in place of the board
 * @param {object} [options.mqtt] further options of mqtt.MqttClient
 * @returns {Promise<import('mqtt').MqttClient>}
 */
async function connectBoardClient(modem, options) {
  const { host, port, clientId, keepalive = 60, direct = false } = options;
  const stream = await openStream(modem, { host, port, direct, timeoutMs: CONNECT_TIMEOUT_MS });
  const client = new mqtt.MqttClient(() => stream, {
    clientId,
    keepalive,
    clean: true,
    protocolVersion: 4,
    reconnectPeriod: 0,
    connectTimeout: CONNECT_TIMEOUT_MS,
    ...options.mqtt,
  });
  try {
    await new Promise((resolve, reject) => {
      const fail = (err) => {
        client.off('connect', ok);
        reject(err);
      };
      const closed = () => fail(new Error(`the broker at ${host}:${port} closed the connection before accepting the client`));
      const ok = () => {
        client.off('error', fail);
        client.off('close', closed);
        resolve();
      };
      client.once('connect', ok);
      client.once('error', fail);
      client.once('close', closed);
    });
  } catch (err) {
    client.end(true);
    stream.destroy();
    throw err;
  }
  return client;
}

/**
 * Ends a client: waits for the broker's acknowledgements of what is in
 * flight, sends DISCONNECT and closes the stream.
 *
 * @param {import('mqtt').MqttClient} client
 */
async function endBoardClient(client) {
  if (client.disconnected) return;
  await client.endAsync(false);
}

module.exports = { connectBoardClient, endBoardClient };
