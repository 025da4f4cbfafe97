import { afterEach, describe, expect, it } from 'vitest';
import { createStore } from '../../src/store';
import { deferred, fakeClient, PROFILE } from './fakes';
import { act, buttonByText, renderPage, typeInto } from './render';

let teardown: (() => void) | undefined;
afterEach(() => {
  teardown?.();
  teardown = undefined;
});

const toggles = (root: ParentNode) =>
  [...root.querySelectorAll<HTMLButtonElement>('button.toggle')].map((t) => ({
    label: t.getAttribute('aria-label'),
    pressed: t.getAttribute('aria-pressed'),
    on: t.classList.contains('on'),
    disabled: t.disabled,
  }));

describe('switches', () => {
  it('start from default mode and browser on, whatever the CLI holds', () => {
    const store = createStore(fakeClient());
    store.activeView.value = 'settings';
    const page = renderPage(store);
    teardown = page.unmount;
    expect(toggles(page.root)).toEqual([
      { label: '切换到默认权限', pressed: 'true', on: true, disabled: false },
      { label: '切换到自动审核', pressed: 'false', on: false, disabled: false },
      { label: '切换到完全访问权限', pressed: 'false', on: false, disabled: false },
    ]);
    act(() => buttonByText(page.root, '浏览器').click());
    expect(toggles(page.root)).toEqual([{ label: '切换浏览器能力', pressed: 'true', on: true, disabled: false }]);
  });

  it('a mode switch moves at once, is disabled while saving, and stays put when the save fails', async () => {
    const save = deferred();
    const client = fakeClient({ updatePermissions: () => save.promise });
    const store = createStore(client);
    store.activeView.value = 'settings';
    const page = renderPage(store);
    teardown = page.unmount;

    act(() => page.root.querySelectorAll<HTMLButtonElement>('button.toggle')[2].click());
    expect(client.updatePermissions).toHaveBeenCalledWith('bypassPermissions');
    expect(toggles(page.root).map((t) => [t.on, t.disabled])).toEqual([
      [false, true],
      [false, true],
      [true, true],
    ]);
    expect(store.notice.value).toBe('保存权限设置中…');

    await act(async () => save.reject('权限不足 (os error 13)'));
    expect(store.permissionMode.value).toBe('bypassPermissions');
    expect(store.notice.value).toBe('保存权限设置失败：权限不足 (os error 13)');
  });

  it('the notifications switch shows what the desk remembers, moves back when saving fails, and waits while unknown', async () => {
    const known = deferred<boolean>();
    const client = fakeClient({ getTerminalNotifications: () => known.promise });
    const store = createStore(client);
    store.activeView.value = 'settings';
    store.settingsSection.value = 'notifications';
    const page = renderPage(store);
    teardown = page.unmount;
    expect(toggles(page.root)).toEqual([{ label: '切换桌面通知', pressed: 'false', on: false, disabled: true }]);
    await act(async () => known.resolve(true));
    expect(toggles(page.root)).toEqual([{ label: '切换桌面通知', pressed: 'true', on: true, disabled: false }]);

    client.setTerminalNotifications.mockRejectedValueOnce('磁盘已满');
    await act(async () => page.root.querySelector<HTMLButtonElement>('button.toggle')!.click());
    expect(client.setTerminalNotifications).toHaveBeenCalledWith(false);
    expect(toggles(page.root)[0].on).toBe(true);
    expect(store.notice.value).toBe('保存通知设置失败：磁盘已满');
    await act(async () => page.root.querySelector<HTMLButtonElement>('button.toggle')!.click());
    expect(toggles(page.root)[0].on).toBe(false);
    expect(client.getTerminalNotifications).toHaveBeenCalledOnce();
  });

  it('pressing the mode that is already on saves it again', async () => {
    const client = fakeClient();
    const store = createStore(client);
    await store.choosePermission('default');
    expect(client.updatePermissions).toHaveBeenCalledWith('default');
    expect(store.notice.value).toBe('保存权限设置完成');
  });

  it('the browser switch sends the new value', async () => {
    const client = fakeClient();
    const store = createStore(client);
    await store.toggleBrowser();
    expect(client.updateBrowserEnabled).toHaveBeenLastCalledWith(false);
    expect(store.browserEnabled.value).toBe(false);
    await store.toggleBrowser();
    expect(client.updateBrowserEnabled).toHaveBeenLastCalledWith(true);
    expect(store.notice.value).toBe('保存浏览器设置完成');
  });

  it('a switch pressed while another action is busy does not move and saves nothing', async () => {
    const client = fakeClient();
    const store = createStore(client);
    const hold = deferred();
    const run = store.runAction('doctor', '诊断', () => hold.promise);

    await store.choosePermission('trustedOps');
    await store.toggleBrowser();
    expect(store.permissionMode.value).toBe('default');
    expect(store.browserEnabled.value).toBe(true);
    expect(client.updatePermissions).not.toHaveBeenCalled();
    expect(client.updateBrowserEnabled).not.toHaveBeenCalled();
    expect(store.notice.value).toBe('诊断中…');
    hold.resolve();
    await run;
  });
});

