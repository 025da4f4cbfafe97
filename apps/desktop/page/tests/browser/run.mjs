// Drives the built page in Debian's Chromium with a fake bridge in place of the
// desk's window. Run after `npm run build`; exits non-zero when a check fails.
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { installFakeBridge } from './bridge.mjs';
import { serveDist } from './server.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const DIST = resolve(here, '../../../dist');
const SHOTS = resolve(here, '../../../../../artifacts/page');
const CHROMIUM = process.env.CHROMIUM_BIN || '/usr/bin/chromium';

const LONG_PATH = '/Users/someone/Library/Application Support/Torvin Desk/resources/torvin/dist/very/deeply/nested/folder/for/testing/the/ellipsis/cli.js';
const TORVIN = {
  bundledVersion: '8.28.15',
  path: LONG_PATH,
  npmLatest: '8.29.0',
  updateAvailable: true,
  installedAvailable: true,
  installedVersion: '8.28.0',
  installedPath: '/usr/local/bin/torvin',
  activeSource: 'Desk 捆绑',
};
const DESK = {
  currentVersion: '0.2.2',
  latestVersion: '0.3.0',
  updateAvailable: true,
  downloadUrl: 'https://downloads.example.test/TorvinDesk-0.3.0.dmg',
  platform: 'macos',
  sha256: '9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08',
  size: 52428800,
  notes: '修复终端在窄窗口下的显示问题。',
};
const PROFILE = { id: '6c1f9a52-7d0e-4b7a-9e51-2f3c4d5e6f70', name: 'Default', apiUrl: 'https://api.openai.com/v1', model: 'gpt-4o-mini', hasApiKey: true, keyStorage: 'keyring' };
const CWD = '/home/user/project';

function scenario(replies = {}) {
  return {
    replies: {
      get_torvin_info: { ok: TORVIN },
      check_desk_update: { ok: DESK },
      get_ghostty_info: { ok: { available: true, path: '/usr/bin/ghostty', launchMode: 'Ghostty 窗口' } },
      get_assistant_profiles: { ok: [PROFILE] },
      get_workspace_cwd: { ok: CWD },
      assistant_chat: { ok: '好的，可以在设置里修改 apiUrl。' },
      read_config_summary: { ok: 'permissions.defaultMode: default\nbrowser: on' },
      list_workspace_files: { ok: Array.from({ length: 45 }, (_, i) => `src/file-${i}.ts`) },
      run_torvin_doctor: { ok: 'torvin doctor\n  node: ok\n  config: ok' },
      ...replies,
    },
  };
}

// A small harness: named checks, each on a fresh page, counted at the end.

