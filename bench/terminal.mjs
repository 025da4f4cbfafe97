// Terminal figures of the real desk (its window driven through WebKitWebDriver
// under X, keys typed as real X key events with xdotool):
//
//  - key echo: a key pressed (xdotool into the X display) to the animation
//    frame after the widget parsed its echo, p95, with the session idle and
//    while `yes` floods it, with the time split into stages;
//  - throughput: 64 MiB of `ls -lR /usr` text written by a CLI through the
//    embedded session into the visible widget, beside the widget's own
//    ceiling: the same bytes written into the widget with its write callback
//    through the page's own handler, unpaced (see STRAIGHT_INTO_WIDGET);
//    frames painted per second during the session's flood; and the same
//    ceiling with the terminal view hidden, where the widget parses without
//    drawing;
//  - memory: the desk process's peak resident size during a 256 MiB flood
//    into a page that takes each batch in only after 25 ms.
//
// The two throughput sides alternate within one run; medians are printed.
//
//   node bench/terminal.mjs <torvin-desk> [rounds] [MiB of capture]
//   BENCH_RENDERER=dom|webgl   the widget's renderer (default: the page's own choice)
//   BENCH_SKIP_ECHO, BENCH_SKIP_THROUGHPUT, BENCH_SKIP_MEMORY=1   leave a part out
//   TORVIN_DESK_ACCELERATION=never|always   the web view's compositing
import { spawnSync } from 'node:child_process';
import { chmodSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { DeskPage, Sandbox } from '../tests/e2e/desk.mjs';
import { startServices } from '../tests/e2e/services.mjs';
import { deskAcceleration, deskPid, endRun, focusDesk, keyEchoes, median, percentile, sleep } from './desk_common.mjs';

const [deskBinary, roundsArg, mibArg] = process.argv.slice(2);
const ROUNDS = Math.max(1, Number(roundsArg) || 3);
const CAPTURE_BYTES = Math.max(1, Number(mibArg) || 64) * 1024 * 1024;
const PIECE = 4096;
const MARKER = '__TORVIN_DESK_END_OF_CAPTURE__';
const KEY_SAMPLES = 20; // per side and round

// ---- The captured text ---------------------------------------------------------

// `ls -lR /usr`, repeated to the size asked for, as valid UTF-8 ending in a marker line.
function makeCapture() {
  // Files that vanish meanwhile make ls fail; what it listed is enough.
  const listing = spawnSync('ls', ['-lR', '/usr'], { maxBuffer: 1 << 30, stdio: ['ignore', 'pipe', 'ignore'] }).stdout;
  const chunk = Buffer.from(listing.toString('utf8'), 'utf8'); // invalid bytes are already U+FFFD
  const tail = Buffer.from(`\n${MARKER}\n`);
  const parts = [];
  for (let size = 0; size < CAPTURE_BYTES - tail.length; size += chunk.length) parts.push(chunk);
  let bytes = Buffer.concat(parts).subarray(0, CAPTURE_BYTES - tail.length);
  let cut = bytes.length; // do not end inside a UTF-8 sequence
  while (cut > 0 && (bytes[cut - 1] & 0xc0) === 0x80) cut--;
  if (cut > 0 && bytes[cut - 1] >= 0xc0) cut--;
  return Buffer.concat([bytes.subarray(0, cut), Buffer.alloc(bytes.length - cut, 0x20), tail]);
}

// 4 KiB pieces that never split a UTF-8 sequence, as the session's reads come.
function pieces(bytes) {
  const out = [];
  for (let start = 0; start < bytes.length; ) {
    let end = Math.min(start + PIECE, bytes.length);
    while (end < bytes.length && (bytes[end] & 0xc0) === 0x80) end--;
    out.push(bytes.subarray(start, end).toString('utf8'));
    start = end;
  }
  return out;
}

// ---- The CLI of the session ----------------------------------------------------

// Ctrl-E writes the capture, Ctrl-F writes it four times, Ctrl-A starts `yes`
// on the session's output and Ctrl-B stops it; any other key comes back at
// once as [[key@wall-clock ms when read]].
const FIXTURE = `#!/usr/bin/env node
const { spawn } = require('node:child_process');
const { createReadStream } = require('node:fs');
if (process.argv[2] === '--version') { console.log('0.0.0-bench'); process.exit(0); }
let flood = null;
const capture = (times) => {
  if (times === 0) return;
  const stream = createReadStream(process.env.BENCH_CAPTURE);
  stream.on('end', () => capture(times - 1));
  stream.pipe(process.stdout, { end: false });
};
process.stdout.write('bench fixture ready\\n');
process.stdin.setEncoding('utf8');
process.stdin.on('data', (data) => {
  const read = performance.timeOrigin + performance.now();
  if (data === '\\x05') capture(1);
  else if (data === '\\x06') capture(4);
  else if (data === '\\x01' && !flood) flood = spawn('yes', { stdio: ['ignore', 'inherit', 'ignore'] });
  else if (data === '\\x02' && flood) { flood.kill(); flood = null; }
  else process.stdout.write('[[' + data + '@' + read.toFixed(3) + ']]');
});
process.stdin.on('end', () => { flood?.kill(); process.exit(0); });
`;

// ---- In the page ---------------------------------------------------------------

// Watches the page's own handling of the session's output (its trace hook)
// and the widget's key events. Everything is stamped with the wall clock.
const PROBE = `
const marker = arguments[0];
const now = () => performance.timeOrigin + performance.now();
const bench = (window.__bench = { keys: new Map(), session: null, run: null, parsedBytes: 0 });
const input = document.querySelector('.terminal-wrap .xterm-helper-textarea');
input.addEventListener('keydown', (e) => {
  if (!bench.keys.has(e.key)) bench.keys.set(e.key, { down: performance.timeOrigin + e.timeStamp });
}, true);
const tails = { event: '', parsed: '' };
window.__benchNewRun = () => { tails.event = tails.parsed = ''; return (bench.run = {}); };
window.__torvinDeskTrace = (stage, payload) => {
  if (typeof payload?.data !== 'string') return;
  bench.session = payload.session ?? bench.session;
  const t = now();
  if (stage === 'parsed') bench.parsedBytes += payload.data.length;
  const run = bench.run;
  if (run) {
    if (stage === 'event' && run.first === undefined) run.first = t;
    if (stage === 'parsed' && run.done === undefined && (tails.parsed + payload.data).includes(marker)) {
      requestAnimationFrame(() => { run.done = now(); });
    }
  }
  const text = tails[stage] + payload.data;
  for (const m of text.matchAll(/\\[\\[(\\w)@([\\d.]+)\\]\\]/g)) {
    const key = bench.keys.get(m[1]);
    if (!key || key[stage] !== undefined) continue;
    key[stage] = t;
    key.cli = Number(m[2]);
    if (stage === 'parsed') requestAnimationFrame(() => { key.painted = now(); });
  }
  tails[stage] = text.slice(-48);
};
// Frames painted while a run is on.
const count = () => { if (bench.run && bench.run.first !== undefined && bench.run.done === undefined) bench.run.frames = (bench.run.frames ?? 0) + 1; requestAnimationFrame(count); };
requestAnimationFrame(count);
return null;`;

const THROUGH_SESSION = `
window.__benchNewRun();
window.torvinDesk.invoke('write_torvin_terminal', { data: '\\x05' });
return null;`;

// The widget's own ceiling: the same pieces written into the widget with its
// write callback, by the page's one handler of the session's output (reached
// through the page's dispatch, the only way in from outside; no native
// transport, no event credit). Unpaced: the widget's queue never runs dry,
// because new pieces go in as soon as earlier ones are parsed while up to
// 8 MiB wait unparsed, well below the 50 MB at which the widget throws text
// away. 64 pieces (256 KiB) per call keep the dispatch's own cost small.
const STRAIGHT_INTO_WIDGET = `
const run = window.__benchNewRun();
const all = window.__benchPieces;
const session = window.__bench.session;
const WAITING = 8 << 20;
let next = 0;
let waiting = 0;
const feed = () => {
  while (next < all.length && waiting < WAITING) {
    const batch = all.slice(next, next + 64);
    next += batch.length;
    const size = batch.reduce((sum, data) => sum + data.length, 0);
    waiting += size;
    const parsed = window.__torvinDeskDeliver(batch.map((data) => ['terminal-output', { stream: 'stdout', data, session }]));
    Promise.resolve(parsed).then(() => { waiting -= size; feed(); });
  }
};
run.first = performance.timeOrigin + performance.now();
feed();
return null;`;

async function runSide(page, script) {
  await page.js(script, [MARKER]);
  const until = Date.now() + 5 * 60 * 1000;
  for (;;) {
    const run = await page.js('const r = window.__bench.run; return r && r.done !== undefined ? r : null');
    if (run) return { ms: run.done - run.first, fps: ((run.frames ?? 0) * 1000) / (run.done - run.first) };
    if (Date.now() > until) throw new Error('the widget never parsed the end of the capture within 5 minutes');
    await sleep(250);
  }
}

// ---- Measuring -----------------------------------------------------------------

// One row of the benchmarks page's table, for bench/runs.sh (see
// print_figure in bench/measuring.h).
const figure = (...cells) => console.log(['figure', ...cells].join(' | '));
async function clearWidget(page) {
  await page.click('.terminal-controls button', '清空');
  await sleep(300);
}

// CPU seconds used so far by the sandbox's processes, by kind: the web
// process (which parses and draws), the desk (pumps, channel, delivery) and
// the rest (the CLI and what it started). Ended processes drop out, so only
// differences over a side where all of them lived are meaningful.
const TICKS = 100; // USER_HZ
function cpuByKind() {
  const kinds = { web: 0, desk: 0, cli: 0 };
  for (const { pid, name } of sandbox.processes()) {
    try {
      const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
      const seconds = (Number(fields[11]) + Number(fields[12])) / TICKS;
      const kind = name.startsWith('WebKitWeb') ? 'web' : name === 'torvin-desk' ? 'desk' : name.startsWith('WebKit') ? 'desk' : 'cli';
      kinds[kind] += seconds;
    } catch {
      // ended meanwhile
    }
  }
  return kinds;
}

async function throughput(page, captured) {
  // The page may only fetch its own files, so the bytes are handed to it
  // beforehand; only the writing into the widget is timed.
  await page.js('window.__benchPieces = []; return null');
  const all = pieces(captured);
  for (let i = 0; i < all.length; i += 512) {
    await page.js('window.__benchPieces.push(...arguments[0]); return null', [all.slice(i, i + 512)]);
  }
  const rates = { session: [], straight: [], hidden: [] };
  const busy = { session: [], straight: [], hidden: [] };
  const fps = [];
  for (let round = 0; round < ROUNDS; round++) {
    const order = round % 2 ? ['straight', 'hidden', 'session'] : ['session', 'hidden', 'straight'];
    for (const side of order) {
      await clearWidget(page);
      // With another view shown the widget is out of the document: it only
      // parses and draws nothing, which splits the ceiling into its two parts.
      if (side === 'hidden') await page.show('状态');
      const cpuBefore = cpuByKind();
      const { ms, fps: f } = await runSide(page, side === 'session' ? THROUGH_SESSION : STRAIGHT_INTO_WIDGET);
      const cpuAfter = cpuByKind();
      if (side === 'hidden') await page.show('终端');
      const rate = captured.length / 1e6 / (ms / 1000);
      // Share of one core each kind kept busy over the side (from the page's
      // own start and end stamps, so a little of the bench's own calls too).
      const share = Object.fromEntries(Object.keys(cpuAfter).map((k) => [k, (cpuAfter[k] - cpuBefore[k]) / (ms / 1000)]));
      console.error(`  (${side}: ${rate.toFixed(1)} MB/s, ${f.toFixed(0)} frames/s, ` +
        `CPU web ${(share.web * 100).toFixed(0)} %, desk ${(share.desk * 100).toFixed(0)} %, CLI ${(share.cli * 100).toFixed(0)} %)`);
      rates[side].push(rate);
      busy[side].push(share);
      if (side === 'session') fps.push(f);
    }
  }
  await page.js('delete window.__benchPieces; window.__bench.run = null; return null');
  const cpu = (side, kind) => median(busy[side].map((b) => b[kind])) * 100;
  return {
    session: median(rates.session), straight: median(rates.straight), hidden: median(rates.hidden), fps: median(fps),
    cpu: Object.fromEntries(['session', 'straight'].map((side) => [side, { web: cpu(side, 'web'), desk: cpu(side, 'desk'), cli: cpu(side, 'cli') }])),
  };
}

const STAGES = [
  ['xdotool and the X server to the key event in the page', (k) => k.down - k.sent],
  ['key event to the CLI reading the key (page, bridge, command, write)', (k) => k.cli - k.down],
  ['CLI writing the echo to the event handed to the page (pipe, pump, channel)', (k) => k.event - k.cli],
  ['event to the widget having parsed it', (k) => k.parsed - k.event],
  ['parsed to the frame painted', (k) => k.painted - k.parsed],
];

async function echoes(page) {
  focusDesk();
  const flood = [];
  const idle = [];
  const parsed = { bytes: 0, ms: 0 };
  const parsedSoFar = () => page.js('return [window.__bench.parsedBytes, performance.now()]');
  for (let round = 0; round < ROUNDS; round++) {
    await page.js(`window.torvinDesk.invoke('write_torvin_terminal', { data: '\\x01' }); return null`);
    await sleep(500); // let the flood fill every queue on the way
    const [bytes0, t0] = await parsedSoFar();
    flood.push(...(await keyEchoes(page, KEY_SAMPLES, round * 7)));
    const [bytes1, t1] = await parsedSoFar();
    parsed.bytes += bytes1 - bytes0;
    parsed.ms += t1 - t0;
    await page.js(`window.torvinDesk.invoke('write_torvin_terminal', { data: '\\x02' }); return null`);
    await sleep(1000);
    await clearWidget(page);
    idle.push(...(await keyEchoes(page, KEY_SAMPLES, round * 7 + 3)));
  }
  return { flood, idle, floodRate: parsed.bytes / 1e3 / parsed.ms };
}

function printEchoes(label, samples, goal) {
  const total = samples.map((k) => k.painted - k.down);
  const withX = samples.map((k) => k.painted - k.sent);
  console.log(`  ${label.padEnd(28)} p95 ${percentile(total, 95).toFixed(1).padStart(6)} ms  median ${median(total).toFixed(1).padStart(6)} ms   ${goal}`);
  console.log(`    from starting xdotool      p95 ${percentile(withX, 95).toFixed(1).padStart(6)} ms  median ${median(withX).toFixed(1).padStart(6)} ms`);
  for (const [name, of] of STAGES) {
    const values = samples.map(of);
    console.log(`    ${name.padEnd(76)} median ${median(values).toFixed(1).padStart(6)}  p95 ${percentile(values, 95).toFixed(1).padStart(6)} ms`);
  }
}

const statusKb = (pid, field) => Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`${field}:\\s+(\\d+)`))[1]);

