// What the whole-desk benchmark scripts share: medians and percentiles, real
// key presses into the desk's X window, the web view's drawing mode, and the
// removal of a sandbox once the desk's helpers have ended.
import { execFileSync, spawn } from 'node:child_process';
import { readdirSync } from 'node:fs';

export const wall = () => performance.timeOrigin + performance.now();
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export const median = (values) => {
  const s = [...values].sort((a, b) => a - b);
  const mid = s.length >> 1;
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
};

export const percentile = (values, p) => {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)];
};

/** The desk's X window, focused so that xdotool's key events reach it. */
export function focusDesk() {
  const ids = execFileSync('xdotool', ['search', '--name', '^Torvin Desk$']).toString().trim().split('\n');
  const id = ids[ids.length - 1];
  execFileSync('xdotool', ['windowfocus', '--sync', id]);
  return id;
}

/** Presses `key` (xdotool's name) as a real X key event; resolves with the wall clock when xdotool was started. */
export function pressKey(key) {
  return new Promise((resolve, reject) => {
    const sent = wall();
    const child = spawn('xdotool', ['key', key], { stdio: 'ignore' });
    child.on('error', reject);
    child.on('exit', () => resolve(sent));
  });
}

/**
 * Presses `count` letters into the shown terminal widget and waits for each
 * key's echo to be painted, as the page's probe records them in
 * `window.__bench.keys` (key → {down, parsed, painted, …} on the wall clock).
 */
export async function keyEchoes(page, count, offset) {
  const keys = 'abcdefghijklmnopqrstuvwxyz';
  const samples = [];
  await page.js(`document.querySelector('.terminal-wrap .xterm-helper-textarea').focus(); return null`);
  for (let i = 0; i < count; i++) {
    const key = keys[(offset + i) % keys.length];
    await page.js('window.__bench.keys.delete(arguments[0]); return null', [key]);
    const sent = await pressKey(key);
    const entry = await page.until(
      `const e = window.__bench.keys.get(arguments[0]); return e && e.painted !== undefined ? e : null`,
      [key],
      `the echo of ${key}`,
      30000,
    );
    samples.push({ ...entry, sent });
    await sleep(30);
  }
  return samples;
}

/**
 * The web view's compositing for a measurement: under WebDriver the desk
 * leaves WebKit's own choice, while a user's desk without a GPU draws without
 * compositing, which is what is measured (TORVIN_DESK_ACCELERATION overrides).
 */
export function deskAcceleration() {
  const gpu = (() => {
    try {
      return readdirSync('/dev/dri').some((n) => n.startsWith('renderD'));
    } catch {
      return false;
    }
  })();
  return process.env.TORVIN_DESK_ACCELERATION ?? (gpu ? undefined : 'never');
}

export function deskPid(sandbox) {
  const desk = sandbox.processes().find((p) => p.name === 'torvin-desk');
  if (!desk) throw new Error('the desk process was not found');
  return desk.pid;
}

// WebKit's helpers outlive the window by a moment and write into the sandbox
// as they end: they are waited for (killed after 10 s) before it is removed.
export async function removeSandbox(sandbox) {
  const until = Date.now() + 10000;
  for (let left = sandbox.processes(); left.length > 0; left = sandbox.processes()) {
    if (Date.now() > until + 10000) break; // what cannot be killed is reported by the removal
    if (Date.now() > until) {
      for (const { pid, name } of left) {
        console.error(`  killing a leftover ${name} (${pid})`);
        try {
          process.kill(pid, 'SIGKILL');
        } catch {
          // already gone
        }
      }
    }
    await sleep(50);
  }
  sandbox.remove();
}

/**
 * The end of a benchmark run: the desk closed, the loopback services ended and
 * the sandbox removed. Resolves with the exit status, 1 when `status` was or
 * the sandbox could not be removed.
 */
export async function endRun({ page, services, sandbox, label }, status) {
  await page?.quit();
  await services.close();
  try {
    await removeSandbox(sandbox);
  } catch (error) {
    console.error(`${label} benchmark: the sandbox ${sandbox.root} was not removed: ${error.message}`);
    return 1;
  }
  return status;
}