class Failure extends Error {}
const fail = (message) => {
  throw new Failure(message);
};
const same = (actual, expected, what) => {
  if (JSON.stringify(actual) !== JSON.stringify(expected)) {
    fail(`${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
  }
};
const ok = (condition, what) => condition || fail(what);

async function eventually(probe, expected, what, timeout = 4000) {
  const until = Date.now() + timeout;
  let last;
  for (;;) {
    last = await probe();
    const matched = typeof expected === 'function' ? expected(last) : JSON.stringify(last) === JSON.stringify(expected);
    if (matched) return last;
    if (Date.now() > until) fail(`${what}: still ${JSON.stringify(last)}`);
    await new Promise((r) => setTimeout(r, 40));
  }
}

let context;
let server;
const checks = [];
const check = (name, fn) => checks.push({ name, fn });

async function openPage(replies, viewport = { width: 1280, height: 800 }) {
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (msg) => msg.type() === 'error' && problems.push(`console: ${msg.text()}`));
  await page.setViewportSize(viewport);
  await page.addInitScript(installFakeBridge, scenario(replies));
  // The checks read the widget's text from its DOM rows; the WebGL renderer
  // draws on a canvas.
  await page.addInitScript(() => {
    window.__torvinDeskRenderer = 'dom';
  });
  await page.goto(server.url);
  await page.waitForSelector('.app');
  page.problems = problems;
  return page;
}

async function shoot(page, name, viewport) {
  if (viewport) await page.setViewportSize(viewport);
  const { width, height } = page.viewportSize();
  await page.waitForTimeout(250);
  await page.screenshot({ path: join(SHOTS, `${name}-${width}x${height}.png`) });
}

const text = (page, selector) => page.locator(selector).first().textContent();
const texts = (page, selector) => page.locator(selector).allTextContents();
const classOf = (page, selector) => page.locator(selector).first().getAttribute('class');
const calls = (page, command) =>
  page.evaluate((c) => window.__calls.filter((x) => x.command === c).map((x) => x.args), command);
const terminalText = (page) =>
  page.evaluate(() => [...document.querySelectorAll('.xterm-rows > div')].map((r) => r.textContent.trimEnd()).join('\n'));
const button = (page, name) => page.getByRole('button', { name, exact: true });

/** Computed style values of the first element matching `selector`. */
const styleOf = (page, selector, props) =>
  page.locator(selector).first().evaluate((el, names) => {
    const s = getComputedStyle(el);
    return Object.fromEntries(names.map((n) => [n, s.getPropertyValue(n)]));
  }, props);

async function goTo(page, label) {
  await page.locator('.rail button', { hasText: label }).click();
}

// The terminal view with a session started (the fake bridge answers at once).
async function startSession(page) {
  await goTo(page, '终端');
  await page.locator('.terminal-wrap .xterm-helper-textarea').waitFor({ state: 'attached' });
  await button(page, '启动 torvin').click();
  await eventually(() => button(page, '停止').isEnabled(), true, 'started');
}

// The checks.

check('document and frame', async () => {
  const page = await openPage();
  same(await page.evaluate(() => document.documentElement.lang), 'zh-CN', 'lang');
  same(await page.title(), 'Torvin Desk', 'title');
  same(await page.evaluate(() => document.characterSet), 'UTF-8', 'charset');
  same(await page.locator('meta[name=viewport]').getAttribute('content'), 'width=device-width, initial-scale=1.0', 'viewport');
  same(await page.evaluate(() => [...document.body.children].filter((e) => e.tagName !== 'SCRIPT').map((e) => e.id)), ['root'], 'body');
  same(
    await page.evaluate(() => [...document.querySelector('#root > .app').children].map((e) => `${e.tagName.toLowerCase()}.${e.className}`)),
    ['nav.rail', 'aside.sidebar', 'div.main'],
    'frame order on the assistant view',
  );
  // The top bar is the banner, the content area the one main landmark.
  same(
    await page.evaluate(() => [...document.querySelector('.main').children].map((e) => `${e.tagName.toLowerCase()}.${e.className}`)),
    ['header.topbar', 'main.content'],
    'main',
  );
  same(await page.locator('nav.rail').getAttribute('aria-label'), '主导航', 'rail label');
  same(
    await page.locator('.rail button').evaluateAll((bs) =>
      bs.map((b) => [b.querySelector('.rail-icon').textContent, b.querySelector('.rail-icon').getAttribute('aria-hidden'), b.querySelector('.rail-label').textContent, b.getAttribute('class'), b.getAttribute('aria-current')]),
    ),
    [
      ['💬', 'true', '助手', 'active', 'page'],
      ['⌨️', 'true', '终端', null, null],
      ['⚙️', 'true', '设置', null, null],
      ['📦', 'true', '状态', null, null],
    ],
    'rail buttons',
  );
  await eventually(() => text(page, '.topbar'), 'Torvin Desktorvin 8.28.15 · torvin 可更新 → 8.29.0Desk 更新 0.3.0刷新', 'top bar');
  same(await text(page, '.topbar .status-bad'), ' · torvin 可更新 → 8.29.0', 'cli update badge');
  same(await texts(page, '.topbar .pills .pill'), ['Desk 更新 0.3.0'], 'desk pill');
  same(await page.locator('.content > .notice').count(), 0, 'no notice at start');
  same(await page.evaluate(() => window.__cspViolations), [], 'content-security policy');
  return page;
});

check('assistant view: texts, sending and quick actions', async () => {
  const page = await openPage({ assistant_chat: { hold: true } });
  same(await text(page, '.sidebar-header h2'), 'Desk 助手', 'sidebar heading');
  await eventually(() => texts(page, '.sidebar-header .pill'), [CWD, 'gpt-4o-mini'], 'sidebar pills');
  same(await page.locator('.sidebar .notice').count(), 0, 'no missing-key notice with a key');
  same(await text(page, '.messages .card h3'), '配置协助', 'empty card heading');
  same(await text(page, '.messages .card p'), '我可以帮你配置 apiUrl、apiKey、model，解读 torvin 设置，并浏览当前工作区文件。', 'empty card text');
  same(await classOf(page, 'button:text-is("Chat")'), 'btn btn-primary', 'chat mode');
  same(await classOf(page, 'button:text-is("Agent")'), 'btn', 'agent mode');
  same(await page.locator('.composer textarea').getAttribute('placeholder'), '询问设置、Provider 或文件…', 'placeholder');
  same(await text(page, '.content .card h3'), '快速操作', 'quick card heading');
  same(await text(page, '.content .card p'), '使用左侧助手配置 Provider；下方可管理 torvin 与工作区。', 'quick card text');
  same(await page.locator('.content .card button').allTextContents(), ['读取配置摘要', '列出文件', '打开设置'], 'quick buttons');

  const composer = page.locator('.composer textarea');
  await composer.fill('   ');
  await composer.press('Enter');
  same(await calls(page, 'assistant_chat'), [], 'whitespace sends nothing');
  await composer.fill('怎么配置 apiKey？');
  await composer.press('Shift+Enter');
  await composer.type('第二行');
  await composer.press('Enter');
  same(await calls(page, 'assistant_chat'), [{ message: '怎么配置 apiKey？\n第二行', mode: 'chat' }], 'chat sent');
  await eventually(() => button(page, '发送中…').isDisabled(), true, 'send button busy');
  await composer.fill('再问一次');
  await composer.press('Enter');
  same(await composer.inputValue(), '再问一次', 'Enter while sending keeps the text');
  same((await calls(page, 'assistant_chat')).length, 1, 'Enter while sending sends nothing');
  await shoot(page, 'assistant-sending', { width: 960, height: 600 });
  await page.evaluate(() => window.__release('assistant_chat', { ok: '好的，可以在设置里修改 apiUrl。' }));
  await eventually(() => texts(page, '.messages .msg'), ['怎么配置 apiKey？\n第二行', '好的，可以在设置里修改 apiUrl。'], 'bubbles');
  same(await page.locator('.messages .msg').evaluateAll((ms) => ms.map((m) => m.className)), ['msg user', 'msg assistant'], 'bubble classes');

  await page.getByRole('button', { name: '列出文件' }).click();
  await eventually(() => text(page, '.content > .notice'), '列出工作区文件完成', 'list notice');
  same(await classOf(page, '.content > .notice'), 'notice notice-ok', 'success notice class');
  const listing = await page.locator('.messages .msg').last().textContent();
  same(listing.split('\n').length, 40, 'listing cut to 40 lines');
  same(listing.split('\n')[39], 'src/file-39.ts', 'last listed entry');
  await shoot(page, 'assistant', { width: 1280, height: 800 });
  await shoot(page, 'assistant', { width: 960, height: 600 });

  await page.getByRole('button', { name: '打开设置' }).click();
  same(await text(page, '.content > .notice'), '已打开助手 Provider 设置', 'open-settings notice');
  same(await page.locator('.rail button.active .rail-label').textContent(), '设置', 'settings active');
  same(await classOf(page, 'button:text-is("助手 Provider")'), 'btn btn-primary', 'provider section selected');
  await goTo(page, '助手');
  same((await texts(page, '.messages .msg')).length, 3, 'conversation kept across views');
  same(await page.locator('.composer textarea').inputValue(), '再问一次', 'composer kept across views');
  return page;
});

check('start load failure still shows what arrived', async () => {
  const page = await openPage({
    check_desk_update: { err: "Couldn't connect to server" },
    get_assistant_profiles: { ok: [] },
  });
  await eventually(() => text(page, '.content > .notice'), "初始化失败：Couldn't connect to server", 'start failure notice');
  same(await classOf(page, '.content > .notice'), 'notice', 'error style');
  same(await styleOf(page, '.content > .notice', ['background-color', 'color']), { 'background-color': 'rgb(255, 237, 213)', color: 'rgb(154, 52, 18)' }, 'error colours');
  same(await text(page, '.topbar'), 'Torvin Desktorvin 8.28.15 · torvin 可更新 → 8.29.0刷新', 'CLI status shown, no desk pill');
  same(await texts(page, '.sidebar-header .pill'), [CWD, '未配置 model'], 'workspace shown, no model');
  same(await text(page, '.sidebar .notice'), '缺少 API Key。请在设置 → 助手 Provider 中配置。', 'missing-key notice');
  await shoot(page, 'start-failure', { width: 960, height: 600 });
  return page;
});

const scriptsNamed = (page, pattern) =>
  page.evaluate((source) => performance.getEntriesByType('resource').map((e) => e.name).filter((n) => new RegExp(source).test(n)), pattern.source);

check('terminal view: the WebGL add-on is fetched when the widget draws with WebGL', async () => {
  const page = await openPage({});
  await page.evaluate(() => {
    window.__torvinDeskRenderer = 'webgl';
  });
  await goTo(page, '终端');
  // Fetched even where the browser has no WebGL: the widget then stays with its DOM renderer.
  await eventually(async () => (await scriptsNamed(page, /addon-webgl.*\.js$/)).length, 1, 'the add-on script');
  return page;
});

check('terminal view: widget, session life cycle and layout', async () => {
  const page = await openPage({ spawn_torvin_terminal: { hold: true } });
  const widgetScripts = () => scriptsNamed(page, /terminalWidget.*\.js$/);
  same(await widgetScripts(), [], 'the first view loads no terminal widget');
  await goTo(page, '终端');
  await eventually(async () => (await widgetScripts()).length, 1, 'the widget script, loaded with the terminal view');
  same(await scriptsNamed(page, /addon-webgl.*\.js$/), [], 'no WebGL add-on for the DOM renderer');
  same(await page.locator('.sidebar').count(), 0, 'no sidebar');
  same(await text(page, '.terminal-toolbar h2'), 'Torvin 内置终端', 'heading');
  same(await text(page, '.terminal-toolbar p'), '在 Desk 内直接运行捆绑 torvin，不再弹出系统终端。', 'subtitle');
  await eventually(() => texts(page, '.terminal-statuses > *'), ['内置终端：未启动', 'Ghostty：已检测到'], 'statuses');
  same(await page.locator('.terminal-controls > *').evaluateAll((es) => es.map((e) => [e.tagName, e.className, e.textContent || e.getAttribute('placeholder'), e.disabled])), [
    ['BUTTON', 'btn btn-primary', '启动 torvin', false],
    ['LABEL', 'terminal-mode', '伪终端模式', undefined],
    ['BUTTON', 'btn', '停止', true],
    ['BUTTON', 'btn', '用 Ghostty 打开', false],
    ['BUTTON', 'btn', '清空', false],
    ['INPUT', 'terminal-cwd', '工作区路径', false],
    ['BUTTON', 'btn', '设定', false],
  ], 'controls');
  same(await page.locator('.terminal-titlebar > *').evaluateAll((es) => es.map((e) => e.className)), ['traffic traffic-red', 'traffic traffic-yellow', 'traffic traffic-green', 'terminal-title'], 'title bar');
  same(await text(page, '.terminal-title'), 'torvin · project', 'title');
  same(await text(page, '.terminal-panel > p'), '提示：Desk 会注入 TORVIN_DESK=1 与 BRISAL_CODE_ENTRYPOINT=torvin-desk，并从当前工作区启动。按 Ctrl+Tab 或 Ctrl+Shift+Tab 将键盘移出终端。', 'hint');
  await eventually(() => terminalText(page), (t) => t.replace(/\s/g, '').includes('TorvinDesk内置终端已就绪。点击“启动torvin”开始会话。'), 'greeting');

  await page.locator('.terminal-wrap').click();
  await page.keyboard.type('early');
  same(await calls(page, 'write_torvin_terminal'), [], 'keys dropped while idle');

  await button(page, '启动 torvin').click();
  same(await button(page, '启动中…').isDisabled(), true, 'start busy');
  same(await button(page, '用 Ghostty 打开').isDisabled(), true, 'ghostty disabled while starting');
  same(await text(page, '.content > .notice'), '启动 torvin 终端中…', 'progress notice');
  await eventually(() => terminalText(page), (t) => t.includes('正在启动 torvin…') && !t.includes('就绪'), 'widget cleared for start');
  await page.evaluate(() => window.__release('spawn_torvin_terminal', { ok: null }));
  await eventually(() => texts(page, '.terminal-statuses .status-ok'), ['运行中', '已检测到'], 'running');
  const [spawned] = await calls(page, 'spawn_torvin_terminal');
  const { session } = spawned;
  ok(Number.isSafeInteger(session) && session > 0, `session id ${session}`);
  ok(spawned.cols >= 40 && spawned.rows >= 10, `the widget's size goes with the start: ${spawned.cols}×${spawned.rows}`);
  same({ ...spawned, session: 0, cols: 0, rows: 0 }, { cwd: CWD, session: 0, mode: 'pipes', cols: 0, rows: 0 }, 'spawn args');
  same(await text(page, '.content > .notice'), '启动 torvin 终端完成', 'start notice');

  await page.evaluate((session) => window.__emit('terminal-output', { stream: 'stdout', data: 'torvin 8.28.15 (stand-in)\n> ', session }), session);
  await page.evaluate((session) => window.__emit('terminal-output', { stream: 'stderr', data: '\x1b[33mwarning: demo\x1b[0m\n', session }), session);
  await page.evaluate((session) => window.__emit('terminal-output', { stream: 'stdout', data: 'of an earlier session\n', session: session - 1 }), session);
  await eventually(() => terminalText(page), (t) => t.includes('torvin 8.28.15 (stand-in)') && t.includes('warning: demo'), 'output written');
  ok(!(await terminalText(page)).includes('earlier session'), 'output of another session is not shown');
  // The start takes the keyboard from the button that was pressed (it is now
  // disabled), and a return to the view gives it back: the user types at once.
  const typed = async () => (await calls(page, 'write_torvin_terminal')).map((a) => a.data).join('');
  await page.keyboard.type('ls');
  await page.keyboard.press('Enter');
  await eventually(typed, 'ls\r', 'keys sent right after the start, without a click');
  // Ctrl+Shift+C copies the selection and sends nothing to the session.
  await page.evaluate(() => {
    window.__copied = [];
    document.addEventListener('copy', (event) => window.__copied.push(event.clipboardData.getData('text/plain')));
  });
  const row = await page.locator('.terminal-wrap .xterm-rows > div', { hasText: 'warning: demo' }).boundingBox();
  await page.mouse.click(row.x + 20, row.y + row.height / 2, { clickCount: 3 });
  await page.keyboard.press('Control+Shift+C');
  same(await page.evaluate(() => window.__copied.map((text) => text.trim())), ['> warning: demo'], 'Ctrl+Shift+C copies the selected line');
  same(await typed(), 'ls\r', 'Ctrl+Shift+C sends nothing to the session');

  await goTo(page, '状态');
  await goTo(page, '终端');
  const widgetHasKeys = () => page.evaluate(() => document.activeElement?.classList.contains('xterm-helper-textarea') ?? false);
  await eventually(widgetHasKeys, true, 'the widget takes the keyboard when its view is shown again');
  await page.keyboard.type('pwd');
  await eventually(typed, 'ls\rpwd', 'keys sent right after returning to the view');

  const primary = await styleOf(page, 'button.btn-primary:disabled', ['opacity', 'background-color', 'cursor']);
  same(primary, { opacity: '0.62', 'background-color': 'rgb(37, 99, 235)', cursor: 'not-allowed' }, 'disabled primary button');
  await page.locator('button.btn-primary:disabled').hover({ force: true });
  same(await styleOf(page, 'button.btn-primary:disabled', ['background-color']), { 'background-color': 'rgb(37, 99, 235)' }, 'disabled primary ignores hover');

  // The panel takes the height below the top bar and the notice; the frame
  // keeps its minimum and nothing pokes out of the panel.
  for (const viewport of [{ width: 1280, height: 800 }, { width: 960, height: 600 }]) {
    await shoot(page, 'terminal', viewport);
    const box = await page.evaluate(() => {
      const rect = (s) => document.querySelector(s).getBoundingClientRect();
      const content = document.querySelector('.content');
      return {
        panel: rect('.terminal-panel'),
        frame: rect('.terminal-frame'),
        hint: rect('.terminal-panel > p'),
        content: rect('.content'),
        scrolls: content.scrollHeight > content.clientHeight,
        wrap: rect('.terminal-wrap'),
        screen: rect('.terminal-wrap .xterm-screen'),
        rows: document.querySelectorAll('.terminal-wrap .xterm-rows > div').length,
      };
    });
    // The widget follows its frame (which the notice above it shortens): its
    // last row is inside the frame, and no row's worth is left empty below.
    const inner = box.wrap.bottom - 10; // the frame's padding
    ok(box.screen.bottom <= inner + 0.5, `the widget's last row is inside its frame at ${viewport.width}×${viewport.height} (${box.screen.bottom} > ${inner})`);
    ok(inner - box.screen.bottom < box.screen.height / box.rows, `the widget fills its frame at ${viewport.width}×${viewport.height}`);
    // The frame gives up height in the smallest window, so that nothing scrolls.
    if (viewport.height === 800) ok(box.frame.height >= 360, `terminal frame is ${box.frame.height}px high at ${viewport.width}×${viewport.height}`);
    ok(box.hint.bottom <= box.panel.bottom && box.frame.bottom <= box.hint.top, `hint inside the panel at ${viewport.width}×${viewport.height}`);
    same(box.scrolls, false, `the content area does not scroll at ${viewport.width}×${viewport.height} with a notice`);
    same(Math.round(box.panel.bottom), Math.round(box.content.bottom - 16), `the panel reaches the bottom of the content area at ${viewport.width}×${viewport.height}`);
  }
  await page.setViewportSize({ width: 1280, height: 800 });

  await page.evaluate((session) => window.__emit('terminal-output', { stream: 'system', data: '\r\n[torvin 会话已结束，退出码 0]\r\n', session }), session);
  await eventually(() => text(page, '.terminal-statuses .status-bad'), '未启动', 'ended on system');
  await eventually(() => terminalText(page), (t) => t.includes('[torvin 会话已结束，退出码 0]'), 'system text printed');
  const before = (await calls(page, 'write_torvin_terminal')).length;
  await page.locator('.terminal-wrap').click();
  await page.keyboard.type('x');
  same((await calls(page, 'write_torvin_terminal')).length, before, 'keys dropped after the session ended');

  await button(page, '清空').click();
  same(await text(page, '.content > .notice'), '终端输出已清空', 'clear notice');
  same(await classOf(page, '.content > .notice'), 'notice notice-ok', 'clear notice style');
  await eventually(() => terminalText(page), (t) => !t.includes('stand-in'), 'widget cleared');

  // The widget and its subscription outlive a view switch: output that
  // arrives meanwhile is there on return.
  await goTo(page, '状态');
  same(await page.evaluate(() => window.__listenerCount('terminal-output')), 1, 'subscription kept when leaving');
  await page.evaluate((session) => window.__emit('terminal-output', { stream: 'stdout', data: 'printed while away\n', session }), session);
  await goTo(page, '终端');
  await eventually(() => terminalText(page), (t) => t.includes('printed while away') && !t.includes('就绪'), 'output kept on return');
  same(await page.evaluate(() => window.__listenerCount('terminal-output')), 1, 'one subscription');
  return page;
});

check('terminal view: stop, save, long path and narrow window', async () => {
  const page = await openPage({ get_ghostty_info: { ok: { available: false, path: null, launchMode: 'Ghostty 窗口' } } });
  await goTo(page, '终端');
  await eventually(() => button(page, '用 Ghostty 打开').isDisabled(), true, 'ghostty disabled when missing');
  same(await text(page, '.terminal-statuses > span:nth-child(2) > span'), '未安装', 'ghostty missing');
  await button(page, '启动 torvin').click();
  await eventually(() => button(page, '停止').isEnabled(), true, 'stop enabled');
  // A full-screen program takes the alternate screen, hides the cursor and
  // switches the arrow keys to its keypad mode; stopped, it undoes none of it.
  const emit = (data) => page.evaluate(async (data) => {
    const { session } = window.__calls.filter((c) => c.command === 'spawn_torvin_terminal').at(-1).args;
    window.__emit('terminal-output', { stream: 'stdout', data, session });
  }, data);
  const screen = () => page.evaluate(() => ({ cursor: document.querySelectorAll('.terminal-wrap .xterm-rows .xterm-cursor').length > 0 }));
  await emit('\x1b[?1049h\x1b[?25l\x1b[?1h\x1b[Hfull-screen program');
  await eventually(() => terminalText(page), (t) => t.includes('full-screen program'), 'the program drew');
  same(await screen(), { cursor: false }, 'the program hid the cursor');
  const lastKeys = async () => (await calls(page, 'write_torvin_terminal')).at(-1)?.data;
  await page.keyboard.press('ArrowUp');
  await eventually(lastKeys, '\x1bOA', 'the arrow keys in the program\'s keypad mode');
  await button(page, '停止').click();
  await eventually(() => terminalText(page), (t) => t.includes('[已停止 torvin 会话]'), 'stop line');
  same(await text(page, '.content > .notice'), '停止 torvin 终端完成', 'stop notice');
  await button(page, '启动 torvin').click();
  await eventually(() => button(page, '停止').isEnabled(), true, 'started again');
  await emit('new session\n');
  await eventually(() => terminalText(page), (t) => t.includes('new session'), 'the new session printed');
  same(await screen(), { cursor: true }, 'a new session starts on a reset terminal: the cursor shown');
  await page.keyboard.press('ArrowUp');
  await eventually(lastKeys, '\x1b[A', 'a new session starts on a reset terminal: the arrow keys in normal mode');
  await button(page, '停止').click();
  await eventually(() => button(page, '启动 torvin').isEnabled(), true, 'stopped again');

  const panelWidth = (await page.locator('.terminal-panel').boundingBox()).width;
  // A long title, as a program sets it, is cut with an ellipsis on one line.
  await emit(`\x1b]2;${LONG_PATH}/and/more/segments/to/make/it/really/long/for/the/title/bar\x07`);
  await eventually(() => text(page, '.terminal-title'), (t) => t.startsWith('/Users/someone'), 'the program\'s title');
  const title = await page.locator('.terminal-title').evaluate((el) => ({
    overflow: el.scrollWidth > el.clientWidth,
    ellipsis: getComputedStyle(el).textOverflow,
    nowrap: getComputedStyle(el).whiteSpace,
    height: el.getBoundingClientRect().height,
  }));
  same([title.overflow, title.ellipsis, title.nowrap], [true, 'ellipsis', 'nowrap'], 'long title cut with an ellipsis');
  ok(title.height < 20, 'title stays on one line');
  same((await page.locator('.terminal-panel').boundingBox()).width, panelWidth, 'long title does not widen the panel');
  await emit('\x1b]2;\x07');
  await eventually(() => text(page, '.terminal-title'), 'torvin · project', 'an empty title gives the tab its own back');
  await page.locator('.terminal-cwd').fill('');
  await button(page, '设定').click();
  await eventually(() => text(page, '.content > .notice'), '保存工作区完成', 'save notice');
  same(await calls(page, 'set_workspace_cwd'), [{ cwd: '' }], 'save args');
  same(await page.locator('.terminal-cwd').inputValue(), CWD, 'path replaced by the reload');
  return page;
});

// The whole view fits the smallest window: no scrolling, the controls on one
// row, the tab strip and the hint inside the panel, with a long path and a
// notice shown.
check('terminal view: fits 960 × 600 with a long path, a notice and many tabs', async () => {
  const page = await openPage();
  await page.setViewportSize({ width: 960, height: 600 });
  await startSession(page);
  await page.locator('.terminal-cwd').fill(`${LONG_PATH}/and/more/segments`);
  for (let i = 0; i < 9; i++) await page.locator('.terminal-tab-new').click();
  await eventually(() => page.locator('.terminal-tab').count(), 10, 'ten tabs');
  await button(page, '清空').click();
  const layout = await page.evaluate(() => {
    const rect = (s) => document.querySelector(s).getBoundingClientRect();
    const content = document.querySelector('.content');
    const strip = document.querySelector('.terminal-tabs');
    return {
      scrolls: content.scrollHeight > content.clientHeight || document.documentElement.scrollHeight > innerHeight,
      rows: new Set([...document.querySelectorAll('.terminal-controls > *')].map((e) => Math.round(e.getBoundingClientRect().top))).size,
      stripRows: (() => {
        const boxes = [...strip.children].map((e) => e.getBoundingClientRect());
        return Math.max(...boxes.map((b) => b.top)) < Math.min(...boxes.map((b) => b.bottom)) ? 1 : 2;
      })(),
      panel: rect('.terminal-panel'),
      strip: rect('.terminal-tabs'),
      frame: rect('.terminal-frame'),
      hint: rect('.terminal-hint'),
      cwd: rect('.terminal-cwd'),
      screen: rect('.terminal-wrap .xterm-screen'),
      wrap: rect('.terminal-wrap'),
    };
  });
  same(layout.scrolls, false, 'nothing scrolls');
  same(layout.rows, 1, 'the controls stay on one row');
  same(layout.stripRows, 1, 'the tabs stay on one row');
  ok(layout.cwd.width >= 140, `path field ${layout.cwd.width} wide`);
  ok(layout.strip.bottom <= layout.frame.top + 1 && layout.frame.bottom <= layout.hint.top && layout.hint.bottom <= layout.panel.bottom, 'strip, frame and hint in order inside the panel');
  ok(layout.panel.bottom <= 600, `the panel ends at ${layout.panel.bottom}, inside the window`);
  ok(layout.frame.height >= 180, `the frame keeps ${layout.frame.height} px`);
  ok(layout.screen.bottom <= layout.wrap.bottom - 10 + 0.5, 'the widget\'s last row inside its frame');
  await shoot(page, 'terminal-many-tabs');
  return page;
});

// Three tabs as a user meets them: the shown one running, one ended, one
// marked while it was not looked at; then the find bar over the scroll-back.
check('terminal view: tabs with their marks, and the find bar', async () => {
  const page = await openPage();
  await startSession(page);
  const spawned = async () => (await calls(page, 'spawn_torvin_terminal')).map(({ tab, session }) => [tab ?? 'main', session]);
  await page.keyboard.press('Control+Shift+T');
  await page.locator('.terminal-tab-new-shell').click();
  await eventually(async () => (await spawned()).length, 3, 'two more tabs started');
  const [[, main], [second, ended], [third, shell]] = await spawned();
  same([second, third], ['tab-2', 'tab-3'], 'the tabs named');
  same((await calls(page, 'spawn_torvin_terminal'))[2].program, 'shell', 'a shell tab');
  await page.evaluate(({ ended, shell }) => {
    window.__emit('terminal-output', { stream: 'stdout', data: 'the second tab\n', session: ended, tab: 'tab-2' });
    window.__emit('terminal-output', { stream: 'system', data: '\r\n[torvin 会话已退出]\r\n', session: ended, tab: 'tab-2' });
    window.__emit('terminal-output', { stream: 'stdout', data: '\x1b]2;git · 主分支\x07\x1b]9;4;1;60\x07$ ', session: shell, tab: 'tab-3' });
  }, { ended, shell });
  await page.keyboard.press('Alt+1');
  await eventually(() => text(page, '.terminal-tab.active .terminal-tab-title'), 'torvin · project', 'the first tab shown');
  await page.evaluate(() => window.__emit('terminal-attention', { tab: 'tab-3', kind: 'bell', message: '' }));
  const lines = Array.from({ length: 120 }, (_, i) => `line ${String(i).padStart(3, '0')}${i % 40 === 7 ? ' needle' : ''}`).join('\n');
  await page.evaluate(({ lines, main }) => window.__emit('terminal-output', { stream: 'stdout', data: `${lines}\n> `, session: main }), { lines, main });
  await eventually(() => terminalText(page), (t) => t.includes('line 119'), 'the first tab\'s output');
  const strip = () => page.locator('.terminal-tab').evaluateAll((ts) => ts.map((t) => [t.querySelector('.terminal-tab-title').textContent, t.className]));
  await eventually(strip, [
    ['torvin · project', 'terminal-tab active'],
    ['torvin · project', 'terminal-tab ended'],
    ['git · 主分支', 'terminal-tab attention'],
  ], 'the strip');
  same(await page.locator('.terminal-tab progress').evaluate((p) => p.value), 60, 'the shell\'s progress on its tab');
  same((await calls(page, 'set_shown_terminal_tab')).at(-1), { tab: 'main' }, 'the desk told the shown tab');
  for (const viewport of [{ width: 1280, height: 800 }, { width: 960, height: 600 }]) await shoot(page, 'terminal-tabs', viewport);

  // Output and keys stay with their tab.
  await page.keyboard.press('Control+PageDown');
  await eventually(() => terminalText(page), (t) => t.includes('the second tab') && !t.includes('line 119'), 'the second tab\'s own output');
  await page.keyboard.press('Control+PageDown');
  await eventually(() => page.locator('.terminal-tab.attention').count(), 0, 'the mark gone once shown');
  await page.keyboard.type('ls');
  same((await calls(page, 'write_torvin_terminal')).map((c) => [c.tab, c.data]), [['tab-3', 'l'], ['tab-3', 's']], 'keys to the shown tab');
  await page.keyboard.press('Control+PageDown');
  await eventually(() => text(page, '.terminal-tab.active .terminal-tab-title'), 'torvin · project', 'wrapped round to the first');

  // The find bar: matches counted, the one found scrolled into view, Escape
  // gives the keyboard back to the terminal.
  const visible = (needle) => terminalText(page).then((t) => t.includes(needle));
  same(await visible('line 007'), false, 'the first match scrolled out of view');
  const keysBefore = (await calls(page, 'write_torvin_terminal')).length;
  // Typed at once: the bar has the keyboard from the key press on.
  await page.keyboard.press('Control+Shift+F');
  await page.keyboard.type('needle');
  same(await page.locator('.terminal-search input').inputValue(), 'needle', 'all the typing in the bar');
  same((await calls(page, 'write_torvin_terminal')).length, keysBefore, 'none of it to the session');
  await eventually(() => text(page, '.terminal-search-count'), (t) => /^\d \/ 3$/.test(t), 'three matches counted');
  await page.keyboard.press('Enter');
  await page.keyboard.press('Enter');
  const at = await text(page, '.terminal-search-count');
  await page.keyboard.press('Shift+Enter');
  await eventually(() => text(page, '.terminal-search-count'), (t) => t !== at, 'Shift+Enter goes back');
  for (const viewport of [{ width: 1280, height: 800 }, { width: 960, height: 600 }]) {
    await page.setViewportSize(viewport);
    await page.waitForTimeout(300); // the widget refitted, and the search's marks redrawn
    const seen = [];
    for (let i = 0; i < 4 && !(await visible('line 007 needle')); i++) {
      await page.keyboard.press('Enter');
      seen.push(await text(page, '.terminal-search-count'));
    }
    ok(await visible('line 007 needle'), `the match in the scroll-back scrolled into view at ${viewport.width}×${viewport.height} (${seen}; ${await terminalText(page)})`);
    await shoot(page, 'terminal-find');
  }
  await page.keyboard.press('Escape');
  await eventually(() => page.locator('.terminal-search').count(), 0, 'the bar closed');
  same(await page.evaluate(() => document.activeElement?.classList.contains('xterm-helper-textarea')), true, 'the keyboard back in the terminal');
  await page.keyboard.type('x');
  same((await calls(page, 'write_torvin_terminal')).at(-1), { data: 'x' }, 'typing reaches the first tab\'s session');
  return page;
});

// The widgets' colour rules are written once for all and stay in the
// document: a tab switch adds or takes away no stylesheet (which would make
// the page parse and restyle everything before the frame). A program that
// changes its palette (OSC 4) changes it in its own tab only.
check('terminal view: every tab draws in the theme\'s colours from shared rules, and a switch adds no stylesheet', async () => {
  const page = await openPage();
  await startSession(page);
  await page.keyboard.press('Control+Shift+T');
  await eventually(async () => (await calls(page, 'spawn_torvin_terminal')).length, 2, 'a second tab started');
  const [main, second] = (await calls(page, 'spawn_torvin_terminal')).map(({ session }) => session);
  await page.evaluate(({ main, second }) => {
    window.__emit('terminal-output', { stream: 'stdout', data: '\x1b[31mred in the first\x1b[0m\n', session: main });
    window.__emit('terminal-output', { stream: 'stdout', data: '\x1b[31mred in the second\x1b[0m\n', session: second, tab: 'tab-2' });
  }, { main, second });
  const red = () => page.evaluate(() => {
    const span = [...document.querySelectorAll('.terminal-wrap .xterm-rows span')].find((s) => s.textContent.startsWith('red in'));
    return span ? `${span.textContent} ${getComputedStyle(span).color}` : null;
  });
  // The same sheets, not only as many: a style element taken out and put
  // back makes a new sheet.
  const sameSheets = () => page.evaluate(() => {
    const now = [...document.styleSheets];
    return now.length === window.__sheets.length && now.every((sheet, i) => sheet === window.__sheets[i]);
  });
  await eventually(red, 'red in the second rgb(251, 113, 133)', 'the second tab in the theme\'s red');
  await page.evaluate(() => (window.__sheets = [...document.styleSheets]));
  for (const [expected, what] of [['red in the first', 'first'], ['red in the second', 'second'], ['red in the first', 'first again']]) {
    await page.keyboard.press('Control+PageDown');
    await eventually(red, `${expected} rgb(251, 113, 133)`, `the ${what} tab in the theme's red`);
    same(await sameSheets(), true, `no stylesheet added or taken by the switch to the ${what} tab`);
  }

  await page.evaluate(({ second }) => {
    window.__emit('terminal-output', { stream: 'stdout', data: '\x1b]4;1;rgb:ff/00/00\x07', session: second, tab: 'tab-2' });
  }, { second });
  await page.keyboard.press('Control+PageDown');
  await eventually(red, 'red in the second rgb(255, 0, 0)', 'the second tab\'s own red');
  await page.keyboard.press('Control+PageDown');
  await eventually(red, 'red in the first rgb(251, 113, 133)', 'the first tab keeps the theme\'s red');
  await page.close();
});

check('terminal view: the panel and the frame cast the shadows of the stylesheet', async () => {
  // The shadows are drawn on a canvas behind the panel; they must look as the
  // CSS box shadows they stand for, which the panel shows where it cannot draw.
  const page = await openPage();
  await goTo(page, '终端');
  await eventually(() => page.locator('.terminal-shadows').evaluate((c) => c.width > 0), true, 'the shadows drawn');
  // Nothing focused: a focus ring or a blinking cursor would differ between the two pictures.
  await page.evaluate(() => document.activeElement?.blur());
  const content = await page.locator('.content').boundingBox();
  const shot = async () => (await page.screenshot({ clip: content })).toString('base64');
  // The canvas reaches past the panel, but never makes the content area scroll further.
  const extent = () => page.locator('.content').evaluate((c) => [c.scrollWidth, c.scrollHeight]);
  const drawn = await shot();
  const drawnExtent = await extent();
  await page.evaluate(() => document.querySelector('.terminal-panel').classList.add('css-shadows'));
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  const css = await shot();
  same(drawnExtent, await extent(), 'the content area scrolls as far with the canvas as without');
  const frame = await page.locator('.terminal-frame').boundingBox();
  const result = await page.evaluate(
    async ({ drawn, css, below }) => {
      const pixels = async (base64) => {
        const bitmap = await createImageBitmap(new Blob([Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))], { type: 'image/png' }));
        const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
        const context = canvas.getContext('2d');
        context.drawImage(bitmap, 0, 0);
        return context.getImageData(0, 0, bitmap.width, bitmap.height);
      };
      const [a, b] = [await pixels(drawn), await pixels(css)];
      let off = 0;
      let worst = 0;
      for (let i = 0; i < a.data.length; i += 4) {
        const d = Math.max(...[0, 1, 2].map((k) => Math.abs(a.data[i + k] - b.data[i + k])));
        worst = Math.max(worst, d);
        if (d > 4) off++;
      }
      // How much darker the shadow makes the panel a little below the frame.
      const at = (image, x, y) => image.data[(Math.round(y) * image.width + Math.round(x)) * 4];
      return { off, worst, pixels: a.data.length / 4, shade: [at(a, below.x, below.y), at(b, below.x, below.y)] };
    },
    { drawn, css, below: { x: frame.x - content.x + frame.width / 2, y: frame.y - content.y + frame.height + 6 } },
  );
  ok(result.shade[1] < 240, `the stylesheet's shadow shows below the frame (${result.shade[1]})`);
  ok(Math.abs(result.shade[0] - result.shade[1]) <= 4, `the drawn shadow is as dark there (${result.shade.join(' against ')})`);
  ok(result.off <= result.pixels / 500, `${result.off} of ${result.pixels} pixels differ by more than 4 (worst ${result.worst})`);
  // Where the content area scrolls, too.
  await page.setViewportSize({ width: 960, height: 400 });
  const cssExtent = await eventually(extent, (e) => e[1] > 400, 'the content area scrolling');
  await page.evaluate(() => document.querySelector('.terminal-panel').classList.remove('css-shadows'));
  await eventually(extent, cssExtent, 'a scrolling content area: as far with the canvas as without');
  return page;
});