async function floodIntoSlowPage(page, pid, bytes) {
  await clearWidget(page);
  const before = statusKb(pid, 'VmRSS');
  // Each batch is taken in only 25 ms after it arrived, on top of the widget's own parsing.
  await page.js(`
    let slow = null;
    window.torvinDesk.listen('terminal-output', () => (slow ??= new Promise((r) => setTimeout(() => { slow = null; r(); }, 25)))).then((end) => { window.__benchSlow = end; });
    window.__benchNewRun();
    window.torvinDesk.invoke('write_torvin_terminal', { data: '\\x06' });
    return null;`);
  let peak = before;
  const started = Date.now();
  for (;;) {
    peak = Math.max(peak, statusKb(pid, 'VmRSS'));
    const done = await page.js('return window.__bench.run?.done !== undefined');
    if (done) break;
    if (Date.now() - started > 10 * 60 * 1000) throw new Error('the 256 MiB flood did not end within 10 minutes');
    await sleep(200);
  }
  const seconds = (Date.now() - started) / 1000;
  await page.js('window.__benchSlow?.(); window.__bench.run = null; return null');
  return { before: before / 1024, peak: peak / 1024, seconds, rate: bytes / 1e6 / seconds };
}

async function echoFigures(page) {
  const e = await echoes(page);
  console.log(`key press (xdotool) to echo painted, from the key event in the page (${e.idle.length} keys each, alternating)`);
  printEchoes('session idle', e.idle, 'goal <= 33 ms');
  printEchoes('while yes floods the session', e.flood, 'goal <= 50 ms');
  // The first key of a round comes after a second without typing: the
  // channel has let the flood's bulk credit ahead of its echo. The keys after
  // it find the typing credit.
  const painted = (k) => k.painted - k.down;
  const first = e.flood.filter((_, i) => i % KEY_SAMPLES === 0);
  const later = e.flood.filter((_, i) => i % KEY_SAMPLES !== 0);
  console.log(`    the first key of each round (bulk credit ahead of it)  ${first.map((k) => painted(k).toFixed(0)).join(', ')} ms; ` +
    `CLI echo to event ${first.map((k) => (k.event - k.cli).toFixed(0)).join(', ')} ms`);
  console.log(`    the later keys (typing credit)  p95 ${percentile(later.map(painted), 95).toFixed(1)} ms  median ${median(later.map(painted)).toFixed(1)} ms`);
  // `yes` writes "y\n": the widget's work is a line per two bytes.
  console.log(`    the widget parsed ${e.floodRate.toFixed(2)} MB/s of the flood meanwhile (${((e.floodRate * 1e6) / 2 / 1000).toFixed(0)}k lines/s)`);
  const p95 = (samples) => percentile(samples.map((k) => k.painted - k.down), 95).toFixed(1);
  figure('key press → echo painted while `yes` floods, p95', `${p95(e.flood)} ms`, `session idle ${p95(e.idle)} ms`, '—', '≤ 50 ms');
}

