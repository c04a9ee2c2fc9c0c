'use strict';
// The fleet's subscriber, in a process of its own started by fleet.js with
// an IPC channel: an MQTT client over plain TCP to the broker, subscribed
// with QoS 1 to vorn/+/telemetry, counting per board the distinct sequence
// numbers it received, the duplicates and the end-to-end latency (its
// receive time less the publish time in the payload; both processes read
// the same wall clock).
//
//   node scripts/fleet/subscriber.js --host H --port P
//
// Reports 'ready' once subscribed.  On { type: 'drain', expected } (each
// board's published count) it waits until every board's messages are in,
// or until nothing has come for DRAIN_QUIET_MS, then reports and ends.

const mqtt = require('mqtt');
const { option, report, leave } = require('./child');

const host = option('--host', '127.0.0.1');
const port = Number(option('--port', '1883'));
const DRAIN_QUIET_MS = 3000;

const wallMs = () => performance.timeOrigin + performance.now();
const boards = new Map();
let malformed = 0;
let lastMessageAt = performance.now();

function boardOf(name) {
  let entry = boards.get(name);
  if (entry === undefined) {
    entry = { seen: new Set(), maxSeq: 0, duplicates: 0, latencies: [] };
    boards.set(name, entry);
  }
  return entry;
}

async function main() {
  const client = await mqtt.connectAsync({ host, port, clientId: 'fleet-subscriber', clean: true, reconnectPeriod: 0, keepalive: 60 });
  client.on('message', (topic, payload) => {
    const now = wallMs();
    lastMessageAt = performance.now();
    let message;
    try {
      message = JSON.parse(payload.toString('utf8'));
    } catch {
      malformed += 1;
      return;
    }
    const name = topic.split('/')[1];
    if (message === null || message.board !== name || !Number.isInteger(message.seq) || typeof message.sentAt !== 'number') {
      malformed += 1;
      return;
    }
    const entry = boardOf(name);
    if (entry.seen.has(message.seq)) {
      entry.duplicates += 1;
      return;
    }
    entry.seen.add(message.seq);
    if (message.seq > entry.maxSeq) entry.maxSeq = message.seq;
    entry.latencies.push(now - message.sentAt);
  });
  let closed = false;
  client.on('close', () => (closed = true));
  await client.subscribeAsync('vorn/+/telemetry', { qos: 1 });

  process.on('message', async (message) => {
    if (message === null || message.type !== 'drain') return;
    const { expected } = message;
    const complete = () => Object.entries(expected).every(([name, count]) => (boards.get(name)?.seen.size ?? 0) >= count);
    while (!complete() && !closed && performance.now() - lastMessageAt < DRAIN_QUIET_MS) {
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    const result = {};
    for (const [name, entry] of boards) {
      result[name] = { delivered: entry.seen.size, maxSeq: entry.maxSeq, duplicates: entry.duplicates, latencies: entry.latencies };
    }
    await client.endAsync(closed);
    leave({ type: 'result', boards: result, malformed, closedEarly: closed });
  });
  report({ type: 'ready' });
}

main().catch((err) => {
  leave({ type: 'failed', reason: err.message });
  process.exitCode = 1;
  setTimeout(() => process.exit(1), 2000).unref();
});
