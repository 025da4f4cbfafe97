// What a terminal tab is, apart from its widget: its program, session state,
// title and progress, and the keys that move between tabs. Pure functions, so
// that the rules are read (and tested) in one place.
import type { Task } from '../api';

/** The program a tab runs: the CLI, or the user's shell for git and the like. */
export type TerminalProgram = 'torvin' | 'shell';

/**
 * Progress a program reports (OSC 9;4): `state` 1 a percentage, 2 an error,
 * 3 busy without a percentage, 4 paused; `percent` 0–100.
 */
export interface TerminalProgress {
  state: 1 | 2 | 3 | 4;
  percent: number;
}

export interface TerminalTab {
  /** The page's name of the tab, sent as the commands' `tab` ("main" for the first). */
  id: string;
  program: TerminalProgram;
  /** The workspace its session was started in; null before its first start. */
  cwd: string | null;
  running: boolean;
  /** A start is waiting for its answer. */
  starting: boolean;
  /** Its last session ended (or was stopped) and nothing was started since. */
  ended: boolean;
  /** Something happened there while the user was not looking (a bell, a message, the end). */
  attention: boolean;
  /** The title its program set (OSC 0/2); null when it set none. */
  programTitle: string | null;
  progress: TerminalProgress | null;
  /** The task whose folder its sessions run in; null for a tab of the workspace. */
  task: Task | null;
  /** How often its program rang the bell: a task's changes are looked at again when it does. */
  rings: number;
}

/** The first tab: the session a caller naming no tab has. */
export const MAIN_TAB = 'main';

export function newTab(id: string, program: TerminalProgram, task: Task | null = null): TerminalTab {
  return {
    id,
    program,
    cwd: null,
    running: false,
    starting: false,
    ended: false,
    attention: false,
    programTitle: null,
    progress: null,
    task,
    rings: 0,
  };
}

/** The last folder of a path ("home" for none), as a tab names its workspace. */
export function lastFolder(path: string): string {
  const parts = path.split('/').filter(Boolean);
  if (parts.length > 0) return parts[parts.length - 1];
  return path.startsWith('/') ? '/' : 'home';
}

/** What a tab is called: its program's title, else the program and its workspace's last folder. */
export function tabTitle(tab: TerminalTab, workspacePath: string): string {
  // A task's tab is known by its task, whatever its program calls itself.
  if (tab.task) return `任务 · ${tab.task.name}`;
  if (tab.programTitle) return tab.programTitle;
  return `${tab.program} · ${lastFolder(tab.cwd ?? workspacePath)}`;
}

/** The longest title kept from a program: a title is one line of a tab, not a document. */
export const TITLE_LIMIT = 200;

/** A title as a program set it, without control characters and cut to a sensible length; null for none. */
export function cleanTitle(title: string): string | null {
  // eslint-disable-next-line no-control-regex
  const clean = title.replace(/[\u0000-\u001f\u007f-\u009f]/g, '').trim();
  return clean === '' ? null : [...clean].slice(0, TITLE_LIMIT).join('');
}

/**
 * The progress in the text of an OSC 9 ("4;state;percent"): a value, null to
 * clear it (state 0), or undefined when the text is not a progress report
 * (OSC 9 is also a plain notification).
 */
export function progressOf(data: string): TerminalProgress | null | undefined {
  const match = /^4;([0-4])(?:;(\d{0,3}))?$/.exec(data);
  if (!match) return undefined;
  const state = Number(match[1]);
  if (state === 0) return null;
  const percent = Math.min(100, Number(match[2] || 0));
  return { state: state as TerminalProgress['state'], percent };
}

/** What a key press does to the tabs, if anything. */
export type TabKey =
  | { kind: 'new' }
  | { kind: 'close' }
  | { kind: 'next' }
  | { kind: 'previous' }
  | { kind: 'nth'; index: number }
  | { kind: 'find' };

type Modifiers = Pick<KeyboardEvent, 'code' | 'ctrlKey' | 'shiftKey' | 'altKey' | 'metaKey'>;

/**
 * The tab keys of a terminal window on Linux. Each is one that a program in
 * the terminal has no use for: Ctrl+Shift with a letter gives a program the
 * same byte as Ctrl alone, and Ctrl+PageUp/PageDown and Alt with a digit are
 * taken by tabs in every tabbed terminal.
 */
export function tabKey(event: Modifiers): TabKey | null {
  const { code, ctrlKey, shiftKey, altKey, metaKey } = event;
  if (metaKey) return null;
  if (ctrlKey && shiftKey && !altKey) {
    if (code === 'KeyT') return { kind: 'new' };
    if (code === 'KeyW') return { kind: 'close' };
    if (code === 'KeyF') return { kind: 'find' };
    return null;
  }
  if (ctrlKey && !shiftKey && !altKey) {
    if (code === 'PageDown') return { kind: 'next' };
    if (code === 'PageUp') return { kind: 'previous' };
    return null;
  }
  if (altKey && !ctrlKey && !shiftKey) {
    const digit = /^Digit([1-9])$/.exec(code);
    if (digit) return { kind: 'nth', index: Number(digit[1]) - 1 };
  }
  return null;
}

/** The tab `step` places after `current` (wrapping around), or the `index`th; null when there is none. */
export function tabAt(tabs: readonly TerminalTab[], current: string, move: { step: number } | { index: number }): string | null {
  if (tabs.length === 0) return null;
  if ('index' in move) return tabs[move.index]?.id ?? null;
  const at = Math.max(0, tabs.findIndex((tab) => tab.id === current));
  return tabs[(((at + move.step) % tabs.length) + tabs.length) % tabs.length].id;
}