async function throughputFigures(page) {
  const t = await throughput(page, captured);
  console.log(`terminal throughput, ${(captured.length / 1048576).toFixed(0)} MiB of ls -lR /usr text (median of ${ROUNDS} each, alternating)`);
  console.log(`  through the session          ${t.session.toFixed(1).padStart(7)} MB/s`);
  console.log(`  the widget's own ceiling     ${t.straight.toFixed(1).padStart(7)} MB/s   (reference: same bytes, write callback, unpaced)`);
  console.log(`  ratio                        ${(t.session / t.straight).toFixed(2).padStart(7)}        goal >= 0.90`);
  figure('64 MiB through the session into the visible widget', `${t.session.toFixed(1)} MB/s`, `the widget's ceiling ${t.straight.toFixed(1)} MB/s`, `${(t.session / t.straight).toFixed(2)}×`, '≥ 0.9×');
  console.log(`  frames painted per second during the session's flood   ${t.fps.toFixed(0)}`);
  // Whether the page's thread ran dry (gaps) or spent its time elsewhere
  // (delivery, frames): the web process's share of a core on each side.
  for (const side of ['session', 'straight']) {
    const c = t.cpu[side];
    console.log(`  CPU, share of one core during the ${side === 'session' ? 'session\'s flood' : 'ceiling\'s writes'}: ` +
      `web process ${c.web.toFixed(0)} %, desk ${c.desk.toFixed(0)} %, CLI ${c.cli.toFixed(0)} %`);
  }
  console.log(`  the widget parsing only (view hidden, nothing drawn) ${t.hidden.toFixed(1).padStart(7)} MB/s   (the ceiling without its drawing)`);
}

