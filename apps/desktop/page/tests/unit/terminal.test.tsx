import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { TerminalMode } from '../../src/api';
import { sessionIds, TERMINAL_GREETING } from '../../src/operations/terminal';
import { createStore } from '../../src/store';
import { deferred, fakeClient, settle, storeWithSinks } from './fakes';
import { act, buttonByText, keyDown, renderPage, typeInto } from './render';

// The widget itself is exercised in the browser run; here it is a recorder.
const widgets = vi.hoisted(() => [] as FakeWidget[]);
interface FakeWidget {
  lines: string[];
  written: string[];
  /** Write callbacks not yet called: the widget has not parsed that text. */
  unparsed: (() => void)[];
  cleared: number;
  focused: number;
  input?: (data: string) => void;
  resized?: (size: { cols: number; rows: number }) => void;
  title?: (title: string) => void;
  osc: Record<number, (data: string) => boolean>;
  disposed?: boolean;
  element: HTMLElement;
  options: Record<string, unknown>;
}
vi.mock('@xterm/xterm', () => ({
  Terminal: class {
    w: FakeWidget;
    cols = 80;
    rows = 24;
    unicode = { activeVersion: '6' };
    constructor(options: Record<string, unknown>) {
      this.w = { lines: [], written: [], unparsed: [], cleared: 0, focused: 0, osc: {}, element: document.createElement('div'), options: { ...options } };
      widgets.push(this.w);
    }
    get element() {
      return this.w.element;
    }
    get options() {
      return this.w.options;
    }
    loadAddon() {}
    attachCustomKeyEventHandler() {}
    open(container: HTMLElement) {
      container.appendChild(this.w.element);
    }
    refresh() {}
    writeln(text: string) {
      this.w.lines.push(text);
    }
    write(text: string, parsed?: () => void) {
      this.w.written.push(text);
      this.w.unparsed.push(parsed ?? (() => {}));
    }
    clear() {
      this.w.cleared++;
    }
    focus() {
      this.w.focused++;
    }
    onData(handler: (data: string) => void) {
      this.w.input = handler;
    }
    onResize(handler: (size: { cols: number; rows: number }) => void) {
      this.w.resized = handler;
    }
    onTitleChange(handler: (title: string) => void) {
      this.w.title = handler;
    }
    onBell() {}
    parser = {
      registerOscHandler: (code: number, handler: (data: string) => boolean) => {
        this.w.osc[code] = handler;
      },
    };
    dispose() {
      this.w.disposed = true;
      this.w.element.remove();
    }
  },
}));
vi.mock('@xterm/addon-fit', () => ({ FitAddon: class { fit() {} } }));
vi.mock('@xterm/addon-search', () => ({ SearchAddon: class { onDidChangeResults() {} clearDecorations() {} } }));
vi.mock('@xterm/addon-webgl', () => ({
  WebglAddon: class {
    constructor() {
      throw new Error('no WebGL here');
    }
  },
}));

beforeEach(() => {
  widgets.length = 0;
});

let teardown: (() => void) | undefined;
afterEach(() => {
  teardown?.();
  teardown = undefined;
});

/** A store whose tabs each write into a recorder of their own; the first tab's is `term`. */
function withSinks(client = fakeClient()) {
  const { store, sinks } = storeWithSinks(client);
  const term = sinks.get('main')!;
  expect(term.writeln).toHaveBeenCalledWith(TERMINAL_GREETING);
  term.writeln.mockClear();
  return { client, store, term, sinks };
}

const setRunning = (store: ReturnType<typeof createStore>, running: boolean) =>
  (store.terminalTabs.value = store.terminalTabs.value.map((tab) => (tab.id === store.shownTab.value ? { ...tab, running } : tab)));

