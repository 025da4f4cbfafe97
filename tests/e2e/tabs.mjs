// The terminal's tabs in the real window: sessions side by side, an ended tab
// closed while another runs on, the find bar over the scroll-back, and a shell
// tab on a pseudo-terminal of the widget's size. Run in the desk whose CLI is
// the session fixture (flows.mjs), so each tab's CLI echoes what it is sent.
import { ENTER } from './desk.mjs';
import { ok, same, sleep } from './harness.mjs';

const tabs = (page) =>
  page.js(`return [...document.querySelectorAll('.terminal-tabs .terminal-tab')].map((t) => ({
    title: t.querySelector('.terminal-tab-title').textContent,
    active: t.classList.contains('active'),
    ended: t.classList.contains('ended'),
    attention: t.classList.contains('attention'),
  }))`);

const statusLine = (page) => page.text('.terminal-statuses span span');

/** Shows the `index`th tab with a click on it, as a user does. */
async function showTab(page, index) {
  await page.js(`document.querySelectorAll('.terminal-tabs .terminal-tab')[arguments[0]].click(); return null`, [index]);
  await page.until(
    `return document.querySelectorAll('.terminal-tabs .terminal-tab')[arguments[0]]?.classList.contains('active')`,
    [index],
    `tab ${index + 1} shown`,
  );
}

/** Closes every tab but the first, stopping what runs, and leaves the first one idle. */
async function onlyTheFirstTab(page) {
  await page.show('终端');
  for (let count = (await tabs(page)).length; count > 1; count--) {
    await page.js(`[...document.querySelectorAll('.terminal-tabs .terminal-tab-close')].at(-1).click(); return null`);
    await page.js(`document.querySelector('.terminal-confirm .btn-danger')?.click(); return null`);
    await page.until(`return document.querySelectorAll('.terminal-tabs .terminal-tab').length === arguments[0]`, [count - 1], 'a tab closed');
  }
  await showTab(page, 0);
  if ((await statusLine(page)) === '运行中') {
    await page.click('.terminal-controls button', '停止');
    await page.untilNotice('停止 torvin 终端完成');
  }
}

export async function tabsSideBySide(page) {
  await onlyTheFirstTab(page);
  await page.click('.terminal-controls button', '启动 torvin');
  await page.untilTerminalShows(/^e2e fixture ready$/, 'the first tab\'s CLI');
  // The first start's answer may still be on its way after its output: "+"
  // pressed before it would find the start action busy.
  await page.untilNotice('启动 torvin 终端完成');

  // "+" starts a second CLI at once, shown in a tab of its own.
  await page.click('.terminal-tabs .terminal-tab-new');
  await page.untilNotice('启动 torvin 终端完成');
  await page.untilTerminalShows((rows) => rows[0] === '正在启动 torvin…' && rows[1] === 'e2e fixture ready', 'the second tab\'s CLI');
  same((await tabs(page)).map((t) => t.active), [false, true], 'the new tab shown');
  await page.typeInTerminal(`two${ENTER}`);
  await page.untilTerminalShows(/^echo: two$/, 'the second CLI\'s echo');

  // Ctrl+PageUp as real key events: the first tab, with only its own output.
  await page.xKey('ctrl+Prior');
  await page.until(`return document.querySelector('.terminal-tabs .terminal-tab')?.classList.contains('active')`, [], 'Ctrl+PageUp to the first tab');
  await page.typeInTerminal(`one${ENTER}`);
  const first = await page.untilTerminalShows(/^echo: one$/, 'the first CLI\'s echo');
  ok(!first.includes('echo: two'), `the first tab shows none of the second's output: ${first.filter(Boolean)}`);
  await page.xKey('ctrl+Next');
  const second = await page.untilTerminalShows(/^echo: two$/, 'the second tab again, by Ctrl+PageDown');
  ok(!second.includes('echo: one'), `the second tab shows none of the first's output: ${second.filter(Boolean)}`);

  // The second CLI ends: its tab is marked, with one end notice, and closes
  // without a question while the first runs on.
  await page.typeInTerminal(`bye${ENTER}`);
  await page.until(`return document.querySelectorAll('.terminal-tabs .terminal-tab')[1]?.classList.contains('ended')`, [], 'the second tab ended', 10000);
  const ended = await page.untilTerminalShows(/^\[torvin 会话已退出\]$/, 'the end notice');
  same(ended.filter((row) => row === '[torvin 会话已退出]').length, 1, 'one end notice');
  same(await statusLine(page), '未启动', 'the shown tab\'s status');
  await page.screenshot('tabs-one-ended');
  await page.js(`document.querySelectorAll('.terminal-tabs .terminal-tab-close')[1].click(); return null`);
  await page.until(`return document.querySelectorAll('.terminal-tabs .terminal-tab').length === 1`, [], 'the ended tab closed');
  same(await page.js(`return document.querySelector('.terminal-confirm') === null`), true, 'no question for an ended tab');
  same(await statusLine(page), '运行中', 'the first tab still running');
  await page.typeInTerminal(`still here${ENTER}`);
  await page.untilTerminalShows(/^echo: still here$/, 'the first CLI answering');
}

