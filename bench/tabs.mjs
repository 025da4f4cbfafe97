// Figures of the terminal's tabs in the real desk (its window driven through
// WebKitWebDriver under X, keys pressed as real X key events with xdotool):
//
//  - key echo in the shown tab while three other tabs flood (`yes`), p95,
//    beside the same with the three other tabs idle;
//  - Ctrl+PageDown to the other tab's content painted, p95;
//  - the idle memory (PSS) of the desk and its web view with 1, 4 and 8 tabs
//    each holding 1,000 lines, and what each further tab adds.
//
//   node bench/tabs.mjs <torvin-desk> [rounds]
import { chmodSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { DeskPage, Sandbox } from '../tests/e2e/desk.mjs';
import { startServices } from '../tests/e2e/services.mjs';
import { deskAcceleration, endRun, focusDesk, keyEchoes, median, percentile, pressKey, sleep } from './desk_common.mjs';

const [deskBinary, roundsArg] = process.argv.slice(2);
const ROUNDS = Math.max(1, Number(roundsArg) || 3);
const KEY_SAMPLES = 20; // per side and round
const SWITCH_SAMPLES = 20; // per round

// Ctrl-A starts `yes` on the session's output and Ctrl-B stops it; Ctrl-L
// prints 1,000 numbered lines; any other key comes back at once as
// [[key@wall-clock ms when read]].
const FIXTURE = `#!/usr/bin/env node
const { spawn } = require('node:child_process');
if (process.argv[2] === '--version') { console.log('0.0.0-bench'); process.exit(0); }
let flood = null;
process.stdout.write('bench fixture ready\\n');
process.stdin.setEncoding('utf8');
process.stdin.on('data', (data) => {
  const read = performance.timeOrigin + performance.now();
  if (data === '\\x01' && !flood) flood = spawn('yes', { stdio: ['ignore', 'inherit', 'ignore'] });
  else if (data === '\\x02' && flood) { flood.kill(); flood = null; }
  else if (data === '\\x0c') {
    let text = '';
    for (let i = 0; i < 1000; i++) text += 'line ' + String(i).padStart(4, '0') + ' of the tab\\'s scroll-back, as long as a line of a build log is\\n';
    process.stdout.write(text + 'LINES DONE\\n');
  }
  else process.stdout.write('[[' + data + '@' + read.toFixed(3) + ']]');
});
process.stdin.on('end', () => { flood?.kill(); process.exit(0); });
`;

// Stamps, with the wall clock, the key events of the shown widget, the frame
// after the widget parsed each key's echo, and the frame after a tab switch
// put the other tab's widget in place.
const PROBE = `
const now = () => performance.timeOrigin + performance.now();
const bench = (window.__bench = { keys: new Map(), switch: null, tails: {}, done: {} });
// The switch is seen where the shown widget's element changes (from the one
// noted before the key, as the page may switch before this listener runs):
// looked for in every frame from the key on; the frame after it is painted.
const shownWidget = () => document.querySelector('.terminal-host')?.firstElementChild;
window.__benchBeforeSwitch = () => { bench.switch = null; bench.before = shownWidget(); };
addEventListener('keydown', (e) => {
  if (e.ctrlKey && e.key === 'PageDown') {
    const s = (bench.switch = { down: performance.timeOrigin + e.timeStamp });
    const before = bench.before;
    const look = () => {
      if (shownWidget() === before) return requestAnimationFrame(look);
      s.attached = now();
      requestAnimationFrame(() => { s.painted = now(); });
    };
    queueMicrotask(look);
  } else if (/^[a-z]$/.test(e.key) && !bench.keys.has(e.key)) bench.keys.set(e.key, { down: performance.timeOrigin + e.timeStamp });
}, true);
window.__torvinDeskTrace = (stage, payload) => {
  if (stage !== 'parsed' || typeof payload?.data !== 'string') return;
  const tab = payload.tab ?? 'main';
  const text = (bench.tails[tab] ?? '') + payload.data;
  if (text.includes('LINES DONE')) bench.done[tab] = true;
  for (const m of text.matchAll(/\\[\\[(\\w)@([\\d.]+)\\]\\]/g)) {
    const key = bench.keys.get(m[1]);
    if (!key || key.parsed !== undefined) continue;
    key.parsed = now();
    requestAnimationFrame(() => { key.painted = now(); });
  }
  bench.tails[tab] = text.slice(-48);
};
return null;`;

const write = (page, tab, data) =>
  page.js(`window.torvinDesk.invoke('write_torvin_terminal', arguments[1] === 'main' ? { data: arguments[0] } : { data: arguments[0], tab: arguments[1] }); return null`, [data, tab]);

const tabIds = (page) => page.js(`return [...document.querySelectorAll('.terminal-tabs .terminal-tab')].length`);

/** Opens a tab with "+" (its CLI starts at once) and waits for the CLI. */
async function openTab(page) {
  const before = await tabIds(page);
  await page.click('.terminal-tabs .terminal-tab-new');
  await page.until(`return document.querySelectorAll('.terminal-tabs .terminal-tab').length === arguments[0]`, [before + 1], 'a new tab');
  await page.untilTerminalShows(/^bench fixture ready$/, 'the new tab\'s CLI');
  return before + 1 === 1 ? 'main' : `tab-${before + 1}`;
}

async function showFirstTab(page) {
  await page.js(`document.querySelector('.terminal-tabs .terminal-tab').click(); return null`);
  await page.until(`return document.querySelector('.terminal-tabs .terminal-tab')?.classList.contains('active')`, [], 'the first tab');
  await page.js(`document.querySelector('.terminal-wrap .xterm-helper-textarea').focus(); return null`);
}

async function echoes(page, others) {
  focusDesk();
  await showFirstTab(page);
  const flood = [];
  const idle = [];
  for (let round = 0; round < ROUNDS; round++) {
    for (const side of round % 2 ? ['idle', 'flood'] : ['flood', 'idle']) {
      if (side === 'flood') {
        for (const tab of others) await write(page, tab, '\x01');
        await sleep(500); // let the floods fill every queue on the way
        flood.push(...(await keyEchoes(page, KEY_SAMPLES, round * 7)));
        for (const tab of others) await write(page, tab, '\x02');
        await sleep(1000);
      } else {
        idle.push(...(await keyEchoes(page, KEY_SAMPLES, round * 7 + 3)));
      }
    }
  }
  return { flood, idle };
}

async function switches(page) {
  focusDesk();
  await showFirstTab(page);
  const samples = [];
  for (let i = 0; i < SWITCH_SAMPLES * ROUNDS; i++) {
    await page.js('window.__benchBeforeSwitch(); return null');
    await pressKey('ctrl+Next');
    const entry = await page.until(
      'const s = window.__bench.switch; return s && s.painted !== undefined ? s : null',
      [],
      'the other tab painted',
      30000,
    );
    samples.push(entry.painted - entry.down);
    await sleep(60);
  }
  return samples;
}

// The desk and its web view, not the CLIs of the tabs (nor their floods).
const DESK_PROCESSES = /^(torvin-desk|WebKit)/;
// Besides the whole PSS, the part that is not file-backed: the pages of the
// libraries and fonts are shared with every other process that maps them, so
// their share moves with whatever else runs on the machine (another desk
// starting or ending shifts it by tens of megabytes), while what a tab adds
// is the desk's own memory.
const rollupKb = (pid, field) => Number(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+)`, 'm'))?.[1] ?? 0);
function deskPss(sandbox) {
  return sandbox
    .processes()
    .filter(({ name }) => DESK_PROCESSES.test(name))
    .reduce(
      (sum, { pid }) => {
        try {
          const pss = rollupKb(pid, 'Pss');
          return { pss: sum.pss + pss, own: sum.own + pss - rollupKb(pid, 'Pss_File') };
        } catch {
          return sum; // ended meanwhile
        }
      },
      { pss: 0, own: 0 },
    );
}

async function fillTab(page, tab) {
  await write(page, tab, '\x0c');
  await page.until('return window.__bench.done[arguments[0]] === true', [tab], `1,000 lines in ${tab}`, 60000);
}

/**
 * The PSS once the desk has been idle a while: the least of readings over
 * some seconds, as the web process's collector gives back garbage at its own
 * pace (a single reading measures the collector more than the tabs).
 */
async function idlePss(sandbox) {
  await sleep(3000);
  const readings = [];
  for (let i = 0; i < 8; i++) {
    readings.push(deskPss(sandbox));
    await sleep(1000);
  }
  return {
    pss: Math.min(...readings.map((r) => r.pss)) / 1024,
    own: Math.min(...readings.map((r) => r.own)) / 1024,
  };
}

function printSamples(label, values, goal) {
  console.log(`  ${label.padEnd(44)} p95 ${percentile(values, 95).toFixed(1).padStart(6)} ms  median ${median(values).toFixed(1).padStart(6)} ms   ${goal}`);
}

// ---- Run -------------------------------------------------------------------------

const services = await startServices();
const sandbox = new Sandbox('bench-tabs');
const fixture = join(sandbox.bin, 'bench-cli');
writeFileSync(fixture, FIXTURE);
chmodSync(fixture, 0o755);
const env = { ...sandbox.env(services), TORVIN_BIN: fixture };
const acceleration = deskAcceleration();
if (acceleration) env.TORVIN_DESK_ACCELERATION = acceleration;

let page = null;
let status = 0;
try {
  page = await DeskPage.open(deskBinary, env, null);
  await page.show('终端');
  await page.until(`return document.querySelector('.terminal-wrap .xterm-helper-textarea') !== null`, [], 'the widget');
  await page.js(PROBE);
  await page.click('.terminal-controls button', '启动 torvin');
  await page.untilTerminalShows(/^bench fixture ready$/, 'the first tab\'s CLI');
  console.log(`web view acceleration ${acceleration ?? 'desk default'}, WEBKIT_DISABLE_DMABUF_RENDERER=${process.env.WEBKIT_DISABLE_DMABUF_RENDERER ?? 'unset'}`);

  // Memory first, while the page is fresh: 1 tab, then 4, then 8, each with 1,000 lines.
  await fillTab(page, 'main');
  const pss = { 1: await idlePss(sandbox) };
  const tabs = ['main'];
  for (const count of [4, 8]) {
    while (tabs.length < count) {
      const tab = await openTab(page);
      tabs.push(tab);
      await fillTab(page, tab);
    }
    pss[count] = await idlePss(sandbox);
  }
  console.log('idle memory (PSS of the desk and its web view) with each tab holding 1,000 lines');
  const perTab = (count, part = 'pss') => (pss[count][part] - pss[1][part]) / (count - 1);
  for (const count of [1, 4, 8]) {
    const each = count > 1 ? `   ${perTab(count).toFixed(2).padStart(5)} MB each further tab   goal <= 5 MB` : '';
    console.log(`  ${String(count).padStart(2)} tab${count > 1 ? 's' : ' '}  ${pss[count].pss.toFixed(1).padStart(7)} MB${each}`);
  }
  console.log('  the same without file-backed pages (libraries, fonts: their share moves with other processes)');
  for (const count of [1, 4, 8]) {
    const each = count > 1 ? `   ${perTab(count, 'own').toFixed(2).padStart(5)} MB each further tab` : '';
    console.log(`  ${String(count).padStart(2)} tab${count > 1 ? 's' : ' '}  ${pss[count].own.toFixed(1).padStart(7)} MB${each}`);
  }
  // Rows of the benchmarks page's table, for bench/runs.sh (print_figure in bench/measuring.h).
  console.log(
    `figure | idle PSS per further tab, 1,000 lines each (the more of 4 and 8 tabs) | ${Math.max(perTab(4), perTab(8)).toFixed(2)} MB a tab | ` +
      `1 tab ${pss[1].pss.toFixed(1)} MB | — | ≤ 5 MB a tab`,
  );

  // Echo and switching with four tabs: the first shown, three others.
  while (tabs.length > 4) {
    await page.js(`[...document.querySelectorAll('.terminal-tabs .terminal-tab-close')].at(-1).click(); return null`);
    await page.js(`document.querySelector('.terminal-confirm .btn-danger')?.click(); return null`);
    await page.until(`return document.querySelectorAll('.terminal-tabs .terminal-tab').length === arguments[0]`, [tabs.length - 1], 'a tab closed');
    tabs.pop();
  }
  const e = await echoes(page, tabs.slice(1));
  console.log(`key press (xdotool) to echo painted in the shown tab, from the key event in the page (${e.idle.length} keys each, alternating)`);
  printSamples('the three other tabs idle (reference)', e.idle.map((k) => k.painted - k.down), '');
  printSamples('while the three other tabs flood (yes)', e.flood.map((k) => k.painted - k.down), 'goal <= 50 ms');
  printSamples('  the same from starting xdotool', e.flood.map((k) => k.painted - k.sent), '');
  console.log(
    `figure | key press → echo painted in one tab while three other tabs flood, p95 | ${percentile(e.flood.map((k) => k.painted - k.down), 95).toFixed(1)} ms | ` +
      `other tabs idle ${percentile(e.idle.map((k) => k.painted - k.down), 95).toFixed(1)} ms | — | ≤ 50 ms`,
  );

  // Switching between two tabs that hold their 1,000 lines.
  while (tabs.length > 2) {
    await page.js(`[...document.querySelectorAll('.terminal-tabs .terminal-tab-close')].at(-1).click(); return null`);
    await page.js(`document.querySelector('.terminal-confirm .btn-danger')?.click(); return null`);
    await page.until(`return document.querySelectorAll('.terminal-tabs .terminal-tab').length === arguments[0]`, [tabs.length - 1], 'a tab closed');
    tabs.pop();
  }
  const s = await switches(page);
  console.log(`Ctrl+PageDown (xdotool) to the other tab's content painted, from the key event in the page (${s.length} switches)`);
  printSamples('tab switch', s, 'goal <= 33 ms');
  console.log(`figure | Ctrl+PageDown → the next tab painted, p95 | ${percentile(s, 95).toFixed(1)} ms | — | — | ≤ 33 ms`);
} catch (error) {
  console.error(`tabs benchmark failed: ${error.stack ?? error}`);
  status = 1;
}
process.exit(await endRun({ page, services, sandbox, label: 'tabs' }, status));
