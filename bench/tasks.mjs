// A task's figure in the real desk (its window driven through WebKitWebDriver
// under X): a 5,000-line diff of one file, from the click on its name in the
// changes panel to the frame after diff2html's table is in place, beside the
// get_task_diff answer alone (the same command from the page, nothing drawn).
//
//   node bench/tasks.mjs <torvin-desk> [rounds]
import { chmodSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { DeskPage, Sandbox } from '../tests/e2e/desk.mjs';
import { startServices } from '../tests/e2e/services.mjs';
import { prepareRepository } from '../tests/e2e/tasks.mjs';
import { endRun, median } from './desk_common.mjs';

const [deskBinary, roundsArg] = process.argv.slice(2);
const ROUNDS = Math.max(1, Number(roundsArg) || 3);
const SAMPLES = 10; // per round

// Writes a new file of 5,000 lines and changes README.md, then waits.
const FIXTURE = `#!/usr/bin/env node
const fs = require('node:fs');
if (process.argv[2] === '--version') { console.log('0.0.0-bench'); process.exit(0); }
let text = '';
for (let i = 0; i < 5000; i++) text += 'const value' + i + ' = compute(' + i + ', "a line of a generated module");\\n';
fs.writeFileSync('big.ts', text);
fs.appendFileSync('README.md', 'changed\\n');
process.stdout.write('bench task ready\\n');
process.stdin.resume();
`;

// Clicks a file of the panel and resolves, in the page's clock, when the
// frame after its diff table was put in place has been painted.
const DRAW = `
const [path, done] = arguments;
const button = [...document.querySelectorAll('.task-changes .task-file')].find((b) => b.querySelector('.task-file-path').textContent === path);
const area = document.querySelector('.task-diff-area');
const start = performance.now();
const seen = () => [...area.querySelectorAll('.d2h-file-name')].some((n) => n.textContent.includes(path));
const observer = new MutationObserver(() => {
  if (!seen()) return;
  observer.disconnect();
  requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now() - start)));
});
observer.observe(area, { childList: true, subtree: true });
button.click();
`;

const ASK = `
const done = arguments[0];
const start = performance.now();
window.torvinDesk.invoke('get_task_diff', { task: 'bench', path: 'big.ts' }).then(
  (text) => done([performance.now() - start, text.split('\\n').length]),
  (error) => done([-1, String(error)]),
);
`;

const sandbox = new Sandbox('bench-tasks');
prepareRepository(sandbox);
const cli = join(sandbox.bin, 'bench-task-cli');
writeFileSync(cli, FIXTURE);
chmodSync(cli, 0o755);
const services = await startServices();
let page = null;
let status = 0;
try {
  page = await DeskPage.open(deskBinary, sandbox.env({ ...services, extra: { TORVIN_BIN: cli } }));
  await page.show('终端');
  await page.until(`return document.querySelector('.terminal-tab-new-task')?.disabled === false`, [], 'the task choice');
  await page.click('.terminal-tabs .terminal-tab-new-task');
  await page.type('.task-name-input', 'bench');
  await page.click('.task-dialog button', '创建任务');
  await page.untilTerminalShows(/^bench task ready$/, 'the task\'s CLI');
  await page.click('.terminal-titlebar .terminal-changes-toggle');
  await page.until(`return document.querySelectorAll('.task-changes .task-file').length === 2`, [], 'the two files');

  const drawn = [];
  const asked = [];
  let lines = 0;
  for (let round = 0; round < ROUNDS; round++) {
    for (let i = 0; i < SAMPLES; i++) {
      await page.session.executeAsync(DRAW, ['README.md']);
      drawn.push(await page.session.executeAsync(DRAW, ['big.ts']));
      const [ms, count] = await page.session.executeAsync(ASK, []);
      if (ms < 0) throw new Error(`get_task_diff: ${count}`);
      asked.push(ms);
      lines = count;
    }
  }
  console.log(`tasks: the diff of big.ts has ${lines} lines; drawn ${drawn.length} times`);
  // A row of the benchmarks page's table, for bench/runs.sh (print_figure in bench/measuring.h).
  console.log(
    `figure | a 5,000-line diff of one file → drawn in the panel | ${median(drawn).toFixed(1)} ms | ` +
      `get_task_diff answered ${median(asked).toFixed(1)} ms | — | ≤ 150 ms`,
  );
} catch (error) {
  console.error(`tasks benchmark: ${error.stack ?? error}`);
  status = 1;
}
process.exit(await endRun({ page, services, sandbox, label: 'tasks' }, status));
