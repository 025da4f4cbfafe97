// Desktop notifications of the real desk: a private D-Bus session bus started
// here, Debian's notification server (dunst) on it, and the desk on that bus.
// Nothing of either is left running: both are ended by their process ids.
import { execFileSync, spawn } from 'node:child_process';
import { ok, same, sleep } from './harness.mjs';

/** A session bus of the test's own with a notification server on it. */
export async function startNotificationBus() {
  const [address, pid] = execFileSync('dbus-daemon', ['--session', '--print-address=1', '--print-pid=1', '--fork', '--nopidfile'])
    .toString()
    .trim()
    .split('\n');
  const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: address };
  const server = spawn('dunst', ['-config', '/dev/null'], { env, stdio: 'ignore' });
  const bus = {
    address,
    env,
    stop() {
      server.kill('SIGKILL');
      try {
        process.kill(Number(pid), 'SIGKILL');
      } catch {
        // ended already
      }
    },
  };
  // Ready once dunstctl reaches it on the bus.
  for (let tries = 0; ; tries++) {
    try {
      execFileSync('dunstctl', ['count', 'displayed'], { env, stdio: 'pipe' });
      return bus;
    } catch (error) {
      if (tries > 100) {
        bus.stop();
        throw new Error(`the notification server never answered: ${error.message}`);
      }
      await sleep(50);
    }
  }
}

/** The notifications the server has shown and closed, newest first: {summary, body, appname}. */
function history(bus) {
  const text = execFileSync('dunstctl', ['history'], { env: bus.env }).toString();
  return JSON.parse(text).data[0].map((n) => ({ summary: n.summary.data, body: n.body.data, appname: n.appname.data }));
}

/**
 * A second tab, opened with "+", runs the CLI; while the first tab is shown it
 * writes OSC 9. The tab is marked, the notification reaches the server with
 * the tab's title and the message, and a click on it shows that tab again.
 */
export async function backgroundTabNotifies(page, { bus }) {
  await page.show('终端');
  await page.click('.terminal-tab-new');
  await page.until(`return document.querySelectorAll('.terminal-tab').length === 2 && document.querySelectorAll('.terminal-tab')[1].classList.contains('active')`, [], 'the second tab shown');
  // The second tab's CLI sets its title; then the first tab is shown again.
  // The page names the tabs it opens tab-2, tab-3, … (the first is "main").
  const secondTab = 'tab-2';
  await page.js(`return window.torvinDesk.invoke('write_torvin_terminal', { tab: arguments[0], data: 'title e2e 任务\\n' }).then(() => null)`, [secondTab]);
  await page.until(`return document.querySelectorAll('.terminal-tab')[1].textContent.includes('e2e 任务')`, [], 'the title on the tab');
  await page.click('.terminal-tab');
  await page.until(`return document.querySelectorAll('.terminal-tab')[0].classList.contains('active')`, [], 'the first tab shown');

  // The message carries a right-to-left override and markup: the server is
  // sent text (the override gone, the markup escaped), never a link.
  const message = '构建完成 \u202E<a href="http://example.invalid/">txt.exe</a> & <b>';
  await page.js(`return window.torvinDesk.invoke('write_torvin_terminal', { tab: arguments[0], data: 'notify ' + arguments[1] + '\\n' }).then(() => null)`, [secondTab, message]);
  await page.until(`return document.querySelectorAll('.terminal-tab')[1].classList.contains('attention')`, [], 'the second tab marked');
  ok(!(await page.js(`return document.querySelectorAll('.terminal-tab')[0].classList.contains('attention')`)), 'the shown tab is not marked');

  // Shown on the server; a click on it brings the second tab forward.
  const until = Date.now() + 10000;
  while (Number(execFileSync('dunstctl', ['count', 'displayed'], { env: bus.env }).toString()) < 1) {
    if (Date.now() > until) throw new Error('no notification reached the server');
    await sleep(50);
  }
  execFileSync('dunstctl', ['action', '0'], { env: bus.env });
  await page.until(`return document.querySelectorAll('.terminal-tab')[1].classList.contains('active')`, [], 'the notified tab shown after the click');

  execFileSync('dunstctl', ['close-all'], { env: bus.env });
  await sleep(200);
  const shown = history(bus);
  same(shown.length, 1, 'one notification');
  same(
    { summary: shown[0].summary, body: shown[0].body },
    { summary: 'e2e 任务', body: '构建完成 &lt;a href="http://example.invalid/"&gt;txt.exe&lt;/a&gt; &amp; &lt;b&gt;' },
    'its summary and body, as text',
  );
}