check('terminal view: a bare line feed by the session\'s mode', async () => {
  // A full-screen program on a pseudo-terminal draws a pane border down one
  // column, then clears the rest of each row below it with "erase to the end
  // of the line, line feed" (as a terminal multiplexer does): the line feed must
  // keep the column there. On pipes it also returns to the first column, as a
  // CLI writing plain text expects.
  const border = '\x1b[H\x1b[2J\x1b[1;3H\u2502\x1b[2;3H\u2502\x1b[3;3H\u2502\x1b[1;4H\x1b[K\n\x1b[K\n\x1b[Kend';
  for (const [mode, expected] of [
    ['pty', ['  \u2502', '  \u2502', '  \u2502end']],
    ['pipes', ['  \u2502', '', 'end']],
  ]) {
    const page = await openPage({ get_terminal_mode: { ok: mode } });
    await goTo(page, '终端');
    await eventually(() => page.locator('.terminal-mode input').isChecked(), mode === 'pty', `${mode}: the remembered mode shown`);
    await button(page, '启动 torvin').click();
    await eventually(() => button(page, '停止').isEnabled(), true, `${mode}: started`);
    same((await calls(page, 'spawn_torvin_terminal')).at(-1).mode, mode, `${mode}: the session's mode`);
    await page.evaluate((data) => {
      const { session } = window.__calls.filter((c) => c.command === 'spawn_torvin_terminal').at(-1).args;
      window.__emit('terminal-output', { stream: 'stdout', data, session });
    }, border);
    await eventually(
      () => terminalText(page).then((t) => t.split('\n').slice(0, 3)),
      expected,
      `${mode}: the rows after the line feeds`,
    );
    await page.close();
  }
});

