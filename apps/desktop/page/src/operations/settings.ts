// The settings view's operations: the permission, browser and notification
// switches and the assistant provider form.
import { errorText } from '../api';
import type { OperationContext, ProviderForm } from '../store';

export function settingsOperations({ client, state, runAction, reloadAll }: OperationContext) {
  const { permissionMode, browserEnabled, busyKey, providerForm, terminalNotifications, screenReaderMode, notice } = state;

  // A switch pressed while any runner action is busy does not move,
  // so that it always shows what was last saved.

  function choosePermission(mode: string) {
    if (busyKey.value !== null) return Promise.resolve(false);
    permissionMode.value = mode;
    return runAction('permissions', '保存权限设置', () => client.updatePermissions(mode));
  }

  function toggleBrowser() {
    if (busyKey.value !== null) return Promise.resolve(false);
    const enabled = !browserEnabled.value;
    browserEnabled.value = enabled;
    return runAction('browser', '保存浏览器设置', () => client.updateBrowserEnabled(enabled));
  }

  function editProviderForm(patch: Partial<ProviderForm>) {
    providerForm.value = { ...providerForm.value, ...patch };
  }

  const saveProfile = () =>
    runAction('saveProfile', '保存 Provider', async () => {
      const form = providerForm.value;
      await client.saveAssistantProfile({
        ...(form.id !== '' ? { id: form.id } : {}),
        name: form.name,
        apiUrl: form.apiUrl,
        model: form.model,
        apiKey: form.apiKey,
      });
      await reloadAll();
    });

  /** Whether the desk sends desktop notifications, asked for when its switch is first shown. */
  async function loadTerminalNotifications(): Promise<void> {
    if (terminalNotifications.peek() !== null) return;
    try {
      terminalNotifications.value = (await client.getTerminalNotifications()) !== false;
    } catch (error) {
      notice.value = `读取通知设置失败：${errorText(error)}`;
    }
  }

  /** The switch moves at once and back again when the desk could not remember it. */
  async function toggleTerminalNotifications(): Promise<void> {
    const before = terminalNotifications.peek();
    if (before === null) return;
    terminalNotifications.value = !before;
    try {
      await client.setTerminalNotifications(!before);
    } catch (error) {
      terminalNotifications.value = before;
      notice.value = `保存通知设置失败：${errorText(error)}`;
    }
  }

  /** Asked for once the start load is done; off while the desk cannot say. */
  async function loadScreenReaderMode(): Promise<void> {
    try {
      screenReaderMode.value = (await client.getScreenReaderMode()) === true;
    } catch {
      screenReaderMode.value = false;
    }
  }

  async function toggleScreenReaderMode(): Promise<void> {
    const before = screenReaderMode.peek() === true;
    screenReaderMode.value = !before;
    try {
      await client.setScreenReaderMode(!before);
    } catch (error) {
      screenReaderMode.value = before;
      notice.value = `保存屏幕阅读器设置失败：${errorText(error)}`;
    }
  }

  return {
    choosePermission,
    toggleBrowser,
    editProviderForm,
    saveProfile,
    loadTerminalNotifications,
    toggleTerminalNotifications,
    loadScreenReaderMode,
    toggleScreenReaderMode,
  };
}
