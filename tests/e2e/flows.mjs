// The flows a user goes through in the desk, each checked on screen and, where
// it writes anything, on disk.
import { existsSync, readFileSync, readdirSync, statSync } from 'node:fs';
import { basename, join, resolve } from 'node:path';
import { ENTER, SEEDED_GLOBAL, SEEDED_SETTINGS, Sandbox } from './desk.mjs';
import { ok, same, sleep } from './harness.mjs';
import { FAIL_BODY, FAIL_MARKER, NPM_LATEST, SLOW_SITE_MS } from './services.mjs';

const REPO = resolve(import.meta.dirname, '../..');
const STAND_IN = join(REPO, 'bundles/torvin/dist/cli.js');
const STAND_IN_VERSION = '0.0.0-dev';
const DESK_VERSION = '0.2.2';

const readJson = (path) => JSON.parse(readFileSync(path, 'utf8'));

// caption -> value of every cell of the status grids now shown.
function gridCells(page) {
  return page.js(`
    const cells = {};
    for (const cell of document.querySelectorAll('.status-grid > div')) {
      cells[cell.querySelector('small')?.textContent] = cell.querySelector('strong, code')?.textContent;
    }
    return cells;`);
}

async function untilStatusLoaded(page) {
  await page.until(
    `return document.querySelector('.topbar')?.textContent.includes(arguments[0])`,
    [`torvin ${STAND_IN_VERSION}`],
    'the CLI status in the top bar',
    30000,
  );
}

// ---- Status view --------------------------------------------------------------

export async function statusView(page, { sandbox, services }) {
  await untilStatusLoaded(page);
  await page.show('状态');
  await page.until(`return document.body.textContent.includes('发现新版本 0.3.0')`, [], 'the manifest in the desk card');
  const top = await page.text('.topbar');
  ok(top.includes(` · torvin 可更新 → ${NPM_LATEST}`), `top bar: ${top}`);
  ok(top.includes('Desk 更新 0.3.0'), `top bar pill: ${top}`);

  const view = await page.text('.content');
  ok(view.includes('当前启动来源：Desk 捆绑'), `source: ${view}`);
  ok(view.includes('未检测到系统安装'), 'no CLI on PATH');
  ok(view.includes(`npm 最新：${NPM_LATEST}`) && view.includes(`可更新到 ${NPM_LATEST}`), 'registry version');
  ok(view.includes(services.manifest.notes), 'manifest notes');
  same(
    await gridCells(page),
    {
      捆绑版本: STAND_IN_VERSION,
      捆绑路径: STAND_IN,
      系统版本: '未检测到',
      系统路径: 'PATH 中没有 torvin',
      当前版本: DESK_VERSION,
      线上版本: '0.3.0',
      平台: 'macos',
      文件大小: '1.5 MB',
      'SHA-256': services.manifest.downloads.macos.zeprin.sha256,
    },
    'status cells',
  );
  const link = await page.js(`const a = document.querySelector('.content a.btn'); return a && { href: a.getAttribute('href'), text: a.textContent, cls: a.className }`);
  same(link, { href: services.manifest.downloads.macos.zeprin.url, text: '下载更新', cls: 'btn btn-primary' }, 'download link');
  await page.screenshot('status');
  await page.js(`document.querySelector('.content').scrollTop = 1e6; return null`);
  await page.screenshot('status-desk-update');
  await page.js(`document.querySelector('.content').scrollTop = 0; return null`);
}

export async function doctor(page, { sandbox }) {
  await page.show('状态');
  await page.click('.content button.btn', '诊断');
  await page.untilNotice('诊断完成', 30000);
  const output = await page.text('.content pre');
  ok(output?.startsWith('torvin doctor (development stand-in)\n'), `doctor output: ${output}`);
  ok(output.includes(`- config dir: ${sandbox.config}\n`), `the CLI got the configuration directory: ${output}`);
  same((await page.notice()).ok, true, 'success style');
  await page.screenshot('status-doctor');
}

// ---- Terminal view and workspace ---------------------------------------------