check('terminal view: emoji and wide symbols take two columns, as programs count them', async () => {
  const page = await openPage();
  await startSession(page);
  const { session } = (await calls(page, 'spawn_torvin_terminal')).at(-1);
  // Each row is two columns of something, then a bar; the C library, Python
  // and Node.js give each of these characters two columns.
  const wide = ['\u{1F600}', '\u2705', '\u26A1', '\u4E2D'];
  const data = '\x1b[2J\x1b[H12|\r\n' + wide.map((c) => `${c}|\r\n`).join('');
  await page.evaluate(({ data, session }) => window.__emit('terminal-output', { stream: 'stdout', data, session }), { data, session });
  await eventually(() => terminalText(page), (t) => t.includes('\u4E2D|'), 'the rows printed');
  // Where each row's bar is drawn.
  const bars = await page.evaluate((count) => {
    const rows = [...document.querySelectorAll('.terminal-wrap .xterm-rows > div')].slice(0, count);
    return rows.map((row) => {
      const walker = document.createTreeWalker(row, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const at = node.data.indexOf('|');
        if (at < 0) continue;
        const range = document.createRange();
        range.setStart(node, at);
        range.setEnd(node, at + 1);
        return Math.round(range.getBoundingClientRect().left);
      }
      return null;
    });
  }, wide.length + 1);
  same(bars, Array(wide.length + 1).fill(bars[0]), 'every bar in the third column');
});

