import { vi } from 'vitest';
import { createStore } from '../../src/store';
import type {
  AssistantProfile,
  CommandClient,
  DeskUpdateInfo,
  GhosttyInfo,
  TerminalOutput,
  TorvinInfo,
} from '../../src/api';

export const TORVIN: TorvinInfo = {
  bundledVersion: '8.28.15',
  path: '/opt/torvin/dist/cli.js',
  npmLatest: '8.29.0',
  updateAvailable: true,
  installedAvailable: true,
  installedVersion: '8.28.0',
  installedPath: '/usr/local/bin/torvin',
  activeSource: 'Desk 捆绑',
  versionKnown: true,
};

export const DESK: DeskUpdateInfo = {
  currentVersion: '0.2.2',
  latestVersion: '0.3.0',
  updateAvailable: true,
  downloadUrl: 'https://example.test/TorvinDesk-0.3.0.dmg',
  platform: 'macos',
  sha256: 'ab'.repeat(32),
  size: 52428800,
  notes: '修复若干问题',
};

export const GHOSTTY: GhosttyInfo = { available: true, path: '/usr/bin/ghostty', launchMode: 'Ghostty 窗口' };

export const PROFILE: AssistantProfile = {
  id: '0b6f3a1e-1111-4222-8333-444455556666',
  name: 'Work',
  apiUrl: 'https://llm.example.test/v1',
  model: 'gpt-test',
  hasApiKey: true,
  keyStorage: 'keyring',
};

export interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(error: unknown): void;
}

export function deferred<T = void>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Lets every pending promise callback run. */
export const settle = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

export type FakeClient = { [K in keyof CommandClient]: ReturnType<typeof vi.fn> & CommandClient[K] } & {
  /** Delivers one `terminal-output` payload to every live subscription. */
  emit(payload: TerminalOutput): void;
  /** Delivers one payload of another event (`terminal-attention`, `terminal-show-tab`, `torvin-install-output`). */
  emitEvent(event: 'terminal-attention' | 'terminal-show-tab' | 'torvin-install-output', payload: unknown): void;
  unlisten: ReturnType<typeof vi.fn>;
};

/** A command client whose commands answer at once with plausible records. */
export function fakeClient(overrides: Partial<CommandClient> = {}): FakeClient {
  const handlers = new Set<(payload: TerminalOutput) => unknown>();
  const others = new Map<string, Set<(payload: unknown) => unknown>>();
  const subscribe = (event: string) =>
    vi.fn(async (handler: (payload: unknown) => unknown) => {
      if (!others.has(event)) others.set(event, new Set());
      others.get(event)!.add(handler);
      return () => others.get(event)!.delete(handler);
    });
  const unlisten = vi.fn();
  const client: Record<string, unknown> & { getTorvinInfo: () => Promise<TorvinInfo> } = {
    getTorvinInfo: vi.fn(async () => TORVIN),
    // Nothing remembered: the desk answers with a run, as get_torvin_info does.
    getRememberedTorvinInfo: vi.fn(() => client.getTorvinInfo()),
    runTorvinDoctor: vi.fn(async () => 'doctor ok'),
    runTorvinRepair: vi.fn(async () => 'repair ok'),
    runTorvinUpdate: vi.fn(async () => 'update ok'),
    installTorvinCli: vi.fn(async () => '/home/user/.local/share/Torvin Desk/torvin-cli/node_modules/torvin/dist/cli.js'),
    cancelTorvinInstall: vi.fn(async () => true),
    onInstallOutput: subscribe('torvin-install-output'),
    checkDeskUpdate: vi.fn(async () => DESK),
    readConfigSummary: vi.fn(async () => 'summary'),
    updatePermissions: vi.fn(async () => undefined),
    updateBrowserEnabled: vi.fn(async () => undefined),
    spawnTorvinTerminal: vi.fn(async () => undefined),
    writeTorvinTerminal: vi.fn(async () => undefined),
    stopTorvinTerminal: vi.fn(async () => undefined),
    resizeTorvinTerminal: vi.fn(async () => undefined),
    setShownTerminalTab: vi.fn(async () => undefined),
    getTerminalNotifications: vi.fn(async () => true),
    setTerminalNotifications: vi.fn(async () => undefined),
    onTerminalAttention: subscribe('terminal-attention'),
    onTerminalShowTab: subscribe('terminal-show-tab'),
    getTerminalMode: vi.fn(async () => 'pipes'),
    setTerminalMode: vi.fn(async () => undefined),
    getGhosttyInfo: vi.fn(async () => GHOSTTY),
    spawnTorvinGhostty: vi.fn(async () => undefined),
    getAssistantProfiles: vi.fn(async () => [PROFILE]),
    saveAssistantProfile: vi.fn(async () => undefined),
    assistantChat: vi.fn(async (message: string) => `reply to ${message}`),
    listWorkspaceFiles: vi.fn(async () => ['a.txt', 'src']),
    getWorkspaceCwd: vi.fn(async () => '/home/user/project'),
    setWorkspaceCwd: vi.fn(async () => undefined),
    listTasks: vi.fn(async () => []),
    createTask: vi.fn(async (name: string) => ({
      name,
      branch: `torvin/${name}`,
      path: `/home/user/.local/share/Torvin Desk/tasks/project/${name}`,
      base: 'main',
      missing: false,
    })),
    getTaskChanges: vi.fn(async () => []),
    getTaskDiff: vi.fn(async () => ''),
    mergeTask: vi.fn(async () => ({ base: 'main', commit: 'abc' })),
    discardTask: vi.fn(async () => null),
    pruneTasks: vi.fn(async () => []),
    onTerminalOutput: vi.fn(async (handler: (payload: TerminalOutput) => unknown) => {
      handlers.add(handler);
      return () => {
        handlers.delete(handler);
        unlisten();
      };
    }),
    emit: (payload: TerminalOutput) => handlers.forEach((handler) => handler(payload)),
    emitEvent: (event: string, payload: unknown) => others.get(event)?.forEach((handler) => handler(payload)),
    unlisten,
  };
  for (const [name, impl] of Object.entries(overrides)) {
    (client as Record<string, unknown>)[name] = vi.fn(impl as (...args: unknown[]) => unknown);
  }
  return client as unknown as FakeClient;
}

export function fakeTerminal() {
  return {
    clear: vi.fn(),
    reset: vi.fn(),
    write: vi.fn(),
    writeln: vi.fn(),
    size: vi.fn(() => ({ cols: 80, rows: 24 })),
    focus: vi.fn(),
    dispose: vi.fn(),
  };
}

/** A store whose tabs each write into a recorder of their own, made as the terminal view makes widgets. */
export function storeWithSinks(client = fakeClient()) {
  const store = createStore(client);
  const sinks = new Map<string, ReturnType<typeof fakeTerminal>>();
  store.attachTerminals((tab) => {
    const sink = fakeTerminal();
    sinks.set(tab, sink);
    return sink;
  });
  return { client, store, sinks };
}
