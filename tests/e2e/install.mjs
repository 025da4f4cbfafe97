// A desk that finds no CLI, and the install it offers: npm installing the
// CLI's stand-in from a real registry on loopback (verdaccio), seen through a
// gate the test switches between passing on, passing on slowly, hanging and
// cutting every connection (offline).
import { existsSync, linkSync, copyFileSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { createServer, request as forward } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { ok, same, sleep } from './harness.mjs';

/**
 * The desk's binary alone in a folder of its own: without the note a build
 * leaves beside its programs, it never finds the checkout's stand-in, as an
 * installed desk would not.
 */
export function deskWithoutStandIn(deskBinary) {
  const dir = mkdtempSync(join(tmpdir(), 'torvin-desk-e2e-bin-'));
  const desk = join(dir, 'torvin-desk');
  try {
    linkSync(deskBinary, desk);
  } catch {
    copyFileSync(deskBinary, desk);
  }
  return { desk, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

/** A gate in front of the registry: mode 'pass', 'slow', 'hang' or 'down'. */
export async function registryGate(upstream) {
  const target = new URL(upstream);
  const gate = { mode: 'pass', held: new Set() };
  const server = createServer((req, res) => {
    if (gate.mode === 'down') return req.socket.destroy();
    if (gate.mode === 'hang') return gate.held.add(res);
    const pass = () => {
      // The Host header is the gate's, so the registry names its tarballs
      // under the gate's address too.
      const upstreamRequest = forward(
        { host: target.hostname, port: target.port, method: req.method, path: req.url, headers: req.headers },
        (answer) => {
          res.writeHead(answer.statusCode, answer.headers);
          answer.pipe(res);
        },
      );
      upstreamRequest.on('error', () => res.destroy());
      req.pipe(upstreamRequest);
    };
    if (gate.mode === 'slow') setTimeout(pass, 1500);
    else pass();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  gate.url = `http://127.0.0.1:${server.address().port}/`;
  gate.close = () =>
    new Promise((resolve) => {
      for (const res of gate.held) res.destroy();
      server.closeAllConnections?.();
      server.close(() => resolve());
    });
  return gate;
}

const MISSING = '未找到 torvin CLI：请将 torvin 安装到 PATH 中，或用环境变量 TORVIN_BIN 指定它。';

// What npm left in the desk's data directory: anything but the desk's own
// documents and the install's lock.
function installLeftovers(sandbox) {
  if (!existsSync(sandbox.deskDir)) return [];
  return readdirSync(sandbox.deskDir).filter((name) => name.startsWith('.torvin-cli-') && name !== '.torvin-cli-install.lock' || name === 'torvin-cli');
}

const npmProcesses = (sandbox) => sandbox.processes().filter(({ command }) => /\bnpm\b/.test(command));

async function startInstall(page) {
  await page.show('状态');
  await page.click('.content button', '安装 torvin');
  await page.until(`return [...document.querySelectorAll('.content button')].some((b) => b.textContent === '取消安装')`, [], 'the install running');
}

export async function noCliStatus(page) {
  await page.show('状态');
  await page.until(`return document.querySelector('.content p.cli-missing') !== null`, [], 'the status load', 60000);
  same(await page.text('.content p.cli-missing'), MISSING, 'said plainly');
  same(await page.text('.topbar-version'), 'torvin 版本未检测到', 'top bar');
  const cell = await page.text('.content .status-grid > div');
  same(cell, '捆绑版本未检测到', 'version cell');
  ok(!(await page.text('.topbar')).includes('可更新'), 'no update offered against no version');
  await page.screenshot('no-cli-status');
}

export async function offlineInstall(page, { sandbox, gate }) {
  gate.mode = 'down';
  const home = readdirSync(sandbox.home);
  await page.show('状态');
  await page.click('.content button', '安装 torvin');
  await page.until(`return document.querySelector('.content > .notice')?.textContent.startsWith('安装 torvin失败：npm install 失败') ?? false`, [], 'the failure notice', 120000);
  const notice = await page.notice();
  ok(!notice.ok && /npm error/.test(notice.text), `npm's own words in the notice: ${notice.text}`);
  same(installLeftovers(sandbox), [], 'nothing left in the data directory');
  same(await page.text('.content p.cli-missing'), MISSING, 'still no CLI');
  same(npmProcesses(sandbox), [], 'npm has ended');
  // Nothing went to the home directory (npm's cache, logs or settings).
  same(readdirSync(sandbox.home), home, 'the home directory untouched');
  ok(!existsSync(join(sandbox.home, '.npm')), 'no npm cache in the home directory');
}

export async function cancelledInstall(page, { sandbox, gate }) {
  gate.mode = 'hang';
  await startInstall(page);
  await sleep(500);
  await page.click('.content button', '取消安装');
  await page.untilNotice('安装 torvin失败：已取消安装', 30000);
  same(installLeftovers(sandbox), [], 'no half copy the lookup would take');
  same(npmProcesses(sandbox), [], 'npm and all it started have ended');
  same(await page.text('.content p.cli-missing'), MISSING, 'still no CLI');
}

export async function installThenRun(page, { sandbox, gate, version }) {
  gate.mode = 'slow';
  await startInstall(page);
  await page.until(`return (document.querySelector('.content pre.install-output')?.textContent ?? '').includes('npm http fetch')`, [], "npm's progress", 60000);
  await page.screenshot('install-in-progress');
  gate.mode = 'pass';
  await page.untilNotice('安装 torvin完成', 120000);
  const cli = join(sandbox.deskDir, 'torvin-cli/node_modules/torvin/dist/cli.js');
  ok(existsSync(cli), 'the CLI in the data directory');
  same(installLeftovers(sandbox), ['torvin-cli'], 'only the copy is left');
  await page.until(`return document.querySelector('.content p.cli-missing') === null`, [], 'the status reloaded');
  const cells = await page.texts('.content .status-grid > div');
  same(cells.slice(0, 2), [`捆绑版本${version}`, `捆绑路径${cli}`], 'the installed CLI in the status');
  ok((await page.text('.content')).includes('当前启动来源：Desk 捆绑'), 'its source');
  await page.screenshot('installed-cli-status');

  await page.show('终端');
  await page.click('.terminal-controls button', '启动 torvin');
  await page.untilNotice('启动 torvin 终端完成');
  await page.untilTerminalShows(new RegExp(`^torvin ${version.replace(/[.]/g, '\\.')} — development stand-in \\(in Torvin Desk\\)$`), 'the installed CLI running');
  await page.click('.terminal-controls button', '停止');
  await page.untilNotice('停止 torvin 终端完成');
}