check('terminal view: a clicked link opens in the browser, and hovering names its address', async () => {
  const page = await openPage();
  const dialogs = [];
  page.on('dialog', (dialog) => {
    dialogs.push(dialog.message());
    void dialog.dismiss();
  });
  await startSession(page);
  // Followed links are recorded instead: the desk sends a followed web link to
  // the system's browser.
  await page.evaluate(() => {
    window.__opened = [];
    HTMLAnchorElement.prototype.click = function () {
      window.__opened.push([this.href, this.target, this.rel]);
    };
  });
  const { session, cols } = (await calls(page, 'spawn_torvin_terminal')).at(-1);
  // Row 0: a link the program marks (its text is not its address); row 1: an
  // address in plain text; row 2: a marked link to a local file.
  const output =
    '\x1b[2J\x1b[H\x1b]8;;https://example.com/login?code=1\x1b\\sign in\x1b]8;;\x1b\\\r\n' +
    'see https://example.org/docs for more\r\n' +
    '\x1b]8;;file:///etc/passwd\x1b\\a file\x1b]8;;\x1b\\\r\n';
  await page.evaluate(({ data, session }) => window.__emit('terminal-output', { stream: 'stdout', data, session }), { data: output, session });
  await eventually(() => terminalText(page), (t) => t.replace(/\u00a0/g, ' ').includes('a file'), 'the links printed');
  const screenBox = await page.locator('.terminal-wrap .xterm-screen').boundingBox();
  const rowHeight = (await page.locator('.terminal-wrap .xterm-rows > div').first().boundingBox()).height;
  const cell = (row, col) => ({ x: screenBox.x + (col + 0.5) * (screenBox.width / cols), y: screenBox.y + (row + 0.5) * rowHeight });
  const title = () => page.locator('.terminal-wrap .xterm').getAttribute('title');
  const opened = () => page.evaluate(() => window.__opened);
  const clickAt = async ({ x, y }) => {
    await page.mouse.move(x - 3, y);
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.up();
  };

  for (const [what, at, address] of [
    ['a marked link', cell(0, 2), 'https://example.com/login?code=1'],
    ['an address in the text', cell(1, 8), 'https://example.org/docs'],
  ]) {
    const before = (await opened()).length;
    await page.mouse.move(at.x - 3, at.y);
    await page.mouse.move(at.x, at.y);
    await eventually(title, address, `${what}: hovering names the address`);
    await clickAt(at);
    await eventually(async () => (await opened()).slice(before), [[address, '_blank', 'noopener noreferrer']], `${what}: followed on a click`);
    await page.mouse.move(screenBox.x + screenBox.width - 5, screenBox.y + screenBox.height - 5);
    await eventually(title, null, `${what}: the address goes with the pointer`);
  }
  const before = (await opened()).length;
  await clickAt(cell(2, 2));
  await page.waitForTimeout(200);
  same((await opened()).length, before, 'a marked link to a local file is not opened');
  same(dialogs, [], 'no dialog asks first');
});

