import { effect } from '@preact/signals';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { useStore } from '../context';
import { tabKey, tabTitle, type TerminalTab } from '../operations/terminalTabs';
import { drawPanelShadows } from '../panelShadows';
import type { Store } from '../store';
import type { FindResults, RendererKind, TerminalWidget } from '../terminalWidget';
import { Question } from './Question';
import { ChangesPanel, ChangesToggle, TaskButtons, TaskList, TaskNameDialog, TaskQuestionDialog } from './TaskPanel';

// The widgets of each page state's tabs, made when the terminal view first
// opens (and with each new tab), each kept until its tab is closed.
const widgets = new WeakMap<Store, Promise<Map<string, TerminalWidget>>>();

declare global {
  interface Window {
    /** Set before the terminal view first opens to choose the widget's renderer (measurements). */
    __torvinDeskRenderer?: RendererKind;
    /** Set by a measurement to see each output payload as it arrives and once it is parsed. */
    __torvinDeskTrace?: (stage: 'event' | 'parsed', payload: unknown) => void;
  }
}

function terminalWidgets(store: Store): Promise<Map<string, TerminalWidget>> {
  let made = widgets.get(store);
  if (!made) {
    made = import('../terminalWidget').then(({ createTerminalWidget }) => {
      const byTab = new Map<string, TerminalWidget>();
      store.attachTerminals((tab, size) => {
        const term = createTerminalWidget(window.__torvinDeskRenderer, size);
        term.onData((data) => store.terminalInput(tab, data));
        term.onResize(({ cols, rows }) => store.terminalResized(tab, cols, rows));
        term.onTitle((title) => store.terminalTitle(tab, title));
        term.onProgress((progress) => store.terminalProgress(tab, progress));
        term.onBell(() => store.terminalBell(tab));
        if (store.screenReaderMode.peek() === true) term.setScreenReaderMode(true);
        byTab.set(tab, term);
        return {
          ...term,
          dispose() {
            byTab.delete(tab);
            term.dispose();
          },
        };
      });
      // The subscriptions live as long as the page: output and the sessions'
      // ends are seen while other views are shown.
      store.client
        .onTerminalOutput((payload) => {
          const parsed = store.terminalOutput(payload);
          const trace = window.__torvinDeskTrace;
          if (trace) {
            trace('event', payload);
            void parsed?.then(() => trace('parsed', payload));
          }
          return parsed;
        })
        .catch(() => {});
      store.client.onTerminalAttention((payload) => store.terminalAttention(payload)).catch(() => {});
      store.client.onTerminalShowTab((payload) => store.terminalShowTab(payload)).catch(() => {});
      // Every tab's widget follows the screen-reader switch.
      effect(() => {
        const on = store.screenReaderMode.value === true;
        for (const term of byTab.values()) term.setScreenReaderMode(on);
      });
      return byTab;
    });
    widgets.set(store, made);
  }
  return made;
}

/**
 * Shows the shown tab's widget in `container` until the returned teardown
 * runs; `ready` is called with the widgets once they exist.
 */
function showTerminal(store: Store, container: HTMLElement, ready: (byTab: Map<string, TerminalWidget>) => void): () => void {
  let shown = true;
  let widget: TerminalWidget | null = null;
  let stopFollowing = () => {};
  // The container changes size with the window and with what is shown above
  // it (a notice coming or going). The widget follows it; fitted to the window
  // alone, its last rows (the prompt among them) would sit below the frame.
  //
  // A widget's fit holds until the container's size changes: a widget shown
  // again that was fitted since is not measured again, which would lay out
  // the page before the first frame of the switch.
  let sizeChanges = 0;
  const fittedAt = new WeakMap<TerminalWidget, number>();
  const fit = (target: TerminalWidget) => {
    if (target.fit()) fittedAt.set(target, sizeChanges);
  };
  const resized = new ResizeObserver(() => {
    sizeChanges++;
    if (widget) fit(widget);
  });
  void terminalWidgets(store).then((byTab) => {
    if (!shown) return;
    ready(byTab);
    resized.observe(container);
    stopFollowing = effect(() => {
      const tab = store.shownTab.value;
      void store.terminalTabs.value; // a tab closed and opened again under the same name
      const next = byTab.get(tab) ?? null;
      if (next === widget) return;
      widget?.detach();
      widget = next;
      if (!widget) return;
      widget.attach(container);
      if (fittedAt.get(widget) !== sizeChanges) fit(widget);
      // Shown with a running session, the keyboard goes to it, as a
      // terminal's window does when it is brought to the front.
      if (store.shownTerminalTab.peek()?.running) widget.focus();
    });
  });
  void store.loadTerminalMode();
  return () => {
    shown = false;
    stopFollowing();
    resized.disconnect();
    widget?.detach();
  };
}

