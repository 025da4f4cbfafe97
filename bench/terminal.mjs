// Terminal figures of the real desk, driven through WebKitWebDriver:
//
//  - throughput: a 64 MiB captured text (an `ls -lR` of /usr) written by a
//    CLI through the embedded session into the visible widget, from the first
//    event to the last byte rendered, beside the same bytes written into the
//    same widget in the same page in 4 KiB pieces through the page's own
//    event dispatch, with no native transport;
//  - responsiveness: a key press to its echo while `yes` floods the session,
//    beside the same with the session idle.
//
// The two sides alternate within one run; medians (throughput) and the 95th
// percentile (latency) are printed with their references and ratios.
//
//   node bench/terminal.mjs <torvin-desk> [rounds] [MiB of capture]
import { execFileSync } from 'node:child_process';
import { writeFileSync, chmodSync } from 'node:fs';
import { join } from 'node:path';
import { DeskPage, Sandbox } from '../tests/e2e/desk.mjs';
import { startServices } from '../tests/e2e/services.mjs';

const [deskBinary, roundsArg, mibArg] = process.argv.slice(2);
const ROUNDS = Math.max(1, Number(roundsArg) || 3);
const CAPTURE_BYTES = Math.max(1, Number(mibArg) || 64) * 1024 * 1024;
const PIECE = 4096;
const MARKER = '__TORVIN_DESK_END_OF_CAPTURE__';
const KEY_SAMPLES = 20; // per side and round

// ---- The captured text ---------------------------------------------------------

// `ls -lR /usr`, repeated to 64 MiB, as valid UTF-8 ending in a marker line.
function makeCapture() {
  let listing = execFileSync('ls', ['-lR', '/usr'], { maxBuffer: 1 << 30, stdio: ['ignore', 'pipe', 'ignore'] }).toString('utf8');
  listing = Buffer.from(listing, 'utf8').toString('utf8'); // invalid bytes are already U+FFFD
  const tail = `\n${MARKER}\n`;
  const parts = [];
  let size = 0;
  while (size < CAPTURE_BYTES - tail.length) {
    const chunk = Buffer.from(listing, 'utf8');
    parts.push(chunk);
    size += chunk.length;
  }
  let bytes = Buffer.concat(parts).subarray(0, CAPTURE_BYTES - tail.length);
  // Do not end inside a UTF-8 sequence.
  let cut = bytes.length;
  while (cut > 0 && (bytes[cut - 1] & 0xc0) === 0x80) cut--;
  if (cut > 0 && bytes[cut - 1] >= 0xc0) cut--;
  bytes = Buffer.concat([bytes.subarray(0, cut), Buffer.alloc(bytes.length - cut, 0x20), Buffer.from(tail)]);
  return bytes;
}

// 4 KiB pieces that never split a UTF-8 sequence.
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

// Ctrl-E writes the capture, Ctrl-A starts `yes` on the session's output and
// Ctrl-B stops it; any other input comes back at once as [[input]].
const FIXTURE = `#!/usr/bin/env node
const { spawn } = require('node:child_process');
const { createReadStream } = require('node:fs');
if (process.argv[2] === '--version') { console.log('0.0.0-bench'); process.exit(0); }
let flood = null;
process.stdout.write('bench fixture ready\\n');
process.stdin.setEncoding('utf8');
process.stdin.on('data', (data) => {
  if (data === '\\x05') createReadStream(process.env.BENCH_CAPTURE).pipe(process.stdout, { end: false });
  else if (data === '\\x01' && !flood) flood = spawn('yes', { stdio: ['ignore', 'inherit', 'ignore'] });
  else if (data === '\\x02' && flood) { flood.kill(); flood = null; }
  else process.stdout.write('[[' + data + ']]');
});
process.stdin.on('end', () => { flood?.kill(); process.exit(0); });
`;

// ---- In the page ---------------------------------------------------------------