export async function workspace(page, { sandbox }) {
  await page.show('终端');
  await page.type('.terminal-cwd', sandbox.workspace, { clear: true });
  await page.click('.terminal-controls button', '设定');
  await page.untilNotice('保存工作区完成');
  same(readJson(join(sandbox.deskDir, 'workspace.json')), { cwd: sandbox.workspace }, 'workspace.json');
  same(await page.text('.terminal-title'), `torvin · ${basename(sandbox.workspace)}`, 'terminal title');
  same(await page.js(`return document.querySelector('.terminal-cwd').value`), sandbox.workspace, 'path field after reload');
}

const statusLine = (page) => page.text('.terminal-statuses span span');

export async function terminal(page, { sandbox }) {
  await page.show('终端');
  await page.untilTerminalShows(/^Torvin Desk 内置终端已就绪。/, 'the greeting');

  // Start: the progress notice, then done; the CLI's banner shows it runs in
  // the desk and in the workspace.
  await page.recordNotices();
  await page.click('.terminal-controls button', '启动 torvin');
  await page.untilNotice('启动 torvin 终端完成');
  same(await page.recordedNotices(), ['启动 torvin 终端中…', '启动 torvin 终端完成'], 'notices while starting');
  await page.untilTerminalShows(/\(in Torvin Desk\)$/, 'the CLI banner');
  await page.untilTerminalShows(new RegExp(`^cwd: ${sandbox.workspace.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`), 'the workspace as cwd');
  same(await statusLine(page), '运行中', 'status while running');

  // A typed line reaches the CLI and its answer reaches the widget.
  await page.typeInTerminal(`hello 桌面${ENTER}`);
  await page.untilTerminalShows(/^> you said: hello 桌面$/, "the CLI's answer");
  await page.screenshot('terminal');

  // Stop.
  await page.click('.terminal-controls button', '停止');
  await page.untilNotice('停止 torvin 终端完成');
  await page.untilTerminalShows(/^\[已停止 torvin 会话\]$/, 'the stop line');
  same(await statusLine(page), '未启动', 'status after stop');

  // Restart, and let the CLI end by itself.
  await page.click('.terminal-controls button', '启动 torvin');
  await page.untilNotice('启动 torvin 终端完成');
  await page.until(`return document.querySelector('.terminal-statuses span span')?.textContent === '运行中'`, [], 'running again');
  // The widget was cleared for the new session: it starts again with the start line.
  await page.untilTerminalShows(
    (r) => r[0] === '正在启动 torvin…' && r[1]?.endsWith('(in Torvin Desk)') && !r.some((row) => row.includes('you said')),
    'a cleared widget with the new banner',
  );
  await page.typeInTerminal(`exit${ENTER}`);
  await page.untilTerminalShows(/^\[torvin 会话已退出\]$/, 'the exit notice');
  await page.until(`return document.querySelector('.terminal-statuses span span')?.textContent === '未启动'`, [], 'the status back to 未启动');
  same(
    await page.js(`return [...document.querySelectorAll('.terminal-controls button')].map((b) => [b.textContent, b.disabled])`),
    [['启动 torvin', false], ['停止', true], ['用 Ghostty 打开', false], ['清空', false], ['设定', false]],
    'controls when idle again',
  );
  await page.screenshot('terminal-ended');
}

export async function ghostty(page, { sandbox }) {
  await page.show('终端');
  await page.until(`return document.querySelector('.terminal-statuses')?.textContent.includes('Ghostty：已检测到')`, [], 'the fake Ghostty found');
  await page.click('.terminal-controls button', '用 Ghostty 打开');
  await page.untilNotice('用 Ghostty 启动 torvin完成');
  const until = Date.now() + 10000;
  while (!existsSync(sandbox.ghosttyLog) && Date.now() < until) await sleep(50);
  const argv = readFileSync(sandbox.ghosttyLog, 'utf8').split('\0').slice(0, -1);
  same(argv.slice(0, 3), ['-e', 'sh', '-lc'], 'Ghostty arguments');
  ok(argv[3].startsWith(`cd -- '${sandbox.workspace}' && export TORVIN_DESK=1 && export BRISAL_CODE_ENTRYPOINT=torvin-desk && `), `script: ${argv[3]}`);
  ok(argv[3].endsWith(` '${STAND_IN}'`), `script runs the CLI: ${argv[3]}`);
}

