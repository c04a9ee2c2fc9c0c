'use strict';
// What the Node.js benchmarks share: their command line ([--quick] [--json
// FILE]) and the percentile of a sorted list of samples.

// The options of `script` (its file name, for the messages); an unknown
// argument prints the usage and ends the process with status 2.
function parseArgs(script, argv) {
  const usage = `usage: node bench/${script} [--quick] [--json FILE]`;
  const opts = { quick: false, json: null };
  for (let i = 0; i < argv.length; ++i) {
    if (argv[i] === '--quick') opts.quick = true;
    else if (argv[i] === '--json' && i + 1 < argv.length) opts.json = argv[++i];
    else {
      console.error(`${script}: unknown argument '${argv[i]}'\n${usage}`);
      process.exit(2);
    }
  }
  return opts;
}

// The q-quantile (0..1) of ascending `sorted`, as the nearest-rank method
// gives it; 0 for no samples.
function percentile(sorted, q) {
  if (sorted.length === 0) return 0;
  return sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)];
}

module.exports = { parseArgs, percentile };
