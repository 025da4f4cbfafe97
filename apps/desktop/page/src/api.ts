import type { TorvinDeskBridge } from './bridge';

export interface TorvinInfo {
  bundledVersion: string;
  path: string;
  npmLatest: string | null;
  updateAvailable: boolean;
  installedAvailable: boolean;
  installedVersion: string | null;
  installedPath: string | null;
  activeSource: string;
  /** Whether the active CLI told its version; when false, `bundledVersion` is only the fallback. */
  versionKnown?: boolean;
  /** Only from getRememberedTorvinInfo: the version is the one the same CLI printed before. */
  versionRemembered?: boolean;
}

export interface DeskUpdateInfo {
  currentVersion: string;
  latestVersion: string | null;
  updateAvailable: boolean;
  downloadUrl: string | null;
  platform: string;
  sha256: string | null;
  size: number | null;
  notes: string | null;
  /** Present, and false, only when the desk was built without a download site. */
  siteConfigured?: boolean;
}

export interface GhosttyInfo {
  available: boolean;
  path: string | null;
  launchMode: string;
}

export interface AssistantProfile {
  id: string;
  name: string;
  apiUrl: string;
  model: string;
  hasApiKey: boolean;
  /** Where the key is kept, or would be by the next save: the desktop's keyring or a key file. */
  keyStorage: KeyStorage;
}

export type KeyStorage = 'keyring' | 'file';

export interface SaveProfileInput {
  id?: string;
  name: string;
  apiUrl: string;
  model: string;
  apiKey?: string;
}

export interface TerminalOutput {
  stream: string;
  data: string;
  /** The session the output belongs to: the id the page chose when it started it. */
  session?: number;
  /** The tab whose session it is; absent for the first tab ("main"). */
  tab?: string;
}

/** Something in a tab the user is not looking at wants them: a bell, a message, the session's end. */
export interface TerminalAttention {
  tab: string;
  kind: 'bell' | 'message' | 'ended';
  message: string;
}

/** "pipes" runs the CLI on plain pipes; "pty" in a pseudo-terminal. */
export type TerminalMode = 'pipes' | 'pty';

export interface SpawnTerminalOptions {
  cwd?: string;
  session: number;
  mode: TerminalMode;
  cols: number;
  rows: number;
  /** The tab the session runs in; the first tab ("main") when absent. */
  tab?: string;
  /** "shell" runs the user's shell instead of the CLI. */
  program?: 'torvin' | 'shell';
}

/** One piece of npm's output during an install of the CLI (event `torvin-install-output`). */
export interface InstallOutput {
  stream: string;
  data: string;
}

export type ChatMode = 'chat' | 'agent';

/** A task: a worktree of the workspace's repository on a branch of its own. */
export interface Task {
  name: string;
  /** "torvin/<name>" */
  branch: string;
  /** The task's folder, where its sessions run. */
  path: string;
  /** The branch it started from and merges into. */
  base: string;
  /** Its folder was removed by hand. */
  missing: boolean;
}

/** One file a task changed against the commit it started from. */
export interface TaskChange {
  path: string;
  status: 'added' | 'modified' | 'deleted' | 'typechange' | 'unmerged' | 'untracked';
  /** Null for a binary file. */
  added: number | null;
  removed: number | null;
}

export interface TaskMerged {
  base: string;
  commit: string;
}

