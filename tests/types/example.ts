// Compiled with `tsc --strict --noEmit`: the declarations describe both
// script interfaces as a script uses them.
import { open, VornError, Modem, Location, Diagnostic, EndInfo } from 'vorn/modem';
import * as vorn from 'vorn';

async function main(): Promise<void> {
  const modem: Modem = await open({ maxLineBytes: 65536 });
  modem.on('end', (info: EndInfo) => console.log(info.cause === 'reset' ? 'restarted' : info.cause));
  modem.on('diagnostic', (d: Diagnostic) => console.error(d.stream, d.text));
  modem.on('error', (err: VornError) => console.error(err.code, err.bytes, err.limit));
  modem.on('line', (line: string) => console.log(line.length));
  await modem.connect('127.0.0.1', 8501, { timeoutMs: 4000 });
  const sent: number = await modem.send(Buffer.from('x\n'));
  for await (const line of modem.lines()) console.log(line.toUpperCase(), sent);
  const s = await modem.status();
  console.log(s.ind2 + s.ind3 + s.ind7);
  const e = await modem.getEdrx();
  await modem.setEdrx({ enabled: e.enabled, cycleS: e.cycleS, ptwS: e.ptwS });
  const p = await modem.getPsm();
  await modem.setPsm({ enabled: !p.enabled, tauS: p.tauS, activeS: p.activeS });
  await modem.setupApn({ apn: 'internet' }, { onProgress: ({ step, total }) => console.log(step / total) });
  for await (const fix of modem.locations()) {
    const where: Location = fix;
    console.log(where.time.toISOString());
    break;
  }
  await modem.close();
}

main().catch((err: unknown) => {
  if (err instanceof VornError) console.log(err.code, err.message, err.diagnosis ?? '', err.step ?? 0);
  vorn.vorn_open('127.0.0.1', 8501);
  vorn.vorn_receive((line: string) => console.log(line));
  vorn.vorn_send(Buffer.from('x'));
  vorn.vorn_close();
});

// The connection as a stream.
import { VornSocket, EndCause } from 'vorn/modem';
import { Duplex } from 'stream';
import * as http from 'http';

async function stream(modem: Modem): Promise<void> {
  const socket: VornSocket = await modem.connect('127.0.0.1', 1883);
  const duplex: Duplex = socket;
  socket.on('data', (chunk: Buffer) => console.log(chunk.length, duplex.readable));
  socket.on('error', (err: VornError) => console.log(err.code));
  socket.on('close', () => {
    const cause: EndCause | null = socket.endCause;
    console.log(cause, socket.bytesRead, socket.bytesWritten);
  });
  const full: boolean = !socket.write(Buffer.from([0x00, 0xff]));
  if (full) socket.once('drain', () => socket.end());
  for await (const chunk of socket) console.log((chunk as Buffer).byteLength);
  const later: VornSocket = modem.createConnection({ host: '127.0.0.1', port: 8080, timeoutMs: 4000 }, () => {});
  later.setTimeout(1000).unref().destroy();
  modem.createConnection(8080, '127.0.0.1').destroy();
  http.get({ host: '127.0.0.1', port: 8080, createConnection: modem.createConnection }, (res) => res.resume());
}
void stream;