// Both sides run in the page on their own and leave their result in
// window.__benchResult: ms from the first event to the frame showing the
// marker. The driver only looks in now and then, so that a long run does not
// wait on one request.
const WATCH_FOR_MARKER = `
const watchForMarker = (marker, started) => {
  const rows = document.querySelector('.terminal-wrap .xterm-rows');
  const shown = () => [...rows.children].some((r) => r.textContent.includes(marker));
  const observer = new MutationObserver(() => {
    if (!shown()) return;
    observer.disconnect();
    window.__benchResult = performance.now() - started();
  });
  observer.observe(rows, { subtree: true, childList: true, characterData: true });
};`;

const THROUGH_SESSION = `${WATCH_FOR_MARKER}
window.__benchResult = null;
let first = null;
window.torvinDesk.listen('terminal-output', () => { if (first === null) first = performance.now(); }).then((unlisten) => {
  window.__benchUnlisten = unlisten;
  watchForMarker(arguments[0], () => first);
  window.torvinDesk.invoke('write_torvin_terminal', { data: '\\x05' });
});
return null;`;

// The pieces go out 16 at a time (64 KiB), one batch per task, as the desk
// delivers its events: the widget parses in tasks of its own between them.
// It drops what it is given beyond 50 MB of unparsed text, so a faster
// producer would lose the end of the capture.
const STRAIGHT_INTO_WIDGET = `${WATCH_FOR_MARKER}
window.__benchResult = null;
const start = performance.now();
watchForMarker(arguments[0], () => start);
const all = window.__benchPieces;
const deliver = (from) => {
  window.__torvinDeskDeliver(all.slice(from, from + 16).map((data) => ['terminal-output', { stream: 'stdout', data }]));
  if (from + 16 < all.length) setTimeout(() => deliver(from + 16), 0);
};
deliver(0);
return null;`;

async function runSide(page, script) {
  await page.js(script, [MARKER]);
  const until = Date.now() + 5 * 60 * 1000;
  for (;;) {
    const ms = await page.js('return window.__benchResult');
    if (typeof ms === 'number') {
      await page.js('window.__benchUnlisten?.(); delete window.__benchUnlisten; return null');
      return ms;
    }
    if (Date.now() > until) throw new Error('the widget never showed the end of the capture within 5 minutes (too slow, or text dropped)');
    await sleep(500);
  }
}

// Records, for each key, its event time and the frame after its echo arrived.
const KEY_PROBE = `
window.__benchKeys = new Map();
const input = document.querySelector('.terminal-wrap .xterm-helper-textarea');
input.addEventListener('keydown', (e) => { window.__benchKeys.set(e.key, { down: e.timeStamp }); }, true);
let tail = '';
window.torvinDesk.listen('terminal-output', ({ data }) => {
  const text = tail + data;
  for (const match of text.matchAll(/\\[\\[(\\w)\\]\\]/g)) {
    const entry = window.__benchKeys.get(match[1]);
    if (entry && entry.echo === undefined) {
      entry.echo = 0;
      requestAnimationFrame(() => { entry.echo = performance.now(); });
    }
  }
  tail = text.slice(-8);
});
return null;`;

// ---- Measuring -----------------------------------------------------------------

const median = (values) => {
  const s = [...values].sort((a, b) => a - b);
  const mid = s.length >> 1;
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
};
const percentile = (values, p) => {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)];
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function clearWidget(page) {
  await page.click('.terminal-controls button', '清空');
  await page.until(`return ![...document.querySelectorAll('.terminal-wrap .xterm-rows > div')].some((r) => r.textContent.includes(arguments[0]))`, [MARKER], 'a cleared widget');
}

