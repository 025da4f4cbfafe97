// The terminal widget keeps its newest row and the cursor inside the frame,
// whatever takes room from the frame or gives it back: the notice line, the
// find bar, a tab or the view shown again, the window's size and the zoom.
// Each change ends with the rows read from the page's own geometry, and with
// a program on a pseudo-terminal reporting the size it was told.
import { ENTER } from './desk.mjs';
import { same, sleep } from './harness.mjs';

/**
 * The shown widget against its frame: the part of the frame below the title
 * bar that shows it (`frame`), the box it is fitted to inside that (`room`),
 * the edges of its first and last rows, of the cursor's row and of its
 * screen, and its rows and columns. Null while no widget is shown.
 */
const GEOMETRY = `
  const wrap = document.querySelector('.terminal-wrap');
  const rows = wrap ? [...wrap.querySelectorAll('.xterm-rows > div')] : [];
  if (rows.length === 0) return null;
  const edges = (e) => { const r = e.getBoundingClientRect(); return { top: r.top, bottom: r.bottom, right: r.right }; };
  const screen = wrap.querySelector('.xterm-screen');
  const measure = wrap.querySelector('.xterm-char-measure-element');
  const cell = measure.getBoundingClientRect().width / (measure.textContent.length || 1);
  const cursor = wrap.querySelector('.xterm-rows .xterm-cursor')?.closest('.xterm-rows > div');
  return {
    frame: edges(wrap),
    room: edges(wrap.querySelector('.xterm').parentElement),
    first: edges(rows[0]),
    last: edges(rows.at(-1)),
    cursor: cursor ? edges(cursor) : null,
    screen: edges(screen),
    rowHeight: screen.getBoundingClientRect().height / rows.length,
    rows: rows.length,
    cols: Math.round(screen.getBoundingClientRect().width / cell),
  };`;

/**
 * What is wrong with the widget's fit, or null when all its rows lie inside
 * the frame, the cursor's among them, and they fill the room they are fitted
 * to. The widget draws no cursor before it first has the keyboard
 * (`cursor: false`).
 */
function misfit(g, { cursor = true } = {}) {
  if (!g) return 'no widget shown';
  const faults = [];
  const inside = (box) => box.top >= g.frame.top - 0.5 && box.bottom <= g.frame.bottom + 0.5;
  if (!inside(g.first)) faults.push(`the first row at ${g.first.top}–${g.first.bottom}`);
  if (!inside(g.last)) faults.push(`the last row at ${g.last.top}–${g.last.bottom}`);
  if (!g.cursor && cursor) faults.push('no cursor on screen');
  else if (g.cursor && !inside(g.cursor)) faults.push(`the cursor's row at ${g.cursor.top}–${g.cursor.bottom}`);
  if (g.screen.right > g.frame.right + 0.5) faults.push(`the rows end at ${g.screen.right}, right of the frame`);
  // A row's worth of room left empty: the widget did not grow with its frame.
  if (g.room.bottom - g.last.bottom >= g.rowHeight + 1) faults.push(`${g.room.bottom - g.last.bottom} px left below the last row`);
  return faults.length ? `${faults.join('; ')} (frame ${g.frame.top}–${g.frame.bottom}, ${g.rows} rows of ${g.rowHeight} px)` : null;
}

/** Waits until the shown widget fits its frame; returns its geometry. */
export async function untilFits(page, what, options) {
  const until = Date.now() + 10000;
  for (;;) {
    const g = await page.js(GEOMETRY);
    const fault = misfit(g, options);
    if (!fault) return g;
    if (Date.now() > until) throw new Error(`the widget does not fit its frame ${what}: ${fault}`);
    await sleep(50);
  }
}

/** The fixture CLI, on a pseudo-terminal, prints the size it was told; it must be the widget's. */
async function untilSizeTold(page, what) {
  const { rows, cols } = await untilFits(page, what);
  await page.typeInTerminal(`size${ENTER}`);
  const told = (shown) => shown.findLast((r) => /^size: \d+ \d+$/.test(r));
  await page.untilTerminalShows((shown) => told(shown) === `size: ${rows} ${cols}`, `the size ${rows} ${cols} told ${what}`, 10000);
  // The answer is now the newest line, the cursor below it.
  await untilFits(page, `${what}, after the answer`);
}

