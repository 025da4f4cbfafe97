import { StoreContext, useStore } from './context';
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
        <strong>Torvin Desk</strong>
        <span class="topbar-version">
          {`torvin ${info?.bundledVersion || '…'}`}
        </span>
        {info?.updateAvailable === true && (
          <span class="status-bad topbar-update">{` · torvin 可更新 → ${info.npmLatest ?? ''}`}</span>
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

function Notice() {
  const { notice, noticeIsError } = useStore();
  if (notice.value === '') return null;
  return <div class={noticeIsError.value ? 'notice' : 'notice notice-ok'}>{notice.value}</div>;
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
      <section class="main">
        <TopBar />
        <div class="content">
          <Notice />
          <ActiveView />
        </div>
      </section>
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