async function memory(page) {
  const m = await floodIntoSlowPage(page, deskPid(sandbox), captured.length * 4);
  console.log(`desk memory, ${((captured.length * 4) / 1048576).toFixed(0)} MiB flood into a page taking each batch in 25 ms late`);
  console.log(`  desk process resident size: ${m.before.toFixed(1)} MB before, peak ${m.peak.toFixed(1)} MB (${m.seconds.toFixed(0)} s, ${m.rate.toFixed(1)} MB/s)`);
  figure('desk resident size, 256 MiB flood into a page taking each batch 25 ms late', `peak ${m.peak.toFixed(1)} MB`, `before ${m.before.toFixed(1)} MB`, `+${(m.peak - m.before).toFixed(1)} MB`, 'bounded');
}

// ---- Run -------------------------------------------------------------------------

const services = await startServices();
const sandbox = new Sandbox('bench');
const capturePath = join(sandbox.root, 'capture.txt');
const captured = makeCapture();
writeFileSync(capturePath, captured);
const fixture = join(sandbox.bin, 'bench-cli');
writeFileSync(fixture, FIXTURE);
chmodSync(fixture, 0o755);

const renderer = process.env.BENCH_RENDERER;
const env = { ...sandbox.env(services), TORVIN_BIN: fixture, BENCH_CAPTURE: capturePath };
const acceleration = deskAcceleration();
if (acceleration) env.TORVIN_DESK_ACCELERATION = acceleration;