async function throughput(page, captured) {
  // The page may only fetch its own files, so the bytes are handed to it
  // beforehand; only the writing into the widget is timed.
  await page.js('window.__benchPieces = []; return null');
  const all = pieces(captured);
  for (let i = 0; i < all.length; i += 512) {
    await page.js('window.__benchPieces.push(...arguments[0]); return null', [all.slice(i, i + 512)]);
  }
  const session = [];
  const straight = [];
  for (let round = 0; round < ROUNDS; round++) {
    const order = round % 2 ? ['straight', 'session'] : ['session', 'straight'];
    for (const side of order) {
      await clearWidget(page);
      const ms = await runSide(page, side === 'session' ? THROUGH_SESSION : STRAIGHT_INTO_WIDGET);
      console.error(`  (${side}: ${(captured.length / 1e6 / (ms / 1000)).toFixed(1)} MB/s)`);
      (side === 'session' ? session : straight).push(captured.length / 1e6 / (ms / 1000));
    }
  }
  await page.js('delete window.__benchPieces; return null');
  return { session: median(session), straight: median(straight) };
}

async function keyLatencies(page, count, offset) {
  const keys = 'abcdefghijklmnopqrstuvwxyz';
  const latencies = [];
  for (let i = 0; i < count; i++) {
    const key = keys[(offset + i) % keys.length];
    await page.js('window.__benchKeys.delete(arguments[0]); return null', [key]);
    await page.typeInTerminal(key);
    const entry = await page.until(
      `const e = window.__benchKeys.get(arguments[0]); return e && e.echo > 0 ? e : null`,
      [key],
      `the echo of ${key}`,
      30000,
    );
    latencies.push(entry.echo - entry.down);
    await sleep(20);
  }
  return latencies;
}

async function responsiveness(page) {
  await page.js(KEY_PROBE);
  const flood = [];
  const idle = [];
  for (let round = 0; round < ROUNDS; round++) {
    await page.js(`window.torvinDesk.invoke('write_torvin_terminal', { data: '\\x01' }); return null`);
    await sleep(500); // let the flood fill every queue on the way
    flood.push(...(await keyLatencies(page, KEY_SAMPLES, round * 7)));
    await page.js(`window.torvinDesk.invoke('write_torvin_terminal', { data: '\\x02' }); return null`);
    await sleep(1000);
    await clearWidget(page);
    idle.push(...(await keyLatencies(page, KEY_SAMPLES, round * 7 + 3)));
  }
  return { flood, idle };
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

let page = null;
let status = 0;
try {
  page = await DeskPage.open(deskBinary, { ...sandbox.env(services), TORVIN_BIN: fixture, BENCH_CAPTURE: capturePath }, null);
  await page.session.setTimeouts({ script: 600000 });
  await page.show('终端');
  await page.untilTerminalShows(/^Torvin Desk 内置终端已就绪/, 'the greeting');
  await page.click('.terminal-controls button', '启动 torvin');
  await page.untilTerminalShows(/^bench fixture ready$/, 'the bench CLI');

  const t = await throughput(page, captured);
  console.log(`terminal throughput, ${(captured.length / 1048576).toFixed(0)} MiB of ls -lR /usr text (median of ${ROUNDS} each, alternating)`);
  console.log(`  through the session          ${t.session.toFixed(1).padStart(7)} MB/s   goal >= 25 MB/s`);
  console.log(`  straight into the widget     ${t.straight.toFixed(1).padStart(7)} MB/s   (reference, 4 KiB pieces)`);
  console.log(`  ratio                        ${(t.session / t.straight).toFixed(2).padStart(7)}        goal >= 0.80`);

  const r = await responsiveness(page);
  console.log(`key press to echo (${r.flood.length} keys each, alternating)`);
  console.log(`  under a yes flood, p95       ${percentile(r.flood, 95).toFixed(1).padStart(7)} ms     goal <= 100 ms (median ${median(r.flood).toFixed(1)} ms)`);
  console.log(`  session idle, p95            ${percentile(r.idle, 95).toFixed(1).padStart(7)} ms     (reference, median ${median(r.idle).toFixed(1)} ms)`);
  console.log(`  ratio of p95                 ${(percentile(r.flood, 95) / percentile(r.idle, 95)).toFixed(2).padStart(7)}`);
} catch (error) {
  console.error(`terminal benchmark failed: ${error.stack ?? error}`);
  status = 1;
} finally {
  await page?.quit();
  await services.close();
  sandbox.remove();
}
process.exit(status);
