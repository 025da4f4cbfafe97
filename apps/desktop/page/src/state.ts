import { batch, computed, signal } from '@preact/signals';
import {
  errorText,
  type AssistantProfile,
  type ChatMode,
  type CommandClient,
  type DeskUpdateInfo,
  type GhosttyInfo,
  type TerminalMode,
  type TerminalOutput,
  type TorvinInfo,
} from './api';

export type ViewId = 'assistant' | 'terminal' | 'settings' | 'workspace';
export type SectionId = 'permissions' | 'browser' | 'computer' | 'deps' | 'assistant';
export type ActionKey =
  | 'refresh'
  | 'readConfig'
  | 'listFiles'
  | 'startTerminal'
  | 'setWorkspace'
  | 'doctor'
  | 'repair'
  | 'updateTorvin'
  | 'permissions'
  | 'browser'
  | 'saveProfile';

export interface Message {
  id: string;
  role: 'user' | 'assistant';
  content: string;
}

export interface ProviderForm {
  id: string;
  name: string;
  apiUrl: string;
  model: string;
  apiKey: string;
}

/** What the terminal actions need from the widget (which lives from the terminal view's first opening on). */
export interface TerminalSink {
  clear(): void;
  /** May resolve once the widget has parsed the text. */
  write(text: string): void | Promise<void>;
  writeln(text: string): void;
  size(): { cols: number; rows: number };
}

export const DEFAULT_API_URL = 'https://api.openai.com/v1';
export const LIST_FILES_LIMIT = 40;

export const initialProviderForm = (): ProviderForm => ({
  id: '',
  name: 'Default',
  apiUrl: DEFAULT_API_URL,
  model: 'gpt-4o-mini',
  apiKey: '',
});

/** The page's texts fall back when a value is absent, null, false, zero or empty. */
export function orFallback(value: unknown, fallback: string): string {
  return value ? String(value) : fallback;
}

export function noticeIsErrorText(notice: string): boolean {
  return notice.includes('失败') || notice.includes('错误');
}

export function sizeText(info: DeskUpdateInfo | null | undefined): string {
  const size = info?.size;
  if (typeof size !== 'number' || !Number.isFinite(size) || size <= 0) return '未知';
  // A byte count divided by 2^20 is exact in binary, so toFixed rounds the true value.
  return `${(size / 1024 / 1024).toFixed(1)} MB`;
}

export function installationText(info: TorvinInfo | null | undefined): string {
  if (!info) return '检测中…';
  if (info.installedAvailable === true) return `已安装 ${orFallback(info.installedVersion, '未知版本')}`;
  return '未检测到系统安装';
}

/**
 * No CLI at all: the lookup ended at the bare name `torvin` and the PATH holds none,
 * so nothing can start until the user installs one or names it.
 */
export function torvinMissing(info: TorvinInfo | null | undefined): boolean {
  return !!info && info.path === 'torvin' && info.installedAvailable !== true && info.activeSource === '系统 PATH';
}

/** A desk built without a download site has no update to look for; that is not a failure. */
export function deskUpdateUnchecked(info: DeskUpdateInfo | null | undefined): boolean {
  return info?.siteConfigured === false;
}

export function deskVersionLine(info: DeskUpdateInfo | null | undefined): string {
  if (deskUpdateUnchecked(info)) return `当前版本 ${orFallback(info?.currentVersion, '')}，未检查更新`;
  if (info?.updateAvailable === true) return `发现新版本 ${info.latestVersion ?? ''}`;
  return `当前已是最新版 ${orFallback(info?.currentVersion, '')}`;
}

export function downloadCaption(info: DeskUpdateInfo | null | undefined): string {
  return info?.updateAvailable === true ? '下载更新' : '重新下载当前版本';
}

/**
 * The download address comes from a manifest on the network; only a web address is
 * put in front of the user as a link, anything else (javascript:, file:, relative)
 * counts as no download.
 */
export function safeDownloadUrl(info: DeskUpdateInfo | null | undefined): string | null {
  const url = info?.downloadUrl;
  if (typeof url !== 'string' || url === '') return null;
  try {
    const { protocol } = new URL(url);
    return protocol === 'http:' || protocol === 'https:' ? url : null;
  } catch {
    return null;
  }
}

