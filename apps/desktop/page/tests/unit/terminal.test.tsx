import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createStore, TERMINAL_GREETING } from '../../src/state';
import { deferred, fakeClient, fakeTerminal, settle } from './fakes';
import { act, buttonByText, renderPage, typeInto } from './render';

// The widget itself is exercised in the browser run; here it is a recorder.
const widgets = vi.hoisted(() => [] as FakeWidget[]);
interface FakeWidget {
  lines: string[];
  written: string[];
  cleared: number;
  disposed: boolean;
  input?: (data: string) => void;
  options: unknown;
}
vi.mock('@xterm/xterm', () => ({
  Terminal: class {
    w: FakeWidget;
    constructor(options: unknown) {
      this.w = { lines: [], written: [], cleared: 0, disposed: false, options };
      widgets.push(this.w);
    }
    loadAddon() {}
    open() {}
    writeln(text: string) {
      this.w.lines.push(text);
    }
    write(text: string) {
      this.w.written.push(text);
    }
    clear() {
      this.w.cleared++;
    }
    onData(handler: (data: string) => void) {
      this.w.input = handler;
      return { dispose: () => (this.w.input = undefined) };
    }
    dispose() {
      this.w.disposed = true;
    }
  },
}));
vi.mock('@xterm/addon-fit', () => ({ FitAddon: class { fit() {} } }));

beforeEach(() => {
  widgets.length = 0;
});

let teardown: (() => void) | undefined;
afterEach(() => {
  teardown?.();
  teardown = undefined;
});

describe('terminal actions', () => {
  it.each([
    ['/w', '/w'],
    ['', undefined],
  ])('start with path %j clears, prints, spawns and marks running', async (path, cwd) => {
    const client = fakeClient();
    const store = createStore(client);
    const term = fakeTerminal();
    store.attachTerminal(term);
    store.workspacePath.value = path;

    await store.startTerminal();
    expect(term.clear).toHaveBeenCalledBefore(term.writeln);
    expect(term.writeln).toHaveBeenCalledWith('正在启动 torvin…');
    expect(client.spawnTorvinTerminal).toHaveBeenCalledWith(cwd);
    expect(store.terminalRunning.value).toBe(true);
    expect(store.notice.value).toBe('启动 torvin 终端完成');
  });

  it('a failed spawn stays idle and reports under the start label', async () => {
    const store = createStore(fakeClient({ spawnTorvinTerminal: () => Promise.reject('找不到 node') }));
    await store.startTerminal();
    expect(store.terminalRunning.value).toBe(false);
    expect(store.notice.value).toBe('启动 torvin 终端失败：找不到 node');
  });

  it('stop marks not running and prints the stop line; a failed stop prints nothing', async () => {
    const client = fakeClient();
    const store = createStore(client);
    const term = fakeTerminal();
    store.attachTerminal(term);
    store.terminalRunning.value = true;
    await store.stopTerminal();
    expect(store.terminalRunning.value).toBe(false);
    expect(term.write).toHaveBeenCalledWith('\r\n');
    expect(term.writeln).toHaveBeenCalledWith('[已停止 torvin 会话]');

    client.stopTorvinTerminal.mockRejectedValueOnce('终端尚未启动');
    term.write.mockClear();
    term.writeln.mockClear();
    store.terminalRunning.value = true;
    await store.stopTerminal();
    expect(store.terminalRunning.value).toBe(true);
    expect(store.notice.value).toBe('停止 torvin 终端失败：终端尚未启动');
    expect(term.write).not.toHaveBeenCalled();
    expect(term.writeln).not.toHaveBeenCalled();
  });

  it('Ghostty sends no cwd for an empty path and leaves the running flag', async () => {
    const client = fakeClient({ spawnTorvinGhostty: () => Promise.reject('未检测到 Ghostty') });
    const store = createStore(client);
    await store.openGhostty();
    expect(client.spawnTorvinGhostty).toHaveBeenCalledWith(undefined);
    expect(store.notice.value).toBe('用 Ghostty 启动 torvin失败：未检测到 Ghostty');
    expect(store.terminalRunning.value).toBe(false);
  });

  it('saving the workspace sends the path as typed, then reloads', async () => {
    const client = fakeClient({ getWorkspaceCwd: async () => '/home/user' });
    const store = createStore(client);
    store.workspacePath.value = '';
    await store.saveWorkspace();
    expect(client.setWorkspaceCwd).toHaveBeenCalledWith('');
    expect(store.workspacePath.value).toBe('/home/user');
    expect(store.notice.value).toBe('保存工作区完成');
  });
});

