// The terminal view's operations: the session's start and stop, its keystrokes,
// output and size, the remembered mode and the workspace it starts in.
import { errorText, type TerminalMode, type TerminalOutput } from '../api';
import type { OperationContext } from '../store';

/** What the terminal actions need from the widget (which lives from the terminal view's first opening on). */
export interface TerminalSink {
  clear(): void;
  /** A full terminal reset, in order with what was written before, for a session in `mode`. */
  reset(mode: TerminalMode): void;
  /** May resolve once the widget has parsed the text. */
  write(text: string): void | Promise<void>;
  writeln(text: string): void;
  size(): { cols: number; rows: number };
  focus(): void;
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

export function terminalOperations({ client, state, runAction, reloadAll }: OperationContext) {
  const { workspacePath, terminalRunning, terminalMode, notice } = state;

  // Set by the terminal view once its widget exists; the widget then stays.
  let terminal: TerminalSink | null = null;
  const nextSession = sessionIds();
  // The session whose output is shown; output of any other is stale.
  let currentSession: number | null = null;
  let modeLoaded = false;

  const cwdOrNothing = () => workspacePath.value || undefined;

  const startTerminal = () =>
    runAction('startTerminal', '启动 torvin 终端', async () => {
      const session = nextSession();
      currentSession = session;
      const mode = terminalMode.value;
      // A new session starts on a fresh terminal: a full-screen program of the
      // last one that was stopped leaves its modes behind (the cursor hidden,
      // the alternate screen without scroll-back, its keypad mode).
      terminal?.reset(mode);
      terminal?.writeln('正在启动 torvin…');
      const { cols, rows } = terminal?.size() ?? { cols: 80, rows: 24 };
      await client.spawnTorvinTerminal({ cwd: cwdOrNothing(), session, mode, cols, rows });
      // A session that ended before its start was answered stays ended.
      if (currentSession !== session || endedSessions.has(session)) return;
      terminalRunning.value = true;
      // The start button the user just pressed is now disabled and holds the
      // keyboard no more: without this, what they type next goes nowhere.
      terminal?.focus();
      // The widget may have been refitted meanwhile (the start's own notice
      // shortens its frame); that size could not go to a session not yet running.
      const now = terminal?.size();
      if (now && (now.cols !== cols || now.rows !== rows)) terminalResized(now.cols, now.rows);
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

  return {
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
    attachTerminal(sink: TerminalSink | null) {
      terminal = sink;
    },
  };
}