let page = null;
let status = 0;
try {
  page = await DeskPage.open(deskBinary, env, null);
  await page.session.setTimeouts({ script: 600000 });
  if (renderer) await page.js('window.__torvinDeskRenderer = arguments[0]; return null', [renderer]);
  await page.show('终端');
  await page.until(`return document.querySelector('.terminal-wrap .xterm-helper-textarea') !== null`, [], 'the widget');
  await page.js(PROBE, [MARKER]);
  await page.click('.terminal-controls button', '启动 torvin');
  await page.until(`return window.__bench.session !== null`, [], 'the bench CLI');
  console.log(`renderer ${renderer ?? 'page default'}, web view acceleration ${acceleration ?? 'desk default'}, WEBKIT_DISABLE_DMABUF_RENDERER=${process.env.WEBKIT_DISABLE_DMABUF_RENDERER ?? 'unset'}`);

  if (!process.env.BENCH_SKIP_ECHO) await echoFigures(page);
  if (!process.env.BENCH_SKIP_THROUGHPUT) await throughputFigures(page);
  if (!process.env.BENCH_SKIP_MEMORY) await memory(page);
} catch (error) {
  console.error(`terminal benchmark failed: ${error.stack ?? error}`);
  if (page) console.error(page.session.log?.().slice(-3000));
  status = 1;
}
process.exit(await endRun({ page, services, sandbox, label: 'terminal' }, status));
