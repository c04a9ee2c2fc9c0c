'use strict';
// Order statistics of the fleet's latencies.

/** The q-quantile (0..1) of sorted values, by nearest rank; null when empty. */
function quantile(sorted, q) {
  if (sorted.length === 0) return null;
  const rank = Math.max(1, Math.ceil(q * sorted.length));
  return sorted[Math.min(rank, sorted.length) - 1];
}

function summary(values) {
  const sorted = Float64Array.from(values).sort();
  return { count: sorted.length, median: quantile(sorted, 0.5), p99: quantile(sorted, 0.99), max: sorted.length ? sorted[sorted.length - 1] : null };
}

module.exports = { quantile, summary };