export function newMessageId(): string {
  const c = globalThis.crypto;
  if (typeof c?.randomUUID === 'function') {
    try {
      return c.randomUUID();
    } catch {
      // Not a secure context; build the same form by hand below.
    }
  }
  const bytes = new Uint8Array(16);
  c.getRandomValues(bytes);
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

/**
 * Session ids the page gives the sessions it starts. They start from the clock,
 * so that a reloaded page never takes for its own the output of a session that
 * an earlier page started.
 */
export function sessionIds(now: () => number = Date.now): () => number {
  let last = 0;
  return () => {
    last = Math.min(Math.max(last + 1, Math.floor(now())), Number.MAX_SAFE_INTEGER);
    return last;
  };
}

export const TERMINAL_GREETING = 'Torvin Desk 内置终端已就绪。点击\u201c启动 torvin\u201d开始会话。';

export type Store = ReturnType<typeof createStore>;

export function createStore(client: CommandClient) {
  const activeView = signal<ViewId>('assistant');
  const settingsSection = signal<SectionId>('permissions');
  const torvinInfo = signal<TorvinInfo | null>(null);
  const deskUpdate = signal<DeskUpdateInfo | null>(null);
  const ghosttyInfo = signal<GhosttyInfo | null>(null);
  const maintenanceOutput = signal('');
  const workspacePath = signal('');
  const messages = signal<Message[]>([]);
  const composerText = signal('');
  const chatMode = signal<ChatMode>('chat');
  const sending = signal(false);
  const profiles = signal<AssistantProfile[]>([]);
  const providerForm = signal<ProviderForm>(initialProviderForm());
  const permissionMode = signal('default');
  const browserEnabled = signal(true);
  const busyKey = signal<ActionKey | null>(null);
  const notice = signal('');
  const terminalRunning = signal(false);
  const terminalMode = signal<TerminalMode>('pipes');

  const firstProfile = computed<AssistantProfile | undefined>(() => profiles.value[0]);
  const hasKey = computed(() => firstProfile.value?.hasApiKey === true);
  const noticeIsError = computed(() => noticeIsErrorText(notice.value));

  // Set by the terminal view once its widget exists; the widget then stays.
  let terminal: TerminalSink | null = null;
  const nextSession = sessionIds();
  // The session whose output is shown; output of any other is stale.
  let currentSession: number | null = null;
  let modeLoaded = false;

  function appendMessage(role: Message['role'], content: string) {
    messages.value = [...messages.value, { id: newMessageId(), role, content }];
  }

  function refillProviderForm(list: AssistantProfile[]) {
    const first = list[0];
    if (!first) return;
    const form = providerForm.value;
    providerForm.value = {
      id: first.id ?? '',
      name: first.name ?? '',
      apiUrl: first.apiUrl ?? '',
      model: first.model ?? '',
      apiKey: form.id !== '' && form.id === first.id ? form.apiKey : '',
    };
  }

  /**
   * The status load. The five commands go out together and each result is shown as
   * soon as its own command answers, so one unreachable service (the download site,
   * say) does not hide the others. The load fails with the first failure, after all
   * five have answered.
   */
  async function reloadAll(getTorvinInfo: () => Promise<TorvinInfo> = client.getTorvinInfo): Promise<void> {
    let failure: { error: unknown } | null = null;
    const apply = <T>(request: Promise<T>, set: (value: T) => void) =>
      request.then(set, (error) => {
        failure ??= { error };
      });
    await Promise.all([
      apply(getTorvinInfo(), (v) => (torvinInfo.value = v)),
      apply(client.checkDeskUpdate(), (v) => (deskUpdate.value = v)),
      apply(client.getGhosttyInfo(), (v) => (ghosttyInfo.value = v)),
      apply(client.getAssistantProfiles(), (v) => {
        const list = Array.isArray(v) ? v : [];
        batch(() => {
          profiles.value = list;
          refillProviderForm(list);
        });
      }),
      apply(client.getWorkspaceCwd(), (v) => (workspacePath.value = v ?? '')),
    ]);
    if (failure) throw (failure as { error: unknown }).error;
  }

  /**
   * The start load takes the CLI's version as the same CLI printed it last time, so
   * that the first paint does not wait for Node.js to start it; the CLI is then asked
   * itself, and a version that has changed after all replaces the remembered one.
   */
  async function start(): Promise<void> {
    try {
      await reloadAll(client.getRememberedTorvinInfo);
    } catch (error) {
      notice.value = `初始化失败：${errorText(error)}`;
      return;
    }
    if (torvinInfo.value?.versionRemembered !== true) return;
    try {
      torvinInfo.value = await client.getTorvinInfo();
    } catch {
      // The remembered status stays; a refresh asks again.
    }
  }

  /**
   * Runs one user action at a time and reports it in the notice line. A press while
   * another action runs is ignored without a word. Resolves true when the action ran.
   */
  async function runAction<T>(
    key: ActionKey,
    label: string,
    work: () => Promise<T>,
    onResult?: (result: T) => void | Promise<void>,
  ): Promise<boolean> {
    if (busyKey.value !== null) return false;
    batch(() => {
      busyKey.value = key;
      notice.value = `${label}中…`;
    });
    try {
      const result = await work();
      if (onResult) await onResult(result);
      notice.value = `${label}完成`;
    } catch (error) {
      notice.value = `${label}失败：${errorText(error)}`;
    } finally {
      busyKey.value = null;
    }
    return true;
  }

  const refresh = () => runAction('refresh', '刷新状态', reloadAll);

  // Assistant view.

  async function send(): Promise<void> {
    const content = composerText.value.trim();
    if (content === '' || sending.value) return;
    const mode = chatMode.value;
    batch(() => {
      appendMessage('user', content);
      composerText.value = '';
      sending.value = true;
    });
    try {
      const reply = await client.assistantChat(content, mode);
      appendMessage('assistant', reply);
    } catch (error) {
      appendMessage('assistant', `错误: ${errorText(error)}`);
    } finally {
      sending.value = false;
    }
  }

  const readConfig = () =>
    runAction('readConfig', '读取配置摘要', () => client.readConfigSummary(), (text) =>
      appendMessage('assistant', text),
    );

  const listFiles = () =>
    runAction('listFiles', '列出工作区文件', () => client.listWorkspaceFiles(2), (entries) => {
      const text = (Array.isArray(entries) ? entries : []).slice(0, LIST_FILES_LIMIT).join('\n');
      appendMessage('assistant', text === '' ? '(空)' : text);
    });

  function openSettings() {
    batch(() => {
      activeView.value = 'settings';
      settingsSection.value = 'assistant';
      notice.value = '已打开助手 Provider 设置';
    });
  }

  // Terminal view.

  const cwdOrNothing = () => workspacePath.value || undefined;

  const startTerminal = () =>
    runAction('startTerminal', '启动 torvin 终端', async () => {
      const session = nextSession();
      currentSession = session;
      terminal?.clear();
      terminal?.writeln('正在启动 torvin…');
      const { cols, rows } = terminal?.size() ?? { cols: 80, rows: 24 };
      await client.spawnTorvinTerminal({ cwd: cwdOrNothing(), session, mode: terminalMode.value, cols, rows });
      // A session that ended before its start was answered stays ended.
      if (currentSession === session && !endedSessions.has(session)) terminalRunning.value = true;
    });

  const stopTerminal = () =>
    runAction('startTerminal', '停止 torvin 终端', async () => {
      await client.stopTorvinTerminal();
      terminalRunning.value = false;
      terminal?.write('\r\n');
      terminal?.writeln('[已停止 torvin 会话]');
    });

  const openGhostty = () =>
    runAction('startTerminal', '用 Ghostty 启动 torvin', () => client.spawnTorvinGhostty(cwdOrNothing()));

  function clearTerminal() {
    terminal?.clear();
    notice.value = '终端输出已清空';
  }

  const saveWorkspace = () =>
    runAction('setWorkspace', '保存工作区', async () => {
      await client.setWorkspaceCwd(workspacePath.value);
      await reloadAll();
    });

  /** Keystrokes reach the CLI only while it is taken to be running; failures are not reported. */
  function terminalInput(data: string) {
    if (!terminalRunning.value) return;
    client.writeTorvinTerminal(data).catch(() => {});
  }

  // Sessions whose end has been seen; a start answered after its session's
  // end must not mark it running. Only the latest few matter.
  const endedSessions = new Set<number>();

  /**
   * One `terminal-output` payload. Output of a session other than the current
   * one is dropped; a "system" one marks the session ended; every other one is
   * printed. Resolves once the widget has parsed it.
   */
  function terminalOutput(payload: Partial<TerminalOutput> | null | undefined, widget: TerminalSink) {
    if (payload?.session === undefined || payload.session !== currentSession) return undefined;
    if (payload.stream === 'system') {
      terminalRunning.value = false;
      endedSessions.add(payload.session);
      if (endedSessions.size > 8) endedSessions.delete(endedSessions.values().next().value!);
    }
    return typeof payload.data === 'string' ? widget.write(payload.data) : undefined;
  }

  /** The widget's new size goes to a running session; failures are not reported. */
  function terminalResized(cols: number, rows: number) {
    if (!terminalRunning.value) return;
    client.resizeTorvinTerminal(cols, rows).catch(() => {});
  }

  /** The remembered terminal mode, asked for once when the terminal view first opens. */
  async function loadTerminalMode(): Promise<void> {
    if (modeLoaded) return;
    modeLoaded = true;
    try {
      const mode = await client.getTerminalMode();
      terminalMode.value = mode === 'pty' ? 'pty' : 'pipes';
    } catch {
      modeLoaded = false; // asked again next time; pipes meanwhile
    }
  }

  /** Takes effect at the next start; remembered by the native side. */
  async function chooseTerminalMode(mode: TerminalMode): Promise<void> {
    const before = terminalMode.value;
    terminalMode.value = mode;
    try {
      await client.setTerminalMode(mode);
    } catch (error) {
      terminalMode.value = before;
      notice.value = `保存终端模式失败：${errorText(error)}`;
    }
  }

  // Status view.

  const doctor = () =>
    runAction('doctor', '诊断', () => client.runTorvinDoctor(), (text) => {
      maintenanceOutput.value = text;
    });

  const repair = () =>
    runAction('repair', '修复 torvin', () => client.runTorvinRepair(), (text) => {
      maintenanceOutput.value = text;
    });

  const updateTorvin = () =>
    runAction('updateTorvin', '检测并更新 torvin', () => client.runTorvinUpdate(), async (text) => {
      maintenanceOutput.value = text;
      await reloadAll();
    });

  // Settings view. A switch pressed while any runner action is busy does not move,
  // so that it always shows what was last saved.

  function choosePermission(mode: string) {
    if (busyKey.value !== null) return Promise.resolve(false);
    permissionMode.value = mode;
    return runAction('permissions', '保存权限设置', () => client.updatePermissions(mode));
  }

  function toggleBrowser() {
    if (busyKey.value !== null) return Promise.resolve(false);
    const enabled = !browserEnabled.value;
    browserEnabled.value = enabled;
    return runAction('browser', '保存浏览器设置', () => client.updateBrowserEnabled(enabled));
  }

  function editProviderForm(patch: Partial<ProviderForm>) {
    providerForm.value = { ...providerForm.value, ...patch };
  }

  const saveProfile = () =>
    runAction('saveProfile', '保存 Provider', async () => {
      const form = providerForm.value;
      await client.saveAssistantProfile({
        ...(form.id !== '' ? { id: form.id } : {}),
        name: form.name,
        apiUrl: form.apiUrl,
        model: form.model,
        apiKey: form.apiKey,
      });
      await reloadAll();
    });

  return {
    client,
    // page state
    activeView,
    settingsSection,
    torvinInfo,
    deskUpdate,
    ghosttyInfo,
    maintenanceOutput,
    workspacePath,
    messages,
    composerText,
    chatMode,
    sending,
    profiles,
    providerForm,
    permissionMode,
    browserEnabled,
    busyKey,
    notice,
    terminalRunning,
    terminalMode,
    // derived
    firstProfile,
    hasKey,
    noticeIsError,
    // operations
    reloadAll,
    start,
    runAction,
    refresh,
    send,
    readConfig,
    listFiles,
    openSettings,
    startTerminal,
    stopTerminal,
    openGhostty,
    clearTerminal,
    saveWorkspace,
    terminalInput,
    terminalOutput,
    terminalResized,
    loadTerminalMode,
    chooseTerminalMode,
    doctor,
    repair,
    updateTorvin,
    choosePermission,
    toggleBrowser,
    editProviderForm,
    saveProfile,
    attachTerminal(sink: TerminalSink | null) {
      terminal = sink;
    },
  };
}
