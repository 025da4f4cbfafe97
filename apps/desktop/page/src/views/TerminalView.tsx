import { FitAddon } from '@xterm/addon-fit';
import { Terminal, type ITerminalOptions } from '@xterm/xterm';
import { useEffect, useRef } from 'preact/hooks';
import { useStore } from '../context';
import { TERMINAL_GREETING, type Store } from '../state';

export const TERMINAL_OPTIONS: ITerminalOptions = {
  cursorBlink: true,
  convertEol: true,
  fontFamily: 'SFMono-Regular, Consolas, Menlo, monospace',
  fontSize: 13,
  lineHeight: 1.35,
  letterSpacing: 0,
  theme: {
    background: '#0a0f1e',
    foreground: '#d6deeb',
    cursor: '#93c5fd',
    selectionBackground: '#1d4ed866',
    black: '#0f172a',
    red: '#fb7185',
    green: '#34d399',
    yellow: '#fbbf24',
    blue: '#60a5fa',
    magenta: '#c084fc',
    cyan: '#22d3ee',
    white: '#e5e7eb',
  },
};

/**
 * Creates the widget in `container` and wires it to the session. Returns the
 * teardown that the view runs when it goes away.
 */
function mountTerminal(store: Store, container: HTMLElement): () => void {
  const term = new Terminal(TERMINAL_OPTIONS);
  const fit = new FitAddon();
  term.loadAddon(fit);
  term.open(container);
  const refit = () => {
    try {
      fit.fit();
    } catch {
      // A container without a size (hidden or detached) has nothing to fit to.
    }
  };
  refit();
  term.writeln(TERMINAL_GREETING);

  const sink = {
    clear: () => term.clear(),
    write: (text: string) => term.write(text),
    writeln: (text: string) => term.writeln(text),
  };
  store.attachTerminal(sink);

  const input = term.onData((data) => store.terminalInput(data));
  window.addEventListener('resize', refit);

  // The subscription may be confirmed after the view is gone; it is ended then.
  let disposed = false;
  let unsubscribe: (() => void) | null = null;
  store.client
    .onTerminalOutput((payload) => {
      if (!disposed) store.terminalOutput(payload, sink);
    })
    .then(
      (end) => {
        if (disposed) end();
        else unsubscribe = end;
      },
      () => {},
    );

  return () => {
    disposed = true;
    unsubscribe?.();
    unsubscribe = null;
    window.removeEventListener('resize', refit);
    input.dispose();
    store.attachTerminal(null);
    term.dispose();
  };
}

export function TerminalView() {
  const store = useStore();
  const { terminalRunning, ghosttyInfo, busyKey, workspacePath } = store;
  const wrapRef = useRef<HTMLDivElement>(null);

  useEffect(() => mountTerminal(store, wrapRef.current!), [store]);

  const running = terminalRunning.value;
  const ghosttyFound = ghosttyInfo.value?.available === true;
  const starting = busyKey.value === 'startTerminal';
  const saving = busyKey.value === 'setWorkspace';

  return (
    <div class="terminal-panel">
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
      <div class="terminal-frame">
        <div class="terminal-titlebar">
          <span class="traffic traffic-red" />
          <span class="traffic traffic-yellow" />
          <span class="traffic traffic-green" />
          <span class="terminal-title" title={workspacePath.value || undefined}>
            {`torvin · ${workspacePath.value || 'home'}`}
          </span>
        </div>
        <div class="terminal-wrap" ref={wrapRef} />
      </div>
      <p style={{ color: 'var(--muted)', fontSize: '12px', margin: '12px 0 0' }}>
        提示：Desk 会注入 TORVIN_DESK=1 与 BRISAL_CODE_ENTRYPOINT=torvin-desk，并从当前工作区启动。
      </p>
    </div>
  );
}