// ---- Settings view -------------------------------------------------------------

const toggles = (page) =>
  page.js(`return [...document.querySelectorAll('.content .toggle')].map((t) => [t.getAttribute('aria-label'), t.classList.contains('on')])`);

export async function settings(page, { sandbox }) {
  await page.show('设置');
  same(
    await toggles(page),
    [['切换到默认权限', true], ['切换到自动审核', false], ['切换到完全访问权限', false]],
    'a fresh page starts on the default mode',
  );
  await page.click('.content .toggle[aria-label="切换到自动审核"]');
  await page.untilNotice('保存权限设置完成');
  same(
    await toggles(page),
    [['切换到默认权限', false], ['切换到自动审核', true], ['切换到完全访问权限', false]],
    'switches after the choice',
  );
  same(
    readJson(join(sandbox.config, 'settings.json')),
    { ...SEEDED_SETTINGS, permissions: { ...SEEDED_SETTINGS.permissions, defaultMode: 'trustedOps' } },
    'settings.json',
  );
  await page.screenshot('settings');

  await page.click('.content button.btn', '浏览器');
  same(await toggles(page), [['切换浏览器能力', true]], 'browser switch on at first');
  await page.click('.content .toggle[aria-label="切换浏览器能力"]');
  await page.untilNotice('保存浏览器设置完成');
  same(await toggles(page), [['切换浏览器能力', false]], 'browser switch off');
  same(readJson(join(sandbox.config, '.torvin.json')), { ...SEEDED_GLOBAL, brisalInChromeDefaultEnabled: false }, '.torvin.json');
}


async function fieldValues(page) {
  return page.js(`
    const fields = {};
    for (const field of document.querySelectorAll('.content label.field')) {
      const input = field.querySelector('input');
      fields[field.querySelector('span').textContent] = { value: input.value, placeholder: input.placeholder, type: input.type };
    }
    return fields;`);
}

async function typeInField(page, caption, text) {
  // Marks the input so that the driver can be pointed at it by a plain selector.
  await page.js(
    `document.querySelectorAll('[data-e2e-field]').forEach((e) => e.removeAttribute('data-e2e-field'));
     const field = [...document.querySelectorAll('.content label.field')].find((f) => f.querySelector('span').textContent === arguments[0]);
     field.querySelector('input').setAttribute('data-e2e-field', '');
     return null;`,
    [caption],
  );
  await page.type('[data-e2e-field]', text, { clear: true });
}

export const API_KEY = 'sk-e2e-0123456789abcdef';
export const MODEL = 'e2e-model';

export async function provider(page, { sandbox, services }) {
  await page.show('设置');
  await page.click('.content button.btn', '助手 Provider');
  const fresh = await fieldValues(page);
  same(fresh['API Key'], { value: '', placeholder: '输入 API Key', type: 'password' }, 'key field on a fresh installation');
  same(await page.text('.card .notice'), null, 'no saved-key notice yet');
  // No session bus here: the key goes to a file, and the view says so.
  same(await page.text('.content .key-storage'), 'API Key 保存位置：本机文件（未加密）', 'where the key is kept');

  await typeInField(page, 'API URL', services.chatBase);
  await typeInField(page, 'Model', MODEL);
  await typeInField(page, 'API Key', API_KEY);
  await page.click('.content .btn-primary', '保存');
  await page.untilNotice('保存 Provider完成');

  const store = readJson(join(sandbox.deskDir, 'desk-assistant-v1.json'));
  same(store.profiles.length, 1, 'profiles stored');
  const [profile] = store.profiles;
  same(store.active_profile_id, profile.id, 'the new profile is active');
  same([profile.name, profile.model], ['Default', MODEL], 'stored profile');
  ok(!readFileSync(join(sandbox.deskDir, 'desk-assistant-v1.json'), 'utf8').includes(API_KEY), 'the key stays out of the store');
  const keyDir = join(sandbox.deskDir, 'credentials', 'assistant');
  same(readdirSync(keyDir), [`${profile.id}.key`], 'one key file');
  same(statSync(join(keyDir, `${profile.id}.key`)).mode & 0o777, 0o600, 'key file mode');
  same(statSync(keyDir).mode & 0o077, 0, 'key directory closed to others');
  same(readFileSync(join(keyDir, `${profile.id}.key`), 'utf8'), API_KEY, 'key file content');

  await page.until(`return document.querySelector('.card .notice.notice-ok') !== null`, [], 'the saved-key notice');
  same(await page.text('.card .notice.notice-ok'), '已保存 API Key。重新填写 API Key 后会覆盖当前密钥。', 'saved-key notice');
  same(
    await fieldValues(page),
    {
      名称: { value: 'Default', placeholder: '', type: 'text' },
      'API URL': { value: services.chatBase, placeholder: '', type: 'text' },
      Model: { value: MODEL, placeholder: '', type: 'text' },
      // The form already carried this profile's id (the start load's default
      // profile, which the save kept), so the typed key stays in the field.
      'API Key': { value: API_KEY, placeholder: '已保存（留空保持不变）', type: 'password' },
    },
    'the form shows the saved profile',
  );
  await page.screenshot('settings-provider');
}

