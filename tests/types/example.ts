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