// A press of a control by its caption from the page: the driver's own
// clicks land beside their element once the page is zoomed.
const press = (page, selector, caption) =>
  page.js(`[...document.querySelectorAll(arguments[0])].find((e) => arguments[1] === null || e.textContent.trim() === arguments[1]).click(); return null`, [selector, caption ?? null]);

const statusLine = (page) => page.text('.terminal-statuses span span');
const tabCount = (page) => page.js(`return document.querySelectorAll('.terminal-tabs .terminal-tab').length`);

async function showView(page, digit, view) {
  await page.xKey(`ctrl+alt+${digit}`);
  await page.until(`return document.querySelector('nav.rail button.active .rail-label')?.textContent === arguments[0]`, [view], `the view ${view}`, 5000);
}

async function showTab(page, index) {
  await page.js(`document.querySelectorAll('.terminal-tabs .terminal-tab')[arguments[0]].click(); return null`, [index]);
  await page.until(`return document.querySelectorAll('.terminal-tabs .terminal-tab')[arguments[0]]?.classList.contains('active')`, [index], `tab ${index + 1} shown`, 5000);
}

// The page never empties its notice line; taking the line out of the layout
// gives the frame the same room its going would.
const setNoticeShown = (page, shown) =>
  page.js(`const n = document.querySelector('.content > .notice'); if (n) n.style.display = arguments[0] ? '' : 'none'; return n !== null`, [shown]);

/** A start in a folder that does not exist fails with a notice of the failure's kind, in a new tab that is closed again. */
async function failingStart(page, { sandbox }) {
  await page.type('.terminal-cwd', `${sandbox.root}/missing`, { clear: true });
  await press(page, '.terminal-tabs .terminal-tab-new');
  await page.until(`return document.querySelector('.content > .notice')?.textContent.startsWith('启动 torvin 终端失败：')`, [], 'the failed start', 15000);
  await page.type('.terminal-cwd', sandbox.workspace, { clear: true });
  await showTab(page, 0);
}

// Each change to the frame's room, done on a running first tab. `told`:
// whether the program is asked for its size afterwards (the keyboard must be
// in the terminal for that).
const CHANGES = [
  {
    name: 'the notice turns into a failure',
    act: failingStart,
  },
  {
    name: 'the notice turns into a success',
    async act(page) {
      await press(page, '.terminal-controls button', '清空');
      await page.untilNotice('终端输出已清空');
      await page.js(`document.querySelector('.terminal-wrap .xterm-helper-textarea').focus(); return null`);
    },
  },
  { name: 'the notice goes', act: (page) => setNoticeShown(page, false) },
  { name: 'the notice comes back', act: (page) => setNoticeShown(page, true) },
  {
    name: 'the find bar opens',
    told: false,
    async act(page) {
      await page.xKey('ctrl+shift+f');
      await page.until(`return document.activeElement?.closest('.terminal-search') !== null`, [], 'the find bar');
    },
  },
  {
    name: 'the find bar closes',
    async act(page) {
      await page.xKey('Escape');
      await page.until(`return document.querySelector('.terminal-search') === null`, [], 'the find bar closed');
    },
  },
  {
    name: 'a tab is switched to after the frame changed behind it',
    async act(page) {
      if ((await tabCount(page)) < 2) {
        await press(page, '.terminal-tabs .terminal-tab-new');
        await page.untilTerminalShows(/^e2e fixture ready$/, 'the second tab\'s CLI');
      }
      await showTab(page, 1);
      await setNoticeShown(page, false);
      await untilFits(page, 'in the second tab');
      await showTab(page, 0);
      await setNoticeShown(page, true);
    },
  },
  {
    name: 'the view is shown again after the window changed',
    async act(page, scratch) {
      await showView(page, 3, '设置');
      const { width, height } = await page.window();
      await page.setWindow({ width, height: height - 120 });
      scratch.restore = { width, height };
      await sleep(300);
      await showView(page, 2, '终端');
    },
  },
  {
    name: 'the window grows back',
    async act(page, scratch) {
      await page.setWindow(scratch.restore);
    },
  },
];

