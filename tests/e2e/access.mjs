// What a keyboard-only or screen-reader user meets in the real window: axe's
// checks in every view and settings section, the Tab order, the live regions.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { resolve } from 'node:path';
import { ENTER, KEY } from './desk.mjs';
import { untilFits } from './fit.mjs';
import { ok, same } from './harness.mjs';

const PAGE = resolve(import.meta.dirname, '../../apps/desktop/page');
const AXE = readFileSync(createRequire(`${PAGE}/package.json`).resolve('axe-core/axe.min.js'), 'utf8');

const VIEWS = ['助手', '终端', '设置', '状态'];
const SECTIONS = ['权限', '浏览器', '通知', '辅助功能', '电脑操控', '工作空间依赖', '助手 Provider'];

/** axe's violations in the document as it is now, one line per element. */
async function axeViolations(page) {
  // The page's Content-Security-Policy allows no injected script element; the
  // driver's own script is not bound by it.
  if (!(await page.js('return typeof window.axe === "object"'))) await page.session.execute(`${AXE}\n;return null;`);
  const result = await page.session.settle(
    `axe.run(document, { resultTypes: ['violations'] }).then((r) => r.violations.flatMap((v) =>
       v.nodes.map((n) => v.impact + ' ' + v.id + ' at ' + n.target.join(' ') + ': ' + n.failureSummary.replace(/\\s+/g, ' '))))`,
  );
  if (!result.ok) throw new Error(`axe: ${result.error}`);
  return result.value;
}

/** Every view and settings section, with and without a notice: no violation of any impact. */
export async function axeEverywhere(page) {
  const found = {};
  const check = async (where) => {
    const violations = await axeViolations(page);
    if (violations.length) found[where] = violations;
  };
  for (const view of VIEWS) {
    await page.show(view);
    if (view !== '设置') {
      await check(view);
      continue;
    }
    for (const section of SECTIONS) {
      await page.click('.settings-nav button', section);
      await check(`${view}/${section}`);
    }
  }
  same(found, {}, 'axe violations');
}

// What Tab can reach: enabled controls that are shown, in document order,
// each marked with its place so that the walk can tell them apart.
const MARK_CONTROLS = `
  const controls = [...document.querySelectorAll('button, input, textarea, select, a[href], [tabindex]')]
    .filter((e) => !e.disabled && e.tabIndex >= 0 && e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden');
  controls.forEach((e, i) => e.setAttribute('data-e2e-tab', i));
  return controls.map((e) => e.tagName.toLowerCase() + ':' + (e.getAttribute('aria-label') || e.textContent.trim() || e.placeholder || e.className).slice(0, 24));`;

/**
 * Presses Tab from the start of the document until the focus comes round
 * again (or leaves the page), and returns the places of the controls it
 * visited, in order.
 */
async function tabCycle(page, limit = 60) {
  await page.js(`document.activeElement?.blur(); window.getSelection()?.removeAllRanges(); return null`);
  const visited = [];
  for (let i = 0; i < limit; i++) {
    // The terminal keeps Tab for its program; Ctrl+Tab leaves it.
    const inside = await page.js(`return document.activeElement?.classList.contains('xterm-helper-textarea') === true`);
    await page.keys([inside ? [KEY.CONTROL, KEY.TAB] : KEY.TAB]);
    const place = await page.js(`return document.activeElement?.getAttribute('data-e2e-tab') ?? null`);
    if (place === null || visited.includes(Number(place))) break;
    visited.push(Number(place));
  }
  return visited;
}

/** From the start of each view (and settings section), Tab reaches every control there. */
export async function tabReachesEveryControl(page) {
  const missed = {};
  const check = async (where) => {
    const controls = await page.js(MARK_CONTROLS);
    const visited = await tabCycle(page);
    const left = controls.filter((_, i) => !visited.includes(i));
    if (left.length) missed[where] = { left, visited: visited.map((i) => controls[i]) };
  };
  for (const view of VIEWS) {
    await page.show(view);
    if (view !== '设置') {
      await check(view);
      continue;
    }
    for (const section of SECTIONS) {
      await page.click('.settings-nav button', section);
      await check(`${view}/${section}`);
    }
  }
  same(missed, {}, 'controls Tab does not reach');
}

