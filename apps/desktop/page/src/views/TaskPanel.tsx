// The task parts of the terminal view: the "新任务" and "任务" choices in the
// tab strip, the naming dialog, the task list, the changes panel beside the
// frame with one file's diff, and the question before a task is thrown away.
import 'diff2html/bundles/css/diff2html.min.css';
import './tasks.css';
import { useEffect, useRef, useState } from 'preact/hooks';
import type { Task, TaskChange } from '../api';
import { useStore } from '../context';
import { Question } from './Question';

const STATUS_TEXT: Record<TaskChange['status'], string> = {
  added: '新增',
  modified: '修改',
  deleted: '删除',
  typechange: '类型',
  unmerged: '冲突',
  untracked: '未跟踪',
};

const STATUS_MARK: Record<TaskChange['status'], string> = {
  added: 'A',
  modified: 'M',
  deleted: 'D',
  typechange: 'T',
  unmerged: 'U',
  untracked: '?',
};

/** "新任务" and "任务" beside "+" and "Shell"; outside a git repository both say why they are off. */
export function TaskButtons() {
  const store = useStore();
  const { tasksUnavailable, busyKey, tasks, taskListOpen } = store;
  const why = tasksUnavailable.value;
  const busy = busyKey.value !== null;
  useEffect(() => void store.loadTasks(), [store]);
  return (
    <>
      <button
        type="button"
        class="terminal-tab-new-task"
        title={why ?? '新建任务：在独立的 git 工作树与分支上运行 torvin'}
        disabled={why !== null || busy}
        onClick={() => store.openNaming()}
      >
        新任务
      </button>
      <button
        type="button"
        class="terminal-tab-task-list"
        title={why ?? '任务列表：重新打开已关闭的任务'}
        aria-expanded={taskListOpen.value ? 'true' : 'false'}
        disabled={why !== null}
        onClick={() => {
          taskListOpen.value = !taskListOpen.value;
          if (taskListOpen.value) void store.loadTasks();
        }}
      >
        任务{tasks.value.length > 0 ? ` (${tasks.value.length})` : ''}
      </button>
      {why !== null && <span class="terminal-task-why">{why}</span>}
    </>
  );
}

/** The naming dialog: a short name; git's refusal or a name in use is shown in it. */
export function TaskNameDialog() {
  const store = useStore();
  const { taskNaming, taskNameError, taskCreating } = store;
  const [name, setName] = useState('');
  const inputRef = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (taskNaming.value) {
      setName('');
      inputRef.current?.focus();
    }
  }, [taskNaming.value]);
  if (!taskNaming.value) return null;
  const submit = (event: Event) => {
    event.preventDefault();
    void store.createTask(name);
  };
  return (
    <div
      class="terminal-confirm"
      role="dialog"
      aria-modal="true"
      aria-labelledby="task-name-title"
      onKeyDown={(event) => {
        if (event.key === 'Escape') {
          event.preventDefault();
          store.closeNaming();
        }
      }}
    >
      <form class="terminal-confirm-box task-dialog" onSubmit={submit}>
        <p id="task-name-title">新任务：在独立的工作树与分支 {'torvin/<任务名>'} 上运行 torvin，不动你的工作区。</p>
        <input
          ref={inputRef}
          class="task-name-input"
          type="text"
          aria-label="任务名"
          placeholder="任务名，如 fix-login"
          spellcheck={false}
          value={name}
          aria-invalid={taskNameError.value ? 'true' : 'false'}
          aria-describedby="task-name-error"
          onInput={(event) => setName(event.currentTarget.value)}
        />
        <p id="task-name-error" class="task-error" role="alert">
          {taskNameError.value}
        </p>
        <div class="button-row">
          <button type="submit" class="btn btn-primary" disabled={taskCreating.value}>
            {taskCreating.value ? '创建中…' : '创建任务'}
          </button>
          <button type="button" class="btn" onClick={() => store.closeNaming()}>
            取消
          </button>
        </div>
      </form>
    </div>
  );
}

/** The tasks of the workspace's repository: reopen one in a tab, or clean up those whose folder is gone. */
export function TaskList() {
  const store = useStore();
  const { tasks, taskListOpen, terminalTabs } = store;
  if (!taskListOpen.value) return null;
  const list = tasks.value;
  const missing = list.some((task) => task.missing);
  return (
    <div class="task-list" role="region" aria-label="任务列表">
      {list.length === 0 && <p class="task-empty">还没有任务。用“新任务”在独立的工作树上开始一个。</p>}
      <ul>
        {list.map((task) => {
          const open = terminalTabs.value.some((tab) => tab.task?.name === task.name);
          return (
            <li key={task.name} class={task.missing ? 'missing' : ''}>
              <span class="task-list-name" title={task.path}>
                {task.name}
              </span>
              <span class="task-list-branch">
                {task.branch} ← {task.base}
              </span>
              {task.missing ? (
                <span class="task-list-state">文件夹已被删除</span>
              ) : (
                <button type="button" class="btn" onClick={() => void store.openTask(task)}>
                  {open ? '显示' : '打开'}
                </button>
              )}
            </li>
          );
        })}
      </ul>
      {missing && (
        <button type="button" class="btn" title="git worktree prune：忘掉文件夹已被删除的任务，分支保留" onClick={() => void store.pruneTasks()}>
          清理已删除的任务
        </button>
      )}
    </div>
  );
}

