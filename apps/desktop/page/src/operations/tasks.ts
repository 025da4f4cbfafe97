// Tasks: each one a worktree of the workspace's repository on a branch of its
// own, run in a tab of its own. The operations name a task, open its tab,
// read its changes and one file's diff, merge it into the branch it started
// from, throw it away, and forget the ones whose folder is gone.
import { batch, effect, signal } from '@preact/signals';
import { errorText, type Task, type TaskChange } from '../api';
import type { OperationContext } from '../store';
import type { TerminalProgram } from './terminalTabs';

/** What the changes panel shows for one task. */
export interface TaskChanges {
  task: string;
  files: TaskChange[] | null;
  loading: boolean;
  error: string | null;
}

/** The diff shown in the changes panel: its text, or why there is none. */
export interface TaskDiff {
  task: string;
  path: string;
  text: string | null;
  loading: boolean;
  error: string | null;
}

/** A question the page asks before it throws a task's work away. */
export interface TaskQuestion {
  kind: 'discard';
  task: Task;
}

export function taskState() {
  return {
    tasks: signal<Task[]>([]),
    /** Why tasks cannot be made here (no git repository, no git); null when they can. */
    tasksUnavailable: signal<string | null>(null),
    /** The naming dialog is open. */
    taskNaming: signal(false),
    taskNameError: signal(''),
    taskCreating: signal(false),
    /** The changes panel beside the frame is open (for a task's tab). */
    changesOpen: signal(false),
    taskChanges: signal<TaskChanges | null>(null),
    taskDiff: signal<TaskDiff | null>(null),
    taskQuestion: signal<TaskQuestion | null>(null),
    /** The task list is open. */
    taskListOpen: signal(false),
  };
}

/** The terminal operations a task needs: its tab, opened, shown or closed. */
export interface TaskTabs {
  openTab(program: TerminalProgram, task: Task | null): Promise<boolean>;
  showTab(id: string): void;
  closeTab(id: string, confirmed?: boolean): Promise<void>;
}