export interface CommandClient {
  getTorvinInfo(): Promise<TorvinInfo>;
  /** TorvinInfo whose version may be remembered from an earlier run of the same CLI files. */
  getRememberedTorvinInfo(): Promise<TorvinInfo>;
  runTorvinDoctor(): Promise<string>;
  runTorvinRepair(): Promise<string>;
  runTorvinUpdate(): Promise<string>;
  /** Installs the registry's latest CLI into the desk's data directory; yields the CLI's path. */
  installTorvinCli(): Promise<string>;
  /** Ends a running install; yields whether one was running. */
  cancelTorvinInstall(): Promise<boolean>;
  /** Subscribes to npm's output during an install; resolves with the function that ends it. */
  onInstallOutput(handler: (payload: InstallOutput) => void): Promise<() => void>;
  checkDeskUpdate(): Promise<DeskUpdateInfo>;
  /** The workspace repository's tasks; fails, saying why, outside a git repository. */
  listTasks(): Promise<Task[]>;
  createTask(name: string): Promise<Task>;
  getTaskChanges(task: string): Promise<TaskChange[]>;
  /** The unified diff of one changed file of the task. */
  getTaskDiff(task: string, path: string): Promise<string>;
  mergeTask(task: string, message: string): Promise<TaskMerged>;
  discardTask(task: string): Promise<null>;
  /** Forgets the tasks whose folders are gone; yields their names. */
  pruneTasks(): Promise<string[]>;
  readConfigSummary(): Promise<string>;
  updatePermissions(mode: string): Promise<void>;
  updateBrowserEnabled(enabled: boolean): Promise<void>;
  spawnTorvinTerminal(options: SpawnTerminalOptions): Promise<void>;
  /** `tab` absent: the first tab ("main"), as for every terminal command below. */
  writeTorvinTerminal(data: string, tab?: string): Promise<void>;
  stopTorvinTerminal(tab?: string): Promise<void>;
  resizeTorvinTerminal(cols: number, rows: number, tab?: string): Promise<void>;
  /** The tab the user sees, or null while another view is shown: the desk does not notify about it. */
  setShownTerminalTab(tab: string | null): Promise<void>;
  getTerminalNotifications(): Promise<boolean>;
  setTerminalNotifications(enabled: boolean): Promise<void>;
  getTerminalMode(): Promise<TerminalMode>;
  setTerminalMode(mode: TerminalMode): Promise<void>;
  /** The terminal's screen-reader mode: the user's choice, else whether the desktop runs a screen reader. */
  getScreenReaderMode(): Promise<boolean>;
  setScreenReaderMode(enabled: boolean): Promise<void>;
  getGhosttyInfo(): Promise<GhosttyInfo>;
  spawnTorvinGhostty(cwd?: string): Promise<void>;
  getAssistantProfiles(): Promise<AssistantProfile[]>;
  saveAssistantProfile(profile: SaveProfileInput): Promise<void>;
  assistantChat(message: string, mode: ChatMode): Promise<string>;
  listWorkspaceFiles(depth: number): Promise<string[]>;
  getWorkspaceCwd(): Promise<string>;
  setWorkspaceCwd(cwd: string): Promise<void>;
  /**
   * Resolves, once the subscription is confirmed, with the function that ends it.
   * A handler may return a promise: the native side sends more output only once
   * it has settled (the widget has parsed the text).
   */
  onTerminalOutput(handler: (payload: TerminalOutput) => void | Promise<void>): Promise<() => void>;
  /** A tab the user is not looking at wants them. */
  onTerminalAttention(handler: (payload: TerminalAttention) => void): Promise<() => void>;
  /** The user clicked a tab's desktop notification: that tab is to be shown. */
  onTerminalShowTab(handler: (payload: { tab: string }) => void): Promise<() => void>;
  /** A view's key or menu item: the view of that id is to be shown. */
  onShowView(handler: (view: unknown) => void): Promise<() => void>;
}

/** Turns a rejected command's error value into the text the page shows. */
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  if (error === undefined || error === null) return String(error);
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

function currentBridge(): TorvinDeskBridge {
  const bridge = typeof window === 'undefined' ? undefined : window.torvinDesk;
  if (!bridge) throw new Error('torvinDesk bridge is not available');
  return bridge;
}

/** Arguments for the two commands whose `cwd` is left out when the page has no path. */
function cwdArgs(cwd?: string): Record<string, unknown> {
  return cwd ? { cwd } : {};
}

/** The `tab` of the terminal commands, left out for the first tab, as a caller that names none. */
function tabArgs(tab?: string): Record<string, unknown> {
  return tab && tab !== 'main' ? { tab } : {};
}

/**
 * The page's one way to the native side. The bridge is looked up on every call so
 * that the client can be made before the window has injected it.
 */
