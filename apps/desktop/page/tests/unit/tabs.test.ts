import { describe, expect, it, vi } from 'vitest';
import { TERMINAL_GREETING } from '../../src/operations/terminal';
import {
  cleanTitle,
  lastFolder,
  newTab,
  progressOf,
  tabAt,
  tabKey,
  tabTitle,
  type TerminalTab,
} from '../../src/operations/terminalTabs';
import { deferred, fakeClient, settle, storeWithSinks } from './fakes';

describe('tab rules', () => {
  const key = (code: string, mods: string) => ({
    code,
    ctrlKey: mods.includes('c'),
    shiftKey: mods.includes('s'),
    altKey: mods.includes('a'),
    metaKey: mods.includes('m'),
  });

  it.each([
    ['KeyT', 'cs', { kind: 'new' }],
    ['KeyW', 'cs', { kind: 'close' }],
    ['KeyF', 'cs', { kind: 'find' }],
    ['PageDown', 'c', { kind: 'next' }],
    ['PageUp', 'c', { kind: 'previous' }],
    ['Digit1', 'a', { kind: 'nth', index: 0 }],
    ['Digit9', 'a', { kind: 'nth', index: 8 }],
    // What the program in the terminal keeps.
    ['KeyT', 'c', null],
    ['KeyW', 'c', null],
    ['KeyC', 'cs', null],
    ['PageDown', '', null],
    ['PageDown', 'cs', null],
    ['Digit0', 'a', null],
    ['Digit1', 'ca', null],
    ['KeyT', 'csm', null],
  ])('%s with modifiers "%s" is %j', (code, mods, expected) => {
    expect(tabKey(key(code, mods))).toEqual(expected);
  });

  it.each([
    ['4;1;42', { state: 1, percent: 42 }],
    ['4;2', { state: 2, percent: 0 }],
    ['4;3;', { state: 3, percent: 0 }],
    ['4;4;250', { state: 4, percent: 100 }],
    ['4;0;0', null],
    ['4;0', null],
    // A notification, or no progress report the widget understands.
    ['build finished', undefined],
    ['4;5;10', undefined],
    ['4;1;10;x', undefined],
    ['', undefined],
  ])('OSC 9 text %j is progress %j', (data, expected) => {
    expect(progressOf(data)).toEqual(expected);
  });

  it.each([
    ['/home/user/project', 'project'],
    ['/home/user/project/', 'project'],
    ['/', '/'],
    ['', 'home'],
    ['relative/dir', 'dir'],
  ])('the last folder of %j is %j', (path, folder) => {
    expect(lastFolder(path)).toBe(folder);
  });

  it.each<[string, Partial<TerminalTab>, string]>([
    ['before its first start, the workspace field', {}, 'torvin · field'],
    ['after a start, where it started', { cwd: '/w/started' }, 'torvin · started'],
    ['a shell', { program: 'shell', cwd: '/w/repo' }, 'shell · repo'],
    ['what the program set', { programTitle: 'vim README.md', cwd: '/w/repo' }, 'vim README.md'],
  ])('a tab is called by %s', (_, patch, title) => {
    expect(tabTitle({ ...newTab('t', 'torvin'), ...patch }, '/w/field')).toBe(title);
  });

  it('program titles lose control characters, are cut to 200 characters, and an empty one is none', () => {
    expect(cleanTitle('a\x07b\x1b[31mc\u009b')).toBe('ab[31mc');
    expect(cleanTitle('  \t ')).toBeNull();
    expect([...cleanTitle('字'.repeat(500))!]).toHaveLength(200);
  });

  it('next and previous wrap around; a digit past the last tab goes nowhere', () => {
    const tabs = ['main', 'tab-2', 'tab-3'].map((id) => newTab(id, 'torvin'));
    expect(tabAt(tabs, 'tab-3', { step: 1 })).toBe('main');
    expect(tabAt(tabs, 'main', { step: -1 })).toBe('tab-3');
    expect(tabAt(tabs, 'tab-2', { index: 0 })).toBe('main');
    expect(tabAt(tabs, 'tab-2', { index: 5 })).toBeNull();
  });
});

