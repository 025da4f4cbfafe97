// The real desk window, driven through WebKitWebDriver: the packaged page,
// the bridge both ways, the permission grant, navigation, and the window's
// sizes. Runs under a display (scripts/with-display.sh).
//
//   node window_test.mjs <torvin-desk> [screenshot dir]
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { DeskSession } from './webdriver.mjs';

const [desk, shots] = process.argv.slice(2);
if (!desk) {
  console.error('usage: node window_test.mjs <torvin-desk> [screenshot dir]');
  process.exit(2);
}

// A sandbox: the desk and the CLI it starts see only these directories.
const sandbox = mkdtempSync(join(tmpdir(), 'torvin-desk-window-'));
const home = join(sandbox, 'home');
mkdirSync(home);
const fixtureCli = join(sandbox, 'cli.js');
// Answers each input line; "flood N" prints N bytes in numbered lines.
// "doctor" takes a few seconds and marks its start and its end.
const doctorMark = join(sandbox, 'doctor');
writeFileSync(
  fixtureCli,
  `if (process.argv[2] === 'doctor') {
  const fs = require('fs');
  fs.writeFileSync(process.env.DOCTOR_MARK + '.started', String(process.ppid));
  setTimeout(() => {
    fs.writeFileSync(process.env.DOCTOR_MARK + '.finished', 'yes');
    process.stdout.write('doctor ok\\n');
  }, 4000);
} else {
process.stdout.write('fixture ready\\n');
let pending = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => {
  pending += chunk;
  let nl;
  while ((nl = pending.indexOf('\\n')) >= 0) {
    const line = pending.slice(0, nl);
    pending = pending.slice(nl + 1);
    const flood = /^flood (\\d+)$/.exec(line);
    if (flood) {
      const total = Number(flood[1]);
      let out = '';
      for (let i = 0; out.length < total; i++) out += String(i).padStart(9, '0') + '\\n';
      process.stdout.write(out.slice(0, total));
    } else {
      process.stdout.write('pong: ' + line + '\\n');
    }
  }
});
}
`,
);

// The system's browser, as GIO finds it for web links: a recorder.
const opened = join(sandbox, 'opened.txt');
const browser = join(sandbox, 'browser.sh');
writeFileSync(browser, `#!/bin/sh\necho "$1" >> '${opened}'\n`, { mode: 0o755 });
mkdirSync(join(sandbox, 'data', 'applications'), { recursive: true });
mkdirSync(join(sandbox, 'config'), { recursive: true });
writeFileSync(
  join(sandbox, 'data', 'applications', 'recording-browser.desktop'),
  `[Desktop Entry]\nType=Application\nName=Recording browser\nExec=${browser} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n`,
);
writeFileSync(
  join(sandbox, 'config', 'mimeapps.list'),
  '[Default Applications]\nx-scheme-handler/http=recording-browser.desktop\nx-scheme-handler/https=recording-browser.desktop\n',
);
const openedLinks = () => (existsSync(opened) ? readFileSync(opened, 'utf8').trim().split('\n') : []);

const env = {
  HOME: home,
  XDG_CONFIG_HOME: join(sandbox, 'config'),
  XDG_DATA_HOME: join(sandbox, 'data'),
  TORVIN_CONFIG_DIR: join(sandbox, 'torvin-config'),
  TORVIN_BIN: fixtureCli,
  npm_config_registry: 'http://127.0.0.1:9/',
  TORVIN_DESK_DOWNLOAD_BASE: 'http://127.0.0.1:9',
  DOCTOR_MARK: doctorMark,
};

const failures = [];
let passed = 0;
// JSON with object keys sorted: WebDriver does not keep the page's key order.
const canonical = (value) =>
  JSON.stringify(value, (_, v) =>
    v && typeof v === 'object' && !Array.isArray(v) ? Object.fromEntries(Object.entries(v).sort()) : v,
  );
