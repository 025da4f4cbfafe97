// The assistant view's operations: the chat and the quick actions whose answers
// appear as assistant messages.
import { batch } from '@preact/signals';
import { errorText } from '../api';
import type { Message, OperationContext } from '../store';

export const LIST_FILES_LIMIT = 40;

export function newMessageId(): string {
  const c = globalThis.crypto;
  if (typeof c?.randomUUID === 'function') {
    try {
      return c.randomUUID();
    } catch {
      // Not a secure context; build the same form by hand below.
    }
  }
  const bytes = new Uint8Array(16);
  c.getRandomValues(bytes);
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

export function assistantOperations({ client, state, runAction }: OperationContext) {
  const { activeView, settingsSection, messages, composerText, chatMode, sending, notice } = state;

  function appendMessage(role: Message['role'], content: string) {
    messages.value = [...messages.value, { id: newMessageId(), role, content }];
  }

  async function send(): Promise<void> {
    const content = composerText.value.trim();
    if (content === '' || sending.value) return;
    const mode = chatMode.value;
    batch(() => {
      appendMessage('user', content);
      composerText.value = '';
      sending.value = true;
    });
    try {
      const reply = await client.assistantChat(content, mode);
      appendMessage('assistant', reply);
    } catch (error) {
      appendMessage('assistant', `错误: ${errorText(error)}`);
    } finally {
      sending.value = false;
    }
  }

  const readConfig = () =>
    runAction('readConfig', '读取配置摘要', () => client.readConfigSummary(), (text) =>
      appendMessage('assistant', text),
    );

  const listFiles = () =>
    runAction('listFiles', '列出工作区文件', () => client.listWorkspaceFiles(2), (entries) => {
      const text = (Array.isArray(entries) ? entries : []).slice(0, LIST_FILES_LIMIT).join('\n');
      appendMessage('assistant', text === '' ? '(空)' : text);
    });

  function openSettings() {
    batch(() => {
      activeView.value = 'settings';
      settingsSection.value = 'assistant';
      notice.value = '已打开助手 Provider 设置';
    });
  }

  return { send, readConfig, listFiles, openSettings };
}
