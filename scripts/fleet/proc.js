'use strict';
// What the fleet measures about its processes, read from /proc: CPU time
// per thread (utime + stime, in seconds) and memory (resident now and at
// its peak, in bytes).

const fs = require('fs');

// Clock ticks of /proc/*/stat: USER_HZ, 100 on every Linux architecture.
const TICK_S = 0.01;

function statCpuSeconds(text) {
  // The command name, in parentheses, may itself hold spaces.
  const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) * TICK_S;
}

/** CPU seconds of each thread of a process: Map tid -> seconds. */
function threadCpu(pid = process.pid) {
  const result = new Map();
  let tids;
  try {
    tids = fs.readdirSync(`/proc/${pid}/task`);
  } catch {
    return result;
  }
  for (const tid of tids) {
    try {
      result.set(Number(tid), statCpuSeconds(fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8')));
    } catch {
      // The thread ended meanwhile.
    }
  }
  return result;
}

/** CPU seconds of a whole process, its ended threads included (null: gone). */
function processCpu(pid) {
  try {
    return statCpuSeconds(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return null;
  }
}

/** { rss, peak } in bytes (null: gone). */
function memory(pid = process.pid) {
  try {
    const text = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    const kib = (name) => Number((new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(text) || [0, 0])[1]) * 1024;
    return { rss: kib('VmRSS'), peak: kib('VmHWM') };
  } catch {
    return null;
  }
}

module.exports = { threadCpu, processCpu, memory };