describe('terminal view', () => {
  it('creates the widget with its greeting, forwards keys only while running, and prints output', async () => {
    const client = fakeClient();
    const store = createStore(client);
    store.activeView.value = 'terminal';
    const page = renderPage(store);
    teardown = page.unmount;
    await act(settle);

    const widget = widgets[0];
    expect(widget.options).toMatchObject({ cursorBlink: true, convertEol: true, fontSize: 13, lineHeight: 1.35 });
    expect(widget.lines).toEqual([TERMINAL_GREETING]);

    widget.input!('idle keys');
    expect(client.writeTorvinTerminal).not.toHaveBeenCalled();

    await act(async () => {
      await store.startTerminal();
    });
    widget.input!('ls\r');
    expect(client.writeTorvinTerminal).toHaveBeenCalledWith('ls\r');
    expect(page.root.querySelector('.terminal-statuses .status-ok')?.textContent).toBe('运行中');
    expect(buttonByText(page.root, '启动 torvin').disabled).toBe(true);
    expect(buttonByText(page.root, '停止').disabled).toBe(false);

    act(() => client.emit({ stream: 'stdout', data: 'hello\n' }));
    act(() => client.emit({ stream: 'system', data: '\r\n[torvin 已退出]\r\n' }));
    act(() => client.emit({ stream: 'system', data: '[stderr closed]' }));
    expect(widget.written).toEqual(['hello\n', '\r\n[torvin 已退出]\r\n', '[stderr closed]']);
    expect(store.terminalRunning.value).toBe(false);
    expect(page.root.querySelector('.terminal-statuses .status-bad')?.textContent).toBe('未启动');
  });

  it('ends a subscription confirmed only after the view was left, and never writes into the old widget', async () => {
    const confirmed = deferred<() => void>();
    let handler: ((p: { stream: string; data: string }) => void) | undefined;
    const end = vi.fn();
    const client = fakeClient({
      onTerminalOutput: (h) => {
        handler = h;
        return confirmed.promise;
      },
    });
    const store = createStore(client);
    store.activeView.value = 'terminal';
    const page = renderPage(store);
    teardown = page.unmount;

    act(() => {
      store.activeView.value = 'assistant';
    });
    expect(widgets[0].disposed).toBe(true);
    handler!({ stream: 'stdout', data: 'late' });
    expect(widgets[0].written).toEqual([]);

    confirmed.resolve(end);
    await act(settle);
    expect(end).toHaveBeenCalledTimes(1);
  });

  it('leaving the view ends the subscription; coming back shows only a fresh greeting', async () => {
    const client = fakeClient();
    const store = createStore(client);
    store.activeView.value = 'terminal';
    store.terminalRunning.value = true;
    const page = renderPage(store);
    teardown = page.unmount;
    await act(settle);

    act(() => {
      store.activeView.value = 'workspace';
    });
    expect(client.unlisten).toHaveBeenCalledTimes(1);
    act(() => client.emit({ stream: 'system', data: 'bye' }));
    expect(store.terminalRunning.value).toBe(true);

    act(() => {
      store.activeView.value = 'terminal';
    });
    await act(settle);
    expect(widgets).toHaveLength(2);
    expect(widgets[1].lines).toEqual([TERMINAL_GREETING]);
    widgets[1].input!('x');
    expect(client.writeTorvinTerminal).toHaveBeenCalledWith('x');
    expect(page.root.querySelector('.terminal-statuses .status-ok')?.textContent).toBe('运行中');
  });

  it('controls follow the busy key, the Ghostty record and the path', async () => {
    const spawn = deferred();
    const client = fakeClient({ spawnTorvinTerminal: () => spawn.promise });
    const store = createStore(client);
    store.activeView.value = 'terminal';
    const page = renderPage(store);
    teardown = page.unmount;
    const title = () => page.root.querySelector('.terminal-title')?.textContent;

    expect(title()).toBe('torvin · home');
    expect(buttonByText(page.root, '用 Ghostty 打开').disabled).toBe(true);
    await act(() => store.start());
    expect(buttonByText(page.root, '用 Ghostty 打开').disabled).toBe(false);
    expect(title()).toBe('torvin · /home/user/project');

    act(() => buttonByText(page.root, '启动 torvin').click());
    expect(buttonByText(page.root, '启动中…').disabled).toBe(true);
    expect(buttonByText(page.root, '用 Ghostty 打开').disabled).toBe(true);
    expect(buttonByText(page.root, '设定').disabled).toBe(false);

    typeInto(page.root.querySelector<HTMLInputElement>('.terminal-cwd')!, '/elsewhere');
    expect(store.workspacePath.value).toBe('/elsewhere');
    expect(title()).toBe('torvin · /elsewhere');

    act(() => buttonByText(page.root, '清空').click());
    expect(widgets[0].cleared).toBe(2);
    expect(store.notice.value).toBe('终端输出已清空');

    await act(async () => spawn.resolve());
    expect(store.terminalRunning.value).toBe(true);
  });
});
