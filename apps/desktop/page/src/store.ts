// The page state: one signal per thing the views show, the values derived from
// them, and the store that joins them to the operations of each view.
import { computed, signal } from '@preact/signals';
import type { AssistantProfile, ChatMode, CommandClient, DeskUpdateInfo, GhosttyInfo, TerminalMode, TorvinInfo } from './api';
import { noticeIsErrorText } from './format';
import { assistantOperations } from './operations/assistant';
import { loadOperations } from './operations/load';
import { createRunner, type RunAction } from './operations/runner';
import { settingsOperations } from './operations/settings';
import { statusOperations } from './operations/status';
import { terminalOperations } from './operations/terminal';
import { taskOperations, taskState } from './operations/tasks';
import { MAIN_TAB, newTab, type TerminalTab } from './operations/terminalTabs';

export type ViewId = 'assistant' | 'terminal' | 'settings' | 'workspace';
const VIEW_IDS: readonly string[] = ['assistant', 'terminal', 'settings', 'workspace'] satisfies ViewId[];
export type SectionId = 'permissions' | 'browser' | 'notifications' | 'accessibility' | 'computer' | 'deps' | 'assistant';
export type ActionKey =
  | 'refresh'
  | 'readConfig'
  | 'listFiles'
  | 'startTerminal'
  | 'setWorkspace'
  | 'doctor'
  | 'repair'
  | 'updateTorvin'
  | 'installTorvin'
  | 'permissions'
  | 'browser'
  | 'saveProfile'
  | 'mergeTask'
  | 'discardTask'
  | 'pruneTasks';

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

export const DEFAULT_API_URL = 'https://api.openai.com/v1';

export const initialProviderForm = (): ProviderForm => ({
  id: '',
  name: 'Default',
  apiUrl: DEFAULT_API_URL,
  model: 'gpt-4o-mini',
  apiKey: '',
});

export type PageState = ReturnType<typeof createPageState>;

export function createPageState() {
  const activeView = signal<ViewId>('assistant');
  const settingsSection = signal<SectionId>('permissions');
  const torvinInfo = signal<TorvinInfo | null>(null);
  const deskUpdate = signal<DeskUpdateInfo | null>(null);
  const ghosttyInfo = signal<GhosttyInfo | null>(null);
  const maintenanceOutput = signal('');
  const installOutput = signal('');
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
  const terminalTabs = signal<TerminalTab[]>([newTab(MAIN_TAB, 'torvin')]);
  const shownTab = signal(MAIN_TAB);
  /** A running tab the user asked to close, while the page asks whether to stop it. */
  const closingTab = signal<string | null>(null);
  const terminalMode = signal<TerminalMode>('pipes');
  /** Whether the desk sends desktop notifications; null until known. */
  const terminalNotifications = signal<boolean | null>(null);
  // Null until the desk has said.
  const screenReaderMode = signal<boolean | null>(null);

  const firstProfile = computed<AssistantProfile | undefined>(() => profiles.value[0]);
  const hasKey = computed(() => firstProfile.value?.hasApiKey === true);
  const noticeIsError = computed(() => noticeIsErrorText(notice.value));
  const shownTerminalTab = computed(() => terminalTabs.value.find((tab) => tab.id === shownTab.value) ?? terminalTabs.value[0]);
  /** The session of the shown tab runs: what the view's status line, start and stop follow. */
  const terminalRunning = computed(() => shownTerminalTab.value?.running === true);

  return {
    // page state
    activeView,
    settingsSection,
    torvinInfo,
    deskUpdate,
    ghosttyInfo,
    maintenanceOutput,
    installOutput,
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
    terminalTabs,
    shownTab,
    closingTab,
    terminalMode,
    terminalNotifications,
    screenReaderMode,
    ...taskState(),
    // derived
    firstProfile,
    hasKey,
    noticeIsError,
    shownTerminalTab,
    terminalRunning,
  };
}

/** What the operations of every view share: the commands, the state, the runner and the status load. */
export interface OperationContext {
  client: CommandClient;
  state: PageState;
  runAction: RunAction;
  reloadAll: () => Promise<void>;
}

export type Store = ReturnType<typeof createStore>;

export function createStore(client: CommandClient) {
  const state = createPageState();
  const runAction = createRunner(state);
  const load = loadOperations(client, state, runAction);
  const context: OperationContext = { client, state, runAction, reloadAll: load.reloadAll };
  const terminal = terminalOperations(context);
  const tasks = taskOperations(context, terminal);
  return {
    client,
    ...state,
    runAction,
    ...load,
    ...assistantOperations(context),
    ...terminal,
    ...tasks,
    /** A saved workspace may be another repository: its tasks are read again. */
    async saveWorkspace() {
      const ran = await terminal.saveWorkspace();
      await tasks.loadTasks();
      return ran;
    },
    ...statusOperations(context),
    ...settingsOperations(context),
    /** A view's key or menu item: shows the view of that id; anything else is ignored. */
    showView(view: unknown): boolean {
      if (typeof view !== 'string' || !VIEW_IDS.includes(view)) return false;
      state.activeView.value = view as ViewId;
      return true;
    },
  };
}
