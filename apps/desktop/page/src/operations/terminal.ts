// The terminal view's operations: its tabs, each with a session of the CLI or
// the user's shell (start, stop, keystrokes, output, size, the end), the
// remembered mode, and the workspace the sessions start in. Start, stop and
// clear act on the shown tab.
import { batch, effect } from '@preact/signals';
import { errorText, type Task, type TerminalAttention, type TerminalMode, type TerminalOutput } from '../api';
import type { OperationContext } from '../store';
import {
  cleanTitle,
  MAIN_TAB,
  newTab,
  tabAt,
  type TerminalProgram,
  type TerminalProgress,
  type TerminalTab,
} from './terminalTabs';

/** What the terminal actions need from a tab's widget. */
export interface TerminalSink {
  clear(): void;
  /** A full terminal reset, in order with what was written before, for a session in `mode`. */
  reset(mode: TerminalMode): void;
  /** May resolve once the widget has parsed the text. */
  write(text: string): void | Promise<void>;
  writeln(text: string): void;
  size(): { cols: number; rows: number };
  focus(): void;
  /** Called once the tab is closed; the widget is not used again. */
  dispose?(): void;
}

/** Makes the widget of a tab, of the size the shown one has. */
export type TerminalSinkFactory = (tab: string, size: { cols: number; rows: number }) => TerminalSink;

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

const START_LABEL: Record<TerminalProgram, string> = { torvin: '启动 torvin 终端', shell: '启动 shell 终端' };
const STARTING_LINE: Record<TerminalProgram, string> = { torvin: '正在启动 torvin…', shell: '正在启动 shell…' };

