// The settings view's operations: the permission and browser switches and the
// assistant provider form.
import type { OperationContext, ProviderForm } from '../store';

export function settingsOperations({ client, state, runAction, reloadAll }: OperationContext) {
  const { permissionMode, browserEnabled, busyKey, providerForm } = state;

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

  return { choosePermission, toggleBrowser, editProviderForm, saveProfile };
}