export function createCommandClient(getBridge: () => TorvinDeskBridge = currentBridge): CommandClient {
  const call = <T>(command: string, args?: Record<string, unknown>): Promise<T> => {
    try {
      return getBridge().invoke(command, args ?? {}) as Promise<T>;
    } catch (error) {
      return Promise.reject(error);
    }
  };

  return {
    getTorvinInfo: () => call('get_torvin_info'),
    getRememberedTorvinInfo: () => call('get_remembered_torvin_info'),
    runTorvinDoctor: () => call('run_torvin_doctor'),
    runTorvinRepair: () => call('run_torvin_repair'),
    runTorvinUpdate: () => call('run_torvin_update'),
    installTorvinCli: () => call('install_torvin_cli'),
    cancelTorvinInstall: () => call('cancel_torvin_install'),
    checkDeskUpdate: () => call('check_desk_update'),
    listTasks: () => call('list_tasks'),
    createTask: (name) => call('create_task', { name }),
    getTaskChanges: (task) => call('get_task_changes', { task }),
    getTaskDiff: (task, path) => call('get_task_diff', { task, path }),
    mergeTask: (task, message) => call('merge_task', { task, message }),
    discardTask: (task) => call('discard_task', { task }),
    pruneTasks: () => call('prune_tasks'),
    readConfigSummary: () => call('read_config_summary'),
    updatePermissions: (mode) => call('update_permissions', { mode }),
    updateBrowserEnabled: (enabled) => call('update_browser_enabled', { enabled }),
    spawnTorvinTerminal: ({ cwd, session, mode, cols, rows, tab, program }) =>
      call('spawn_torvin_terminal', {
        ...cwdArgs(cwd),
        session,
        mode,
        cols,
        rows,
        ...tabArgs(tab),
        ...(program && program !== 'torvin' ? { program } : {}),
      }),
    writeTorvinTerminal: (data, tab) => call('write_torvin_terminal', { data, ...tabArgs(tab) }),
    stopTorvinTerminal: (tab) => call('stop_torvin_terminal', tabArgs(tab)),
    resizeTorvinTerminal: (cols, rows, tab) => call('resize_torvin_terminal', { cols, rows, ...tabArgs(tab) }),
    setShownTerminalTab: (tab) => call('set_shown_terminal_tab', tab === null ? {} : { tab }),
    getTerminalNotifications: () => call('get_terminal_notifications'),
    setTerminalNotifications: (enabled) => call('set_terminal_notifications', { enabled }),
    getTerminalMode: () => call('get_terminal_mode'),
    setTerminalMode: (mode) => call('set_terminal_mode', { mode }),
    getScreenReaderMode: () => call('get_screen_reader_mode'),
    setScreenReaderMode: (enabled) => call('set_screen_reader_mode', { enabled }),
    getGhosttyInfo: () => call('get_ghostty_info'),
    spawnTorvinGhostty: (cwd) => call('spawn_torvin_ghostty', cwdArgs(cwd)),
    getAssistantProfiles: () => call('get_assistant_profiles'),
    saveAssistantProfile: (profile) => call('save_assistant_profile', { profile }),
    assistantChat: (message, mode) => call('assistant_chat', { message, mode }),
    listWorkspaceFiles: (depth) => call('list_workspace_files', { depth }),
    getWorkspaceCwd: () => call('get_workspace_cwd'),
    setWorkspaceCwd: (cwd) => call('set_workspace_cwd', { cwd }),

    onTerminalOutput: (handler) => listen('terminal-output', handler),
    onTerminalAttention: (handler) => listen('terminal-attention', handler),
    onTerminalShowTab: (handler) => listen('terminal-show-tab', handler),
    onInstallOutput: (handler) => listen('torvin-install-output', handler),
    onShowView: (handler) => listen('show-view', handler),
  };

  async function listen<P>(event: string, handler: (payload: P) => unknown): Promise<() => void> {
    // Ending drops the page-side handler first, so nothing reaches it while the
    // native side is still being asked to drop its listener.
    let active = true;
    const unlisten = await getBridge().listen(event, (payload) => (active ? handler(payload as P) : undefined));
    return () => {
      if (!active) return;
      active = false;
      Promise.resolve()
        .then(() => unlisten())
        .catch(() => {});
    };
  }
}