/**
 * A background tab rings 4 MB of bells, prints a last line and ends: the page
 * hears of its attention once (the bells and the end find the tab marked),
 * and the end notice comes after the tab's last byte, all in the tab's lane.
 */
export async function bellFloodMarksOnceAndEndsAfterItsOutput(page) {
  await page.show('终端');
  await page.click('.terminal-tab');
  await page.until(`return document.querySelectorAll('.terminal-tab')[0].classList.contains('active')`, [], 'the first tab shown');
  const secondTab = 'tab-2';
  await page.js(
    `const seen = (window.__e2eBells = { attention: 0, outputs: [] });
     return Promise.all([
       window.torvinDesk.listen('terminal-attention', (p) => { if (p.tab === arguments[0]) seen.attention++; }),
       window.torvinDesk.listen('terminal-output', (p) => {
         if (p.tab === arguments[0]) seen.outputs.push(p.stream === 'system' ? 'END' : p.data.slice(-40));
       }),
     ]).then(() => null);`,
    [secondTab],
  );
  await page.js(`return window.torvinDesk.invoke('write_torvin_terminal', { tab: arguments[0], data: 'bells 4194304\\n' }).then(() => null)`, [secondTab]);
  const seen = await page.until(`const s = window.__e2eBells; return s.outputs.includes('END') ? s : null`, [], 'the end of the bells', 180000);
  same(seen.outputs.at(-1), 'END', 'the end notice after all of the tab\'s output');
  const tail = seen.outputs.slice(-4, -1).join('');
  ok(tail.endsWith('last line of the bells\n') || tail.endsWith('last line of the bells\r\n'), `the tab's last output just before it: ${JSON.stringify(tail)}`);
  ok(seen.attention >= 1 && seen.attention <= 2, `attention events for 4 MB of bells and the end: ${seen.attention}`);
  await page.until(`return document.querySelectorAll('.terminal-tab')[1].classList.contains('attention')`, [], 'the ringing tab marked');
  await page.screenshot('tabs-bell-flood-ended');
}

/**
 * The CLI of the notifying tab: `title T` sets its title, `notify M` sends
 * OSC 9, `bells N` rings N bells, prints a last line and ends.
 */
export const NOTIFYING_FIXTURE = `#!/usr/bin/env node
if (process.argv[2] === '--version') { console.log('0.0.0-e2e'); process.exit(0); }
process.stdout.write('e2e notifier ready\\n');
let pending = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => {
  pending += chunk;
  let nl;
  while ((nl = pending.indexOf('\\n')) >= 0) {
    const line = pending.slice(0, nl);
    pending = pending.slice(nl + 1);
    if (line.startsWith('title ')) process.stdout.write('\\x1b]2;' + line.slice(6) + '\\x07');
    else if (line.startsWith('notify ')) process.stdout.write('\\x1b]9;' + line.slice(7) + '\\x07');
    else if (line.startsWith('bells ')) bells(Number(line.slice(6)));
  }
});
function bells(count) {
  const more = () => {
    while (count > 0) {
      const n = Math.min(count, 65536);
      count -= n;
      if (!process.stdout.write('\\x07'.repeat(n))) return process.stdout.once('drain', more);
    }
    process.stdout.write('last line of the bells\\n', () => process.exit(0));
  };
  more();
}
`;