describe('provider form', () => {
  it('a form never saved sends no id and the empty key, then takes the stored profile', async () => {
    const client = fakeClient();
    client.getAssistantProfiles.mockResolvedValueOnce([]);
    const store = createStore(client);
    await store.reloadAll();
    store.editProviderForm({ apiKey: 'sk-new' });

    await store.saveProfile();
    expect(client.saveAssistantProfile).toHaveBeenCalledWith({
      name: 'Default',
      apiUrl: 'https://api.openai.com/v1',
      model: 'gpt-4o-mini',
      apiKey: 'sk-new',
    });
    expect(Object.keys(client.saveAssistantProfile.mock.calls[0][0])).not.toContain('id');
    expect(store.providerForm.value).toEqual({
      id: PROFILE.id,
      name: PROFILE.name,
      apiUrl: PROFILE.apiUrl,
      model: PROFILE.model,
      apiKey: '',
    });
    expect(store.notice.value).toBe('保存 Provider完成');
  });

  it('a saved profile is sent with its id, untrimmed, and keeps the typed key', async () => {
    const client = fakeClient();
    const store = createStore(client);
    await store.reloadAll();
    store.editProviderForm({ name: ' Spaced ', apiKey: 'sk-typed' });
    await store.saveProfile();
    expect(client.saveAssistantProfile).toHaveBeenCalledWith({
      id: PROFILE.id,
      name: ' Spaced ',
      apiUrl: PROFILE.apiUrl,
      model: PROFILE.model,
      apiKey: 'sk-typed',
    });
    expect(store.providerForm.value.apiKey).toBe('sk-typed');
  });

  it('a failed save keeps what was typed', async () => {
    const client = fakeClient({ saveAssistantProfile: () => Promise.reject('apiUrl 不能为空') });
    const store = createStore(client);
    store.editProviderForm({ apiUrl: '', apiKey: 'k' });
    await store.saveProfile();
    expect(store.notice.value).toBe('保存 Provider失败：apiUrl 不能为空');
    expect(store.providerForm.value).toMatchObject({ apiUrl: '', apiKey: 'k' });
    expect(client.getAssistantProfiles).not.toHaveBeenCalled();
  });

  it('the key field and notice follow hasKey, the storage line keyStorage; typing edits the form', async () => {
    const client = fakeClient();
    client.getAssistantProfiles.mockResolvedValueOnce([{ ...PROFILE, hasApiKey: false, keyStorage: 'file' }]);
    const store = createStore(client);
    store.activeView.value = 'settings';
    store.settingsSection.value = 'assistant';
    const page = renderPage(store);
    teardown = page.unmount;
    const key = () => page.root.querySelector<HTMLInputElement>('input[type=password]')!;

    const storage = () => page.root.querySelector('.key-storage')?.textContent;
    expect(storage()).toBeUndefined(); // not known before the first load

    await act(() => store.reloadAll());
    expect(key().placeholder).toBe('输入 API Key');
    expect(page.root.querySelector('.notice')).toBeNull();
    expect(storage()).toBe('API Key 保存位置：本机文件（未加密）');

    await act(() => store.reloadAll());
    expect(key().placeholder).toBe('已保存（留空保持不变）');
    expect(storage()).toBe('API Key 保存位置：系统钥匙环');
    expect(page.root.querySelector('.notice.notice-ok')?.textContent).toBe('已保存 API Key。重新填写 API Key 后会覆盖当前密钥。');

    const inputs = page.root.querySelectorAll<HTMLInputElement>('.field input');
    expect([...page.root.querySelectorAll('.field > span')].map((s) => s.textContent)).toEqual(['名称', 'API URL', 'Model', 'API Key']);
    typeInto(inputs[2], 'gpt-other');
    typeInto(key(), 'sk-1');
    expect(store.providerForm.value).toMatchObject({ model: 'gpt-other', apiKey: 'sk-1' });
  });
});