// The same first save with the desktop's keyring on the session bus: the view
// says so before and after, the key is in the keyring and no file is written.
export async function providerInKeyring(page, { sandbox, services, keyring }) {
  await page.show('设置');
  await page.click('.content button.btn', '助手 Provider');
  await page.until(`return document.querySelector('.content .key-storage') !== null`, [], 'where the key is kept');
  same(await page.text('.content .key-storage'), 'API Key 保存位置：系统钥匙环', 'where a key will be kept');
  await typeInField(page, 'API URL', services.chatBase);
  await typeInField(page, 'API Key', API_KEY);
  await page.click('.content .btn-primary', '保存');
  await page.untilNotice('保存 Provider完成');
  await page.until(`return document.querySelector('.card .notice.notice-ok') !== null`, [], 'the saved-key notice');
  same(await page.text('.content .key-storage'), 'API Key 保存位置：系统钥匙环', 'where the key is kept');

  const store = readJson(join(sandbox.deskDir, 'desk-assistant-v1.json'));
  const [profile] = store.profiles;
  same(keyring.lookup(profile.id), API_KEY, 'the key in the keyring under the desk\'s attributes');
  ok(!existsSync(join(sandbox.deskDir, 'credentials', 'assistant', `${profile.id}.key`)), 'no key file');
  await page.screenshot('settings-provider-keyring');
}

// ---- Assistant view ------------------------------------------------------------

const bubbles = (page) =>
  page.js(`return [...document.querySelectorAll('.sidebar .messages .msg')].map((m) => [m.classList[1], m.textContent])`);

async function send(page, message) {
  const before = (await bubbles(page)).length;
  await page.type('.composer textarea', `${message}${ENTER}`);
  await page.until(`return document.querySelectorAll('.sidebar .messages .msg').length >= arguments[0]`, [before + 2], 'the reply bubble', 20000);
  return (await bubbles(page)).slice(before);
}

export async function assistant(page, { sandbox, services }) {
  await page.show('助手');
  same(await page.texts('.sidebar-header .pill'), [sandbox.workspace, MODEL], 'sidebar pills');
  same(await page.text('.sidebar .notice'), null, 'no missing-key notice');
  services.chatRequests.length = 0;

  same(await send(page, '你好'), [['user', '你好'], ['assistant', '收到(chat)：你好']], 'chat bubbles');
  same(await page.js(`return document.querySelector('.composer textarea').value`), '', 'composer emptied');

  await page.click('.sidebar button.btn', 'Agent');
  same(await send(page, '看看工作区'), [['user', '看看工作区'], ['assistant', '收到(agent)：看看工作区']], 'agent bubbles');

  const [chat, agent] = services.chatRequests;
  same(chat.authorization, `Bearer ${API_KEY}`, 'the saved key is sent');
  same(chat.body.model, MODEL, 'model sent');
  const system = agent.body.messages[0].content;
  ok(system.includes(`\n\n工作区: ${sandbox.workspace}\n文件样本:\n`), `workspace block: ${system}`);
  ok(/\nsrc\/main\.ts(\n|$)/.test(system) && system.includes('README.md'), `file sample: ${system}`);
  ok(system.includes('- defaultMode: trustedOps') && system.includes('- 浏览器默认: false'), `settings block: ${system}`);

  // A failing service ends as an error bubble; the notice line is not touched.
  const noticeBefore = await page.notice();
  same(
    await send(page, `出错 ${FAIL_MARKER}`),
    [['user', `出错 ${FAIL_MARKER}`], ['assistant', `错误: API 500 Internal Server Error: ${FAIL_BODY}`]],
    'failure bubble',
  );
  same(await page.notice(), noticeBefore, 'notice unchanged by a failed chat');
  await page.screenshot('assistant');
}