check('terminal view: a paste whose text comes only as an insertion (a middle click) reaches the session', async () => {
  const page = await openPage();
  await startSession(page);
  const typed = async () => (await calls(page, 'write_torvin_terminal')).map((a) => a.data).join('');
  // What WebKitGTK does on a middle click: a paste event without text, then
  // the text inserted into the focused input field. Ctrl+Shift+V and the Edit
  // menu give a paste event with the text, which the widget sends itself.
  const paste = (text, carried) =>
    page.evaluate(
      ({ text, carried }) => {
        const input = document.querySelector('.terminal-wrap .xterm-helper-textarea');
        input.focus();
        const clipboardData = new DataTransfer();
        if (carried) clipboardData.setData('text/plain', text);
        input.dispatchEvent(new ClipboardEvent('paste', { clipboardData, bubbles: true, cancelable: true }));
        input.value += text;
        input.dispatchEvent(new InputEvent('input', { inputType: 'insertFromPaste', data: text, bubbles: true }));
        return input.value;
      },
      { text, carried },
    );
  for (const [what, text, carried, sent] of [
    ['the primary selection', 'git status\n', false, 'git status\r'],
    ['the clipboard', 'ls -la', true, 'ls -la'],
  ]) {
    const before = await typed();
    const left = await paste(text, carried);
    await eventually(async () => (await typed()).slice(before.length), sent, `${what}: sent once, as a paste`);
    if (!carried) same(left, '', `${what}: nothing left in the widget's input field`);
  }
  await page.close();
});

