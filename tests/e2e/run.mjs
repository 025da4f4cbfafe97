// End-to-end checks of the real desk: its window driven through
// WebKitWebDriver under a display, against the CLI's stand-in, a fake Ghostty
// and loopback fakes of the registry, the download site and a chat service.
//
//   node tests/e2e/run.mjs <torvin-desk binary> [screenshot dir]
import { chmodSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import * as access from './access.mjs';
import { DeskPage, Sandbox } from './desk.mjs';
import * as fit from './fit.mjs';
import { startKeyringBus } from './keyring.mjs';
import * as flows from './flows.mjs';
import * as notifications from './notifications.mjs';
import * as tabs from './tabs.mjs';
import * as tasks from './tasks.mjs';
import { Checks, sleep } from './harness.mjs';
import * as install from './install.mjs';
import { startRegistry, STAND_IN_VERSION } from '../registry/registry.mjs';
import { startServices, unreachableBase } from './services.mjs';

const [deskBinary, shotsDir] = process.argv.slice(2);
if (!deskBinary || !existsSync(deskBinary)) {
  console.error(`usage: node run.mjs <torvin-desk> [screenshot dir] (no desk at ${deskBinary})`);
  process.exit(2);
}

const checks = new Checks();
const services = await startServices();

const leftovers = (sandbox) => sandbox.processes().map(({ pid, command }) => `${pid} ${command}`);

// prepare(sandbox): writes what the desk is to find at its start.
async function withDesk(label, env, body, desk = deskBinary, prepare = () => {}) {
  const sandbox = new Sandbox(label);
  prepare(sandbox);
  let page = null;
  try {
    await checks.run(`${label}: the desk opens its window on the packaged page`, async () => {
      page = await DeskPage.open(desk, sandbox.env(env(services)), shotsDir);
    });
    if (page) await body(page, { sandbox, services });
  } finally {
    await page?.quit();
    await checks.run(`${label}: nothing of the desk is left running after it quits`, async () => {
      const until = Date.now() + 20000;
      let left = leftovers(sandbox);
      while (left.length && Date.now() < until) {
        await sleep(100);
        left = leftovers(sandbox);
      }
      if (left.length) {
        // Reported, then ended, so that one fault does not leak into the next run.
        for (const line of left) {
          try {
            process.kill(Number(line.split(' ')[0]), 'SIGKILL');
          } catch {
            // ended meanwhile
          }
        }
        throw new Error(`still running 20 s after the session ended:\n${left.join('\n')}`);
      }
    });
    sandbox.remove();
  }
}

try {
  await withDesk('online', (s) => ({ registry: s.registry, downloadBase: s.downloadBase }), async (page, context) => {
    // E2E_ONLY=<pattern> runs only the matching flows (while working on one).
    const only = process.env.E2E_ONLY ? new RegExp(process.env.E2E_ONLY) : null;
    const flow = (name, body) => (only && !only.test(name) ? null : checks.run(name, () => body(page, context)));
    await flow('terminal: the widget loads with the terminal view, not before', flows.terminalLoadsLazily);
    await flow('status view: the CLI, the registry and the manifest', flows.statusView);
    await flow('status view: doctor output in the output block', flows.doctor);
    await flow('workspace: saving a path writes workspace.json', flows.workspace);
    await flow('terminal: start, type, stop, restart and the CLI ending', flows.terminal);
    await flow('terminal: Ghostty gets the CLI in the workspace', flows.ghostty);
    await flow('settings: permission mode and browser capability on disk', flows.settings);
    await flow('settings: provider saved on a fresh installation', flows.provider);
    await flow('assistant: chat, agent and a failing service', flows.assistant);
  });

  const fixtureDir = mkdtempSync(join(tmpdir(), 'torvin-desk-e2e-cli-'));
  const fixture = join(fixtureDir, 'session-cli');
  writeFileSync(fixture, flows.SESSION_FIXTURE);
  chmodSync(fixture, 0o755);
  try {
    await withDesk('session', (s) => ({ registry: s.registry, downloadBase: s.downloadBase, extra: { TORVIN_BIN: fixture } }), async (page, context) => {
      const only = process.env.E2E_ONLY ? new RegExp(process.env.E2E_ONLY) : null;
      const flow = (name, body) => (only && !only.test(name) ? null : checks.run(name, () => body(page, context)));
      await flow('terminal: output and the end of the CLI survive other views', flows.sessionAcrossViews);
      await flow('terminal: a flood past the widget buffer arrives complete and in order', flows.floodInOrder);
      await flow('terminal: a program on a pseudo-terminal gets the rows the widget shows', flows.pseudoTerminalSize);
      await flow('terminal: a clicked link opens in the system\'s browser', flows.linksOpenInBrowser);
      await flow('terminal: a middle click pastes the selected text', flows.middleClickPastes);
      await flow('terminal tabs: two sessions side by side; an ended tab closed while the other runs', tabs.tabsSideBySide);
      await flow('terminal tabs: Ctrl+Shift+F finds a line scrolled out of view', tabs.findInScrollBack);
      await flow('terminal tabs: a shell tab answers stty size with the widget\'s size', tabs.shellTabSize);
      await flow('terminal tabs: a bell in a tab not looked at marks it; the view fits 960 × 600', tabs.threeTabsPictured);
    });
    // The terminal's fit: every change of its frame's room on one desk, and
    // a new user's first start in ten fresh desks.
    const fitEnv = (s) => ({ registry: s.registry, downloadBase: s.downloadBase, extra: { TORVIN_BIN: fixture } });
    const only = process.env.E2E_ONLY ? new RegExp(process.env.E2E_ONLY) : null;
    if (!only || only.test('terminal fit')) {
      await withDesk('fit', fitEnv, async (page, context) => {
        await checks.run('terminal fit: every change of the frame\'s room, at 1280 × 800, 960 × 600 and 150 %', () => fit.everyChange(page, context));
      });
      const sandbox = new Sandbox('first-starts');
      try {
        await checks.run('terminal fit: ten first starts after the greeting keep the newest row and the cursor in the frame', () =>
          fit.firstStarts(() => DeskPage.open(deskBinary, sandbox.env(fitEnv(services)), shotsDir), sandbox));
      } finally {
        sandbox.remove();
      }
    }
  } finally {
    rmSync(fixtureDir, { recursive: true, force: true });
  }

  // A task on a git worktree of the workspace's repository, with a CLI that changes two files.
  const taskDir = mkdtempSync(join(tmpdir(), 'torvin-desk-e2e-task-'));
  const taskCli = join(taskDir, 'task-cli');
  writeFileSync(taskCli, tasks.TASK_FIXTURE);
  chmodSync(taskCli, 0o755);
  try {
    const only = process.env.E2E_ONLY ? new RegExp(process.env.E2E_ONLY) : null;
    if (!only || only.test('tasks')) {
      const env = (s) => ({ registry: s.registry, downloadBase: s.downloadBase, extra: { TORVIN_BIN: taskCli } });
      await withDesk('tasks', env, async (page, context) => {
        await checks.run('tasks: a task\'s CLI changes two files, the panel shows them and a diff, the merge lands on main', () =>
          tasks.taskChangedMerged(page, context));
      }, deskBinary, tasks.prepareRepository);
    }
  } finally {
    rmSync(taskDir, { recursive: true, force: true });
  }

  // A desktop of its own: a session bus with a notification server on it.
  const notifierDir = mkdtempSync(join(tmpdir(), 'torvin-desk-e2e-notifier-'));
  const notifier = join(notifierDir, 'notifying-cli');
  writeFileSync(notifier, notifications.NOTIFYING_FIXTURE);
  chmodSync(notifier, 0o755);
  const bus = await notifications.startNotificationBus();
  try {
    const extra = { TORVIN_BIN: notifier, DBUS_SESSION_BUS_ADDRESS: bus.address };
    await withDesk('notifications', (s) => ({ registry: s.registry, downloadBase: s.downloadBase, extra }), async (page, context) => {
      await checks.run('terminal: a background tab\'s OSC 9 marks it and reaches the desktop\'s notification server', () =>
        notifications.backgroundTabNotifies(page, { ...context, bus }));
      await checks.run('terminal: a background tab\'s bell flood marks it once, and its end follows its last output', () =>
        notifications.bellFloodMarksOnceAndEndsAfterItsOutput(page));
    });
  } finally {
    bus.stop();
    rmSync(notifierDir, { recursive: true, force: true });
  }

  // The desktop's keyring on a session bus of its own.
  const keyring = await startKeyringBus();
  try {
    const extra = { DBUS_SESSION_BUS_ADDRESS: keyring.address };
    await withDesk('keyring', (s) => ({ registry: s.registry, downloadBase: s.downloadBase, extra }), async (page, context) => {
      const only = process.env.E2E_ONLY ? new RegExp(process.env.E2E_ONLY) : null;
      if (only && !only.test('settings: provider saved in the keyring')) return;
      await checks.run('settings: provider saved in the keyring', () => flows.providerInKeyring(page, { ...context, keyring }));
    });
  } finally {
    keyring.stop();
  }

  await withDesk('access', (s) => ({ registry: s.registry, downloadBase: s.downloadBase }), async (page, context) => {
    const only = process.env.E2E_ONLY ? new RegExp(process.env.E2E_ONLY) : null;
    const flow = (name, body) => (only && !only.test(name) ? null : checks.run(name, () => body(page, context)));
    await flow('access: live regions, and the chosen section and mode told', access.liveRegionsAndStates);
    await flow('access: axe finds nothing in any view or settings section', access.axeEverywhere);
    await flow('access: Tab reaches every control from the start', access.tabReachesEveryControl);
    await flow('access: each view has its key', access.viewKeys);
    await flow('access: the zoom keys, remembered', access.zoomKeys);
    await flow('access: the screen-reader switch exposes the terminal', access.screenReaderSwitch);
    await flow('access: Ctrl+Tab leaves a running terminal, which gets no byte for it', access.terminalKeyboard);
  });

  await withDesk('zoomed', (s) => ({ registry: s.registry, downloadBase: s.downloadBase }), async (page, context) => {
    const only = process.env.E2E_ONLY ? new RegExp(process.env.E2E_ONLY) : null;
    if (only && !only.test('zoomed')) return;
    await checks.run('zoomed: at 150 % every view fits its width and the prompt stays in view', () => access.zoomedViews(page, context));
  }, deskBinary, (sandbox) => {
    // The zoom a user left the desk at last time.
    mkdirSync(sandbox.deskDir, { recursive: true });
    writeFileSync(join(sandbox.deskDir, 'display.json'), JSON.stringify({ zoom: 1.5 }));
  });

  // A Chinese desktop, as the people this desk speaks to are likely to have.
  const chinese = { LANG: 'zh_CN.UTF-8', LC_ALL: 'zh_CN.UTF-8' };
  await withDesk('chinese locale', (s) => ({ registry: s.registry, downloadBase: s.downloadBase, extra: chinese }), async (page) => {
    await checks.run('chinese locale: the terminal draws with a monospaced face', () => flows.terminalFontIsMonospaced(page));
  });

  await withDesk('slow site', (s) => ({ registry: s.registry, downloadBase: s.slowDownloadBase }), async (page, context) => {
    await checks.run('slow download site: the rest fills without it, and the site is asked once', () => flows.slowSite(page, context));
  });

  // No CLI anywhere: the desk offers to install it from the registry.
  const registry = await startRegistry();
  const gate = await install.registryGate(registry.url);
  const bare = install.deskWithoutStandIn(deskBinary);
  try {
    // npm gives up at the first failed request instead of retrying for a minute.
    const env = (s) => ({ registry: gate.url, downloadBase: s.downloadBase, extra: { npm_config_fetch_retries: '0' } });
    await withDesk('no CLI', env, async (page, context) => {
      const only = process.env.E2E_ONLY ? new RegExp(process.env.E2E_ONLY) : null;
      const flow = (name, body) => (only && !only.test(name) ? null : checks.run(name, () => body(page, { ...context, gate, version: STAND_IN_VERSION })));
      await flow('no CLI: the status says so, shows no version and offers the install', install.noCliStatus);
      await flow('no CLI: offline, the install fails with npm\'s words and leaves nothing', install.offlineInstall);
      await flow('no CLI: a cancelled install ends npm and leaves nothing', install.cancelledInstall);
      await flow('no CLI: the install brings the CLI, the status shows it and it runs', install.installThenRun);
    }, bare.desk);
  } finally {
    bare.remove();
    await gate.close();
    await registry.close();
  }

  const offline = await unreachableBase();
  await withDesk('offline', (s) => ({ registry: s.registry, downloadBase: offline }), async (page, context) => {
    await checks.run('offline download site: the rest of the page fills', () => flows.offline(page, context));
  });
} finally {
  await services.close();
}

process.exit(checks.summary());
