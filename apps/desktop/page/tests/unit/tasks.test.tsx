import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { TaskChange } from '../../src/api';
import { parse } from 'diff2html';
import { DiffView, diffWindows } from '../../src/views/TaskPanel';
import { render } from 'preact';
import { fakeClient, settle, storeWithSinks } from './fakes';
import { buttonByText, renderPage, typeInto } from './render';

const CHANGES: TaskChange[] = [
  { path: 'src/a.ts', status: 'modified', added: 3, removed: 1 },
  { path: 'logo.png', status: 'added', added: null, removed: null },
];

let teardown: (() => void) | null = null;
afterEach(() => {
  teardown?.();
  teardown = null;
});

async function pageWith(client = fakeClient()) {
  const made = storeWithSinks(client);
  made.store.activeView.value = 'terminal';
  const page = renderPage(made.store);
  teardown = page.unmount;
  await act(settle);
  return { ...made, root: page.root };
}

describe('tasks in the terminal view', () => {
  it('outside a git repository the task choice is off and says why', async () => {
    const { root } = await pageWith(
      fakeClient({
        listTasks: async () => {
          throw '工作区不在 git 仓库中，无法新建任务';
        },
      }),
    );
    const button = buttonByText(root, '新任务');
    expect(button.disabled).toBe(true);
    expect(button.title).toContain('不在 git 仓库中');
    expect(root.textContent).toContain('不在 git 仓库中');
  });

  it('a refused name keeps the dialog open with the reason; a good one opens a tab running in the task folder', async () => {
    const client = fakeClient();
    client.createTask.mockRejectedValueOnce('任务名「a b」不能用作分支名：git check-ref-format 不接受 torvin/a b');
    const { store, root } = await pageWith(client);
    act(() => buttonByText(root, '新任务').click());
    const field = root.querySelector<HTMLInputElement>('.task-name-input')!;
    typeInto(field, 'a b');
    await act(async () => {
      root.querySelector('form')!.dispatchEvent(new Event('submit', { cancelable: true }));
      await settle();
    });
    expect(root.querySelector('.task-error')!.textContent).toContain('不能用作分支名');

    typeInto(field, 'fix-login');
    await act(async () => {
      root.querySelector('form')!.dispatchEvent(new Event('submit', { cancelable: true }));
      await settle();
      await settle();
    });
    expect(root.querySelector('.task-name-input')).toBeNull();
    const spawn = client.spawnTorvinTerminal.mock.calls.at(-1)![0];
    expect(spawn.cwd).toBe('/home/user/.local/share/Torvin Desk/tasks/project/fix-login');
    expect(store.shownTerminalTab.value?.task?.name).toBe('fix-login');
    expect(root.querySelector('.terminal-tab.active')!.textContent).toContain('任务 · fix-login');
  });

  it('the changes panel lists files, reads them again when the session ends, and shows a diff', async () => {
    const client = fakeClient({ getTaskChanges: async () => CHANGES, getTaskDiff: async () => 'diff --git a/src/a.ts b/src/a.ts\n' });
    const { store, root } = await pageWith(client);
    await act(async () => {
      await store.createTask('t');
      await settle();
    });
    act(() => buttonByText(root, '变更').click());
    await act(settle);
    const files = [...root.querySelectorAll('.task-file')].map((b) => b.textContent);
    expect(files).toEqual(['Msrc/a.ts+3 -1', 'Alogo.png二进制']);
    expect(buttonByText(root, '合并到 main')).toBeTruthy();

    const reads = client.getTaskChanges.mock.calls.length;
    const tab = store.shownTab.value;
    const session = client.spawnTorvinTerminal.mock.calls.at(-1)![0].session;
    await act(async () => {
      store.terminalOutput({ stream: 'system', data: '\r\n[torvin 会话已退出]\r\n', session, tab });
      await settle();
    });
    expect(client.getTaskChanges.mock.calls.length).toBe(reads + 1);

    await act(async () => {
      (root.querySelector('.task-file') as HTMLButtonElement).click();
      await settle();
    });
    expect(client.getTaskDiff).toHaveBeenCalledWith('t', 'src/a.ts');
  });

  it('discard asks first, saying what is lost, then stops the session and removes the task', async () => {
    const client = fakeClient({ getTaskChanges: async () => CHANGES });
    const { store, root } = await pageWith(client);
    await act(async () => {
      await store.createTask('gone');
      await settle();
    });
    act(() => buttonByText(root, '变更').click());
    await act(settle);
    act(() => buttonByText(root, '丢弃').click());
    const question = root.querySelector('#task-question-text')!.textContent!;
    expect(question).toContain('torvin/gone');
    expect(question).toContain('2 个变更的文件');
    expect(client.discardTask).not.toHaveBeenCalled();
    await act(async () => {
      buttonByText(root, '丢弃任务').click();
      await settle();
      await settle();
    });
    expect(client.stopTorvinTerminal).toHaveBeenCalled();
    expect(client.discardTask).toHaveBeenCalledWith('gone');
    expect(store.terminalTabs.value.some((tab) => tab.task)).toBe(false);
  });
});

