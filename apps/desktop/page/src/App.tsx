import { StoreContext, useStore } from './context';
import { torvinUpdateOffered, torvinVersionText, UNKNOWN_VERSION } from './format';
import type { Store, ViewId } from './store';
import { AssistantSidebar, AssistantView } from './views/AssistantView';
import { SettingsView } from './views/SettingsView';
import { StatusView } from './views/StatusView';
import { TerminalView } from './views/TerminalView';

const RAIL: { id: ViewId; icon: string; label: string }[] = [
  { id: 'assistant', icon: '💬', label: '助手' },
  { id: 'terminal', icon: '⌨️', label: '终端' },
  { id: 'settings', icon: '⚙️', label: '设置' },
  { id: 'workspace', icon: '📦', label: '状态' },
];

function Rail() {
  const { activeView } = useStore();
  return (
    <nav class="rail" aria-label="主导航">
      {RAIL.map(({ id, icon, label }) => {
        const active = activeView.value === id;
        return (
          <button
            key={id}
            type="button"
            class={active ? 'active' : undefined}
            aria-current={active ? 'page' : undefined}
            onClick={() => (activeView.value = id)}
          >
            <span class="rail-icon" aria-hidden="true">
              {icon}
            </span>
            <span class="rail-label">{label}</span>
          </button>
        );
      })}
    </nav>
  );
}

function TopBar() {
  const { torvinInfo, deskUpdate, busyKey, refresh } = useStore();
  const info = torvinInfo.value;
  const desk = deskUpdate.value;
  const refreshing = busyKey.value === 'refresh';
  return (
    <header class="topbar">
      <div class="topbar-title">
        <h1 class="topbar-name">Torvin Desk</h1>
        <span class="topbar-version">
          {info?.versionKnown === false ? `torvin 版本${UNKNOWN_VERSION}` : `torvin ${torvinVersionText(info, '…')}`}
        </span>
        {torvinUpdateOffered(info) && (
          <span class="status-bad topbar-update">{` · torvin 可更新 → ${info?.npmLatest ?? ''}`}</span>
        )}
      </div>
      <div class="pills">
        {desk?.updateAvailable === true && <span class="pill">{`Desk 更新 ${desk.latestVersion ?? ''}`}</span>}
        <button type="button" class="btn" disabled={refreshing} onClick={() => void refresh()}>
          {refreshing ? '刷新中…' : '刷新'}
        </button>
      </div>
    </header>
  );
}

/**
 * The notice line is a live region: progress and success are read out when
 * the reader is idle, a failure at once. The kind is the element's key, so a
 * failure comes as a new alert (read as it appears) rather than as a status
 * whose role changed under the reader.
 */
function Notice() {
  const { notice, noticeIsError } = useStore();
  if (notice.value === '') return null;
  const failed = noticeIsError.value;
  return (
    <div
      key={failed ? 'alert' : 'status'}
      class={failed ? 'notice' : 'notice notice-ok'}
      role={failed ? 'alert' : 'status'}
      aria-atomic="true"
    >
      {notice.value}
    </div>
  );
}

/** The view's name as the heading its sections come under, for those who move by headings. */
function ViewHeading() {
  const label = RAIL.find(({ id }) => id === useStore().activeView.value)?.label;
  return <h2 class="sr-only">{label}</h2>;
}

function ActiveView() {
  switch (useStore().activeView.value) {
    case 'assistant':
      return <AssistantView />;
    case 'terminal':
      return <TerminalView />;
    case 'settings':
      return <SettingsView />;
    case 'workspace':
      return <StatusView />;
  }
}

function Frame() {
  const { activeView } = useStore();
  return (
    <div class="app">
      <Rail />
      {activeView.value === 'assistant' && <AssistantSidebar />}
      <div class="main">
        <TopBar />
        <main class="content" tabIndex={-1}>
          <Notice />
          <ViewHeading />
          <ActiveView />
        </main>
      </div>
    </div>
  );
}

export function App({ store }: { store: Store }) {
  return (
    <StoreContext.Provider value={store}>
      <Frame />
    </StoreContext.Provider>
  );
}
