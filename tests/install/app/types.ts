// An application's TypeScript, compiled with `tsc --strict --noEmit`: the
// three entry points resolve to their declarations through the package.
import { open, VornError } from 'vorn/modem';
import * as vorn from 'vorn';
import * as sim from 'vorn/sim';

sim.on('at+cind?', ['+CIND: 5,4,1,0,0,0,1,0', 'OK']);
open()
  .then((modem) => modem.close())
  .catch((err: unknown) => {
    if (err instanceof VornError) console.log(err.code);
    vorn.vorn_close();
  });
