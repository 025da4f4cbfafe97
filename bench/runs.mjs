// The benchmarks page's table from the logs of several `make bench` runs:
// every "figure | …" row they printed (bench/measuring.h, print_figure), with
// each cell's number the median over the runs, the per-run values of the
// comparison beside it, and whether the goal is met.
//
//   node bench/runs.mjs <log> [<log> …]
import { readFileSync } from 'node:fs';

const logs = process.argv.slice(2);
if (logs.length === 0) {
  console.error('usage: node bench/runs.mjs <make-bench-log> [...]');
  process.exit(2);
}

// Figures of the terminal's tabs (bench/tabs.mjs, bench/notify.mjs); a row
// stands for each even in runs that did not print it, so the table keeps its
// shape.
const TABS_FIGURES = [
  'key press → echo painted in one tab while three other tabs flood, p95',
  'Ctrl+PageDown → the next tab painted, p95',
  'idle PSS per further tab, 1,000 lines each (the more of 4 and 8 tabs)',
  'OSC 9 in a background tab → Notify call on the session bus, p95',
];

const NUMBER = /[+-]?\d+(?:[.,]\d+)*/;
const numberOf = (cell) => {
  const m = cell.match(NUMBER);
  return m ? Number(m[0].replace(/,/g, '')) : null;
};
const decimalsOf = (cell) => {
  const m = cell.match(NUMBER);
  const dot = m ? m[0].indexOf('.') : -1;
  return dot < 0 ? 0 : m[0].length - dot - 1;
};
const median = (values) => {
  const s = [...values].sort((a, b) => a - b);
  const mid = s.length >> 1;
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
};

// figure name -> { cells: [desk, reference, against, goal] of the first run, values: [[...], ...] }
const figures = new Map();
for (const log of logs) {
  for (const line of readFileSync(log, 'utf8').split('\n')) {
    if (!line.startsWith('figure | ')) continue;
    const [, name, ...cells] = line.split(' | ').map((cell) => cell.trim());
    if (cells.length !== 4) continue;
    if (!figures.has(name)) figures.set(name, { cells, values: [[], [], []] });
    const figure = figures.get(name);
    cells.slice(0, 3).forEach((cell, i) => {
      const n = numberOf(cell);
      if (n !== null) figure.values[i].push(n);
    });
  }
}

// A number as the cell writes it: its decimals, and a sign where it has one.
const format = (cell, value) => {
  const signed = cell.match(NUMBER)[0].startsWith('+') || cell.match(NUMBER)[0].startsWith('-');
  return (signed && value >= 0 ? '+' : '') + value.toFixed(decimalsOf(cell));
};

// The first run's text with its number replaced by the median.
const withMedian = (cell, values) => (values.length === 0 ? cell : cell.replace(NUMBER, format(cell, median(values))));

const met = (cells, values) => {
  const goal = cells[3].match(/^(≤|≥)\s*([+-]?\d+(?:\.\d+)?)/);
  if (!goal) return '—';
  const compared = values[2].length > 0 ? values[2] : values[0];
  if (compared.length === 0) return '—';
  const m = median(compared);
  return (goal[1] === '≤' ? m <= Number(goal[2]) : m >= Number(goal[2])) ? 'yes' : 'no';
};

console.log('| Figure | Desk | Reference | Desk against reference (each run) | Goal | Met |');
console.log('|---|---|---|---|---|---|');
for (const [name, { cells, values }] of figures) {
  const runs = values[2].length > 1 ? ` (${values[2].map((v) => format(cells[2], v)).join(', ')})` : '';
  const against = values[2].length > 0 ? withMedian(cells[2], values[2]) + runs : cells[2];
  console.log(`| ${name} | ${withMedian(cells[0], values[0])} | ${withMedian(cells[1], values[1])} | ${against} | ${cells[3]} | ${met(cells, values)} |`);
}
for (const name of TABS_FIGURES) {
  if (!figures.has(name)) console.log(`| ${name} | not printed by these runs (bench/tabs.mjs) | | | | |`);
}
