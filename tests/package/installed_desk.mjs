// Starts an installed desk through WebKitWebDriver and checks what a new user
// sees: the packaged page; no CLI found, said plainly with the install offered
// (none is installed in the sandbox, and an installed desk never falls back to
// a checkout's stand-in), or, for a package that carries one, that CLI with
// its version; the desk update not checked because no download site is
// configured, no failure notice, and no browsing data written beside the
// desk's own data.
//
//   node installed_desk.mjs <installed torvin-desk> [screenshot file] [bundled CLI's version]
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { DeskSession } from '../../apps/desktop/native/tests/shell/webdriver.mjs';

const [desk, shot, bundledVersion] = process.argv.slice(2);
if (!desk || !existsSync(desk)) {
  console.error(`usage: node installed_desk.mjs <torvin-desk> [screenshot] (no desk at ${desk})`);
  process.exit(2);
}

const root = mkdtempSync(join(tmpdir(), 'torvin-desk-installed-'));
const dir = (name) => {
  const path = join(root, name);
  mkdirSync(path, { recursive: true });
  return path;
};
const env = {
  HOME: dir('home'),
  XDG_DATA_HOME: dir('data'),
  XDG_CONFIG_HOME: dir('config'),
  XDG_CACHE_HOME: dir('cache'),
  TORVIN_CONFIG_DIR: dir('torvin-config'),
  // No torvin anywhere on this PATH; Node.js stays reachable for nothing.
  PATH: [dirname(desk), '/usr/bin', '/bin'].join(':'),
  npm_config_registry: '',
  TORVIN_DESK_DOWNLOAD_BASE: '',
  DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(root, 'no-session-bus')}`,
  NO_AT_BRIDGE: '1',
};
for (const name of ['TORVIN_BIN', 'TORVIN_NODE_BIN', 'TORVIN_CONFIG_DIR']) delete process.env[name];

const failures = [];
const expect = (what, actual, expected) => {
  if (JSON.stringify(actual) !== JSON.stringify(expected)) {
    failures.push(`${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
  }
};

let session = null;
try {
  session = await DeskSession.start({ desk, env });
  const js = async (script) => (await session.execute(`return [(() => {${script}\n})()];`))[0];
  await session.until(() => js('return document.querySelector("#root .app") !== null'), 'the page', 30000);
  expect('page address', await js('return location.href'), 'torvin-desk://app/index.html');

  await js(`[...document.querySelectorAll('nav.rail button')].find((b) => b.textContent.includes('状态')).click(); return null`);
  const cells = () => js(`return [...document.querySelectorAll('.content > .card .status-grid > div')].map((c) => c.textContent)`);
  // The status load is done once the CLI's path is known.
  await session.until(async () => (await cells())[1] !== '捆绑路径检测中…', 'the status load', 60000);
  await session.until(async () => (await cells())[4] !== '当前版本检测中…', 'the desk update check', 30000);
  const shown = await cells();
  const missing = () => js(`return document.querySelector('.content > .card p.cli-missing')?.textContent ?? null`);
  const installOffered = () => js(`return [...document.querySelectorAll('.content button')].some((b) => b.textContent === '安装 torvin')`);
  const topbar = () => js(`return document.querySelector('.topbar-version')?.textContent ?? null`);
  if (bundledVersion) {
    expect(`active CLI: the one the package carries (${shown[1]})`, /\/lib\/torvin-desk\/resources\/torvin\/dist\/cli\.js$/.test(shown[1]), true);
    expect('its version', shown[0], `捆绑版本${bundledVersion}`);
    expect('its source', await js(`return document.querySelector('.content > .card p strong')?.textContent ?? null`), 'Desk 捆绑');
    expect('top bar', await topbar(), `torvin ${bundledVersion}`);
    expect('nothing said missing', await missing(), null);
    expect('no install offered', await installOffered(), false);
  } else {
    expect('active CLI: the bare name, no stand-in', shown[1], '捆绑路径torvin');
    expect('no version of nothing', shown[0], '捆绑版本未检测到');
    expect('top bar', await topbar(), 'torvin 版本未检测到');
    expect('no CLI, said plainly', await missing(), '未找到 torvin CLI：请将 torvin 安装到 PATH 中，或用环境变量 TORVIN_BIN 指定它。');
    expect('the install offered', await installOffered(), true);
  }
  expect('no system copy', shown[3], '系统路径PATH 中没有 torvin');
  expect('desk card', await js(`return document.querySelectorAll('.content > .card')[4].querySelector('.row').textContent`),
    'Desk 客户端更新当前版本 0.2.2，未检查更新未配置下载站点');
  expect('notice line', await js(`return document.querySelector('.content > .notice')?.textContent ?? null`), null);
  if (shot) {
    mkdirSync(dirname(shot), { recursive: true });
    try {
      execFileSync('import', ['-window', 'root', shot], { timeout: 20000, stdio: 'ignore' });
    } catch {
      // a picture is for people; the checks above do not depend on it
    }
  }
} catch (error) {
  failures.push(String(error?.stack ?? error));
} finally {
  await session?.quit().catch(() => {});
}

// WebKit would keep its own storage under the data home (named after the
// program); the desk's data lives only in "Torvin Desk".
const written = readdirSync(env.XDG_DATA_HOME).filter((name) => name !== 'Torvin Desk');
expect('data home holds nothing but the desk\'s own directory', written, []);
rmSync(root, { recursive: true, force: true });

for (const failure of failures) console.log(`FAIL ${failure}`);
console.log(failures.length ? 'installed desk: failed' : 'installed desk: ok');
process.exit(failures.length ? 1 : 0);