describe('the task list', () => {
  it('reopens a closed task in a tab of its own, and offers to clean up tasks whose folder is gone', async () => {
    const kept = { name: 'kept', branch: 'torvin/kept', path: '/data/tasks/kept', base: 'main', missing: false };
    const gone = { name: 'gone', branch: 'torvin/gone', path: '/data/tasks/gone', base: 'main', missing: true };
    const client = fakeClient({ listTasks: async () => [kept, gone] });
    const { store, root } = await pageWith(client);
    await act(async () => {
      buttonByText(root, '任务 (2)').click();
      await settle();
    });
    const rows = [...root.querySelectorAll('.task-list li')].map((li) => li.textContent);
    expect(rows).toEqual(['kepttorvin/kept ← main打开', 'gonetorvin/gone ← main文件夹已被删除']);
    await act(async () => {
      buttonByText(root, '打开').click();
      await settle();
      await settle();
    });
    expect(client.spawnTorvinTerminal.mock.calls.at(-1)![0].cwd).toBe('/data/tasks/kept');
    expect(store.shownTerminalTab.value?.task?.name).toBe('kept');

    await act(async () => {
      buttonByText(root, '任务 (2)').click();
      await settle();
    });
    expect(buttonByText(root, '显示')).toBeTruthy();
    await act(async () => {
      buttonByText(root, '清理已删除的任务').click();
      await settle();
    });
    expect(client.pruneTasks).toHaveBeenCalled();
  });
});

describe('the diff', () => {
  it('is cut into windows that each parse alone and keep every line once, in order, with its numbers and each block header once', () => {
    const block = (start: number, count: number) => [
      `@@ -${start},${count + 1} +${start},${count + 1} @@ block ${start}`,
      ...Array.from({ length: count }, (_, i) => (i % 3 === 0 ? ` same ${i}` : i % 3 === 1 ? `-old ${i}` : `+new ${i}`)),
      '+last',
      '\\ No newline at end of file',
    ];
    // Two files, as git gives a file that became a link: the second one's header comes again.
    const text = [
      'diff --git a/f b/f',
      '--- a/f',
      '+++ b/f',
      ...block(1, 5),
      ...block(100, 12),
      'diff --git a/g b/g',
      'new file mode 100644',
      '--- /dev/null',
      '+++ b/g',
      '@@ -0,0 +1,7 @@',
      ...Array.from({ length: 7 }, (_, i) => `+g ${i}`),
      '',
    ].join('\n');
    const rows = (files: ReturnType<typeof parse>) =>
      files.flatMap((file) => file.blocks.flatMap((b) => b.lines.map((l) => [file.newName, l.content, l.oldNumber, l.newNumber])));
    for (const size of [1, 4, 5, 7, 20, 100]) {
      const windows = diffWindows(text, size).map(({ text: piece, continued }) => ({ files: parse(piece), continued }));
      expect(windows.flatMap(({ files }) => rows(files)), `size ${size}`).toEqual(rows(parse(text)));
      const headers = windows.flatMap(({ files, continued }) => files.flatMap((f) => f.blocks).map((b, i) => (continued && i === 0 ? '' : b.header)));
      expect(headers.filter(Boolean), `size ${size}`).toHaveLength(3);
      for (const { files } of windows) {
        expect(files.flatMap((f) => f.blocks).reduce((n, b) => n + 1 + b.lines.length, 0), `size ${size}`).toBeLessThanOrEqual(size + 1);
      }
    }
  });

  it('shows what the file holds as text, never as markup', async () => {
    const hostile = [
      'diff --git a/<img src=x onerror=alert(1)>.html b/<img src=x onerror=alert(1)>.html',
      '--- a/<img src=x onerror=alert(1)>.html',
      '+++ b/<img src=x onerror=alert(1)>.html',
      '@@ -1 +1 @@',
      '-<script>alert(1)</script>',
      '+<b onclick="x()">bold</b>',
      '',
    ].join('\n');
    const root = document.createElement('div');
    document.body.append(root);
    act(() => render(<DiffView text={hostile} />, root));
    await vi.waitFor(() => expect(root.querySelector('.d2h-file-wrapper, pre')).not.toBeNull(), { timeout: 5000 });
    expect(root.querySelector('pre')).toBeNull();
    expect(root.querySelector('script, img, b[onclick]')).toBeNull();
    expect(root.textContent).toContain('<script>alert(1)</script>');
    expect(root.textContent).toContain('<b onclick="x()">bold</b>');
    render(null, root);
    root.remove();
  });
});