describe('terminal actions', () => {
  it.each([
    ['/w', '/w', 'pipes'],
    ['', undefined, 'pty'],
  ] as const)('start with path %j (cwd %j) in mode %s resets the widget for that mode, prints, spawns and marks running', async (path, cwd, mode) => {
    const { client, store, term } = withSinks();
    store.workspacePath.value = path;
    store.terminalMode.value = mode;

    await store.startTerminal();
    // The widget reads a bare line feed by the session's mode.
    expect(term.reset).toHaveBeenCalledWith(mode);
    expect(term.reset).toHaveBeenCalledBefore(term.writeln);
    expect(term.writeln).toHaveBeenCalledWith('正在启动 torvin…');
    expect(client.spawnTorvinTerminal).toHaveBeenCalledWith({ cwd, session: expect.any(Number), mode, cols: 80, rows: 24, tab: 'main', program: 'torvin' });
    expect(store.terminalRunning.value).toBe(true);
    expect(term.focus).toHaveBeenCalledOnce();
    expect(store.notice.value).toBe('启动 torvin 终端完成');
  });

  it('a size that changed while the session was starting reaches it once it runs', async () => {
    // The start's own notice shortens the frame, so the widget refits while
    // the spawn is still being answered; that resize cannot go to a session
    // not yet running, and the program would keep the earlier size.
    let answer!: () => void;
    const { client, store, term } = withSinks(fakeClient({ spawnTorvinTerminal: () => new Promise<void>((resolve) => (answer = resolve)) }));
    const started = store.startTerminal();
    expect(client.spawnTorvinTerminal).toHaveBeenCalledWith(expect.objectContaining({ cols: 80, rows: 24 }));
    term.size.mockReturnValue({ cols: 80, rows: 20 });
    store.terminalResized('main', 80, 20);
    expect(client.resizeTorvinTerminal).not.toHaveBeenCalled();
    answer();
    await started;
    expect(client.resizeTorvinTerminal).toHaveBeenCalledWith(80, 20, 'main');

    // Unchanged, nothing more is sent.
    client.resizeTorvinTerminal.mockClear();
    setRunning(store, false);
    const again = store.startTerminal();
    answer();
    await again;
    expect(client.resizeTorvinTerminal).not.toHaveBeenCalled();
  });

  it('a failed spawn stays idle and reports under the start label', async () => {
    const { store, term } = withSinks(fakeClient({ spawnTorvinTerminal: () => Promise.reject('找不到 node') }));
    await store.startTerminal();
    expect(store.terminalRunning.value).toBe(false);
    expect(term.focus).not.toHaveBeenCalled();
    expect(store.notice.value).toBe('启动 torvin 终端失败：找不到 node');
  });

  it('stop marks not running and prints the stop line; a failed stop prints nothing', async () => {
    const { client, store, term } = withSinks();
    setRunning(store, true);
    await store.stopTerminal();
    expect(store.terminalRunning.value).toBe(false);
    expect(term.write).toHaveBeenCalledWith('\r\n');
    expect(term.writeln).toHaveBeenCalledWith('[已停止 torvin 会话]');

    client.stopTorvinTerminal.mockRejectedValueOnce('终端尚未启动');
    term.write.mockClear();
    term.writeln.mockClear();
    setRunning(store, true);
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

describe('terminal session tracking', () => {
  const running = async (client = fakeClient()) => {
    const { store, term } = withSinks(client);
    await store.startTerminal();
    const session = (client.spawnTorvinTerminal.mock.calls[0][0] as { session: number }).session;
    return { store, term, session };
  };

  it.each([
    ['the current session', (s: number) => s, true],
    ['an earlier session', (s: number) => s - 1, false],
    ['no session at all', () => undefined, false],
  ])('output of %s is printed only when it is current', async (_, of, printed) => {
    const { store, term, session } = await running();
    term.write.mockClear();
    store.terminalOutput({ stream: 'system', data: 'end', session: of(session) });
    expect(term.write).toHaveBeenCalledTimes(printed ? 1 : 0);
    expect(store.terminalRunning.value).toBe(!printed);
  });

  it('each start takes a new session id; the old session\'s end does not end the new one', async () => {
    const client = fakeClient();
    const { store, term, session } = await running(client);
    await store.stopTerminal();
    await store.startTerminal();
    const next = (client.spawnTorvinTerminal.mock.calls[1][0] as { session: number }).session;
    expect(next).toBeGreaterThan(session);
    store.terminalOutput({ stream: 'system', data: 'old end', session });
    expect(store.terminalRunning.value).toBe(true);
  });

  it('a session that ends before its start is answered is not marked running', async () => {
    const spawn = deferred();
    const { client, store } = withSinks(fakeClient({ spawnTorvinTerminal: () => spawn.promise }));
    const starting = store.startTerminal();
    const { session } = client.spawnTorvinTerminal.mock.calls[0][0] as { session: number };
    store.terminalOutput({ stream: 'system', data: '\r\n[torvin 会话已退出]\r\n', session });
    spawn.resolve();
    await starting;
    expect(store.terminalRunning.value).toBe(false);
  });

  it('session ids rise past the clock and stay safe integers', () => {
    let now = 1000;
    const next = sessionIds(() => now);
    expect([next(), next()]).toEqual([1000, 1001]);
    now = 5000;
    expect(next()).toBe(5000);
    now = 2 ** 60;
    expect(next()).toBe(Number.MAX_SAFE_INTEGER);
  });
});

describe('terminal view', () => {
  const openTerminal = async (client = fakeClient()) => {
    const store = createStore(client);
    store.activeView.value = 'terminal';
    const page = renderPage(store);
    teardown = page.unmount;
    // The widget's module loads on first use.
    await act(() =>
      vi.waitFor(() => {
        if (!page.root.querySelector('.terminal-host')?.firstChild) throw new Error('no widget yet');
      }),
    );
    return { client, store, page };
  };

  it('makes the widget on first opening, with its greeting, keys only while running, output until parsed', async () => {
    const { client, store, page } = await openTerminal();
    expect(widgets).toHaveLength(1);
    const widget = widgets[0];
    expect(widget.options).toMatchObject({ cursorBlink: true, convertEol: true, fontSize: 13, lineHeight: 1.35 });
    expect(widget.lines).toEqual([TERMINAL_GREETING]);
    expect(page.root.querySelector('.terminal-host')!.contains(widget.element)).toBe(true);

    widget.input!('idle keys');
    expect(client.writeTorvinTerminal).not.toHaveBeenCalled();

    await act(async () => {
      await store.startTerminal();
    });
    const { session } = client.spawnTorvinTerminal.mock.calls[0][0] as { session: number };
    widget.input!('ls\r');
    expect(client.writeTorvinTerminal).toHaveBeenCalledWith('ls\r', 'main');
    expect(page.root.querySelector('.terminal-statuses .status-ok')?.textContent).toBe('运行中');

    // The handler's promise, which holds back the native side, settles only
    // once the widget has parsed the text.
    let parsed = false;
    const handler = client.onTerminalOutput.mock.calls[0][0] as (p: unknown) => Promise<void>;
    void handler({ stream: 'stdout', data: 'hello\n', session })?.then(() => (parsed = true));
    await settle();
    expect(parsed).toBe(false);
    widget.unparsed.forEach((done) => done());
    await settle();
    expect(parsed).toBe(true);

    widget.resized!({ cols: 120, rows: 40 });
    expect(client.resizeTorvinTerminal).toHaveBeenCalledWith(120, 40, 'main');
    act(() => client.emit({ stream: 'system', data: '\r\n[torvin 会话已退出]\r\n', session }));
    // The start reset the widget (a full reset, in order with its output).
    expect(widget.written).toEqual(['\x1bc\x1b[!p', 'hello\n', '\r\n[torvin 会话已退出]\r\n']);
    expect(page.root.querySelector('.terminal-statuses .status-bad')?.textContent).toBe('未启动');
  });

  it('keeps the widget, its output and the session end across a view switch', async () => {
    const { client, store, page } = await openTerminal();
    await act(async () => {
      await store.startTerminal();
    });
    const { session } = client.spawnTorvinTerminal.mock.calls[0][0] as { session: number };
    act(() => client.emit({ stream: 'stdout', data: 'before', session }));
    const switchAway = () =>
      act(() => {
        store.activeView.value = 'workspace';
      });
    const switchBack = async () => {
      act(() => {
        store.activeView.value = 'terminal';
      });
      await act(settle);
      await act(settle);
    };
    // Back in the view of a running session, the widget takes the keyboard.
    expect(widgets[0].focused).toBe(1); // by the start
    switchAway();
    await switchBack();
    expect(widgets[0].focused).toBe(2);

    switchAway();
    expect(widgets[0].element.isConnected).toBe(false);
    act(() => client.emit({ stream: 'stdout', data: 'while away', session }));
    act(() => client.emit({ stream: 'system', data: 'ended', session }));
    expect(store.terminalRunning.value).toBe(false);

    await switchBack();
    expect(widgets[0].focused).toBe(2); // the session has ended: nothing to type to
    expect(widgets).toHaveLength(1);
    expect(page.root.querySelector('.terminal-host')!.contains(widgets[0].element)).toBe(true);
    expect(widgets[0].lines).toEqual([TERMINAL_GREETING, '正在启动 torvin…']);
    expect(widgets[0].written).toEqual(['\x1bc\x1b[!p', 'before', 'while away', 'ended']);
    expect(page.root.querySelector('.terminal-statuses span span')?.textContent).toBe('未启动');
    expect(client.onTerminalOutput).toHaveBeenCalledTimes(1);
  });

  it('the pseudo-terminal option shows the remembered mode, saves a change and passes it on start', async () => {
    const client = fakeClient({ getTerminalMode: async () => 'pty' });
    const { store, page } = await openTerminal(client);
    const option = page.root.querySelector<HTMLInputElement>('.terminal-mode input')!;
    expect(option.checked).toBe(true);

    await act(async () => {
      await store.startTerminal();
    });
    expect(client.spawnTorvinTerminal).toHaveBeenCalledWith(expect.objectContaining({ mode: 'pty', cols: 80, rows: 24 }));

    client.setTerminalMode.mockRejectedValueOnce('磁盘已满');
    await act(async () => {
      option.click();
      await settle();
    });
    expect(client.setTerminalMode).toHaveBeenCalledWith('pipes');
    expect(option.checked).toBe(true);
    expect(store.notice.value).toBe('保存终端模式失败：磁盘已满');

    await act(async () => {
      option.click();
      await settle();
    });
    expect(store.terminalMode.value).toBe('pipes');
    expect(option.checked).toBe(false);
  });

  it('a mode picked while the remembered one is still being read is kept', async () => {
    const remembered = deferred<TerminalMode>();
    const client = fakeClient({ getTerminalMode: () => remembered.promise });
    const { store, page } = await openTerminal(client);
    const option = page.root.querySelector<HTMLInputElement>('.terminal-mode input')!;
    await act(async () => {
      option.click();
      await settle();
    });
    await act(async () => {
      remembered.resolve('pipes');
      await settle();
    });
    expect(client.setTerminalMode).toHaveBeenCalledWith('pty');
    expect(store.terminalMode.value).toBe('pty');
    expect(option.checked).toBe(true);
  });

  it('controls follow the busy key, the Ghostty record and the path', async () => {
    const spawn = deferred();
    const { store, page } = await openTerminal(fakeClient({ spawnTorvinTerminal: () => spawn.promise }));
    const title = () => page.root.querySelector('.terminal-title')?.textContent;

    expect(title()).toBe('torvin · home');
    expect(buttonByText(page.root, '用 Ghostty 打开').disabled).toBe(true);
    await act(() => store.start());
    expect(buttonByText(page.root, '用 Ghostty 打开').disabled).toBe(false);
    expect(title()).toBe('torvin · project');

    act(() => buttonByText(page.root, '启动 torvin').click());
    expect(buttonByText(page.root, '启动中…').disabled).toBe(true);
    expect(buttonByText(page.root, '用 Ghostty 打开').disabled).toBe(true);
    expect(buttonByText(page.root, '设定').disabled).toBe(false);

    typeInto(page.root.querySelector<HTMLInputElement>('.terminal-cwd')!, '/elsewhere');
    expect(store.workspacePath.value).toBe('/elsewhere');
    // A tab is called by the workspace its session started in.
    expect(title()).toBe('torvin · project');

    act(() => buttonByText(page.root, '清空').click());
    expect(widgets[0].cleared).toBe(1);
    expect(store.notice.value).toBe('终端输出已清空');

    await act(async () => spawn.resolve());
    expect(store.terminalRunning.value).toBe(true);
  });
});

describe('terminal tabs in the view', () => {
  const openTerminal = async () => {
    const client = fakeClient();
    const store = createStore(client);
    store.activeView.value = 'terminal';
    store.workspacePath.value = '/w/project';
    const page = renderPage(store);
    teardown = page.unmount;
    await act(() =>
      vi.waitFor(() => {
        if (!page.root.querySelector('.terminal-host')?.firstChild) throw new Error('no widget yet');
      }),
    );
    const tabs = () =>
      [...page.root.querySelectorAll('.terminal-tabs .terminal-tab')].map(
        (t) => `${t.querySelector('.terminal-tab-title')!.textContent}|${t.className.replace('terminal-tab', '').trim()}`,
      );
    const press = async (init: KeyboardEventInit) => {
      const event = keyDown(page.root.querySelector('.terminal-host > *')!, init);
      await act(settle);
      return event;
    };
    return { client, store, page, tabs, press };
  };

  it('the strip shows each tab with its title and marks; the keys open, move between and close tabs', async () => {
    const { client, store, page, tabs, press } = await openTerminal();
    expect(tabs()).toEqual(['torvin · project|active']);

    const opened = await press({ code: 'KeyT', key: 'T', ctrlKey: true, shiftKey: true });
    // Taken from the widget: the program never sees the key.
    expect(opened.defaultPrevented).toBe(true);
    await act(async () => {
      page.root.querySelector<HTMLButtonElement>('.terminal-tab-new-shell')!.click();
      await settle();
    });
    expect(tabs()).toEqual(['torvin · project|', 'torvin · project|', 'shell · project|active']);
    expect(widgets).toHaveLength(3);
    // Only the shown tab's widget is in the document; the others keep parsing.
    expect(widgets.map((w) => w.element.isConnected)).toEqual([false, false, true]);
    expect(page.root.querySelector('.terminal-title')?.textContent).toBe('shell · project');

    await press({ code: 'PageDown', key: 'PageDown', ctrlKey: true });
    expect(store.shownTab.value).toBe('main');
    await press({ code: 'Digit2', key: '2', altKey: true });
    expect(widgets.map((w) => w.element.isConnected)).toEqual([false, true, false]);

    // A program's title names its tab and the frame; an end and a mark show.
    act(() => widgets[1].title!('build · 3 files'));
    const third = (client.spawnTorvinTerminal.mock.calls[1][0] as { session: number }).session;
    act(() => client.emit({ stream: 'system', data: 'end', session: third, tab: 'tab-3' }));
    act(() => client.emitEvent('terminal-attention', { tab: 'tab-3', kind: 'ended', message: '已结束（退出码 0）' }));
    expect(tabs()).toEqual(['torvin · project|', 'build · 3 files|active', 'shell · project|ended attention']);
    expect(page.root.querySelector('.terminal-title')?.textContent).toBe('build · 3 files');
    // Progress from the widget's own parser shows on its tab.
    expect(widgets[1].osc[9]('4;1;40')).toBe(true);
    expect(widgets[1].osc[9]('just a message')).toBe(false);
    await act(settle);
    expect(page.root.querySelector<HTMLProgressElement>('.terminal-tab.active progress')?.value).toBe(40);

    // Closing a running tab asks first; Escape keeps it.
    await press({ code: 'KeyW', key: 'W', ctrlKey: true, shiftKey: true });
    expect(page.root.querySelector('.terminal-confirm')?.textContent).toContain('「build · 3 files」的会话仍在运行');
    keyDown(page.root.querySelector('.terminal-confirm button')!, { key: 'Escape' });
    expect(page.root.querySelector('.terminal-confirm')).toBeNull();
    expect(client.stopTorvinTerminal).not.toHaveBeenCalled();
    await act(async () => {
      page.root.querySelectorAll<HTMLElement>('.terminal-tab-close')[1].click();
      await settle();
    });
    await act(async () => {
      buttonByText(page.root, '关闭并停止').click();
      await settle();
    });
    expect(client.stopTorvinTerminal.mock.calls).toEqual([['tab-2']]);
    expect(widgets[1].disposed).toBe(true);

    // The ended tab goes with a middle click, without a question; the stop
    // lets the desk release the ended program.
    act(() => {
      page.root.querySelectorAll('.terminal-tab')[1].dispatchEvent(new MouseEvent('auxclick', { button: 1, bubbles: true }));
    });
    await act(settle);
    expect(tabs()).toEqual(['torvin · project|active']);
    expect(client.stopTorvinTerminal.mock.calls).toEqual([['tab-2'], ['tab-3']]);
  });
});