// ---- Offline -------------------------------------------------------------------

export async function offline(page, { sandbox }) {
  await page.until(`return document.querySelector('.content > .notice')?.textContent.startsWith('初始化失败：')`, [], 'the start-load failure notice', 40000);
  const notice = await page.notice();
  same(notice.ok, false, `error style of ${JSON.stringify(notice)}`);
  await untilStatusLoaded(page);
  same(await page.texts('.sidebar-header .pill'), [sandbox.home, 'gpt-4o-mini'], 'sidebar pills filled without the download site');
  await page.show('状态');
  const cells = await gridCells(page);
  same(
    [cells.捆绑版本, cells.捆绑路径, cells.当前版本, cells.线上版本, cells.文件大小, cells['SHA-256']],
    [STAND_IN_VERSION, STAND_IN, '检测中…', '未获取到', '未知', '未提供'],
    'status cells offline',
  );
  ok((await page.text('.content')).includes(`npm 最新：${NPM_LATEST}`), 'the registry still answered');
  same(
    await page.js(`const b = [...document.querySelectorAll('.content button')].find((x) => x.textContent === '暂无可下载版本'); return b ? b.disabled : null`),
    true,
    'no download offered',
  );
  await page.show('终端');
  same(await page.js(`return document.querySelector('.terminal-cwd').value`), sandbox.home, 'workspace path filled');
  await page.show('状态');
  await page.screenshot('offline-status');
}

// A download site that answers only after the start: the rest of the start
// load is shown without it, and the desk asks it once. The desk's own start
// already asked, so the page's call waits for that answer instead of asking
// again.
export async function slowSite(page, { sandbox, services }) {
  await untilStatusLoaded(page);
  same(await page.texts('.sidebar-header .pill'), [sandbox.home, 'gpt-4o-mini'], 'sidebar pills filled');
  await page.until(
    `return document.querySelector('.topbar')?.textContent.includes('Desk 更新 0.3.0')`,
    [],
    'the desk update from the slow site',
    SLOW_SITE_MS + 20000,
  );
  same(services.slowSiteRequests.length, 1, 'requests to the download site');
}

// ---- Terminal session across views, and a flood -------------------------------

// A CLI for the flows below: "later" prints a line a second later, "bye"
// ends the CLI a second later, "flood <n>" writes n numbered lines of 110
// bytes, "size" prints its terminal's size (and on a terminal each change of
// it); anything else is echoed.
export const SESSION_FIXTURE = `#!/usr/bin/env node
if (process.argv[2] === '--version') { console.log('0.0.0-e2e'); process.exit(0); }
process.stdout.write('e2e fixture ready\\n');
const size = () => process.stdout.rows + ' ' + process.stdout.columns;
if (process.stdout.isTTY) process.stdout.on('resize', () => process.stdout.write('resized: ' + size() + '\\n'));
let pending = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => {
  pending += chunk;
  let nl;
  while ((nl = pending.search(/[\\r\\n]/)) >= 0) {
    const line = pending.slice(0, nl).trim();
    pending = pending.slice(nl + 1);
    if (line === 'later') setTimeout(() => process.stdout.write('printed while away\\n'), 1000);
    else if (line === 'bye') setTimeout(() => process.exit(0), 1000);
    else if (line.startsWith('flood ')) flood(Number(line.slice(6)));
    else if (line === 'size') process.stdout.write('size: ' + size() + '\\n');
    else if (line === 'links') process.stdout.write('\\x1b]8;;https://example.com/e2e-marked\\x1b\\\\marked link\\x1b]8;;\\x1b\\\\ and https://example.org/e2e-plain\\n');
    else if (line) process.stdout.write('echo: ' + line + '\\n');
  }
});
function flood(count) {
  const filler = 'x'.repeat(100);
  let n = 0;
  const more = () => {
    while (n < count) {
      let block = '';
      for (let i = 0; i < 512 && n < count; i++, n++) block += 'L' + String(n).padStart(8, '0') + ' ' + filler + '\\n';
      if (!process.stdout.write(block)) return process.stdout.once('drain', more);
    }
    process.stdout.write('FLOOD DONE\\n');
  };
  more();
}
`;