// The window sizes and zoom the changes are made at.
const SETUPS = [
  { name: '1280 × 800', window: { width: 1280, height: 800 }, zoomKeys: [] },
  { name: '960 × 600', window: { width: 960, height: 600 }, zoomKeys: [] },
  { name: '150 %', window: { width: 1280, height: 800 }, zoomKeys: ['ctrl+equal', 'ctrl+equal', 'ctrl+equal'], shot: 'fit-zoom150' },
];

/**
 * Every change of the frame's room, at each window size and zoom, on a
 * session in a pseudo-terminal: the widget's rows fit the frame and the
 * program is told each new size.
 */
export async function everyChange(page, context) {
  await showView(page, 2, '终端');
  await page.js(`document.querySelector('.terminal-mode input').click(); return null`);
  await page.until(`return document.querySelector('.terminal-mode input').checked`, [], 'the pseudo-terminal mode chosen');
  await press(page, '.terminal-controls button', '启动 torvin');
  await page.untilNotice('启动 torvin 终端完成');
  await page.untilTerminalShows(/^e2e fixture ready$/, 'the fixture CLI');
  const failed = [];
  try {
    for (const setup of SETUPS) {
      await page.setWindow(setup.window);
      if (setup.zoomKeys.length) {
        const natural = await page.js('return document.documentElement.clientWidth');
        await page.xKey(...setup.zoomKeys);
        await page.until(`return Math.abs(document.documentElement.clientWidth * 1.5 - arguments[0]) <= 2`, [natural], 'the page at 150 %', 5000);
      }
      await page.js(`document.querySelector('.terminal-wrap .xterm-helper-textarea').focus(); return null`);
      await page.typeInTerminal(`flood 60${ENTER}`);
      await page.untilTerminalShows(/^FLOOD DONE$/, `60 lines at ${setup.name}`);
      await untilSizeTold(page, `at ${setup.name}`);
      // What one change leaves for the next (the window's size to go back to).
      const scratch = { ...context };
      for (const change of CHANGES) {
        const what = `at ${setup.name} when ${change.name}`;
        try {
          await change.act(page, scratch);
          if (change.told === false) await untilFits(page, what);
          else await untilSizeTold(page, what);
        } catch (error) {
          failed.push(`${what}: ${error.message}`);
        }
      }
      await page.screenshot(setup.shot ?? `fit-${setup.window.width}x${setup.window.height}`);
    }
  } finally {
    await page.xKey('ctrl+0');
    await page.setWindow({ width: 1280, height: 800 });
  }
  same(failed, [], 'changes after which the widget does not fit its frame');
  same(await statusLine(page), '运行中', 'the session still running');
}

/**
 * A new user's first start, ten times, each in a fresh desk at its default
 * size: the terminal view shown, a second's look at the greeting, Start, and
 * a command that prints 60 lines. The start's notice shortens the frame; the
 * newest row and the cursor stay inside it.
 */
export async function firstStarts(openDesk, sandbox) {
  const RUNS = 10;
  const faults = [];
  for (let run = 1; run <= RUNS; run++) {
    const page = await openDesk();
    try {
      await page.show('终端');
      await sleep(1000);
      await untilFits(page, 'with the greeting', { cursor: false }).catch((error) => faults.push(`run ${run}: ${error.message}`));
      await page.click('.terminal-controls button', '启动 torvin');
      await page.untilNotice('启动 torvin 终端完成');
      await page.untilTerminalShows(/^e2e fixture ready$/, 'the fixture CLI');
      await page.typeInTerminal(`flood 60${ENTER}`);
      await page.untilTerminalShows(/^FLOOD DONE$/, 'the 60 lines');
      await untilFits(page, 'after the start and 60 lines').catch((error) => faults.push(`run ${run}: ${error.message}`));
      if (run === RUNS) await page.screenshot('fit-first-start-1280x800');
      await page.click('.terminal-controls button', '停止');
      await page.untilNotice('停止 torvin 终端完成');
    } finally {
      await page.quit();
    }
    const until = Date.now() + 20000;
    while (sandbox.processes().length && Date.now() < until) await sleep(100);
    same(sandbox.processes().map((p) => p.command), [], `nothing left running after run ${run}`);
  }
  same(faults, [], 'first starts whose widget does not fit its frame');
}