/** The "变更" toggle in the frame's title bar of a task's tab. */
export function ChangesToggle({ task }: { task: Task }) {
  const store = useStore();
  const open = store.changesOpen.value;
  return (
    <button
      type="button"
      class={`terminal-changes-toggle${open ? ' active' : ''}`}
      aria-pressed={open ? 'true' : 'false'}
      title={`任务「${task.name}」相对起点的变更`}
      onClick={() => store.toggleChanges()}
    >
      变更
    </button>
  );
}

function counts(file: TaskChange) {
  if (file.added === null || file.removed === null) return <span class="task-binary">二进制</span>;
  return (
    <>
      <span class="task-added">+{file.added}</span> <span class="task-removed">-{file.removed}</span>
    </>
  );
}

/** Lines of a diff drawn at once; the rest follow as the panel is scrolled to them. */
export const DIFF_PIECE_LINES = 100;

/** A window of a diff's text: a diff of its own, parsed by diff2html only when it is drawn. */
export interface DiffWindow {
  text: string;
  /** It begins inside a block cut in two, under a header made up to carry its line numbers on. */
  continued: boolean;
}

const BLOCK_HEADER = /^@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))? @@/;

/**
 * The diff's text cut into windows of about `size` lines of its blocks each,
 * in order. Each window repeats its file's header lines, so that it parses as
 * a diff of its own; a block cut in two goes on under a header that gives the
 * line numbers where it was cut. Cutting the text is a few milliseconds for
 * thousands of lines; parsing all of it first was most of the wait before the
 * first rows were shown.
 */
export function diffWindows(text: string, size: number): DiffWindow[] {
  const windows: DiffWindow[] = [];
  let fileHeader: string[] = [];
  let inFileHeader = true;
  // The next line numbers of the block being read and the lines it has left,
  // or null where its header could not be read: such a block is never cut.
  let at: { old: number; oldLeft: number; new: number; newLeft: number } | null = null;
  let lines: string[] = [];
  let count = 0;
  let continued = false;
  const close = () => {
    if (lines.length > 0) windows.push({ text: `${lines.join('\n')}\n`, continued });
    lines = [];
    count = 0;
    continued = false;
  };
  const all = text.split('\n');
  if (all.at(-1) === '') all.pop();
  for (const line of all) {
    if (line.startsWith('diff ')) {
      if (count >= size) close();
      fileHeader = [line];
      inFileHeader = true;
      at = null;
      lines.push(line);
    } else if (line.startsWith('@@')) {
      if (count >= size) {
        close();
        lines.push(...fileHeader);
      }
      inFileHeader = false;
      const numbers = BLOCK_HEADER.exec(line);
      at = numbers
        ? {
            old: Number(numbers[1]),
            oldLeft: numbers[2] === undefined ? 1 : Number(numbers[2]),
            new: Number(numbers[3]),
            newLeft: numbers[4] === undefined ? 1 : Number(numbers[4]),
          }
        : null;
      lines.push(line);
      count++;
    } else if (inFileHeader) {
      fileHeader.push(line);
      lines.push(line);
    } else {
      if (count >= size && at) {
        close();
        lines.push(...fileHeader, `@@ -${at.old},${at.oldLeft} +${at.new},${at.newLeft} @@`);
        continued = true;
      }
      lines.push(line);
      count++;
      if (at && (line.startsWith(' ') || line.startsWith('-'))) {
        at.old++;
        at.oldLeft--;
      }
      if (at && (line.startsWith(' ') || line.startsWith('+'))) {
        at.new++;
        at.newLeft--;
      }
    }
  }
  close();
  return windows;
}

const DIFF_CONFIG = { outputFormat: 'line-by-line', drawFileList: false, matching: 'none' } as const;

/**
 * One file's diff, drawn by diff2html (which escapes every line and name it
 * shows). A long one is drawn a piece at a time as it is scrolled into view:
 * thousands of table rows at once would hold the window for seconds.
 */
