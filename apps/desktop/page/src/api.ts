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
}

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
}

/** "pipes" runs the CLI on plain pipes; "pty" in a pseudo-terminal. */
export type TerminalMode = 'pipes' | 'pty';

export interface SpawnTerminalOptions {
  cwd?: string;
  session: number;
  mode: TerminalMode;
  cols: number;
  rows: number;
}

export type ChatMode = 'chat' | 'agent';

export interface CommandClient {
  getTorvinInfo(): Promise<TorvinInfo>;
  /** TorvinInfo whose version may be remembered from an earlier run of the same CLI files. */
  getRememberedTorvinInfo(): Promise<TorvinInfo>;
  runTorvinDoctor(): Promise<string>;
  runTorvinRepair(): Promise<string>;
  runTorvinUpdate(): Promise<string>;
  checkDeskUpdate(): Promise<DeskUpdateInfo>;
  readConfigSummary(): Promise<string>;
  updatePermissions(mode: string): Promise<void>;
  updateBrowserEnabled(enabled: boolean): Promise<void>;
  spawnTorvinTerminal(options: SpawnTerminalOptions): Promise<void>;
  writeTorvinTerminal(data: string): Promise<void>;
  stopTorvinTerminal(): Promise<void>;
  resizeTorvinTerminal(cols: number, rows: number): Promise<void>;
  getTerminalMode(): Promise<TerminalMode>;
  setTerminalMode(mode: TerminalMode): Promise<void>;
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
    checkDeskUpdate: () => call('check_desk_update'),
    readConfigSummary: () => call('read_config_summary'),
    updatePermissions: (mode) => call('update_permissions', { mode }),
    updateBrowserEnabled: (enabled) => call('update_browser_enabled', { enabled }),
    spawnTorvinTerminal: ({ cwd, session, mode, cols, rows }) =>
      call('spawn_torvin_terminal', { ...cwdArgs(cwd), session, mode, cols, rows }),
    writeTorvinTerminal: (data) => call('write_torvin_terminal', { data }),
    stopTorvinTerminal: () => call('stop_torvin_terminal'),
    resizeTorvinTerminal: (cols, rows) => call('resize_torvin_terminal', { cols, rows }),
    getTerminalMode: () => call('get_terminal_mode'),
    setTerminalMode: (mode) => call('set_terminal_mode', { mode }),
    getGhosttyInfo: () => call('get_ghostty_info'),
    spawnTorvinGhostty: (cwd) => call('spawn_torvin_ghostty', cwdArgs(cwd)),
    getAssistantProfiles: () => call('get_assistant_profiles'),
    saveAssistantProfile: (profile) => call('save_assistant_profile', { profile }),
    assistantChat: (message, mode) => call('assistant_chat', { message, mode }),
    listWorkspaceFiles: (depth) => call('list_workspace_files', { depth }),
    getWorkspaceCwd: () => call('get_workspace_cwd'),
    setWorkspaceCwd: (cwd) => call('set_workspace_cwd', { cwd }),

    async onTerminalOutput(handler) {
      // Ending drops the page-side handler first, so nothing reaches it while the
      // native side is still being asked to drop its listener.
      let active = true;
      const unlisten = await getBridge().listen('terminal-output', (payload) =>
        active ? handler(payload as TerminalOutput) : undefined,
      );
      return () => {
        if (!active) return;
        active = false;
        Promise.resolve()
          .then(() => unlisten())
          .catch(() => {});
      };
    },
  };
}