describe('tabs', () => {
  function desk(client = fakeClient()) {
    const { store, sinks } = storeWithSinks(client);
    const ids = () => store.terminalTabs.value.map((t) => t.id);
    const tab = (id: string) => store.terminalTabs.value.find((t) => t.id === id)!;
    const sessionOf = (id: string) =>
      (client.spawnTorvinTerminal.mock.calls.filter(([o]) => (o as { tab: string }).tab === id).at(-1)![0] as { session: number }).session;
    return { client, store, sinks, ids, tab, sessionOf };
  }

  it('a new tab starts its program at once, in the workspace and at the shown size, and is shown', async () => {
    const { client, store, sinks, ids, tab } = desk();
    store.workspacePath.value = '/w/project';
    store.terminalMode.value = 'pty';
    sinks.get('main')!.size.mockReturnValue({ cols: 132, rows: 41 });
    expect(await store.openTab('torvin')).toBe(true);
    expect(await store.openTab('shell')).toBe(true);
    expect(ids()).toEqual(['main', 'tab-2', 'tab-3']);
    expect(store.shownTab.value).toBe('tab-3');
    expect(client.spawnTorvinTerminal.mock.calls.map(([o]) => o)).toEqual([
      { cwd: '/w/project', session: expect.any(Number), mode: 'pty', cols: 80, rows: 24, tab: 'tab-2', program: 'torvin' },
      // A shell always gets a pseudo-terminal.
      { cwd: '/w/project', session: expect.any(Number), mode: 'pty', cols: 80, rows: 24, tab: 'tab-3', program: 'shell' },
    ]);
    expect(sinks.get('tab-3')!.writeln).toHaveBeenCalledWith('正在启动 shell…');
    expect(sinks.get('tab-3')!.focus).toHaveBeenCalled();
    expect([tab('main').running, tab('tab-2').running, tab('tab-3').running]).toEqual([false, true, true]);
    expect(store.terminalRunning.value).toBe(true);
  });

  it('output, keystrokes, sizes and ends stay with their own tab', async () => {
    const { client, store, sinks, tab, sessionOf } = desk();
    await store.startTerminal();
    await store.openTab('torvin');
    const [main, second] = [sessionOf('main'), sessionOf('tab-2')];

    store.terminalOutput({ stream: 'stdout', data: 'to main', session: main });
    store.terminalOutput({ stream: 'stdout', data: 'to second', session: second, tab: 'tab-2' });
    // A session id of one tab sent under another is stale there.
    store.terminalOutput({ stream: 'stdout', data: 'misrouted', session: main, tab: 'tab-2' });
    expect(sinks.get('main')!.write.mock.calls).toEqual([['to main']]);
    expect(sinks.get('tab-2')!.write.mock.calls).toEqual([['to second']]);

    store.terminalInput('main', 'a');
    store.terminalInput('tab-2', 'b');
    store.terminalResized('tab-2', 100, 30);
    expect(client.writeTorvinTerminal.mock.calls).toEqual([['a', 'main'], ['b', 'tab-2']]);
    expect(client.resizeTorvinTerminal.mock.calls).toEqual([[100, 30, 'tab-2']]);

    store.terminalOutput({ stream: 'system', data: 'end', session: second, tab: 'tab-2' });
    expect([tab('main').running, tab('tab-2').running, tab('tab-2').ended]).toEqual([true, false, true]);
    store.terminalInput('tab-2', 'c');
    expect(client.writeTorvinTerminal).toHaveBeenCalledTimes(2);

    // Start and stop act on the shown tab.
    store.showTab('main');
    await store.stopTerminal();
    expect(client.stopTorvinTerminal.mock.calls).toEqual([['main']]);
    expect(sinks.get('main')!.writeln).toHaveBeenCalledWith('[已停止 torvin 会话]');
    expect(tab('main').ended).toBe(true);
  });

  it('closing: an ended tab at once (its session let go of), a running one after the question and its stop; the last is followed by a fresh first tab', async () => {
    const { client, store, sinks, ids, sessionOf } = desk();
    await store.openTab('torvin');
    await store.openTab('torvin');
    store.terminalOutput({ stream: 'system', data: 'end', session: sessionOf('tab-3'), tab: 'tab-3' });
    client.stopTorvinTerminal.mockRejectedValueOnce('无法停止');
    await store.closeTab('tab-3');
    expect(ids()).toEqual(['main', 'tab-2']);
    expect(store.shownTab.value).toBe('tab-2');
    // The desk lets go of what the ended session held; a failure there keeps no tab.
    expect(client.stopTorvinTerminal.mock.calls).toEqual([['tab-3']]);
    expect(store.notice.value).not.toContain('无法停止');
    expect(sinks.get('tab-3')!.dispose).toHaveBeenCalled();

    await store.closeTab('tab-2');
    expect(store.closingTab.value).toBe('tab-2');
    expect(ids()).toEqual(['main', 'tab-2']);
    await store.closeTab('tab-2', true);
    expect(client.stopTorvinTerminal.mock.calls).toEqual([['tab-3'], ['tab-2']]);
    expect([ids(), store.shownTab.value, store.closingTab.value]).toEqual([['main'], 'main', null]);

    // A stop that fails while the session still runs keeps the tab.
    await store.startTerminal();
    client.stopTorvinTerminal.mockRejectedValueOnce('无法停止');
    await store.closeTab('main', true);
    expect(ids()).toEqual(['main']);
    expect(store.notice.value).toBe('关闭标签页失败：无法停止');

    const before = sinks.get('main')!;
    await store.closeTab('main', true);
    expect(before.dispose).toHaveBeenCalled();
    expect(ids()).toEqual(['main']);
    expect(store.terminalRunning.value).toBe(false);
    expect(sinks.get('main')).not.toBe(before);
    expect(sinks.get('main')!.writeln).toHaveBeenCalledWith(TERMINAL_GREETING);
  });

  it('a tab closed while it starts has its session stopped once the start is answered', async () => {
    const spawn = deferred();
    const { client, store, ids } = desk(fakeClient({ spawnTorvinTerminal: () => spawn.promise }));
    const opened = store.openTab('torvin');
    await settle();
    await store.closeTab('tab-2');
    expect(store.closingTab.value).toBe('tab-2');
    await store.closeTab('tab-2', true);
    expect(ids()).toEqual(['main']);
    spawn.resolve();
    await opened;
    expect(client.stopTorvinTerminal.mock.calls).toEqual([['tab-2']]);
  });

  it('a new tab whose start is refused is closed again, and the notice says why', async () => {
    const { store, ids } = desk(fakeClient({ spawnTorvinTerminal: () => Promise.reject('最多同时运行 16 个会话') }));
    expect(await store.openTab('torvin')).toBe(false);
    expect([ids(), store.shownTab.value]).toEqual([['main'], 'main']);
    expect(store.notice.value).toBe('启动 torvin 终端失败：最多同时运行 16 个会话');
  });

  it('attention marks a tab the user is not looking at until it is shown; a notification click shows its tab', async () => {
    const { client, store, tab } = desk();
    await store.openTab('torvin');
    await store.openTab('torvin');
    store.activeView.value = 'terminal';
    store.terminalAttention({ tab: 'tab-2', kind: 'bell', message: '' });
    store.terminalAttention({ tab: 'no-such-tab', kind: 'bell', message: '' });
    expect(tab('tab-2').attention).toBe(true);

    store.activeView.value = 'settings';
    store.terminalAttention({ tab: 'tab-3', kind: 'ended', message: '已结束（退出码 0）' });
    expect(tab('tab-3').attention).toBe(true);
    // Seen once its view is shown again.
    store.activeView.value = 'terminal';
    expect(tab('tab-3').attention).toBe(false);
    expect(tab('tab-2').attention).toBe(true);

    store.activeView.value = 'settings';
    store.terminalShowTab({ tab: 'tab-2' });
    expect([store.activeView.value, store.shownTab.value, tab('tab-2').attention]).toEqual(['terminal', 'tab-2', false]);
    // The desk knows what is shown, each change once.
    expect(client.setShownTerminalTab.mock.calls).toEqual([[null], ['tab-3'], [null], ['tab-3'], [null], ['tab-2']]);
  });

  it('the shown tab is marked while the window is in the back, until the window comes to the front', () => {
    const { store, tab } = desk();
    store.activeView.value = 'terminal';
    const focused = vi.spyOn(document, 'hasFocus').mockReturnValue(true);
    store.terminalAttention({ tab: 'main', kind: 'bell', message: '' });
    expect(tab('main').attention).toBe(false);
    focused.mockReturnValue(false);
    store.terminalAttention({ tab: 'main', kind: 'message', message: 'done' });
    expect(tab('main').attention).toBe(true);
    focused.mockRestore();
    store.terminalSeen();
    expect(tab('main').attention).toBe(false);
  });

  it('titles and progress the program reports stay with its tab and go with its next start', async () => {
    const { store, tab } = desk();
    await store.openTab('shell');
    store.terminalTitle('tab-2', 'git log\x07');
    store.terminalProgress('tab-2', { state: 1, percent: 30 });
    expect([tab('tab-2').programTitle, tab('tab-2').progress]).toEqual(['git log', { state: 1, percent: 30 }]);
    store.terminalProgress('tab-2', null);
    expect(tab('tab-2').progress).toBeNull();
    store.terminalProgress('tab-2', { state: 3, percent: 0 });
    await store.stopTerminal();
    expect(tab('tab-2').progress).toBeNull();
    await store.startTerminal();
    expect(tab('tab-2').programTitle).toBeNull();
  });
});