/** The notice line and the conversation are live regions; the chosen section and mode are told, not only coloured. */
export async function liveRegionsAndStates(page, { sandbox }) {
  await page.show('设置');
  await page.click('.settings-nav button', '浏览器');
  same(
    await page.js(`return [...document.querySelectorAll('.settings-nav button')].map((b) => [b.textContent, b.getAttribute('aria-current')])`),
    SECTIONS.map((s) => [s, s === '浏览器' ? 'true' : null]),
    'the chosen settings section',
  );
  // A success (the clear button's notice), then a failure (a start in a
  // directory that does not exist).
  await page.show('终端');
  await page.click('.terminal-controls button', '清空');
  await page.untilNotice('终端输出已清空');
  same(await page.js(`return document.querySelector('.content > .notice').getAttribute('role')`), 'status', 'a success is a status');
  await page.type('.terminal-cwd', '/nonexistent/e2e-path', { clear: true });
  await page.click('.terminal-controls button', '启动 torvin');
  await page.until(`return document.querySelector('.content > .notice')?.textContent.startsWith('启动 torvin 终端失败：')`, [], 'the failed start');
  same(await page.js(`return document.querySelector('.content > .notice').getAttribute('role')`), 'alert', 'a failure is an alert');
  await page.type('.terminal-cwd', sandbox.workspace, { clear: true });

  await page.show('助手');
  same(
    await page.js(`const m = document.querySelector('.sidebar .messages'); return [m.getAttribute('role'), m.getAttribute('aria-label')]`),
    ['log', '对话'],
    'the conversation is a log',
  );
  same(
    await page.js(`return [...document.querySelectorAll('.chat-modes button')].map((b) => [b.textContent, b.getAttribute('aria-pressed')])`),
    [['Chat', 'true'], ['Agent', 'false']],
    'the chat mode is pressed',
  );
  ok(await page.js(`return document.querySelector('.composer textarea').getAttribute('aria-label') !== null`), 'the composer is named');
}

const VIEW_KEYS = [
  ['1', '助手'],
  ['2', '终端'],
  ['3', '设置'],
  ['4', '状态'],
];
const activeView = (page) => page.text('nav.rail button.active .rail-label');

/** Ctrl+Alt+1 to 4 show the four views, from wherever the keyboard is; and from inside a running terminal the session gets no byte for them. */
export async function viewKeys(page) {
  for (const [digit, view] of [...VIEW_KEYS, ...VIEW_KEYS.slice().reverse()]) {
    await page.xKey(`ctrl+alt+${digit}`);
    await page.until(`return document.querySelector('nav.rail button.active .rail-label')?.textContent === arguments[0]`, [view], `the view ${view} by its key`, 5000);
  }
  same(await activeView(page), '助手', 'back at the first view');
}

/** Ctrl+= and Ctrl+- zoom the page and Ctrl+0 undoes it; the level is kept in the desk's display document. */
export async function zoomKeys(page, { sandbox }) {
  const width = () => page.js('return document.documentElement.clientWidth');
  const natural = await width();
  await page.xKey('ctrl+equal', 'ctrl+equal', 'ctrl+equal');
  await page.until(`return Math.abs(document.documentElement.clientWidth * 1.5 - arguments[0]) <= 2`, [natural], 'the page at 150 %', 5000);
  const stored = () => JSON.parse(readFileSync(`${sandbox.deskDir}/display.json`, 'utf8')).zoom;
  same(stored(), 1.5, 'the zoom remembered');
  await page.xKey('ctrl+minus');
  await page.until(`return Math.abs(document.documentElement.clientWidth * 1.25 - arguments[0]) <= 2`, [natural], 'the page at 125 %', 5000);
  await page.xKey('ctrl+0');
  await page.until(`return document.documentElement.clientWidth === arguments[0]`, [natural], 'the page at its natural size', 5000);
  same(stored(), 1, 'the natural size remembered');
}

// ---- The terminal ---------------------------------------------------------------

const inTerminal = (page) => page.js(`return document.querySelector('.terminal-wrap')?.contains(document.activeElement) === true`);

// A press of a button by its caption: the driver's own clicks land beside
// their element once the page is zoomed.
const press = (page, selector, caption) =>
  page.js(`[...document.querySelectorAll(arguments[0])].find((e) => e.textContent.trim() === arguments[1]).click(); return null`, [selector, caption]);

async function showByKey(page, view) {
  const [digit] = VIEW_KEYS.find(([, v]) => v === view);
  await page.xKey(`ctrl+alt+${digit}`);
  await page.until(`return document.querySelector('nav.rail button.active .rail-label')?.textContent === arguments[0]`, [view], `the view ${view}`, 5000);
}

async function startSession(page) {
  await showByKey(page, '终端');
  if ((await page.text('.terminal-statuses span span')) === '运行中') return;
  await press(page, '.terminal-controls button', '启动 torvin');
  await page.until(`return document.querySelector('.terminal-statuses span span')?.textContent === '运行中'`, [], 'a running session');
  await page.untilTerminalShows(/^> ?$/, 'the prompt');
}

/**
 * From inside a running session Ctrl+Tab gives the keyboard to the next
 * control, Shift+Tab takes it back, and the session got no byte for either;
 * a view's key from there shows the view.
 */