function same(actual, expected, what) {
  if (canonical(actual) !== canonical(expected)) {
    throw new Error(`${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
  }
}
function ok(condition, what) {
  if (!condition) throw new Error(what);
}
async function check(name, body) {
  const started = Date.now();
  try {
    await body();
    passed++;
    console.log(`ok   ${name} (${Date.now() - started} ms)`);
  } catch (error) {
    failures.push(name);
    console.log(`FAIL ${name}\n     ${error.stack ?? error}`);
  }
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const session = await DeskSession.start({ desk, env });
try {
  await check('the page loads from the packaged table under its policy', async () => {
    same(await session.url(), 'torvin-desk://app/index.html', 'page address');
    await session.until(
      () => session.execute('return document.querySelector("#root")?.children.length > 0'),
      'the page to render',
    );
    const page = await session.settle(`(async () => {
      const res = await fetch('/no/such/path');
      const script = document.querySelector('script[type=module]').getAttribute('src');
      return {
        policy: res.headers.get('content-security-policy'),
        unknownPathIsDocument: (await res.text()).includes('<div id="root">'),
        script,
        scriptType: (await fetch(script)).headers.get('content-type'),
        bridge: Object.keys(window.torvinDesk).sort(),
      };
    })()`);
    ok(page.ok, JSON.stringify(page));
    const { policy, unknownPathIsDocument, script, scriptType, bridge } = page.value;
    ok(/^\/assets\/index-[\w-]+\.js$/.test(script), `script path ${script}`);
    ok(/script-src 'self' 'sha256-[A-Za-z0-9+/]+=*'/.test(policy), `policy ${policy}`);
    ok(policy.includes("frame-src 'none'") && policy.includes("object-src 'none'"), `policy ${policy}`);
    ok(unknownPathIsDocument, 'an unknown path answers with the document');
    same(scriptType, 'text/javascript; charset=utf-8', 'script content type');
    same(bridge, ['invoke', 'listen'], 'bridge operations');

    // The policy is in force: an inline script does not run.
    const inline = await session.execute(`
      const s = document.createElement('script');
      s.textContent = 'window.__inlineRan = true';
      document.head.append(s);
      return window.__inlineRan === true;`);
    same(inline, false, 'inline script ran');
  });

  await check('a command round trip and error round trips', async () => {
    same(await session.settle('window.torvinDesk.invoke("get_workspace_cwd")'), { ok: true, value: home }, 'cwd');
    same(
      await session.settle('window.torvinDesk.invoke("set_workspace_cwd", { cwd: args[0], extra: 1 })', [sandbox]),
      { ok: true, value: null },
      'set cwd replies null',
    );
    same(await session.settle('window.torvinDesk.invoke("get_workspace_cwd", {})'), { ok: true, value: sandbox }, 'cwd after set');

    const errors = [
      ['Get_Workspace_Cwd', {}, /unknown command `Get_Workspace_Cwd`/],
      ['get_workspace_cwd ', {}, /unknown command `get_workspace_cwd `/],
      ['update_browser_enabled', { enabled: 'true' }, /`enabled`.*`update_browser_enabled`/],
      ['write_torvin_terminal', { data: 'x' }, /^终端尚未启动$/],
      ['set_workspace_cwd', [], /expected a JSON object/],
    ];
    for (const [cmd, args, pattern] of errors) {
      const reply = await session.settle('window.torvinDesk.invoke(args[0], args[1])', [cmd, args]);
      ok(!reply.ok && typeof reply.error === 'string' && pattern.test(reply.error), `${cmd}: ${JSON.stringify(reply)}`);
    }
  });

  await check('operations outside the grant are refused', async () => {
    same(await session.settle('window.torvinDesk.invoke("plugin:app|version")'), { ok: true, value: '0.2.2' }, 'version');
    same(await session.settle('window.torvinDesk.invoke("plugin:app|identifier")'), { ok: true, value: 'com.torvin.desk' }, 'id');
    for (const cmd of ['plugin:window|set_title', 'plugin:process|exit', 'plugin:shell|open']) {
      const reply = await session.settle('window.torvinDesk.invoke(args[0], { title: "hacked", url: "https://example.com" })', [cmd]);
      same(reply, { ok: false, error: `operation \`${cmd.slice(7)}\` is not allowed for the window \`main\`` }, cmd);
    }
    same(await session.title(), 'Torvin Desk', 'title unchanged');
    // A message posted around the bridge gets the same checks.
    const raw = await session.settle(
      'window.webkit.messageHandlers.torvinDesk.postMessage({ cmd: "get_workspace_cwd" }).then(JSON.parse)',
    );
    same(raw, { ok: true, value: { ok: false, error: 'a bridge message is a JSON text' } }, 'non-text message');
  });

  await check('events reach page listeners, in order, and only while listened to', async () => {
    const page = await session.settle(`(async () => {
      const seen = [];
      const unlisten = await window.torvinDesk.listen('desk-test', (p) => seen.push(p));
      await window.torvinDesk.invoke('plugin:event|emit', { event: 'desk-test', payload: { n: 1, text: '"]);</script>\\u2028' } });
      await window.torvinDesk.invoke('plugin:event|emit', { event: 'desk-test', payload: { n: 2 } });
      await new Promise((r) => setTimeout(r, 300));
      await unlisten();
      await window.torvinDesk.invoke('plugin:event|emit', { event: 'desk-test', payload: { n: 3 } });
      await new Promise((r) => setTimeout(r, 300));
      return seen;
    })()`);
    same(page, { ok: true, value: [{ n: 1, text: '"]);</script>\u2028' }, { n: 2 }] }, 'events seen');
    const bad = await session.settle('window.torvinDesk.listen("bad name", () => {})');
    ok(!bad.ok && /event name/.test(bad.error), JSON.stringify(bad));
  });

  await check('terminal output reaches the page listener, all of it, in order', async () => {
    const total = 4 * 1024 * 1024;
    const page = await session.settle(`(async () => {
      const out = [];
      let bytes = 0, system = 0, events = 0;
      window.__terminalDone = new Promise((resolve) => { window.__terminalResolve = resolve; });
      const unlisten = await window.torvinDesk.listen('terminal-output', (p) => {
        events++;
        if (p.stream === 'system') system++;
        if (p.stream !== 'stdout') return;
        out.push(p.data);
        bytes += p.data.length;
        if (bytes >= args[0] + 'fixture ready\\npong: ping\\n'.length) window.__terminalResolve();
      });
      await window.torvinDesk.invoke('spawn_torvin_terminal', { cwd: null });
      await window.torvinDesk.invoke('write_torvin_terminal', { data: 'ping\\n' });
      await window.torvinDesk.invoke('write_torvin_terminal', { data: 'flood ' + args[0] + '\\n' });
      await Promise.race([window.__terminalDone, new Promise((r) => setTimeout(r, 60000))]);
      await window.torvinDesk.invoke('stop_torvin_terminal');
      await new Promise((r) => setTimeout(r, 500));
      await unlisten();
      const text = out.join('');
      return { head: text.slice(0, 25), bytes, events, system, tail: text.slice(-10) };
    })()`, [total]);
    ok(page.ok, JSON.stringify(page));
    same(page.value.head, 'fixture ready\npong: ping\n', 'first output');
    same(page.value.bytes, total + 25, 'bytes received');
    // The last numbered line shows nothing was reordered or lost on the way.
    let flood = '';
    for (let i = 0; flood.length < total; i++) flood += String(i).padStart(9, '0') + '\n';
    same(page.value.tail, flood.slice(0, total).slice(-10), 'last line');
    // One end notice, once the program has ended and both streams are drained.
    ok(page.value.system === 1, `exit notices: ${page.value.system}`);
    ok(page.value.events >= total / 4096, `one event per read: ${page.value.events}`);
  });

  await check('navigation away and new windows are refused', async () => {
    await session.execute('window.__samePage = true; location.href = "https://example.com/"; return null');
    await sleep(500);
    await session.execute('window.open("https://example.com/", "_blank"); return null');
    await session.execute('location.href = "file:///etc/passwd"; return null');
    await session.execute('location.href = "javascript:document.title=\'x\'"; return null');
    await sleep(500);
    same(await session.url(), 'torvin-desk://app/index.html', 'still on the page');
    same(await session.title(), 'Torvin Desk', 'title');
    same(await session.execute('return window.__samePage === true'), true, 'the same page, not a reload');
  });

  await check('followed web links open in the system browser, other schemes are ignored', async () => {
    const links = [
      ['same-window', 'https://example.com/same'],
      ['new-window', 'https://example.com/new', '_blank'],
      ['file', 'file:///etc/passwd'],
      ['script', "javascript:document.title='x'"],
      ['data', 'data:text/html,hi', '_blank'],
    ];
    await session.execute(
      `for (const [id, href, target] of arguments[0]) {
         const a = document.createElement('a');
         a.id = 'link-' + id; a.href = href; a.textContent = id;
         if (target) a.target = target;
         a.style = 'position:fixed;z-index:99999;left:600px;font-size:20px;background:#fff;top:' +
           (300 + 40 * document.querySelectorAll('a[id^=link-]').length) + 'px';
         document.body.append(a);
       }
       window.__samePage = true;
       return null;`,
      [links],
    );
    for (const [id] of links) await session.click(await session.findElement(`#link-${id}`));
    await session.until(() => openedLinks().length >= 2, 'the browser to be asked', 10000);
    await sleep(500);
    same(openedLinks().sort(), ['https://example.com/new', 'https://example.com/same'], 'links opened');
    same(await session.url(), 'torvin-desk://app/index.html', 'still on the page');
    same(await session.execute('return window.__samePage === true && document.title'), 'Torvin Desk', 'same page');
    await session.execute('document.querySelectorAll("a[id^=link-]").forEach((a) => a.remove()); return null');
  });

  await check('a page script clicking a link opens nothing', async () => {
    const before = openedLinks().length;
    await session.execute(
      `for (const target of ['', '_blank']) {
         const a = document.createElement('a');
         a.href = 'https://example.com/scripted' + target;
         if (target) a.target = target;
         document.body.append(a);
         a.click();
         a.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
         a.remove();
       }
       return null;`,
    );
    await sleep(1500);
    same(openedLinks().length, before, 'links opened by script');
    same(await session.url(), 'torvin-desk://app/index.html', 'still on the page');
  });

  await check('the window opens at 1280 x 800 and never gets smaller than 960 x 600', async () => {
    const inner = () => session.execute('return [window.innerWidth, window.innerHeight]');
    same(await inner(), [1280, 800], 'opening size');
    if (shots) {
      mkdirSync(shots, { recursive: true });
      writeFileSync(join(shots, 'window.png'), await session.screenshot());
      try {
        execFileSync('import', ['-window', 'root', join(shots, 'screen.png')]);
      } catch {
        // ImageMagick is a convenience here, not a requirement
      }
    }
    await session.setWindowRect({ width: 300, height: 200 });
    await session.until(async () => JSON.stringify(await inner()) === '[960,600]', 'the minimum size', 5000);
    await session.setWindowRect({ width: 1500, height: 950 });
    await session.until(async () => (await inner())[0] === 1500, 'a larger size', 5000);
  });
  // Last in the session: it ends the desk.
  await check('closing while doctor runs waits for it, then quits', async () => {
    await session.execute('window.torvinDesk.invoke("run_torvin_doctor"); return null');
    await session.until(() => existsSync(doctorMark + '.started'), 'doctor to start', 10000);
    const xdotool = (...args) => spawnSync('xdotool', args, { encoding: 'utf8' }).stdout.trim();
    const win = xdotool('search', '--onlyvisible', '--name', '^Torvin Desk$').split('\n')[0];
    ok(win, 'the window is on the display');
    const pid = Number(xdotool('getwindowpid', win));
    ok(pid > 0, 'the window names its process');
    const running = () => {
      try {
        return !/^\d+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, 'utf8'));
      } catch {
        return false;
      }
    };
    xdotool('windowfocus', '--sync', win);
    // Ctrl+Q and F10 are the page's (programs in the terminal need them);
    // Quit is Ctrl+Shift+Q, and the menu bar opens with the mouse.
    await session.execute('window.__keys = []; document.addEventListener("keydown", (e) => !/^(Control|Shift|Alt|Meta)$/.test(e.key) && window.__keys.push([e.ctrlKey, e.key])); return null');
    xdotool('key', '--clearmodifiers', 'ctrl+q', 'F10', 'x');
    await session.until(async () => JSON.stringify(await session.execute('return window.__keys')) === '[[true,"q"],[false,"F10"],[false,"x"]]', 'Ctrl+Q, F10 and the next key to reach the page', 5000);
    ok(running(), 'the desk runs on after Ctrl+Q');
    xdotool('key', '--clearmodifiers', 'ctrl+shift+q');
    await sleep(1500);
    ok(running(), 'the desk ended while doctor ran');
    ok(!existsSync(doctorMark + '.finished'), 'doctor finished too soon to tell');
    same(xdotool('search', '--onlyvisible', '--name', '^Torvin Desk$'), '', 'visible windows');
    await session.until(() => existsSync(doctorMark + '.finished'), 'doctor to finish', 15000);
    await session.until(() => !running(), 'the desk to quit after doctor', 15000);
  });
} finally {
  await session.quit();
}

// Outside automation the desk is one application per session bus: a second
// start hands over to the first and ends at once, leaving the first running.
await check('a second launch hands over to the running desk', async () => {
  const script = `"$0" & first=$!
    sleep 4
    timeout 60 "$0"; second=$?
    if kill -0 $first 2>/dev/null; then alive=yes; else alive=no; fi
    kill $first; wait $first
    echo "second=$second first-alive=$alive"`;
  const plain = { ...process.env, ...env };
  delete plain.TORVIN_DESK_AUTOMATION;
  const run = spawnSync('dbus-run-session', ['--', 'bash', '-c', script, desk], {
    env: plain,
    encoding: 'utf8',
    timeout: 120000,
  });
  // Other programs of the session (an accessibility bus) may write after it.
  same((run.stdout.match(/^second=.*$/m) || [run.stdout])[0], 'second=0 first-alive=yes', 'outcome');
});

rmSync(sandbox, { recursive: true, force: true });

console.log(`${passed} passed, ${failures.length} failed`);
process.exit(failures.length ? 1 : 0);
