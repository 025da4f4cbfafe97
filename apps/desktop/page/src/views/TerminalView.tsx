import { useEffect, useRef } from 'preact/hooks';
import { useStore } from '../context';
import { TERMINAL_GREETING } from '../operations/terminal';
import { drawPanelShadows } from '../panelShadows';
import type { Store } from '../store';
import type { RendererKind, TerminalWidget } from '../terminalWidget';

// The widget of each page state, made on the terminal view's first opening
// and kept for the rest of the page.
const widgets = new WeakMap<Store, Promise<TerminalWidget>>();

declare global {
  interface Window {
    /** Set before the terminal view first opens to choose the widget's renderer (measurements). */
    __torvinDeskRenderer?: RendererKind;
    /** Set by a measurement to see each output payload as it arrives and once it is parsed. */
    __torvinDeskTrace?: (stage: 'event' | 'parsed', payload: unknown) => void;
  }
}

function terminalWidget(store: Store): Promise<TerminalWidget> {
  let widget = widgets.get(store);
  if (!widget) {
    widget = import('../terminalWidget').then(({ createTerminalWidget }) => {
      const term = createTerminalWidget(window.__torvinDeskRenderer);
      term.writeln(TERMINAL_GREETING);
      // The widget is the terminal actions' sink as it is.
      store.attachTerminal(term);
      term.onData((data) => store.terminalInput(data));
      term.onResize(({ cols, rows }) => store.terminalResized(cols, rows));
      // The subscription lives as long as the widget: output and the session's
      // end are seen while other views are shown.
      store.client
        .onTerminalOutput((payload) => {
          const parsed = store.terminalOutput(payload, term);
          const trace = window.__torvinDeskTrace;
          if (trace) {
            trace('event', payload);
            void parsed?.then(() => trace('parsed', payload));
          }
          return parsed;
        })
        .catch(() => {});
      return term;
    });
    widgets.set(store, widget);
  }
  return widget;
}

/** Shows the page's widget in `container` until the returned teardown runs. */
function showTerminal(store: Store, container: HTMLElement): () => void {
  let shown = true;
  let widget: TerminalWidget | null = null;
  // The container changes size with the window and with what is shown above
  // it (a notice coming or going). The widget follows it; fitted to the window
  // alone, its last rows (the prompt among them) would sit below the frame.
  const resized = new ResizeObserver(() => widget?.fit());
  void terminalWidget(store).then((term) => {
    if (!shown) return;
    widget = term;
    term.attach(container);
    term.fit();
    resized.observe(container);
    // Back in the view of a running session, the keyboard goes to it, as a
    // terminal's window does when it is brought to the front.
    if (store.terminalRunning.value) term.focus();
  });
  void store.loadTerminalMode();
  return () => {
    shown = false;
    resized.disconnect();
    widget?.detach();
  };
}

export function TerminalView() {
  const store = useStore();
  const { terminalRunning, terminalMode, ghosttyInfo, busyKey, workspacePath } = store;
  const hostRef = useRef<HTMLDivElement>(null);
  const panelRef = useRef<HTMLDivElement>(null);
  const frameRef = useRef<HTMLDivElement>(null);
  const shadowsRef = useRef<HTMLCanvasElement>(null);

  useEffect(() => showTerminal(store, hostRef.current!), [store]);
  useEffect(() => drawPanelShadows(panelRef.current!, frameRef.current!, shadowsRef.current!), []);

  const running = terminalRunning.value;
  const ghosttyFound = ghosttyInfo.value?.available === true;
  const starting = busyKey.value === 'startTerminal';
  const saving = busyKey.value === 'setWorkspace';

  return (
    <div class="terminal-panel" ref={panelRef}>
      <canvas class="terminal-shadows" ref={shadowsRef} aria-hidden="true" />
      <div class="terminal-toolbar">
        <div>
          <h2>Torvin 内置终端</h2>
          <p>在 Desk 内直接运行捆绑 torvin，不再弹出系统终端。</p>
        </div>
        <div class="terminal-statuses">
          <span>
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
          {starting ? '启动中…' : '启动 torvin'}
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
          placeholder="工作区路径"
          value={workspacePath.value}
          onInput={(event) => (workspacePath.value = event.currentTarget.value)}
        />
        <button type="button" class="btn" disabled={saving} onClick={() => void store.saveWorkspace()}>
          {saving ? '保存中…' : '设定'}
        </button>
      </div>
      <div class="terminal-frame" ref={frameRef}>
        <div class="terminal-titlebar">
          <span class="traffic traffic-red" />
          <span class="traffic traffic-yellow" />
          <span class="traffic traffic-green" />
          <span class="terminal-title" title={workspacePath.value || undefined}>
            {`torvin · ${workspacePath.value || 'home'}`}
          </span>
        </div>
        <div class="terminal-wrap">
          <div class="terminal-host" ref={hostRef} />
        </div>
      </div>
      <p class="terminal-hint">
        提示：Desk 会注入 TORVIN_DESK=1 与 BRISAL_CODE_ENTRYPOINT=torvin-desk，并从当前工作区启动。
      </p>
    </div>
  );
}