export async function findInScrollBack(page) {
  await page.show('终端');
  if ((await statusLine(page)) !== '运行中') {
    await page.click('.terminal-controls button', '启动 torvin');
    await page.untilTerminalShows(/^e2e fixture ready$/, 'the fixture CLI');
  }
  await page.typeInTerminal(`flood 400${ENTER}`);
  await page.untilTerminalShows(/^FLOOD DONE$/, 'the end of the flood');
  ok(!(await page.terminalRows()).some((row) => row.startsWith('L00000017 ')), 'the line sought has scrolled out of view');

  await page.xKey('ctrl+shift+f');
  await page.until(`return document.activeElement?.closest('.terminal-search') != null`, [], 'the find bar with the keyboard');
  await page.type('.terminal-search input', 'L00000017');
  await page.until(`return document.querySelector('.terminal-search-count')?.textContent === '1 / 1'`, [], 'one match counted');
  await page.type('.terminal-search input', ENTER);
  await page.untilTerminalShows((rows) => rows.some((row) => row.startsWith('L00000017 ')), 'the match scrolled into view');
  await page.screenshot('find-bar');

  await page.type('.terminal-search input', '\uE00C'); // Escape
  await page.until(`return document.querySelector('.terminal-search') === null`, [], 'the bar closed');
  same(await page.js(`return document.activeElement?.classList.contains('xterm-helper-textarea') === true`), true, 'the keyboard back in the terminal');
  await page.xKey('t', 'o', 'p', 'Return');
  await page.untilTerminalShows(/^echo: top$/, 'typing goes to the CLI again');
}

export async function shellTabSize(page) {
  await page.show('终端');
  await page.click('.terminal-tabs .terminal-tab-new-shell');
  await page.untilNotice('启动 shell 终端完成');
  await page.typeInTerminal(`stty size${ENTER}`);
  const rows = await page.untilTerminalShows(/^\d+ \d+$/, 'the size the shell was given');
  const [given] = rows.filter((row) => /^\d+ \d+$/.test(row));
  // The widget's own size: its rows, and its columns from its width and the
  // width of its measured cell.
  const widget = await page.js(`
    const screen = document.querySelector('.terminal-wrap .xterm-screen').getBoundingClientRect();
    const measure = document.querySelector('.terminal-wrap .xterm-char-measure-element').getBoundingClientRect();
    const cell = measure.width / (document.querySelector('.terminal-wrap .xterm-char-measure-element').textContent.length || 1);
    return [document.querySelectorAll('.terminal-wrap .xterm-rows > div').length, Math.round(screen.width / cell)];`);
  same(given, widget.join(' '), 'stty size is the widget\'s rows and columns');
  const [tab] = (await tabs(page)).filter((t) => t.active);
  const folder = await page.js(`return document.querySelector('.terminal-cwd').value.split('/').filter(Boolean).at(-1) ?? 'home'`);
  same(tab.title, `shell · ${folder}`, 'the shell tab\'s title');

  // A running tab is closed only after the page asked, then stopped.
  await page.xKey('ctrl+shift+w');
  await page.until(`return document.querySelector('.terminal-confirm') !== null`, [], 'the question before closing');
  await page.click('.terminal-confirm button', '关闭并停止');
  await page.until(`return [...document.querySelectorAll('.terminal-tabs .terminal-tab')].every((t) => !t.querySelector('.terminal-tab-title').textContent.startsWith('shell'))`, [], 'the shell tab closed');
  await sleep(100);
}

/** The view fits the window: nothing of the page scrolls, and the frame ends inside the panel. */
const fits = (page) =>
  page.js(`
    const content = document.querySelector('.content');
    const panel = document.querySelector('.terminal-panel').getBoundingClientRect();
    const hint = document.querySelector('.terminal-hint').getBoundingClientRect();
    return content.scrollHeight <= content.clientHeight && document.documentElement.scrollHeight <= innerHeight && hint.bottom <= panel.bottom && panel.bottom <= innerHeight;`);

export async function threeTabsPictured(page) {
  await onlyTheFirstTab(page);
  await page.click('.terminal-controls button', '启动 torvin');
  await page.untilTerminalShows(/^e2e fixture ready$/, 'the first tab\'s CLI');
  await page.click('.terminal-tabs .terminal-tab-new');
  await page.untilTerminalShows(/^e2e fixture ready$/, 'the second tab\'s CLI');
  await page.typeInTerminal(`bye${ENTER}`);
  await page.until(`return document.querySelectorAll('.terminal-tabs .terminal-tab')[1]?.classList.contains('ended')`, [], 'the second tab ended', 10000);

  // A shell rings its bell while the user looks at the first tab.
  await page.click('.terminal-tabs .terminal-tab-new-shell');
  await page.untilNotice('启动 shell 终端完成');
  await page.typeInTerminal(`sleep 2; printf '\\a'${ENTER}`);
  await showTab(page, 0);
  await page.until(`return document.querySelectorAll('.terminal-tabs .terminal-tab')[2]?.classList.contains('attention')`, [], 'the bell marking the shell tab', 15000);
  same((await tabs(page)).map((t) => [t.active, t.ended, t.attention]), [[true, false, false], [false, true, false], [false, false, true]], 'running, ended, marked');

  const rect = await page.window();
  try {
    for (const size of [{ width: 1280, height: 800 }, { width: 960, height: 600 }]) {
      await page.setWindow(size);
      await sleep(500);
      same(await fits(page), true, `the view fits the window at ${size.width}×${size.height}`);
      await page.screenshot(`tabs-${size.width}x${size.height}`);
    }
    await page.typeInTerminal(`flood 400${ENTER}`);
    await page.untilTerminalShows(/^FLOOD DONE$/, 'the end of the flood');
    await page.xKey('ctrl+shift+f');
    await page.type('.terminal-search input', `L00000123${ENTER}`);
    for (const size of [{ width: 1280, height: 800 }, { width: 960, height: 600 }]) {
      await page.setWindow(size);
      await sleep(500);
      await page.type('.terminal-search input', ENTER);
      await page.untilTerminalShows((rows) => rows.some((row) => row.startsWith('L00000123 ')), 'the match in view');
      await page.screenshot(`find-${size.width}x${size.height}`);
    }
    await page.type('.terminal-search input', '\uE00C');
  } finally {
    await page.setWindow({ width: rect.width, height: rect.height });
  }
}