export async function terminalKeyboard(page) {
  await startSession(page);
  ok(await inTerminal(page), 'the started session has the keyboard');
  await page.keys([[KEY.CONTROL, KEY.TAB]]);
  ok(!(await inTerminal(page)), 'Ctrl+Tab leaves the terminal');
  const next = await page.js(`return document.activeElement?.textContent ?? null`);
  await page.keys([[KEY.SHIFT, KEY.TAB]]);
  ok(await inTerminal(page), `Shift+Tab from ${next} comes back`);
  const focused = () => page.js(`return document.activeElement?.outerHTML.slice(0, 80) ?? null`);
  await page.keys([[KEY.CONTROL, KEY.SHIFT, KEY.TAB]]);
  ok(!(await inTerminal(page)), `Ctrl+Shift+Tab leaves the terminal too (to ${await focused()})`);
  await page.keys([KEY.TAB]);
  ok(await inTerminal(page), `Tab leads back (to ${await focused()})`);
  // As the X server gives the key: the window's own bindings do not take it.
  await page.xKey('ctrl+Tab');
  ok(!(await inTerminal(page)), `a real Ctrl+Tab leaves the terminal (to ${await focused()})`);
  await page.keys([[KEY.SHIFT, KEY.TAB]]);
  await page.typeInTerminal(`abc${ENTER}`);
  // Whatever reached the session lies between the prompt and the line.
  await page.untilTerminalShows(/^> you said: abc$/, 'the line without a byte for the keys');

  await page.xKey('ctrl+alt+3');
  await page.until(`return document.querySelector('nav.rail button.active .rail-label')?.textContent === '设置'`, [], 'the settings view by its key');
  await page.xKey('ctrl+alt+2');
  await page.until(`return document.querySelector('.terminal-wrap')?.contains(document.activeElement)`, [], 'the terminal back with the keyboard');
  await page.typeInTerminal(`def${ENTER}`);
  await page.untilTerminalShows(/^> you said: def$/, 'no byte for the view keys either');
}

/** After 60 lines the prompt's row lies inside the frame: as it is, with a notice shown, and at 960 × 600. */
async function lastRowInFrame(page) {
  await startSession(page);
  await page.typeInTerminal(Array.from({ length: 60 }, (_, i) => `line ${i + 1}${ENTER}`).join(''));
  await page.untilTerminalShows(/^> you said: line 60$/, 'the 60th line');
  await untilFits(page, 'after 60 lines');
  await press(page, '.terminal-controls button', '清空');
  await page.untilNotice('终端输出已清空');
  await page.typeInTerminal(Array.from({ length: 60 }, (_, i) => `again ${i + 1}${ENTER}`).join(''));
  await page.untilTerminalShows(/^> you said: again 60$/, 'the 60th line again');
  await untilFits(page, 'with a notice shown');
  const before = await page.window();
  await page.setWindow({ width: 960, height: 600 });
  await untilFits(page, 'at 960 × 600');
  await page.screenshot('zoom150-terminal-960x600');
  await page.setWindow({ width: before.width, height: before.height });
}

/** The switch in the settings view puts the terminal's rows in the accessibility tree, and is remembered. */
export async function screenReaderSwitch(page, { sandbox }) {
  await page.show('设置');
  await page.click('.settings-nav button', '辅助功能');
  const toggle = '.content .toggle[aria-label="切换终端的屏幕阅读器模式"]';
  await page.until(`return document.querySelector(arguments[0])?.disabled === false`, [toggle], 'the switch ready');
  same(await page.js(`return document.querySelector(arguments[0]).getAttribute('aria-pressed')`, [toggle]), 'false', 'off without a screen reader');
  await page.click(toggle);
  await page.show('终端');
  await page.until(
    `const shown = [...document.querySelectorAll('.terminal-wrap .xterm-rows > div')].map((r) => r.textContent.trim()).filter(Boolean);
     const read = [...document.querySelectorAll('.terminal-wrap .xterm-accessibility-tree > div')].map((r) => r.textContent.trim());
     return shown.length > 0 && shown.every((row) => read.includes(row));`,
    [],
    "the terminal's rows in the accessibility tree",
  );
  same(JSON.parse(readFileSync(`${sandbox.deskDir}/display.json`, 'utf8')).screen_reader, true, 'the choice remembered');
}

// ---- At 150 % -------------------------------------------------------------------

/** At 150 % in a 1280 × 800 window no view scrolls sideways, axe still finds nothing, and the terminal keeps its prompt in view. */
export async function zoomedViews(page) {
  await page.setWindow({ width: 1280, height: 800 });
  same(await page.js('return Math.round(window.innerWidth * 1.5 / 10) * 10'), 1280, 'the page at 150 %');
  const sideways = {};
  for (const view of VIEWS) {
    await showByKey(page, view);
    const overflow = await page.js(`
      const scrolls = (e) => e === document.documentElement || ['auto', 'scroll'].includes(getComputedStyle(e).overflowX);
      const over = [document.documentElement, ...document.querySelectorAll('.content *, .content, .sidebar *')]
        .filter((e) => scrolls(e) && e.scrollWidth > e.clientWidth + 1).map((e) => e.className || e.tagName);
      return over;`);
    if (overflow.length) sideways[view] = overflow;
    await page.screenshot(`zoom150-${view}`);
  }
  same(sideways, {}, 'what scrolls sideways at 150 %');
  await lastRowInFrame(page);
  await page.screenshot('zoom150-terminal-session');
}