/** How the keyboard leaves the terminal, which keeps Tab for the program. */
export const TERMINAL_KEYS_HINT = '按 Ctrl+Tab 或 Ctrl+Shift+Tab 将键盘移出终端。';

function TabStrip() {
  const store = useStore();
  const { terminalTabs, shownTab, workspacePath, busyKey } = store;
  const starting = busyKey.value === 'startTerminal';
  return (
    <div class="terminal-tabs">
      <div class="terminal-tab-list" role="tablist" aria-label="终端标签页">
        {terminalTabs.value.map((tab) => (
          <Tab key={tab.id} tab={tab} active={tab.id === shownTab.value} title={tabTitle(tab, workspacePath.value)} />
        ))}
      </div>
      <button
        type="button"
        class="terminal-tab-new"
        title="新建 torvin 标签页（Ctrl+Shift+T）"
        aria-label="新建 torvin 标签页"
        disabled={starting}
        onClick={() => void store.openTab('torvin')}
      >
        +
      </button>
      <button
        type="button"
        class="terminal-tab-new-shell"
        title="新建 Shell 标签页：在工作区运行你的 shell（如 git）"
        disabled={starting}
        onClick={() => void store.openTab('shell')}
      >
        Shell
      </button>
      <TaskButtons />
    </div>
  );
}

const PROGRESS_STATE = { 1: 'normal', 2: 'error', 3: 'busy', 4: 'paused' } as const;

function Tab({ tab, active, title }: { tab: TerminalTab; active: boolean; title: string }) {
  const store = useStore();
  const classes = ['terminal-tab', active && 'active', tab.ended && 'ended', tab.attention && 'attention'];
  const progress = tab.progress;
  const ref = useRef<HTMLDivElement>(null);
  // The shown tab is scrolled into the strip's view when there are more than fit.
  useEffect(() => {
    if (active) ref.current?.scrollIntoView?.({ block: 'nearest', inline: 'nearest' });
  }, [active]);
  // The tab strip as the keyboard knows tabs: the shown tab is in the Tab
  // order, the arrow keys (and Home, End) show its neighbours, Delete closes it.
  const onKeyDown = (event: KeyboardEvent) => {
    const tabs = store.terminalTabs.value;
    const at = tabs.findIndex((t) => t.id === tab.id);
    const next = { ArrowRight: at + 1, ArrowLeft: at - 1, Home: 0, End: tabs.length - 1 }[event.key];
    if (event.key === 'Delete') {
      event.preventDefault();
      void store.closeTab(tab.id);
      return;
    }
    if (next === undefined || event.ctrlKey || event.altKey || event.metaKey) return;
    event.preventDefault();
    const target = tabs[(next + tabs.length) % tabs.length];
    if (!target) return;
    store.showTab(target.id);
    const list = ref.current?.parentElement;
    requestAnimationFrame(() => list?.querySelector<HTMLElement>('.terminal-tab.active')?.focus());
  };
  return (
    <div
      ref={ref}
      class={classes.filter(Boolean).join(' ')}
      role="tab"
      aria-selected={active ? 'true' : 'false'}
      tabIndex={active ? 0 : -1}
      title={title}
      onClick={() => store.showTab(tab.id)}
      onKeyDown={onKeyDown}
      // A middle click closes the tab, and pastes nothing anywhere.
      onMouseDown={(event) => event.button === 1 && event.preventDefault()}
      onAuxClick={(event) => {
        if (event.button !== 1) return;
        event.preventDefault();
        void store.closeTab(tab.id);
      }}
    >
      <span class="terminal-tab-title">{title}</span>
      {progress && (
        <progress
          class={`terminal-tab-progress ${PROGRESS_STATE[progress.state]}`}
          max={100}
          value={progress.state === 3 ? undefined : progress.percent}
          aria-label="进度"
        />
      )}
      {/* For the pointer: a control inside a tab is one the keyboard cannot
          reach in a tab strip, where Delete and Ctrl+Shift+W close the tab. */}
      <span
        class="terminal-tab-close"
        aria-hidden="true"
        title="关闭标签页（Delete，Ctrl+Shift+W）"
        onClick={(event) => {
          event.stopPropagation();
          void store.closeTab(tab.id);
        }}
      >
        ×
      </span>
    </div>
  );
}