export function taskOperations({ client, state, runAction }: OperationContext, tabs: TaskTabs) {
  const { tasks, tasksUnavailable, taskNaming, taskNameError, taskCreating, changesOpen, taskChanges, taskDiff, taskQuestion } =
    state;
  const { terminalTabs, shownTab, notice } = state;

  const tabOfTask = (name: string) => terminalTabs.peek().find((tab) => tab.task?.name === name);
  const shownTask = () => terminalTabs.peek().find((tab) => tab.id === shownTab.peek())?.task ?? null;

  /** The workspace repository's tasks; outside one, the reason the task choice is disabled. */
  async function loadTasks(): Promise<void> {
    try {
      const list = await client.listTasks();
      batch(() => {
        tasks.value = Array.isArray(list) ? list : [];
        tasksUnavailable.value = null;
      });
    } catch (error) {
      batch(() => {
        tasks.value = [];
        tasksUnavailable.value = errorText(error);
      });
    }
  }

  function openNaming() {
    if (tasksUnavailable.peek() !== null) return;
    batch(() => {
      taskNameError.value = '';
      taskNaming.value = true;
    });
  }

  function closeNaming() {
    taskNaming.value = false;
  }

  /** Makes the task and opens its tab; a refused name keeps the dialog open with git's or the desk's reason. */
  async function createTask(name: string): Promise<boolean> {
    if (taskCreating.peek()) return false;
    const trimmed = name.trim();
    if (trimmed === '') {
      taskNameError.value = '请输入任务名';
      return false;
    }
    taskCreating.value = true;
    let task: Task;
    try {
      task = await client.createTask(trimmed);
    } catch (error) {
      taskNameError.value = errorText(error);
      return false;
    } finally {
      taskCreating.value = false;
    }
    batch(() => {
      tasks.value = [...tasks.peek().filter((t) => t.name !== task.name), task];
      taskNaming.value = false;
    });
    return tabs.openTab('torvin', task);
  }

  /** Shows the task's tab, or opens one for it (a closed tab's task keeps its work). */
  async function openTask(task: Task): Promise<boolean> {
    const open = tabOfTask(task.name);
    state.taskListOpen.value = false;
    if (open) {
      tabs.showTab(open.id);
      return true;
    }
    if (task.missing) {
      notice.value = `任务「${task.name}」的文件夹已不存在：${task.path}`;
      return false;
    }
    return tabs.openTab('torvin', task);
  }

  /** Reads the task's changed files again; the diff shown stays if its file is still changed. */
  async function refreshChanges(name: string): Promise<void> {
    const before = taskChanges.peek();
    taskChanges.value = { task: name, files: before?.task === name ? before.files : null, loading: true, error: null };
    try {
      const files = await client.getTaskChanges(name);
      taskChanges.value = { task: name, files, loading: false, error: null };
      const diff = taskDiff.peek();
      if (diff?.task === name) {
        if (files.some((file) => file.path === diff.path)) void showDiff(name, diff.path);
        else taskDiff.value = null;
      }
    } catch (error) {
      taskChanges.value = { task: name, files: null, loading: false, error: errorText(error) };
    }
  }

  async function showDiff(name: string, path: string): Promise<void> {
    taskDiff.value = { task: name, path, text: null, loading: true, error: null };
    try {
      const text = await client.getTaskDiff(name, path);
      if (taskDiff.peek()?.path === path && taskDiff.peek()?.task === name) {
        taskDiff.value = { task: name, path, text, loading: false, error: null };
      }
    } catch (error) {
      if (taskDiff.peek()?.path === path && taskDiff.peek()?.task === name) {
        taskDiff.value = { task: name, path, text: null, loading: false, error: errorText(error) };
      }
    }
  }

  function toggleChanges() {
    const task = shownTask();
    const open = !changesOpen.peek();
    changesOpen.value = open;
    if (open && task) void refreshChanges(task.name);
  }

  /** Commits what the task left and merges its branch into its base; the changes are read again after. */
  function mergeTask(task: Task, message: string) {
    return runAction('mergeTask', `合并任务「${task.name}」`, async () => {
      await client.mergeTask(task.name, message.trim() || task.name);
      await refreshChanges(task.name);
    });
  }

  function askDiscard(task: Task) {
    taskQuestion.value = { kind: 'discard', task };
  }

  /** After the user agreed: the task's session ends, its folder and branch go. */
  function discardTask(task: Task) {
    taskQuestion.value = null;
    return runAction('discardTask', `丢弃任务「${task.name}」`, async () => {
      const tab = tabOfTask(task.name);
      if (tab) await tabs.closeTab(tab.id, true);
      await client.discardTask(task.name);
      batch(() => {
        tasks.value = tasks.peek().filter((t) => t.name !== task.name);
        if (taskChanges.peek()?.task === task.name) taskChanges.value = null;
        if (taskDiff.peek()?.task === task.name) taskDiff.value = null;
      });
    });
  }

  function pruneTasks() {
    return runAction('pruneTasks', '清理已删除文件夹的任务', async () => {
      await client.pruneTasks();
      await loadTasks();
    });
  }

  // The panel follows the shown tab, and reads a task's changes again when
  // its session ends or its program rings the bell (a CLI's "done").
  let seen: { tab: string; ended: boolean; rings: number } | null = null;
  effect(() => {
    const tab = terminalTabs.value.find((t) => t.id === shownTab.value);
    const open = changesOpen.value;
    if (!tab?.task || !open) {
      seen = tab ? { tab: tab.id, ended: tab.ended, rings: tab.rings } : null;
      return;
    }
    const name = tab.task.name;
    const changed = seen === null || seen.tab !== tab.id || (tab.ended && !seen.ended) || tab.rings !== seen.rings;
    seen = { tab: tab.id, ended: tab.ended, rings: tab.rings };
    if (changed || taskChanges.peek()?.task !== name) void refreshChanges(name);
  });

  return {
    loadTasks,
    openNaming,
    closeNaming,
    createTask,
    openTask,
    refreshChanges,
    showDiff,
    toggleChanges,
    mergeTask,
    askDiscard,
    discardTask,
    pruneTasks,
  };
}
