// A task in the real window: named in the dialog, its CLI (a fixture that
// changes two files where it runs) started in the task's own worktree, its
// changes and one file's diff in the panel beside the frame, then merged into
// the workspace's branch, which git itself then shows.
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { ok, same, sleep } from './harness.mjs';

/** A CLI that changes two files in the folder it runs in, then rings the bell as a CLI does when it is done. */
export const TASK_FIXTURE = `#!/usr/bin/env node
const fs = require('node:fs');
if (process.argv[2] === '--version') { console.log('0.0.0-e2e'); process.exit(0); }
fs.appendFileSync('README.md', 'a line from the task\\n');
fs.writeFileSync('src/new.ts', 'export const made = "by the task";\\n');
process.stdout.write('task fixture changed two files\\n\\x07');
process.stdin.resume();
`;

const git = (cwd, ...args) => execFileSync('git', args, { cwd, encoding: 'utf8' });

/** Before the desk starts: the sandbox's workspace is a repository on "main", and the desk's workspace. */
export function prepareRepository(sandbox) {
  writeFileSync(join(sandbox.home, '.gitconfig'), '[user]\n\tname = E2E User\n\temail = e2e@example.invalid\n');
  const env = { ...process.env, HOME: sandbox.home, GIT_CONFIG_NOSYSTEM: '1' };
  for (const args of [['init', '--quiet', '--initial-branch=main'], ['add', '--all'], ['commit', '--quiet', '-m', 'start']]) {
    execFileSync('git', args, { cwd: sandbox.workspace, env });
  }
  mkdirSync(sandbox.deskDir, { recursive: true });
  writeFileSync(join(sandbox.deskDir, 'workspace.json'), JSON.stringify({ cwd: sandbox.workspace }));
}

const files = (page) => page.js(`return [...document.querySelectorAll('.task-changes .task-file')].map((f) => [
  f.querySelector('.task-status').textContent, f.querySelector('.task-file-path').textContent, f.querySelector('.task-file-counts').textContent])`);

export async function taskChangedMerged(page, { sandbox }) {
  await page.show('终端');
  await page.until(`return document.querySelector('.terminal-tab-new-task')?.disabled === false`, [], 'the task choice enabled in a repository');
  await page.click('.terminal-tabs .terminal-tab-new-task');
  await page.until(`return document.activeElement?.classList.contains('task-name-input') === true`, [], 'the naming dialog with the keyboard');
  await page.type('.task-name-input', 'two words');
  await page.click('.task-dialog button', '创建任务');
  await page.until(`return document.querySelector('.task-error')?.textContent.includes('不能用作分支名')`, [], 'git refusing the name, said in the dialog');
  await page.type('.task-name-input', 'e2e-task', { clear: true });
  await page.click('.task-dialog button', '创建任务');
  await page.untilNotice('启动 torvin 终端完成');
  await page.untilTerminalShows(/^task fixture changed two files$/, 'the task\'s CLI');
  const title = await page.text('.terminal-tabs .terminal-tab.active .terminal-tab-title');
  same(title, '任务 · e2e-task', 'the tab titled by its task');
  same(git(sandbox.workspace, 'status', '--porcelain'), '', 'the workspace untouched by the task');

  await page.click('.terminal-titlebar .terminal-changes-toggle');
  await page.until(`return document.querySelectorAll('.task-changes .task-file').length === 2`, [], 'both changed files listed');
  same(await files(page), [['M', 'README.md', '+1 -0'], ['?', 'src/new.ts', '+1 -0']], 'status and counts of each file');
  await page.click('.task-changes .task-file-path', 'README.md');
  await page.until(`return document.querySelector('.task-diff .d2h-file-wrapper')?.textContent.includes('a line from the task') === true`, [], 'README.md\'s diff drawn');
  ok(await page.js(`return document.querySelector('.task-diff .d2h-ins') !== null`), 'the added line marked as added');

  // The terminal stays usable beside the panel.
  ok(await page.js(`const f = document.querySelector('.terminal-frame').getBoundingClientRect(); const p = document.querySelector('.task-changes').getBoundingClientRect(); return f.width > 200 && p.left >= f.right`), 'frame and panel side by side');
  const rect = await page.window();
  try {
    for (const size of [{ width: 1280, height: 800 }, { width: 960, height: 600 }]) {
      await page.setWindow(size);
      await sleep(500);
      await page.screenshot(`task-changes-${size.width}x${size.height}`);
    }
  } finally {
    await page.setWindow({ width: rect.width, height: rect.height });
  }

  await page.click('.task-changes button', '合并到 main');
  await page.untilNotice('合并任务「e2e-task」完成', 60000);
  same(git(sandbox.workspace, 'log', '-1', '--format=%s', 'main').trim(), 'e2e-task', 'the task\'s commit on main, named by the task');
  ok(readFileSync(join(sandbox.workspace, 'README.md'), 'utf8').includes('a line from the task'), 'the change in the workspace');
  ok(readFileSync(join(sandbox.workspace, 'src/new.ts'), 'utf8').includes('by the task'), 'the new file in the workspace');
  await page.until(`return document.querySelector('.task-changes')?.textContent.includes('相对起点没有变更') === true`, [], 'nothing left to merge');
}