check('status view: cards, actions and the download link', async () => {
  const page = await openPage();
  await goTo(page, '状态');
  await eventually(() => page.locator('.content > .card').count(), 5, 'five cards');
  const cards = page.locator('.content > .card');
  same(await cards.evaluateAll((cs) => cs.map((c) => c.className)), ['card', 'card row', 'card', 'card', 'card'], 'card classes');
  same(await cards.nth(0).locator('h3').textContent(), 'Torvin 安装状态', 'install heading');
  same(await cards.nth(0).locator('p').textContent(), '当前启动来源：Desk 捆绑', 'source');
  same(await cards.nth(0).locator('.row > .status-ok').textContent(), '已安装 8.28.0', 'installed');
  same(await cards.nth(0).locator('.status-grid > div').allTextContents(), [`捆绑版本8.28.15`, `捆绑路径${LONG_PATH}`, '系统版本8.28.0', '系统路径/usr/local/bin/torvin'], 'install grid');
  const cell = await cards.nth(0).locator('.status-grid code').first().evaluate((el) => ({
    overflow: el.scrollWidth > el.clientWidth,
    ellipsis: getComputedStyle(el).textOverflow,
  }));
  same(cell, { overflow: true, ellipsis: 'ellipsis' }, 'long path cut with an ellipsis');
  same(await page.evaluate(() => document.querySelector('.content').scrollWidth <= document.querySelector('.content').clientWidth), true, 'no sideways scrolling');

  same(await cards.nth(1).textContent(), '版本更新npm 最新：8.29.0可更新到 8.29.0', 'version card');
  same(await cards.nth(1).locator('> .status-bad').textContent(), '可更新到 8.29.0', 'version card status');
  same(await cards.nth(2).locator('h3').textContent(), '诊断 Torvin 工作空间', 'doctor heading');
  same(await cards.nth(2).locator('p').textContent(), '检查当前捆绑包并记录诊断日志。', 'doctor text');
  same(await cards.nth(3).textContent(), '修复与更新 torvin运行 torvin 内置 repair；可从 npm 拉取最新版到用户环境（需网络）。修复检测并更新 torvin', 'repair card');
  same(await cards.nth(3).locator('button').evaluateAll((bs) => bs.map((b) => b.className)), ['btn btn-danger', 'btn'], 'repair classes');

  const desk = cards.nth(4);
  same(await desk.locator('.row').textContent(), 'Desk 客户端更新发现新版本 0.3.0建议更新', 'desk row');
  same(await desk.locator('.row .status-bad').textContent(), '建议更新', 'desk status');
  same(await desk.locator(':scope > p').textContent(), DESK.notes, 'notes');
  same(await desk.locator('.status-grid').getAttribute('class'), 'status-grid update-grid', 'update grid');
  same(await desk.locator('.status-grid > div').allTextContents(), ['当前版本0.2.2', '线上版本0.3.0', '平台macos', '文件大小50.0 MB', `SHA-256${DESK.sha256}`], 'update grid cells');
  same(await desk.locator('.status-grid > div').last().getAttribute('class'), 'wide', 'wide cell');
  const link = desk.locator('a');
  same([await link.getAttribute('class'), await link.getAttribute('href'), await link.textContent(), await link.getAttribute('target')], ['btn btn-primary', DESK.downloadUrl, '下载更新', null], 'download link');
  same(await styleOf(page, '.content a.btn', ['text-decoration-line', 'color']), { 'text-decoration-line': 'none', color: 'rgb(255, 255, 255)' }, 'link looks like a button');
  same((await link.boundingBox()).height, (await desk.locator('button').boundingBox()).height, 'link as tall as the button beside it');
  same(await desk.locator('button').allTextContents(), ['重新检测'], 'recheck');

  await button(page, '诊断').click();
  await eventually(() => cards.nth(2).locator('pre').textContent(), 'torvin doctor\n  node: ok\n  config: ok', 'doctor output');
  same(await text(page, '.content > .notice'), '诊断完成', 'doctor notice');
  await shoot(page, 'status', { width: 1280, height: 800 });
  await shoot(page, 'status', { width: 960, height: 600 });
  await page.locator('.content').evaluate((el) => el.scrollTo(0, el.scrollHeight));
  await shoot(page, 'status-desk-card', { width: 960, height: 600 });
  return page;
});

check('status view: unsafe download address and missing records', async () => {
  const page = await openPage({
    check_desk_update: { ok: { ...DESK, updateAvailable: false, latestVersion: '0.2.2', downloadUrl: 'javascript:alert(1)', notes: '', size: 0 } },
  });
  await goTo(page, '状态');
  const desk = page.locator('.content > .card').nth(4);
  await eventually(() => desk.locator('.row').textContent(), 'Desk 客户端更新当前已是最新版 0.2.2无需更新', 'desk row');
  same(await desk.locator('a').count(), 0, 'no link for a javascript: address');
  same(await desk.locator('button').evaluateAll((bs) => bs.map((b) => [b.textContent, b.disabled])), [['暂无可下载版本', true], ['重新检测', false]], 'disabled download button');
  same(await desk.locator(':scope > p').count(), 0, 'no notes paragraph');
  same(await desk.locator('.status-grid > div').nth(3).textContent(), '文件大小未知', 'size unknown');
  await page.close();

  const empty = await openPage({
    get_torvin_info: { hold: true },
    check_desk_update: { err: 'error sending request' },
    get_ghostty_info: { hold: true },
    get_assistant_profiles: { hold: true },
    get_workspace_cwd: { hold: true },
  });
  await goTo(empty, '状态');
  await eventually(() => texts(empty, '.content > .card .status-grid > div'), [
    '捆绑版本检测中…', '捆绑路径检测中…', '系统版本未检测到', '系统路径PATH 中没有 torvin',
    '当前版本检测中…', '线上版本未获取到', '平台检测中…', '文件大小未知', 'SHA-256未提供',
  ], 'fallback cells');
  same(await empty.locator('.content > .card').nth(0).locator('.row').textContent(), 'Torvin 安装状态当前启动来源：检测中检测中…', 'install fallbacks');
  same(await empty.locator('.content > .card').nth(4).locator('.row').textContent(), 'Desk 客户端更新当前已是最新版 无需更新', 'desk fallbacks');
  same(await text(empty, '.topbar'), 'Torvin Desktorvin …刷新', 'top bar fallback');
  await shoot(empty, 'status-empty', { width: 960, height: 600 });
  return empty;
});

check('status view: no CLI found and no download site configured', async () => {
  const page = await openPage({
    get_torvin_info: {
      ok: { ...TORVIN, path: 'torvin', activeSource: '系统 PATH', installedAvailable: false, installedVersion: null, installedPath: null },
    },
    check_desk_update: {
      ok: { ...DESK, latestVersion: null, updateAvailable: false, downloadUrl: null, sha256: null, size: null, notes: null, siteConfigured: false },
    },
  });
  await goTo(page, '状态');
  const desk = page.locator('.content > .card').nth(4);
  await eventually(() => desk.locator('.row').textContent(), 'Desk 客户端更新当前版本 0.2.2，未检查更新未配置下载站点', 'desk row');
  same(
    await page.locator('.content > .card').nth(0).locator(':scope > p.status-bad').textContent(),
    '未找到 torvin CLI：请将 torvin 安装到 PATH 中，或用环境变量 TORVIN_BIN 指定它。',
    'missing CLI said plainly',
  );
  same(await page.locator('.content > .notice').count(), 0, 'no failure notice');
  same(await desk.locator('button').evaluateAll((bs) => bs.map((b) => [b.textContent, b.disabled])), [['暂无可下载版本', true], ['重新检测', false]], 'nothing to download');
  await button(page, '重新检测').click();
  await eventually(() => text(page, '.content > .notice'), '刷新状态完成', 'refresh succeeds');
  same(await text(page, '.topbar .pills'), '刷新', 'no desk update pill');
  await shoot(page, 'status-no-download-site', { width: 1280, height: 800 });
  return page;
});

