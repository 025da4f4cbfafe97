import { useEffect } from 'preact/hooks';
import { useStore } from '../context';
import { orFallback, torvinVersionText } from '../format';
import type { KeyStorage } from '../api';
import type { ProviderForm, SectionId } from '../store';

const SECTIONS: { id: SectionId; caption: string }[] = [
  { id: 'permissions', caption: '权限' },
  { id: 'browser', caption: '浏览器' },
  { id: 'notifications', caption: '通知' },
  { id: 'accessibility', caption: '辅助功能' },
  { id: 'computer', caption: '电脑操控' },
  { id: 'deps', caption: '工作空间依赖' },
  { id: 'assistant', caption: '助手 Provider' },
];

export const PERMISSION_MODES = [
  { id: 'default', title: '默认权限', description: '工作区内读写；额外权限需请求' },
  { id: 'trustedOps', title: '自动审核', description: '自动审核低风险权限请求' },
  { id: 'bypassPermissions', title: '完全访问权限', description: '无需批准编辑任意文件并运行联网命令（高风险）' },
] as const;

function Toggle({ on, label, disabled, onPress }: { on: boolean; label: string; disabled: boolean; onPress: () => void }) {
  return (
    <button
      type="button"
      class={on ? 'toggle on' : 'toggle'}
      aria-label={label}
      aria-pressed={on ? 'true' : 'false'}
      disabled={disabled}
      onClick={onPress}
    />
  );
}

function PermissionsSection() {
  const { permissionMode, busyKey, choosePermission } = useStore();
  return (
    <>
      {PERMISSION_MODES.map((mode) => (
        <div key={mode.id} class="card row">
          <div>
            <h3>{mode.title}</h3>
            <p>{mode.description}</p>
          </div>
          <Toggle
            on={permissionMode.value === mode.id}
            label={`切换到${mode.title}`}
            disabled={busyKey.value === 'permissions'}
            onPress={() => void choosePermission(mode.id)}
          />
        </div>
      ))}
    </>
  );
}

function BrowserSection() {
  const { browserEnabled, busyKey, toggleBrowser } = useStore();
  return (
    <div class="card row">
      <div>
        <h3>浏览器</h3>
        <p>允许 torvin 控制 Chrome 扩展与内置浏览能力。</p>
      </div>
      <Toggle
        on={browserEnabled.value}
        label="切换浏览器能力"
        disabled={busyKey.value === 'browser'}
        onPress={() => void toggleBrowser()}
      />
    </div>
  );
}

function AccessibilitySection() {
  const { screenReaderMode, toggleScreenReaderMode } = useStore();
  const enabled = screenReaderMode.value;
  return (
    <div class="card row">
      <div>
        <h3>屏幕阅读器</h3>
        <p>让屏幕阅读器读出终端的内容与新输出。桌面报告屏幕阅读器正在运行时自动开启。</p>
      </div>
      <Toggle
        on={enabled === true}
        label="切换终端的屏幕阅读器模式"
        disabled={enabled === null}
        onPress={() => void toggleScreenReaderMode()}
      />
    </div>
  );
}

function NotificationsSection() {
  const { terminalNotifications, loadTerminalNotifications, toggleTerminalNotifications } = useStore();
  useEffect(() => void loadTerminalNotifications(), [loadTerminalNotifications]);
  const enabled = terminalNotifications.value;
  return (
    <div class="card row">
      <div>
        <h3>桌面通知</h3>
        <p>你没在看的终端标签页响铃、发来消息或会话结束时，发送桌面通知；点击通知回到该标签页。关闭后标签页上的标记仍会显示。</p>
      </div>
      <Toggle
        on={enabled === true}
        label="切换桌面通知"
        disabled={enabled === null}
        onPress={() => void toggleTerminalNotifications()}
      />
    </div>
  );
}

function ComputerSection() {
  return (
    <div class="card">
      <h3>电脑操控</h3>
      <p>
        任意应用 · Computer Use MCP（macOS）。通过 torvin 会话启用 <code>--computer-use-mcp</code>。
      </p>
    </div>
  );
}

function DepsSection() {
  const info = useStore().torvinInfo.value;
  return (
    <div class="card">
      <h3>工作空间依赖项</h3>
      <p>
        捆绑 torvin 路径：<code>{orFallback(info?.path, '检测中…')}</code>
      </p>
      <p>
        捆绑 torvin 版本：<code>{torvinVersionText(info, '检测中…')}</code>
      </p>
      <p>
        系统 torvin：<code>{orFallback(info?.installedPath, '未检测到')}</code>
      </p>
    </div>
  );
}

const FIELDS: { key: Exclude<keyof ProviderForm, 'id'>; caption: string }[] = [
  { key: 'name', caption: '名称' },
  { key: 'apiUrl', caption: 'API URL' },
  { key: 'model', caption: 'Model' },
  { key: 'apiKey', caption: 'API Key' },
];

const KEY_STORAGE_TEXT: Record<KeyStorage, string> = {
  keyring: '系统钥匙环',
  file: '本机文件（未加密）',
};

function AssistantSection() {
  const { providerForm, hasKey, firstProfile, busyKey, editProviderForm, saveProfile } = useStore();
  const storage = firstProfile.value?.keyStorage;
  const form = providerForm.value;
  const saving = busyKey.value === 'saveProfile';
  return (
    <div class="card">
      <h3>助手 Provider</h3>
      {hasKey.value && <div class="notice notice-ok">已保存 API Key。重新填写 API Key 后会覆盖当前密钥。</div>}
      {FIELDS.map(({ key, caption }) => {
        const secret = key === 'apiKey';
        return (
          <label key={key} class="field">
            <span>{caption}</span>
            {secret ? (
              <input
                type="password"
                value={form.apiKey}
                placeholder={hasKey.value ? '已保存（留空保持不变）' : '输入 API Key'}
                autocomplete="off"
                onInput={(event) => editProviderForm({ apiKey: event.currentTarget.value })}
              />
            ) : (
              <input
                type="text"
                value={form[key]}
                spellcheck={false}
                onInput={(event) => editProviderForm({ [key]: event.currentTarget.value })}
              />
            )}
          </label>
        );
      })}
      {storage && (
        <p class={`key-storage key-storage-${storage}`}>
          API Key 保存位置：<strong>{KEY_STORAGE_TEXT[storage]}</strong>
        </p>
      )}
      <button type="button" class="btn btn-primary" disabled={saving} onClick={() => void saveProfile()}>
        {saving ? '保存中…' : '保存'}
      </button>
    </div>
  );
}

export function SettingsView() {
  const { settingsSection } = useStore();
  const section = settingsSection.value;
  return (
    <div class="settings">
      <nav class="settings-nav" aria-label="设置分区">
        {SECTIONS.map(({ id, caption }) => (
          <button
            key={id}
            type="button"
            class={section === id ? 'btn btn-primary' : 'btn'}
            aria-current={section === id ? 'true' : undefined}
            onClick={() => (settingsSection.value = id)}
          >
            {caption}
          </button>
        ))}
      </nav>
      <div class="settings-body">
        {section === 'permissions' && <PermissionsSection />}
        {section === 'browser' && <BrowserSection />}
        {section === 'notifications' && <NotificationsSection />}
        {section === 'accessibility' && <AccessibilitySection />}
        {section === 'computer' && <ComputerSection />}
        {section === 'deps' && <DepsSection />}
        {section === 'assistant' && <AssistantSection />}
      </div>
    </div>
  );
}
