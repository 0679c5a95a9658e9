// js/bench/measure.mjs: vorl against JSON on one table, in whatever engine runs it (node or a
// browser page). Every output is checked before anything is timed.

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

function sameRows(a, b) {
  if (a.length !== b.length) return false;
  for (let r = 0; r < a.length; r++) {
    const x = a[r];
    const y = b[r];
    if (x.length !== y.length) return false;
    for (let i = 0; i < x.length; i++) if (x[i] !== y[i]) return false;
  }
  return true;
}

// The calls are timed one at a time, vorl and JSON in turn so that drift in the machine's
// load reaches both, each after a full collection where the engine offers one (node and
// Chromium with --expose-gc), so that no call pays for the garbage of the one before.
export function measure(vorl, rows, repeat = 7) {
  const json = JSON.stringify(rows);
  const text = vorl.stringify(rows);
  if (!sameRows(vorl.parse(text), rows)) throw new Error("vorl.parse(vorl.stringify(rows)) differs from rows");
  const calls = {
    parse: [() => vorl.parse(text), () => JSON.parse(json)],
    stringify: [() => vorl.stringify(rows), () => JSON.stringify(rows)],
  };
  const collected = typeof globalThis.gc === "function";
  const collect = collected ? globalThis.gc : () => {};
  const times = { parse: [[], []], stringify: [[], []] };
  for (let round = -2; round < repeat; round++) {
    for (const op of ["parse", "stringify"]) {
      calls[op].forEach((call, k) => {
        collect();
        const start = performance.now();
        const result = call();
        const elapsed = performance.now() - start;
        if (round >= 0) times[op][k].push(elapsed);
        if (result === undefined) throw new Error(`${op} returned nothing`);
      });
    }
  }
  const cells = rows.reduce((sum, row) => sum + row.length, 0);
  const report = { rows: rows.length, cells, units: text.length, collected };
  for (const op of ["parse", "stringify"]) {
    const [ours, theirs] = times[op].map(median);
    report[op] = { vorl: ours, json: theirs, ratio: ours / theirs };
  }
  return report;
}
