import { describe, expect, it, vi } from 'vitest';
import { createCommandClient, errorText, type CommandClient } from '../../src/api';
import type { TorvinDeskBridge } from '../../src/bridge';

function fakeBridge() {
  const handlers: ((payload: unknown) => void)[] = [];
  const nativeUnlisten = vi.fn();
  const bridge = {
    invoke: vi.fn(async (_command: string, _args?: Record<string, unknown>) => 'result' as unknown),
    listen: vi.fn(async (_event: string, handler: (payload: unknown) => void) => {
      handlers.push(handler);
      return nativeUnlisten;
    }),
  } satisfies TorvinDeskBridge;
  return { bridge, handlers, nativeUnlisten };
}

describe('command client', () => {
  type Case = [string, (c: CommandClient) => Promise<unknown>, string, Record<string, unknown>];
  it.each<Case>([
    ['getTorvinInfo', (c) => c.getTorvinInfo(), 'get_torvin_info', {}],
    ['runTorvinDoctor', (c) => c.runTorvinDoctor(), 'run_torvin_doctor', {}],
    ['runTorvinRepair', (c) => c.runTorvinRepair(), 'run_torvin_repair', {}],
    ['runTorvinUpdate', (c) => c.runTorvinUpdate(), 'run_torvin_update', {}],
    ['installTorvinCli', (c) => c.installTorvinCli(), 'install_torvin_cli', {}],
    ['cancelTorvinInstall', (c) => c.cancelTorvinInstall(), 'cancel_torvin_install', {}],
    ['checkDeskUpdate', (c) => c.checkDeskUpdate(), 'check_desk_update', {}],
    ['readConfigSummary', (c) => c.readConfigSummary(), 'read_config_summary', {}],
    ['updatePermissions', (c) => c.updatePermissions('trustedOps'), 'update_permissions', { mode: 'trustedOps' }],
    ['updateBrowserEnabled', (c) => c.updateBrowserEnabled(false), 'update_browser_enabled', { enabled: false }],
    [
      'spawnTorvinTerminal with a path',
      (c) => c.spawnTorvinTerminal({ cwd: '/w', session: 7, mode: 'pty', cols: 100, rows: 30 }),
      'spawn_torvin_terminal',
      { cwd: '/w', session: 7, mode: 'pty', cols: 100, rows: 30 },
    ],
    [
      'spawnTorvinTerminal with an empty path',
      (c) => c.spawnTorvinTerminal({ cwd: '', session: 8, mode: 'pipes', cols: 80, rows: 24 }),
      'spawn_torvin_terminal',
      { session: 8, mode: 'pipes', cols: 80, rows: 24 },
    ],
    ['resizeTorvinTerminal', (c) => c.resizeTorvinTerminal(120, 40), 'resize_torvin_terminal', { cols: 120, rows: 40 }],
    ['getTerminalMode', (c) => c.getTerminalMode(), 'get_terminal_mode', {}],
    ['getRememberedTorvinInfo', (c) => c.getRememberedTorvinInfo(), 'get_remembered_torvin_info', {}],
    ['setTerminalMode', (c) => c.setTerminalMode('pty'), 'set_terminal_mode', { mode: 'pty' }],
    ['writeTorvinTerminal', (c) => c.writeTorvinTerminal('\x03'), 'write_torvin_terminal', { data: '\x03' }],
    ['stopTorvinTerminal', (c) => c.stopTorvinTerminal(), 'stop_torvin_terminal', {}],
    // A tab other than the first is named; the first is left out, as a caller naming no tab.
    [
      'spawnTorvinTerminal of a shell tab',
      (c) => c.spawnTorvinTerminal({ session: 9, mode: 'pty', cols: 80, rows: 24, tab: 'tab-2', program: 'shell' }),
      'spawn_torvin_terminal',
      { session: 9, mode: 'pty', cols: 80, rows: 24, tab: 'tab-2', program: 'shell' },
    ],
    [
      'spawnTorvinTerminal of the first tab',
      (c) => c.spawnTorvinTerminal({ session: 9, mode: 'pty', cols: 80, rows: 24, tab: 'main', program: 'torvin' }),
      'spawn_torvin_terminal',
      { session: 9, mode: 'pty', cols: 80, rows: 24 },
    ],
    ['writeTorvinTerminal to a tab', (c) => c.writeTorvinTerminal('x', 'tab-2'), 'write_torvin_terminal', { data: 'x', tab: 'tab-2' }],
    ['stopTorvinTerminal of a tab', (c) => c.stopTorvinTerminal('tab-2'), 'stop_torvin_terminal', { tab: 'tab-2' }],
    ['resizeTorvinTerminal of a tab', (c) => c.resizeTorvinTerminal(90, 20, 'tab-2'), 'resize_torvin_terminal', { cols: 90, rows: 20, tab: 'tab-2' }],
    ['setShownTerminalTab', (c) => c.setShownTerminalTab('main'), 'set_shown_terminal_tab', { tab: 'main' }],
    ['setShownTerminalTab to none', (c) => c.setShownTerminalTab(null), 'set_shown_terminal_tab', {}],
    ['getTerminalNotifications', (c) => c.getTerminalNotifications(), 'get_terminal_notifications', {}],
    ['setTerminalNotifications', (c) => c.setTerminalNotifications(false), 'set_terminal_notifications', { enabled: false }],
    ['getGhosttyInfo', (c) => c.getGhosttyInfo(), 'get_ghostty_info', {}],
    ['spawnTorvinGhostty with a path', (c) => c.spawnTorvinGhostty('/w'), 'spawn_torvin_ghostty', { cwd: '/w' }],
    ['spawnTorvinGhostty without', (c) => c.spawnTorvinGhostty(), 'spawn_torvin_ghostty', {}],
    ['getAssistantProfiles', (c) => c.getAssistantProfiles(), 'get_assistant_profiles', {}],
    [
      'saveAssistantProfile',
      (c) => c.saveAssistantProfile({ name: 'n', apiUrl: 'u', model: 'm', apiKey: '' }),
      'save_assistant_profile',
      { profile: { name: 'n', apiUrl: 'u', model: 'm', apiKey: '' } },
    ],
    ['assistantChat', (c) => c.assistantChat('hi', 'agent'), 'assistant_chat', { message: 'hi', mode: 'agent' }],
    ['listWorkspaceFiles', (c) => c.listWorkspaceFiles(2), 'list_workspace_files', { depth: 2 }],
    ['getWorkspaceCwd', (c) => c.getWorkspaceCwd(), 'get_workspace_cwd', {}],
    ['setWorkspaceCwd', (c) => c.setWorkspaceCwd(''), 'set_workspace_cwd', { cwd: '' }],
  ])('%s → %s', async (_, call, command, args) => {
    const { bridge } = fakeBridge();
    const client = createCommandClient(() => bridge);
    await expect(call(client)).resolves.toBe('result');
    expect(bridge.invoke).toHaveBeenCalledWith(command, args);
  });

  it('passes the error value through unchanged', async () => {
    const { bridge } = fakeBridge();
    bridge.invoke.mockRejectedValueOnce('终端尚未启动');
    await expect(createCommandClient(() => bridge).stopTorvinTerminal()).rejects.toBe('终端尚未启动');
  });

  it('rejects, rather than throwing, when the bridge is missing', async () => {
    const client = createCommandClient(() => {
      throw new Error('no bridge');
    });
    await expect(client.getTorvinInfo()).rejects.toThrow('no bridge');
    await expect(client.onTerminalOutput(() => {})).rejects.toThrow('no bridge');
  });

  it('hands each terminal-output payload to the handler; ending drops the handler before the native listener', async () => {
    const { bridge, handlers, nativeUnlisten } = fakeBridge();
    const seen: unknown[] = [];
    const end = await createCommandClient(() => bridge).onTerminalOutput((p) => void seen.push(p));
    expect(bridge.listen).toHaveBeenCalledWith('terminal-output', expect.any(Function));
    await createCommandClient(() => bridge).onInstallOutput(() => {});
    expect(bridge.listen).toHaveBeenCalledWith('torvin-install-output', expect.any(Function));

    handlers[0]({ stream: 'stdout', data: 'a' });
    expect(seen).toEqual([{ stream: 'stdout', data: 'a' }]);

    end();
    handlers[0]({ stream: 'stdout', data: 'after' });
    expect(seen).toHaveLength(1);
    await Promise.resolve();
    expect(nativeUnlisten).toHaveBeenCalledTimes(1);
    end();
    await Promise.resolve();
    expect(nativeUnlisten).toHaveBeenCalledTimes(1);
  });
});

describe('error text', () => {
  it.each([
    ['缺少 API Key', '缺少 API Key'],
    [new Error('boom'), 'boom'],
    [{ code: 1 }, '{"code":1}'],
    [null, 'null'],
    [undefined, 'undefined'],
    [42, '42'],
  ])('%j → %s', (value, text) => {
    expect(errorText(value)).toBe(text);
  });
});