export function DiffView({ text }: { text: string }) {
  const ref = useRef<HTMLDivElement>(null);
  const [failed, setFailed] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    let watcher: IntersectionObserver | null = null;
    void import('diff2html')
      .then(({ parse, html }) => {
        const host = ref.current;
        if (!live || !host) return;
        const pieces = diffWindows(text, DIFF_PIECE_LINES);
        // A window that goes on with a block keeps no header row of its own.
        const drawn = ({ text: piece, continued }: DiffWindow) => {
          const files = parse(piece, DIFF_CONFIG);
          const first = files[0]?.blocks[0];
          if (continued && first) first.header = '';
          return html(files, DIFF_CONFIG);
        };
        host.innerHTML = pieces[0] ? drawn(pieces[0]) : html([], DIFF_CONFIG);
        if (pieces.length < 2 || typeof IntersectionObserver === 'undefined') {
          for (const piece of pieces.slice(1)) host.insertAdjacentHTML('beforeend', drawn(piece));
          return;
        }
        // The rows of each further piece join the last table drawn, so that
        // the file reads as one table; the empty header rows of a block's
        // later pieces are left out.
        let next = 1;
        const sentinel = document.createElement('div');
        sentinel.className = 'task-diff-more';
        host.append(sentinel);
        const more = () => {
          if (next >= pieces.length) return;
          const template = document.createElement('template');
          template.innerHTML = drawn(pieces[next++]);
          const rows = template.content.querySelectorAll('.d2h-diff-tbody > tr');
          const body = [...host.querySelectorAll('.d2h-diff-tbody')].at(-1);
          for (const row of rows) {
            if (row.querySelector('.d2h-info') && !row.textContent?.trim()) continue;
            body?.append(row);
          }
          if (next >= pieces.length) {
            watcher?.disconnect();
            sentinel.remove();
          }
        };
        watcher = new IntersectionObserver((entries) => entries.some((e) => e.isIntersecting) && more(), {
          root: host.closest('.task-diff-area'),
          rootMargin: '600px 0px',
        });
        watcher.observe(sentinel);
      })
      .catch((error) => live && setFailed(String(error)));
    return () => {
      live = false;
      watcher?.disconnect();
    };
  }, [text]);
  if (failed) return <pre class="task-diff-plain">{text}</pre>;
  return <div class="task-diff" ref={ref} />;
}

/** The changes panel beside the frame: the files, the chosen one's diff, merge and discard. */
export function ChangesPanel({ task }: { task: Task }) {
  const store = useStore();
  const { taskChanges, taskDiff, busyKey } = store;
  const [message, setMessage] = useState(task.name);
  useEffect(() => setMessage(task.name), [task.name]);
  const changes = taskChanges.value?.task === task.name ? taskChanges.value : null;
  const diff = taskDiff.value?.task === task.name ? taskDiff.value : null;
  const busy = busyKey.value !== null;
  return (
    <aside class="task-changes" aria-label={`任务「${task.name}」的变更`}>
      <div class="task-changes-head">
        <strong>变更</strong>
        <span class="task-changes-branch" title={task.path}>
          {task.branch}
        </span>
        <button type="button" class="btn" disabled={changes?.loading} onClick={() => void store.refreshChanges(task.name)}>
          {changes?.loading ? '刷新中…' : '刷新'}
        </button>
      </div>
      {changes?.error && <p class="task-error">{changes.error}</p>}
      {changes?.files && changes.files.length === 0 && <p class="task-empty">相对起点没有变更。</p>}
      {changes?.files && changes.files.length > 0 && (
        <ul class="task-files">
          {changes.files.map((file) => (
            <li key={file.path}>
              <button
                type="button"
                class={`task-file${diff?.path === file.path ? ' active' : ''}`}
                title={`${STATUS_TEXT[file.status]}：${file.path}`}
                onClick={() => void store.showDiff(task.name, file.path)}
              >
                <span class={`task-status task-status-${file.status}`} aria-label={STATUS_TEXT[file.status]}>
                  {STATUS_MARK[file.status]}
                </span>
                <span class="task-file-path">{file.path}</span>
                <span class="task-file-counts">{counts(file)}</span>
              </button>
            </li>
          ))}
        </ul>
      )}
      <div class="task-diff-area">
        {diff?.loading && <p class="task-empty">正在读取差异…</p>}
        {diff?.error && <p class="task-error">{diff.error}</p>}
        {diff?.text !== null && diff?.text !== undefined && <DiffView text={diff.text} />}
        {!diff && changes?.files && changes.files.length > 0 && <p class="task-empty">选择一个文件查看差异。</p>}
      </div>
      <div class="task-actions">
        <input
          class="task-message"
          type="text"
          aria-label="合并提交说明"
          placeholder="提交说明"
          title="合并前提交任务中未提交更改时使用的说明"
          value={message}
          onInput={(event) => setMessage(event.currentTarget.value)}
        />
        <button type="button" class="btn btn-primary" disabled={busy} onClick={() => void store.mergeTask(task, message)}>
          合并到 {task.base}
        </button>
        <button type="button" class="btn btn-danger" disabled={busy} onClick={() => store.askDiscard(task)}>
          丢弃
        </button>
      </div>
    </aside>
  );
}

/** The question before a task is thrown away: what will be lost, in so many words. */
export function TaskQuestionDialog() {
  const store = useStore();
  const { taskQuestion, taskChanges } = store;
  const question = taskQuestion.value;
  if (!question) return null;
  const { task } = question;
  const files = taskChanges.value?.task === task.name ? taskChanges.value.files : null;
  const count = files ? `${files.length} 个变更的文件、` : '';
  return (
    <Question
      id="task-question-text"
      text={`丢弃任务「${task.name}」会停止它的会话，删除文件夹 ${task.path}（其中${count}所有未提交的更改）和分支 ${task.branch}（其上未合并的提交）。此操作无法撤销。`}
      confirm="丢弃任务"
      onConfirm={() => void store.discardTask(task)}
      onCancel={() => (taskQuestion.value = null)}
    />
  );
}
