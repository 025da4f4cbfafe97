// Notification figure of the real desk: OSC 9 written by a session in a tab
// the user does not look at, to the desk's Notify call on the session bus,
// p95; beside it, the same write to the terminal-attention event in the page.
//
// A private session bus with Debian's notification server (dunst) on it; the
// call is seen on the bus by dbus-monitor, which stamps it with the wall clock
// as it passes, and the CLI puts its own wall clock of the write into the
// message. Each tab notifies at most every 3 s, so the samples go round eight
// background tabs.
//
//   node bench/notify.mjs <torvin-desk> [rounds]
import { spawn } from 'node:child_process';
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { DeskPage, Sandbox } from '../tests/e2e/desk.mjs';
import { startNotificationBus } from '../tests/e2e/notifications.mjs';
import { startServices } from '../tests/e2e/services.mjs';

const [deskBinary, roundsArg] = process.argv.slice(2);
const ROUNDS = Math.max(1, Number(roundsArg) || 3);
const TABS = 8;
const SAMPLES = 24; // per round
const GAP_MS = 3000 / TABS + 100; // every tab's turn comes after its 3 s
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// `n K` writes OSC 9 "bench K <wall-clock ms of the write>".
const FIXTURE = `#!/usr/bin/env node
if (process.argv[2] === '--version') { console.log('0.0.0-bench'); process.exit(0); }
let pending = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => {
  pending += chunk;
  let nl;
  while ((nl = pending.indexOf('\\n')) >= 0) {
    const line = pending.slice(0, nl);
    pending = pending.slice(nl + 1);
    if (line.startsWith('n ')) {
      const t = performance.timeOrigin + performance.now();
      process.stdout.write('\\x1b]9;bench ' + line.slice(2) + ' ' + t.toFixed(3) + '\\x07');
    }
  }
});
`;

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

// Notify calls as dbus-monitor prints them: the header (with the time it saw
// the call) and then the arguments, the fourth string being the body.
function watchNotifyCalls(bus, onCall) {
  const monitor = spawn('dbus-monitor', ['--session', "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"], {
    env: bus.env,
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  let buffer = '';
  let seenAt = null;
  monitor.stdout.setEncoding('utf8');
  monitor.stdout.on('data', (chunk) => {
    buffer += chunk;
    let nl;
    while ((nl = buffer.indexOf('\n')) >= 0) {
      const line = buffer.slice(0, nl);
      buffer = buffer.slice(nl + 1);
      const header = /^method call time=(\d+\.\d+) .*member=Notify/.exec(line);
      if (header) seenAt = Number(header[1]) * 1000;
      const body = /string "bench (\d+) (\d+\.\d+)"/.exec(line);
      if (body && seenAt !== null) onCall(Number(body[1]), seenAt - Number(body[2]));
    }
  });
  return monitor;
}

const services = await startServices();
const bus = await startNotificationBus();
const sandbox = new Sandbox('bench-notify');
const fixtureDir = mkdtempSync(join(tmpdir(), 'torvin-desk-bench-notify-'));
const fixture = join(fixtureDir, 'cli');
writeFileSync(fixture, FIXTURE);
chmodSync(fixture, 0o755);
const calls = new Map();
const monitor = watchNotifyCalls(bus, (k, ms) => calls.set(k, ms));
let page = null;
let status = 0;
try {
  page = await DeskPage.open(deskBinary, { ...sandbox.env(services), TORVIN_BIN: fixture, DBUS_SESSION_BUS_ADDRESS: bus.address }, null);
  await page.show('终端');
  // The page's own moment of each attention event, on the same wall clock.
  await page.js(`window.__benchAttention = new Map();
    window.torvinDesk.listen('terminal-attention', (p) => {
      const m = /^bench (\\d+) (\\d+\\.\\d+)$/.exec(p.message);
      if (m) window.__benchAttention.set(Number(m[1]), performance.timeOrigin + performance.now() - Number(m[2]));
    });
    return null`);
  // The driver's scripts return at once: the answers are gathered in the page.
  await page.js(`window.__benchStarts = [];
    for (let i = 0; i < arguments[0]; i++) {
      window.torvinDesk.invoke('spawn_torvin_terminal', { tab: 'bench-' + i }).then(
        () => window.__benchStarts.push(true), (e) => window.__benchStarts.push(String(e?.message ?? e)));
    }
    return null`, [TABS]);
  const starts = await page.until('return window.__benchStarts.length === arguments[0] ? window.__benchStarts : null', [TABS], 'the background sessions');
  if (!starts.every((s) => s === true)) throw new Error(`a background session did not start: ${starts.join(', ')}`);
  await sleep(500);
  const all = { notify: [], event: [] };
  for (let round = 0; round < ROUNDS; round++) {
    const first = round * SAMPLES;
    for (let k = first; k < first + SAMPLES; k++) {
      await page.js(`window.torvinDesk.invoke('write_torvin_terminal', { tab: arguments[0], data: arguments[1] }); return null`, [
        `bench-${k % TABS}`,
        `n ${k}\n`,
      ]);
      await sleep(GAP_MS);
    }
    await sleep(500);
    const events = Object.fromEntries(await page.js('return [...window.__benchAttention]'));
    const notify = [];
    const event = [];
    for (let k = first; k < first + SAMPLES; k++) {
      if (calls.has(k)) notify.push(calls.get(k));
      if (events[k] !== undefined) event.push(events[k]);
    }
    if (notify.length < SAMPLES) {
      console.error(`bench: round ${round + 1}: ${SAMPLES - notify.length} of ${SAMPLES} notifications never reached the bus`);
      status = 1;
    }
    all.notify.push(...notify);
    all.event.push(...event);
    console.log(
      `  round ${round + 1}: Notify on the bus p95 ${percentile(notify, 95).toFixed(1)} ms (median ${percentile(notify, 50).toFixed(1)}), ` +
        `terminal-attention in the page p95 ${percentile(event, 95).toFixed(1)} ms`,
    );
  }
  const p95 = percentile(all.notify, 95);
  console.log(
    `  OSC 9 in a background tab -> Notify call on the session bus  p95 ${p95.toFixed(1)} ms, median ${percentile(all.notify, 50).toFixed(1)} ms ` +
      `(${all.notify.length} calls)   goal <= 100 ms`,
  );
  console.log(
    `  reference: the same write -> terminal-attention event in the page  p95 ${percentile(all.event, 95).toFixed(1)} ms, median ${percentile(all.event, 50).toFixed(1)} ms`,
  );
  // A row of the benchmarks page's table, for bench/runs.sh (print_figure in bench/measuring.h).
  console.log(
    `figure | OSC 9 in a background tab → Notify call on the session bus, p95 | ${p95.toFixed(1)} ms | ` +
      `terminal-attention in the page ${percentile(all.event, 95).toFixed(1)} ms | — | ≤ 100 ms`,
  );
  if (!(p95 <= 100)) status = 1;
} catch (error) {
  console.error(`bench: ${error.stack ?? error}`);
  status = 1;
} finally {
  await page?.quit();
  monitor.kill('SIGKILL');
  bus.stop();
  await services.close();
  sandbox.remove();
  rmSync(fixtureDir, { recursive: true, force: true });
}
process.exit(status);
