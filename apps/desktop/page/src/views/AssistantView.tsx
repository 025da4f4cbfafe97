import type { ChatMode } from '../api';
import { useStore } from '../context';

const CHAT_MODES: { id: ChatMode; caption: string }[] = [
  { id: 'chat', caption: 'Chat' },
  { id: 'agent', caption: 'Agent' },
];

export function AssistantSidebar() {
  const { workspacePath, firstProfile, hasKey, messages, chatMode, composerText, sending, send } = useStore();
  const busySending = sending.value;

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key !== 'Enter' || event.shiftKey) return;
    // Enter that confirms an input-method composition belongs to the input method.
    if (event.isComposing || event.keyCode === 229) return;
    event.preventDefault();
    void send();
  };

  return (
    <aside class="sidebar">
      <div class="sidebar-header">
        <h2>Desk 助手</h2>
        <div class="pills">
          <span class="pill">{workspacePath.value || '未选择工作区'}</span>
          <span class="pill">{firstProfile.value?.model || '未配置 model'}</span>
        </div>
      </div>
      {!hasKey.value && (
        <div class="sidebar-notice">
          <div class="notice">缺少 API Key。请在设置 → 助手 Provider 中配置。</div>
        </div>
      )}
      {/* A log: each new message is read out; focusable, so the keyboard can scroll it. */}
      <div class="messages" role="log" aria-label="对话" tabIndex={0}>
        {messages.value.length === 0 ? (
          <div class="card">
            <h3>配置协助</h3>
            <p>我可以帮你配置 apiUrl、apiKey、model，解读 torvin 设置，并浏览当前工作区文件。</p>
          </div>
        ) : (
          messages.value.map((message) => (
            <div key={message.id} class={`msg ${message.role}`}>
              {message.content}
            </div>
          ))
        )}
      </div>
      <div class="chat-modes" role="group" aria-label="对话模式">
        {CHAT_MODES.map(({ id, caption }) => (
          <button
            key={id}
            type="button"
            class={chatMode.value === id ? 'btn btn-primary' : 'btn'}
            aria-pressed={chatMode.value === id ? 'true' : 'false'}
            onClick={() => (chatMode.value = id)}
          >
            {caption}
          </button>
        ))}
      </div>
      <div class="composer">
        <textarea
          aria-label="给助手的消息"
          value={composerText.value}
          placeholder="询问设置、Provider 或文件…"
          onInput={(event) => (composerText.value = event.currentTarget.value)}
          onKeyDown={onKeyDown}
        />
        <button type="button" class="btn btn-primary" disabled={busySending} onClick={() => void send()}>
          {busySending ? '发送中…' : '发送'}
        </button>
      </div>
    </aside>
  );
}

export function AssistantView() {
  const { busyKey, readConfig, listFiles, openSettings } = useStore();
  const busy = busyKey.value;
  return (
    <div class="card">
      <h3>快速操作</h3>
      <p>使用左侧助手配置 Provider；下方可管理 torvin 与工作区。</p>
      <div class="button-row">
        <button type="button" class="btn" disabled={busy === 'readConfig'} onClick={() => void readConfig()}>
          {busy === 'readConfig' ? '读取中…' : '读取配置摘要'}
        </button>
        <button type="button" class="btn" disabled={busy === 'listFiles'} onClick={() => void listFiles()}>
          {busy === 'listFiles' ? '读取中…' : '列出文件'}
        </button>
        <button type="button" class="btn" onClick={openSettings}>
          打开设置
        </button>
      </div>
    </div>
  );
}
