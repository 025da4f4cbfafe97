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

type Diff2Html = typeof import('diff2html');
type DiffFile = ReturnType<Diff2Html['parse']>[number];

/**
 * The diff cut into pieces of about `size` lines each, in order, each a diff of
 * its own that diff2html draws; a block cut in two keeps its header only in its
 * first piece.
 */
export function diffPieces(files: DiffFile[], size: number): DiffFile[][] {
  const pieces: DiffFile[][] = [];
  let piece: DiffFile[] = [];
  let count = 0;
  const close = () => {
    if (piece.length > 0) pieces.push(piece);
    piece = [];
    count = 0;
  };
  for (const file of files) {
    if (count >= size) close();
    if (file.blocks.length === 0) {
      piece.push(file);
      continue;
    }
    let part: DiffFile = { ...file, blocks: [] };
    piece.push(part);
    for (const block of file.blocks) {
      for (let from = 0; from < block.lines.length || from === 0; ) {
        if (count >= size) {
          close();
          part = { ...file, blocks: [] };
          piece.push(part);
        }
        const to = Math.min(block.lines.length, from + (size - count));
        part.blocks.push({ ...block, header: from === 0 ? block.header : '', lines: block.lines.slice(from, to) });
        count += Math.max(1, to - from);
        from = to;
        if (to >= block.lines.length) break;
      }
    }
  }
  close();
  return pieces;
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
        const pieces = diffPieces(parse(text, DIFF_CONFIG), DIFF_PIECE_LINES);
        host.innerHTML = html(pieces[0] ?? [], DIFF_CONFIG);
        if (pieces.length < 2 || typeof IntersectionObserver === 'undefined') {
          for (const piece of pieces.slice(1)) host.insertAdjacentHTML('beforeend', html(piece, DIFF_CONFIG));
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
          template.innerHTML = html(pieces[next++], DIFF_CONFIG);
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