export function terminalOperations({ client, state, runAction, reloadAll }: OperationContext) {
  const { workspacePath, terminalTabs, shownTab, closingTab, terminalMode, notice, busyKey, activeView } = state;

  // Set by the terminal view once the widget's module has loaded; each tab's
  // widget then lives until the tab is closed.
  let makeSink: TerminalSinkFactory | null = null;
  const sinks = new Map<string, TerminalSink>();
  const nextSession = sessionIds();
  // The session each tab shows; output of any other is stale.
  const sessions = new Map<string, number>();
  // Sessions whose end has been seen; a start answered after its session's
  // end must not mark it running. Only the latest few matter.
  const endedSessions = new Set<number>();
  let tabNumber = 1;
  let modeLoaded = false;
  // Set once the user picks a mode: the remembered one, read when the view
  // first opens, must not undo a pick made while it was being read.
  let modeChosen = false;
  // A start pressed while the widget's module still loads waits for it: the
  // session's first output needs a widget to go to, and its size.
  let widgetsMade!: () => void;
  const widgetsReady = new Promise<void>((resolve) => (widgetsMade = resolve));

  const cwdOrNothing = () => workspacePath.value || undefined;
  const tabOf = (id: string) => terminalTabs.peek().find((tab) => tab.id === id);
  const updateTab = (id: string, patch: Partial<TerminalTab>) => {
    terminalTabs.value = terminalTabs.peek().map((tab) => (tab.id === id ? { ...tab, ...patch } : tab));
  };
  const shownSink = () => sinks.get(shownTab.peek());
  const sizeOfShown = () => shownSink()?.size() ?? { cols: 80, rows: 24 };

  function sessionEnded(session: number) {
    endedSessions.add(session);
    if (endedSessions.size > 64) endedSessions.delete(endedSessions.values().next().value!);
  }

  /** Starts the tab's program in it; false when the start failed or was not made. */
  function startIn(id: string): Promise<boolean> {
    const program = tabOf(id)?.program ?? 'torvin';
    // A task's sessions run in its own folder, never in the workspace.
    const task = tabOf(id)?.task ?? null;
    const cwd = task ? task.path : cwdOrNothing();
    let started = false;
    return runAction('startTerminal', START_LABEL[program], async () => {
      if (!makeSink) await widgetsReady;
      if (!tabOf(id)) return;
      const session = nextSession();
      sessions.set(id, session);
      // A shell always runs in a pseudo-terminal.
      const mode: TerminalMode = program === 'shell' ? 'pty' : terminalMode.value;
      const sink = sinks.get(id);
      // A new session starts on a fresh terminal: a full-screen program of the
      // last one that was stopped leaves its modes behind (the cursor hidden,
      // the alternate screen without scroll-back, its keypad mode).
      sink?.reset(mode);
      sink?.writeln(STARTING_LINE[program]);
      const { cols, rows } = sink?.size() ?? sizeOfShown();
      updateTab(id, { cwd: cwd ?? '', starting: true, ended: false, programTitle: null, progress: null });
      try {
        await client.spawnTorvinTerminal({ cwd, session, mode, cols, rows, tab: id, program });
      } finally {
        if (tabOf(id)) updateTab(id, { starting: false });
      }
      // Closed while it started: nothing is left running for a tab no one sees.
      if (!tabOf(id)) {
        client.stopTorvinTerminal(id).catch(() => {});
        return;
      }
      started = true;
      // A session that ended before its start was answered stays ended.
      if (sessions.get(id) !== session || endedSessions.has(session)) return;
      updateTab(id, { running: true });
      // The start button the user just pressed is now disabled and holds the
      // keyboard no more: without this, what they type next goes nowhere.
      if (shownTab.peek() === id) sink?.focus();
      // The widget may have been refitted meanwhile (the start's own notice
      // shortens its frame); that size could not go to a session not yet running.
      const now = sink?.size();
      if (now && (now.cols !== cols || now.rows !== rows)) terminalResized(id, now.cols, now.rows);
    }).then(() => started);
  }

  const startTerminal = () => startIn(shownTab.peek());

  /**
   * Opens a tab and starts `program` in it at once, in the workspace. A tab
   * whose start fails is closed again: the notice says why.
   */
  async function openTab(program: TerminalProgram = 'torvin', task: Task | null = null): Promise<boolean> {
    if (busyKey.peek() !== null || !makeSink) return false;
    const id = `tab-${++tabNumber}`;
    sinks.set(id, makeSink(id, sizeOfShown()));
    batch(() => {
      terminalTabs.value = [...terminalTabs.peek(), newTab(id, program, task)];
      shownTab.value = id;
    });
    if (await startIn(id)) return true;
    removeTab(id);
    return false;
  }

  const stopTerminal = () => {
    const id = shownTab.peek();
    const program = tabOf(id)?.program ?? 'torvin';
    return runAction('startTerminal', `停止 ${program} 终端`, async () => {
      await client.stopTorvinTerminal(id);
      const session = sessions.get(id);
      if (session !== undefined) sessionEnded(session);
      updateTab(id, { running: false, ended: true, progress: null });
      const sink = sinks.get(id);
      sink?.write('\r\n');
      sink?.writeln(`[已停止 ${program} 会话]`);
    });
  };

  /** Takes the tab away with its widget; the last one is followed by a fresh first tab. */
  function removeTab(id: string) {
    const tabs = terminalTabs.peek();
    const at = tabs.findIndex((tab) => tab.id === id);
    if (at < 0) return;
    sessions.delete(id);
    sinks.get(id)?.dispose?.();
    sinks.delete(id);
    let rest = tabs.filter((tab) => tab.id !== id);
    if (rest.length === 0) {
      rest = [newTab(MAIN_TAB, 'torvin')];
      if (makeSink) greet(MAIN_TAB, makeSink(MAIN_TAB, { cols: 80, rows: 24 }));
    }
    batch(() => {
      terminalTabs.value = rest;
      if (shownTab.peek() === id || !rest.some((tab) => tab.id === shownTab.peek())) {
        shownTab.value = rest[Math.min(at, rest.length - 1)].id;
      }
      if (closingTab.peek() === id) closingTab.value = null;
    });
  }

  /**
   * Closes a tab. One whose session runs (or is starting) is closed only once
   * the user has agreed (`confirmed`), and its session is stopped first.
   */
  async function closeTab(id: string, confirmed = false): Promise<void> {
    const tab = tabOf(id);
    if (!tab) return;
    const live = tab.running || tab.starting;
    if (live && !confirmed) {
      closingTab.value = id;
      return;
    }
    if (closingTab.peek() === id) closingTab.value = null;
    if (tab.running) {
      try {
        await client.stopTorvinTerminal(id);
      } catch (error) {
        // It may have ended meanwhile; a session still running stays with its tab.
        if (tabOf(id)?.running) {
          notice.value = `关闭标签页失败：${errorText(error)}`;
          return;
        }
      }
    } else if (tab.ended) {
      // The desk keeps an ended session's program until its tab lets go of
      // it; the stop of an ended session only lets go, so nothing waits on it.
      client.stopTorvinTerminal(id).catch(() => {});
    }
    removeTab(id);
  }

  function showTab(id: string) {
    if (!tabOf(id)) return;
    shownTab.value = id;
  }

  /** Ctrl+PageUp/PageDown and Alt+digit: the tab `step` places on, or the `index`th. */
  function moveTab(move: { step: number } | { index: number }) {
    const id = tabAt(terminalTabs.peek(), shownTab.peek(), move);
    if (id !== null) showTab(id);
  }

  const openGhostty = () =>
    runAction('startTerminal', '用 Ghostty 启动 torvin', () => client.spawnTorvinGhostty(cwdOrNothing()));

  function clearTerminal() {
    shownSink()?.clear();
    notice.value = '终端输出已清空';
  }

  const saveWorkspace = () =>
    runAction('setWorkspace', '保存工作区', async () => {
      await client.setWorkspaceCwd(workspacePath.value);
      await reloadAll();
    });

  /** Keystrokes reach a tab's session only while it is taken to be running; failures are not reported. */
  function terminalInput(id: string, data: string) {
    if (!tabOf(id)?.running) return;
    client.writeTorvinTerminal(data, id).catch(() => {});
  }

  /**
   * One `terminal-output` payload. Output of a session other than its tab's
   * current one is dropped; a "system" one marks the session ended; every
   * other one is printed. Resolves once the widget has parsed it.
   */
  function terminalOutput(payload: Partial<TerminalOutput> | null | undefined) {
    const id = typeof payload?.tab === 'string' ? payload.tab : MAIN_TAB;
    if (payload?.session === undefined || payload.session !== sessions.get(id)) return undefined;
    if (payload.stream === 'system') {
      sessionEnded(payload.session);
      updateTab(id, { running: false, ended: true, progress: null });
    }
    return typeof payload.data === 'string' ? sinks.get(id)?.write(payload.data) : undefined;
  }

  /** A tab widget's new size goes to its running session; failures are not reported. */
  function terminalResized(id: string, cols: number, rows: number) {
    if (!tabOf(id)?.running) return;
    client.resizeTorvinTerminal(cols, rows, id).catch(() => {});
  }

  /** The title a tab's program set (OSC 0/2); an empty one gives the tab its own back. */
  function terminalTitle(id: string, title: string) {
    const programTitle = cleanTitle(title);
    if (tabOf(id) && tabOf(id)!.programTitle !== programTitle) updateTab(id, { programTitle });
  }

  /** A tab's program rang the bell. */
  function terminalBell(id: string) {
    const tab = tabOf(id);
    if (tab) updateTab(id, { rings: tab.rings + 1 });
  }

  /** Progress a tab's program reports (OSC 9;4); null clears it. */
  function terminalProgress(id: string, progress: TerminalProgress | null) {
    if (tabOf(id)) updateTab(id, { progress });
  }

  // The user is looking at a tab while it is shown in the terminal view of
  // the focused window.
  const looking = (id: string) =>
    activeView.peek() === 'terminal' && shownTab.peek() === id && (typeof document === 'undefined' || document.hasFocus());

  /** The desk saw a bell, a message or the end in a tab the user was not looking at. */
  function terminalAttention(payload: Partial<TerminalAttention> | null | undefined) {
    const id = payload?.tab;
    if (typeof id !== 'string' || !tabOf(id) || looking(id)) return;
    updateTab(id, { attention: true });
  }

  /** The user clicked a tab's notification: the view and the tab are shown. */
  function terminalShowTab(payload: { tab?: unknown } | null | undefined) {
    batch(() => {
      activeView.value = 'terminal';
      if (typeof payload?.tab === 'string') showTab(payload.tab);
    });
  }

  /**
   * A shown tab's mark goes: when it is shown, and when the window comes back
   * to the front (a tab shown in a window in the back can be marked).
   */
  function seen() {
    const id = shownTab.peek();
    if (activeView.peek() === 'terminal' && tabOf(id)?.attention) updateTab(id, { attention: false });
  }
  effect(() => {
    void activeView.value;
    void shownTab.value;
    seen();
  });

  function greet(id: string, sink: TerminalSink) {
    sinks.set(id, sink);
    sink.writeln(TERMINAL_GREETING);
  }

  /**
   * Set by the terminal view once the widget's module has loaded: every tab
   * gets its widget (the first with the greeting), and the desk is told from
   * then on which tab is shown.
   */
  function attachTerminals(factory: TerminalSinkFactory) {
    makeSink = factory;
    for (const tab of terminalTabs.peek()) {
      if (!sinks.has(tab.id)) greet(tab.id, factory(tab.id, { cols: 80, rows: 24 }));
    }
    widgetsMade();
    let told: string | null | undefined;
    effect(() => {
      const shown = activeView.value === 'terminal' ? shownTab.value : null;
      if (shown === told) return;
      told = shown;
      client.setShownTerminalTab(shown).catch(() => {});
    });
  }

  /** The remembered terminal mode, asked for once when the terminal view first opens. */
  async function loadTerminalMode(): Promise<void> {
    if (modeLoaded) return;
    modeLoaded = true;
    try {
      const mode = await client.getTerminalMode();
      if (!modeChosen) terminalMode.value = mode === 'pty' ? 'pty' : 'pipes';
    } catch {
      modeLoaded = false; // asked again next time; pipes meanwhile
    }
  }

  /** Takes effect at the next start; remembered by the native side. */
  async function chooseTerminalMode(mode: TerminalMode): Promise<void> {
    modeChosen = true;
    const before = terminalMode.value;
    terminalMode.value = mode;
    try {
      await client.setTerminalMode(mode);
    } catch (error) {
      terminalMode.value = before;
      notice.value = `保存终端模式失败：${errorText(error)}`;
    }
  }

  return {
    startTerminal,
    stopTerminal,
    openTab,
    closeTab,
    showTab,
    moveTab,
    openGhostty,
    clearTerminal,
    saveWorkspace,
    terminalInput,
    terminalOutput,
    terminalResized,
    terminalTitle,
    terminalProgress,
    terminalBell,
    terminalAttention,
    terminalShowTab,
    terminalSeen: seen,
    attachTerminals,
    loadTerminalMode,
    chooseTerminalMode,
  };
}