export async function sessionAcrossViews(page) {
  await page.show('终端');
  await page.click('.terminal-controls button', '启动 torvin');
  await page.untilTerminalShows(/^e2e fixture ready$/, 'the fixture CLI');
  await page.typeInTerminal(`before leaving${ENTER}`);
  await page.untilTerminalShows(/^echo: before leaving$/, 'the echo');

  // Output printed while another view is shown is there on return.
  await page.typeInTerminal(`later${ENTER}`);
  await page.show('状态');
  await sleep(1800);
  await page.show('终端');
  await page.untilTerminalShows(
    (rows) => rows.includes('echo: before leaving') && rows.includes('printed while away'),
    'the output of before and while away',
  );
  same(await statusLine(page), '运行中', 'still running');

  // A CLI that ends while another view is shown is not "运行中" on return.
  await page.typeInTerminal(`bye${ENTER}`);
  await page.show('设置');
  await sleep(1800);
  await page.show('终端');
  same(await statusLine(page), '未启动', 'the status after the CLI ended away');
  await page.untilTerminalShows(/^\[torvin 会话已退出\]$/, 'the exit notice');
  same(
    await page.js(`return [...document.querySelectorAll('.terminal-controls button')].map((b) => [b.textContent, b.disabled]).slice(0, 2)`),
    [['启动 torvin', false], ['停止', true]],
    'start offered again',
  );
}

export async function floodInOrder(page) {
  // More than the widget's own buffer (50 MB of unparsed text, past which it
  // drops what it is given): every line must be parsed, once, in order.
  const LINES = 480_000; // 111 bytes each: 53.3 MB
  await page.show('终端');
  await page.click('.terminal-controls button', '启动 torvin');
  await page.untilNotice('启动 torvin 终端完成');
  await page.js(`
    const seen = (window.__e2eFlood = { bytes: 0, next: 0, fault: null, done: false });
    let tail = '';
    window.__torvinDeskTrace = (stage, payload) => {
      if (stage !== 'parsed' || typeof payload?.data !== 'string') return;
      const lines = (tail + payload.data).split('\\n');
      tail = lines.pop();
      for (const line of lines) {
        if (line === 'FLOOD DONE') seen.done = true;
        if (!line.startsWith('L')) continue;
        seen.bytes += line.length + 1;
        const n = Number(line.slice(1, 9));
        if (n !== seen.next && !seen.fault) seen.fault = 'line ' + n + ' where ' + seen.next + ' was due';
        seen.next = n + 1;
      }
    };
    return null;`);
  await page.typeInTerminal(`flood ${LINES}${ENTER}`);
  const result = await page.until('const s = window.__e2eFlood; return s.done || s.fault ? s : null', [], 'the end of the flood', 420000);
  await page.js('delete window.__torvinDeskTrace; return null');
  same({ fault: result.fault, next: result.next, bytes: result.bytes }, { fault: null, next: LINES, bytes: LINES * 111 }, 'every line once, in order');
  await page.untilTerminalShows(/^FLOOD DONE$/, 'the end of the flood on screen');
}