/** The page's own question before a running tab is closed (and its session stopped). */
function CloseConfirm({ onCancel }: { onCancel: () => void }) {
  const store = useStore();
  const { closingTab, terminalTabs, workspacePath } = store;
  const tab = terminalTabs.value.find((t) => t.id === closingTab.value);
  if (!tab) return null;
  return (
    <Question
      id="terminal-confirm-text"
      text={`「${tabTitle(tab, workspacePath.value)}」的会话仍在运行。关闭标签页会停止它。`}
      confirm="关闭并停止"
      onConfirm={() => void store.closeTab(tab.id, true)}
      onCancel={() => {
        closingTab.value = null;
        onCancel();
      }}
    />
  );
}

function findCount({ index, count }: FindResults): string {
  if (count === 0) return '无匹配';
  const total = count >= 1000 ? '1000+' : String(count);
  return index > 0 ? `${index} / ${total}` : `共 ${total} 处`;
}

/** The find bar over the frame: searches the shown tab's scroll-back. */
function FindBar({ widget, onClose }: { widget: TerminalWidget; onClose: () => void }) {
  const inputRef = useRef<HTMLInputElement>(null);
  const [text, setText] = useState('');
  const [results, setResults] = useState<FindResults | null>(null);
  // At once, not after the next paint: what is typed right after Ctrl+Shift+F
  // belongs in the field, not in the terminal.
  useLayoutEffect(() => {
    inputRef.current?.focus();
    inputRef.current?.select();
  }, [widget]);
  useEffect(() => {
    let live = true;
    widget.onFindResults((found) => live && setResults(found));
    if (text) widget.find(text, 'next', true);
    return () => {
      live = false;
      widget.endFind();
    };
    // The search follows the shown tab; typing searches on its own below.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [widget]);
  return (
    <div class="terminal-search" role="search">
      <input
        ref={inputRef}
        type="text"
        placeholder="在输出中查找"
        aria-label="在输出中查找"
        spellcheck={false}
        value={text}
        onInput={(event) => {
          const value = event.currentTarget.value;
          setText(value);
          if (value) widget.find(value, 'next', true);
          else {
            widget.endFind();
            setResults(null);
          }
        }}
        onKeyDown={(event) => {
          if (event.key === 'Enter') {
            event.preventDefault();
            if (text) widget.find(text, event.shiftKey ? 'previous' : 'next');
          } else if (event.key === 'Escape') {
            event.preventDefault();
            onClose();
          }
        }}
      />
      <span class="terminal-search-count" aria-live="polite">
        {text && results ? findCount(results) : ''}
      </span>
      <button type="button" class="btn" title="上一个（Shift+Enter）" aria-label="上一个" disabled={!text} onClick={() => widget.find(text, 'previous')}>
        ↑
      </button>
      <button type="button" class="btn" title="下一个（Enter）" aria-label="下一个" disabled={!text} onClick={() => widget.find(text, 'next')}>
        ↓
      </button>
      <button type="button" class="btn" title="关闭（Esc）" aria-label="关闭查找" onClick={onClose}>
        ×
      </button>
    </div>
  );
}

export function TerminalView() {
  const store = useStore();
  const { terminalRunning, terminalMode, ghosttyInfo, busyKey, workspacePath, shownTab, shownTerminalTab, closingTab } = store;
  const hostRef = useRef<HTMLDivElement>(null);
  const panelRef = useRef<HTMLDivElement>(null);
  const frameRef = useRef<HTMLDivElement>(null);
  const shadowsRef = useRef<HTMLCanvasElement>(null);
  const [byTab, setByTab] = useState<Map<string, TerminalWidget> | null>(null);
  const [finding, setFinding] = useState(false);

  useEffect(() => showTerminal(store, hostRef.current!, setByTab), [store]);
  useEffect(() => drawPanelShadows(panelRef.current!, frameRef.current!, shadowsRef.current!), []);

  // The tab keys work wherever the keyboard is in the view; they are taken
  // before the terminal widget sees them.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.type !== 'keydown' || store.closingTab.peek() !== null) return;
      const key = tabKey(event);
      if (!key) return;
      event.preventDefault();
      event.stopPropagation();
      switch (key.kind) {
        case 'new':
          return void store.openTab('torvin');
        case 'close':
          return void store.closeTab(store.shownTab.peek());
        case 'next':
          return store.moveTab({ step: 1 });
        case 'previous':
          return store.moveTab({ step: -1 });
        case 'nth':
          return store.moveTab({ index: key.index });
        case 'find':
          return setFinding(true);
      }
    };
    // The mark of a tab seen once the window is back in front.
    const onFocus = () => store.terminalSeen();
    window.addEventListener('keydown', onKey, true);
    window.addEventListener('focus', onFocus);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      window.removeEventListener('focus', onFocus);
    };
  }, [store]);

  const shown = shownTerminalTab.value;
  const running = terminalRunning.value;
  const ghosttyFound = ghosttyInfo.value?.available === true;
  const starting = busyKey.value === 'startTerminal';
  const saving = busyKey.value === 'setWorkspace';
  const title = shown ? tabTitle(shown, workspacePath.value) : '';
  const program = shown?.program ?? 'torvin';
  const shownWidget = byTab?.get(shownTab.value);

  const closeFind = () => {
    setFinding(false);
    // The keyboard goes back to the terminal.
    shownWidget?.focus();
  };

  return (
    <div class="terminal-panel" ref={panelRef}>
      <canvas class="terminal-shadows" ref={shadowsRef} aria-hidden="true" />
      <div class="terminal-toolbar">
        <div>
          <h2>Torvin 内置终端</h2>
          <p>在 Desk 内直接运行捆绑 torvin，不再弹出系统终端。</p>
        </div>
        <div class="terminal-statuses">
          {/* Read out when the session starts or ends. */}
          <span role="status">
            内置终端：<span class={running ? 'status-ok' : 'status-bad'}>{running ? '运行中' : '未启动'}</span>
          </span>
          <span>
            Ghostty：
            <span class={ghosttyFound ? 'status-ok' : 'status-bad'}>{ghosttyFound ? '已检测到' : '未安装'}</span>
          </span>
        </div>
      </div>
      <div class="terminal-controls">
        <button
          type="button"
          class="btn btn-primary"
          disabled={starting || running}
          onClick={() => void store.startTerminal()}
        >
          {starting ? '启动中…' : `启动 ${program}`}
        </button>
        <label class="terminal-mode" title="在伪终端中运行：支持行编辑、Ctrl+C 与全屏程序；下次启动时生效">
          <input
            type="checkbox"
            checked={terminalMode.value === 'pty'}
            onChange={(event) => void store.chooseTerminalMode(event.currentTarget.checked ? 'pty' : 'pipes')}
          />
          伪终端模式
        </label>
        <button type="button" class="btn" disabled={!running} onClick={() => void store.stopTerminal()}>
          停止
        </button>
        <button
          type="button"
          class="btn"
          disabled={!ghosttyFound || starting}
          onClick={() => void store.openGhostty()}
        >
          用 Ghostty 打开
        </button>
        <button type="button" class="btn" onClick={store.clearTerminal}>
          清空
        </button>
        <input
          class="terminal-cwd"
          type="text"
          aria-label="工作区路径"
          placeholder="工作区路径"
          title={workspacePath.value || undefined}
          value={workspacePath.value}
          onInput={(event) => (workspacePath.value = event.currentTarget.value)}
        />
        <button type="button" class="btn" disabled={saving} onClick={() => void store.saveWorkspace()}>
          {saving ? '保存中…' : '设定'}
        </button>
      </div>
      <TabStrip />
      <div class="terminal-body">
        <div class="terminal-frame" ref={frameRef}>
          <div class="terminal-titlebar">
            <span class="traffic traffic-red" />
            <span class="traffic traffic-yellow" />
            <span class="traffic traffic-green" />
            <span class="terminal-title" title={shown?.cwd ?? (workspacePath.value || undefined)}>
              {title}
            </span>
            {shown?.task && <ChangesToggle task={shown.task} />}
          </div>
          <div class="terminal-wrap">
            <div class="terminal-host" ref={hostRef} />
            {finding && shownWidget && <FindBar widget={shownWidget} onClose={closeFind} />}
          </div>
        </div>
        {shown?.task && store.changesOpen.value && <ChangesPanel task={shown.task} />}
      </div>
      <p class="terminal-hint">
        提示：Desk 会注入 TORVIN_DESK=1 与 BRISAL_CODE_ENTRYPOINT=torvin-desk，并从当前工作区启动。{TERMINAL_KEYS_HINT}
      </p>
      {closingTab.value !== null && <CloseConfirm onCancel={() => shownWidget?.focus()} />}
      <TaskList />
      <TaskNameDialog />
      <TaskQuestionDialog />
    </div>
  );
}