check('settings view: sections, switches and the provider form', async () => {
  const page = await openPage({ update_permissions: { hold: true } });
  await goTo(page, '设置');
  const sections = page.locator('.content button.btn').filter({ hasNotText: '保存' });
  same(await page.locator('.content > .settings > nav > button').evaluateAll((bs) => bs.map((b) => [b.textContent, b.className, b.getAttribute('aria-current')])), [
    ['权限', 'btn btn-primary', 'true'], ['浏览器', 'btn', null], ['通知', 'btn', null], ['辅助功能', 'btn', null], ['电脑操控', 'btn', null], ['工作空间依赖', 'btn', null], ['助手 Provider', 'btn', null],
  ], 'section buttons');
  ok((await sections.first().boundingBox()).width === 200, 'section column is 200 wide');
  same(await page.locator('.content .card.row').evaluateAll((cs) => cs.map((c) => [c.querySelector('h3').textContent, c.querySelector('p').textContent, c.querySelector('.toggle').className, c.querySelector('.toggle').getAttribute('aria-label'), c.querySelector('.toggle').getAttribute('aria-pressed')])), [
    ['默认权限', '工作区内读写；额外权限需请求', 'toggle on', '切换到默认权限', 'true'],
    ['自动审核', '自动审核低风险权限请求', 'toggle', '切换到自动审核', 'false'],
    ['完全访问权限', '无需批准编辑任意文件并运行联网命令（高风险）', 'toggle', '切换到完全访问权限', 'false'],
  ], 'permission cards');
  await page.getByRole('button', { name: '切换到自动审核' }).click();
  same(await page.locator('.toggle').evaluateAll((ts) => ts.map((t) => [t.className, t.disabled])), [['toggle', true], ['toggle on', true], ['toggle', true]], 'switch moved and disabled while saving');
  same(await calls(page, 'update_permissions'), [{ mode: 'trustedOps' }], 'mode saved');
  await page.evaluate(() => window.__release('update_permissions', { err: '无法写入 settings.json' }));
  await eventually(() => text(page, '.content > .notice'), '保存权限设置失败：无法写入 settings.json', 'failure notice');
  same(await page.locator('.toggle.on').getAttribute('aria-label'), '切换到自动审核', 'switch stays put');
  await shoot(page, 'settings-permissions', { width: 960, height: 600 });

  await button(page, '浏览器').click();
  same(await page.locator('.content .card.row').textContent(), '浏览器允许 torvin 控制 Chrome 扩展与内置浏览能力。', 'browser card');
  await page.getByRole('button', { name: '切换浏览器能力' }).click();
  await eventually(() => page.locator('.toggle').getAttribute('aria-pressed'), 'false', 'browser switched off');
  same(await calls(page, 'update_browser_enabled'), [{ enabled: false }], 'browser saved');

  // The desktop notifications: on as the desk remembers them, off with the switch.
  await button(page, '通知').click();
  await eventually(() => page.getByRole('button', { name: '切换桌面通知' }).getAttribute('aria-pressed'), 'true', 'notifications shown on');
  same(await calls(page, 'get_terminal_notifications'), [{}], 'notifications asked for');
  same(await text(page, '.content .card.row h3'), '桌面通知', 'notifications card');
  await page.getByRole('button', { name: '切换桌面通知' }).click();
  await eventually(() => page.getByRole('button', { name: '切换桌面通知' }).getAttribute('aria-pressed'), 'false', 'notifications switched off');
  same(await calls(page, 'set_terminal_notifications'), [{ enabled: false }], 'notifications saved');
  await shoot(page, 'settings-notifications', { width: 960, height: 600 });
  await page.setViewportSize({ width: 1280, height: 800 });

  await button(page, '电脑操控').click();
  same(await page.locator('.content .card p').textContent(), '任意应用 · Computer Use MCP（macOS）。通过 torvin 会话启用 --computer-use-mcp。', 'computer card');
  same(await page.locator('.content .card p code').textContent(), '--computer-use-mcp', 'flag in code');

  await button(page, '工作空间依赖').click();
  same(await page.locator('.content .card').textContent(), `工作空间依赖项捆绑 torvin 路径：${LONG_PATH}捆绑 torvin 版本：8.28.15系统 torvin：/usr/local/bin/torvin`, 'deps card');

  await button(page, '助手 Provider').click();
  same(await text(page, '.content .card .notice.notice-ok'), '已保存 API Key。重新填写 API Key 后会覆盖当前密钥。', 'saved-key notice');
  same(await page.locator('.field').evaluateAll((fs) => fs.map((f) => [f.querySelector('span').textContent, f.querySelector('input').type, f.querySelector('input').value, f.querySelector('input').placeholder])), [
    ['名称', 'text', 'Default', ''],
    ['API URL', 'text', 'https://api.openai.com/v1', ''],
    ['Model', 'text', 'gpt-4o-mini', ''],
    ['API Key', 'password', '', '已保存（留空保持不变）'],
  ], 'provider fields');
  await page.locator('.field input[type=password]').fill('sk-test-123');
  await page.locator('.field input').nth(2).fill('gpt-4.1-mini');
  await button(page, '保存').click();
  await eventually(() => calls(page, 'save_assistant_profile'), [{ profile: { id: PROFILE.id, name: 'Default', apiUrl: 'https://api.openai.com/v1', model: 'gpt-4.1-mini', apiKey: 'sk-test-123' } }], 'profile saved');
  await eventually(() => text(page, '.content > .notice'), '保存 Provider完成', 'save notice');
  await shoot(page, 'settings-provider', { width: 1280, height: 800 });
  await shoot(page, 'settings-provider', { width: 960, height: 600 });
  return page;
});

// Looks belong in the stylesheet, where each is written once: no view element
// carries a style attribute (the terminal widget styles its own rows; left out).
check('views carry no inline styles', async () => {
  const page = await openPage({
    get_torvin_info: { ok: { ...TORVIN, path: 'torvin', installedAvailable: false, activeSource: '系统 PATH' } },
    check_desk_update: { ok: { ...DESK, updateAvailable: false, siteConfigured: false } },
    get_assistant_profiles: { ok: [] },
  });
  const styled = () =>
    page.evaluate(() =>
      [...document.querySelectorAll('#root [style]')]
        .filter((el) => !el.closest('.xterm'))
        .map((el) => `${el.tagName.toLowerCase()}.${el.className} style="${el.getAttribute('style')}"`),
    );
  const seen = [];
  const look = async (where) => seen.push(...(await styled()).map((s) => `${where}: ${s}`));
  await button(page, '读取配置摘要').click();
  await eventually(() => page.locator('.messages .msg').count(), 1, 'a message');
  await look('assistant');
  await goTo(page, '终端');
  await page.waitForSelector('.xterm-rows');
  await look('terminal');
  await goTo(page, '设置');
  for (const section of ['权限', '浏览器', '电脑操控', '工作空间依赖', '助手 Provider']) {
    await button(page, section).click();
    await look(`settings ${section}`);
  }
  await goTo(page, '状态');
  await button(page, '诊断').click();
  await page.waitForSelector('.content pre');
  await look('status');
  same(seen, [], 'styled elements');
  return page;
});

check('refresh: busy caption, and ignored while another action runs', async () => {
  const page = await openPage({ run_torvin_doctor: { hold: true } });
  await goTo(page, '状态');
  await eventually(() => page.locator('.content > .card').count(), 5, 'status view');
  const before = (await calls(page, 'get_torvin_info')).length;
  await button(page, '诊断').click();
  await button(page, '刷新').click();
  same((await calls(page, 'get_torvin_info')).length, before, 'refresh ignored while busy');
  same(await text(page, '.content > .notice'), '诊断中…', 'notice unchanged');
  await page.evaluate(() => window.__release('run_torvin_doctor', { err: 'doctor exited with status 1' }));
  await eventually(() => text(page, '.content > .notice'), '诊断失败：doctor exited with status 1', 'doctor failure');
  same(await classOf(page, '.content > .notice'), 'notice', 'failure style');
  await button(page, '刷新').click();
  await eventually(() => text(page, '.content > .notice'), '刷新状态完成', 'refresh done');
  same((await calls(page, 'get_torvin_info')).length, before + 1, 'refresh ran');
  return page;
});

// Run.

async function main() {
  if (!existsSync(join(DIST, 'index.html'))) throw new Error(`no built page in ${DIST}: run "npm run build" first`);
  if (!existsSync(CHROMIUM)) throw new Error(`no Chromium at ${CHROMIUM} (Debian package "chromium")`);
  mkdirSync(SHOTS, { recursive: true });
  server = await serveDist(DIST);
  const profile = mkdtempSync(join(tmpdir(), 'torvin-desk-page-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: { width: 1280, height: 800 },
  });
  let passed = 0;
  let failed = 0;
  for (const { name, fn } of checks) {
    let page;
    try {
      page = await fn();
      const problems = page?.problems ?? [];
      if (problems.length) fail(problems.join('; '));
      const csp = page ? await page.evaluate(() => window.__cspViolations) : [];
      if (csp.length) fail(`content-security policy: ${csp.join('; ')}`);
      passed++;
      console.log(`  ok  ${name}`);
    } catch (error) {
      failed++;
      console.log(`FAIL  ${name}\n      ${error instanceof Failure ? error.message : error.stack}`);
    } finally {
      await page?.close().catch(() => {});
    }
  }
  await context.close();
  await server.close();
  rmSync(profile, { recursive: true, force: true });
  console.log(`\nbrowser checks: ${passed} passed, ${failed} failed (screenshots in ${SHOTS})`);
  process.exitCode = failed ? 1 : 0;
}

main().catch((error) => {
  console.error(error instanceof Error ? error.message : error);
  console.log('\nbrowser checks: 0 passed, 1 failed');
  process.exitCode = 1;
});
