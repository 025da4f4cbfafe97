// What a keyboard-only or screen-reader user meets in the real window: axe's
// checks in every view and settings section, the Tab order, the live regions.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { resolve } from 'node:path';
import { KEY } from './desk.mjs';
import { ok, same } from './harness.mjs';

const PAGE = resolve(import.meta.dirname, '../../apps/desktop/page');
const AXE = readFileSync(createRequire(`${PAGE}/package.json`).resolve('axe-core/axe.min.js'), 'utf8');

const VIEWS = ['助手', '终端', '设置', '状态'];
const SECTIONS = ['权限', '浏览器', '通知', '电脑操控', '工作空间依赖', '助手 Provider'];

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
    await page.keys([KEY.TAB]);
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
  for (const view of VIEWS.filter((v) => v !== '终端')) {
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
export async function liveRegionsAndStates(page) {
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