export async function pseudoTerminalSize(page) {
  // The program on a pseudo-terminal is given the rows the widget shows, also
  // when the start's own notice has shortened the frame meanwhile, and again
  // whenever the window changes.
  await page.show('终端');
  if (await page.js(`return !document.querySelectorAll('.terminal-controls button')[1].disabled`)) {
    await page.click('.terminal-controls button', '停止');
    await page.untilNotice('停止 torvin 终端完成');
  }
  await page.js(`document.querySelector('.terminal-mode input').click(); return null`);
  await page.until(`return document.querySelector('.terminal-mode input').checked`, [], 'the pseudo-terminal mode chosen');
  await page.click('.terminal-controls button', '启动 torvin');
  await page.untilTerminalShows(/^e2e fixture ready$/, 'the fixture CLI');
  // The rows the CLI last reported with `label`, or NaN before it has.
  const reported = (rows, label) => Number(rows.findLast((r) => r.startsWith(`${label}: `))?.split(' ')[1]);
  const widgetRows = async () => (await page.terminalRows()).length;
  await page.typeInTerminal(`size${ENTER}`);
  const given = reported(await page.untilTerminalShows(/^size: \d+ \d+$/, 'the size the CLI was given'), 'size');
  same(given, await widgetRows(), 'the CLI has the rows the widget shows');

  const rect = await page.window();
  await page.setWindow({ width: rect.width, height: rect.height - 120 });
  try {
    const after = await page.untilTerminalShows((r) => reported(r, 'resized') < given, 'the smaller size seen by the CLI');
    same(reported(after, 'resized'), await widgetRows(), 'the CLI follows the widget');
  } finally {
    await page.setWindow({ width: rect.width, height: rect.height });
    await page.click('.terminal-controls button', '停止');
    await page.untilNotice('停止 torvin 终端完成');
    await page.js(`document.querySelector('.terminal-mode input').click(); return null`);
    await page.until(`return !document.querySelector('.terminal-mode input').checked`, [], 'pipes chosen again');
  }
}

// The terminal view with a session running: the one already running, or a new one.
async function showRunningTerminal(page) {
  await page.show('终端');
  if (await page.js(`return document.querySelectorAll('.terminal-controls button')[1].disabled`)) {
    await page.click('.terminal-controls button', '启动 torvin');
    await page.untilNotice('启动 torvin 终端完成');
  }
}

// The middle of the character at `col` of the terminal's row `row` (its own
// box, from the widget's text), in page coordinates.
function terminalCell(page, col, row) {
  return page.js(
    `const line = document.querySelectorAll('.terminal-wrap .xterm-rows > div')[arguments[1]];
     const box = line.getBoundingClientRect();
     let left = arguments[0];
     const walker = document.createTreeWalker(line, NodeFilter.SHOW_TEXT);
     for (let node = walker.nextNode(); node; node = walker.nextNode()) {
       if (left < node.length) {
         const range = document.createRange();
         range.setStart(node, left);
         range.setEnd(node, left + 1);
         const char = range.getBoundingClientRect();
         return { x: char.left + char.width / 2, y: box.top + box.height / 2 };
       }
       left -= node.length;
     }
     return { x: box.left + 4, y: box.top + box.height / 2 };`,
    [col, row],
  );
}

export async function linksOpenInBrowser(page, { sandbox }) {
  // A link the CLI marks in its output (OSC 8) and an address in its text
  // open in the system's browser when the user clicks them.
  await showRunningTerminal(page);
  await page.typeInTerminal(`links${ENTER}`);
  // The widget may show a blank as a no-break space.
  const links = /^marked\slink\sand\shttps:\/\/example\.org\/e2e-plain$/;
  const rows = await page.untilTerminalShows(links, 'the links');
  const row = rows.findLastIndex((r) => links.test(r));
  const cell = (col, at = row) => terminalCell(page, col, at);
  const away = await cell(2, row > 2 ? 0 : row + 3);
  for (const [what, col, address] of [
    ['a marked link', 3, 'https://example.com/e2e-marked'],
    ['an address in the text', 20, 'https://example.org/e2e-plain'],
  ]) {
    const before = sandbox.browserOpened().length;
    await page.pointer([away, await cell(col)]);
    await page.until(`return document.querySelector('.terminal-wrap .xterm')?.title === arguments[0]`, [address], `${what}: its address on hover`);
    await page.pointer([await cell(col)], { click: true });
    await page.session.until(() => sandbox.browserOpened().length > before, `${what}: the browser asked to open it`);
    same(sandbox.browserOpened().slice(before), [address], `${what}: the address the browser got`);
  }
  // The browser gets the user's environment, not the desk's additions: the
  // desk's web process draws with the desk's own font rules, the browser
  // with the user's.
  const deskFonts = sandbox
    .processes()
    .map(({ pid }) => Sandbox.environmentOf(pid, 'FONTCONFIG_FILE'))
    .find((value) => value?.startsWith(sandbox.deskDir));
  const browserEnv = sandbox.browserEnvironment();
  same(browserEnv.TORVIN_CONFIG_DIR, sandbox.config, 'the browser started with the user\'s environment');
  same(browserEnv.FONTCONFIG_FILE, undefined, `the browser's font configuration (the desk's web process has ${deskFonts})`);
}

export async function middleClickPastes(page) {
  // Text selected in the terminal becomes the primary selection, and a middle
  // click pastes it into the session, as in the terminals of Linux desktops.
  await showRunningTerminal(page);
  await page.typeInTerminal(`primary-one${ENTER}`);
  await page.typeInTerminal(`primary-two${ENTER}`);
  await page.untilTerminalShows(/^echo: primary-two$/, 'the rows to select');
  const cell = (col, row) => terminalCell(page, col, row);
  // Where the rows stand now: the screen may have scrolled since.
  const rowOf = async (text) => (await page.terminalRows()).findLastIndex((r) => r === text);
  const away = await cell(2, 0);
  for (const [what, select, expected] of [
    // A double click selects a word.
    [
      'a word',
      async () => page.pointer([await cell(10, await rowOf('echo: primary-two'))], { click: true, count: 2 }),
      ['echo: primary-two-again'],
    ],
    // The rows keep their line break: each is a line of its own to the CLI.
    [
      'two rows',
      async () => {
        const two = await rowOf('echo: primary-two');
        // From "primary-one" to just past the end of "echo: primary-two".
        const end = await cell(16, two);
        await page.drag(await cell(6, two - 1), { x: end.x + 6, y: end.y });
      },
      ['echo: primary-one', 'echo: echo: primary-two-again'],
    ],
  ]) {
    await select();
    // The middle click comes from the X server: the driver cannot give one.
    await page.xClick(away, 2);
    await page.typeInTerminal(`-again${ENTER}`);
    const last = (rows) => rows.filter(Boolean).slice(-expected.length);
    const rows = await page.untilTerminalShows(
      (r) => last(r).at(-1) === expected.at(-1),
      `${what}: pasted, then what was typed after it`,
    );
    same(last(rows), expected, `${what}: the lines the CLI got`);
  }
}

// The widget's script is a chunk of its own, loaded (under the packaged
// page's policy) when the terminal view first opens; the browser checks see
// that the first view does not load it.
export async function terminalLoadsLazily(page) {
  same(await page.js(`return document.querySelector('.xterm') === null`), true, 'no widget before the terminal view');
  await page.show('终端');
  await page.untilTerminalShows(/^Torvin Desk 内置终端已就绪。/, 'the greeting');
  await page.show('助手');
}

// In a Chinese locale the system's font rules bind the CJK sans family to
// every family they do not know; the terminal must still draw with a
// monospaced face, or the widget spreads each letter out to its cell.
export async function terminalFontIsMonospaced(page) {
  await page.show('终端');
  await page.untilTerminalShows(/^Torvin Desk 内置终端已就绪。/, 'the greeting');
  const widths = await page.js(`
    const style = getComputedStyle(document.querySelector('.terminal-wrap .xterm-rows'));
    const span = document.createElement('span');
    span.style.cssText = 'position:absolute;visibility:hidden;white-space:pre;font-family:' + style.fontFamily +
      ';font-size:' + style.fontSize;
    document.body.appendChild(span);
    const width = (text) => {
      span.textContent = text.repeat(10);
      return span.getBoundingClientRect().width / 10;
    };
    const out = { W: width('W'), i: width('i'), m: width('m') };
    span.remove();
    return out;`);
  ok(
    widths.W > 0 && Math.abs(widths.i - widths.W) < 0.25 && Math.abs(widths.m - widths.W) < 0.25,
    `the terminal's letters are all as wide as "W": ${JSON.stringify(widths)}`,
  );
}
