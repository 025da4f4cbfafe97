import { describe, expect, it, vi } from 'vitest';
import { createStore } from '../../src/store';
import { deferred, DESK, fakeClient, GHOSTTY, PROFILE, settle, TORVIN } from './fakes';

describe('action runner', () => {
  it('holds the busy key while the work runs and reports progress, then success', async () => {
    const store = createStore(fakeClient());
    const work = deferred<string>();
    const onResult = vi.fn();
    const run = store.runAction('doctor', '诊断', () => work.promise, onResult);

    expect(store.busyKey.value).toBe('doctor');
    expect(store.notice.value).toBe('诊断中…');
    expect(store.noticeIsError.value).toBe(false);

    work.resolve('out');
    await expect(run).resolves.toBe(true);
    expect(onResult).toHaveBeenCalledWith('out');
    expect(store.notice.value).toBe('诊断完成');
    expect(store.busyKey.value).toBeNull();
  });

  it('ignores a second action while one runs, without a word', async () => {
    const store = createStore(fakeClient());
    const first = deferred();
    const run = store.runAction('doctor', '诊断', () => first.promise);
    const other = vi.fn(async () => undefined);

    await expect(store.runAction('refresh', '刷新状态', other)).resolves.toBe(false);
    expect(other).not.toHaveBeenCalled();
    expect(store.notice.value).toBe('诊断中…');
    expect(store.busyKey.value).toBe('doctor');

    first.resolve();
    await run;
    expect(store.notice.value).toBe('诊断完成');
  });

  it.each([
    ['the work fails with a text', () => Promise.reject('CLI 退出码 2'), undefined, '诊断失败：CLI 退出码 2'],
    ['the work fails with an Error', () => Promise.reject(new Error('boom')), undefined, '诊断失败：boom'],
    [
      'the result step fails',
      () => Promise.resolve('x'),
      () => Promise.reject('重新加载失败'),
      '诊断失败：重新加载失败',
    ],
  ])('reports a failure when %s, and frees the key', async (_, work, onResult, notice) => {
    const store = createStore(fakeClient());
    await store.runAction('doctor', '诊断', work as () => Promise<unknown>, onResult);
    expect(store.notice.value).toBe(notice);
    expect(store.noticeIsError.value).toBe(true);
    expect(store.busyKey.value).toBeNull();
  });

  it('leaves state that the failed work would have set untouched', async () => {
    const client = fakeClient({ runTorvinRepair: () => Promise.reject('no') });
    const store = createStore(client);
    await store.doctor();
    expect(store.maintenanceOutput.value).toBe('doctor ok');
    await store.repair();
    expect(store.maintenanceOutput.value).toBe('doctor ok');
    expect(store.notice.value).toBe('修复 torvin失败：no');
  });
});

describe('status load', () => {
  describe('the CLI version at start', () => {
    const remembered = { ...TORVIN, bundledVersion: '8.1.0', versionRemembered: true };
    const notRemembered = { ...TORVIN, versionRemembered: false };
    it.each([
      ['nothing was remembered', notRemembered, () => Promise.resolve(TORVIN), 0, notRemembered],
      ['the remembered version still holds', { ...TORVIN, versionRemembered: true }, () => Promise.resolve(TORVIN), 1, TORVIN],
      ['the CLI now prints another version', remembered, () => Promise.resolve(TORVIN), 1, TORVIN],
      ['the CLI cannot be asked afterwards', remembered, () => Promise.reject('boom'), 1, remembered],
    ])('%s', async (_, first, fresh, asked, shown) => {
      const later = deferred<void>();
      const client = fakeClient({
        getRememberedTorvinInfo: () => Promise.resolve(first),
        getTorvinInfo: () => later.promise.then(fresh),
      });
      const store = createStore(client);
      const start = store.start();
      await settle();
      // The start load is shown with the remembered version before the CLI answers.
      expect(store.torvinInfo.value).toEqual(first);
      expect(store.workspacePath.value).toBe('/home/user/project');
      later.resolve();
      await start;
      expect(client.getTorvinInfo).toHaveBeenCalledTimes(asked);
      expect(store.torvinInfo.value).toEqual(shown);
      expect(store.notice.value).toBe('');
    });

    it('asks nothing more when the start load failed', async () => {
      const client = fakeClient({
        getRememberedTorvinInfo: () => Promise.resolve({ ...TORVIN, versionRemembered: true }),
        checkDeskUpdate: () => Promise.reject('offline'),
      });
      await createStore(client).start();
      expect(client.getTorvinInfo).not.toHaveBeenCalled();
    });
  });

  it('applies each result as soon as its own command answers', async () => {
    const info = deferred<typeof TORVIN>();
    const cwd = deferred<string>();
    const store = createStore(
      fakeClient({ getTorvinInfo: () => info.promise, getWorkspaceCwd: () => cwd.promise }),
    );
    const load = store.start();
    await settle();
    expect(store.deskUpdate.value).toEqual(DESK);
    expect(store.ghosttyInfo.value).toEqual(GHOSTTY);
    expect(store.profiles.value).toEqual([PROFILE]);
    expect(store.torvinInfo.value).toBeNull();

    info.resolve(TORVIN);
    await settle();
    expect(store.torvinInfo.value).toEqual(TORVIN);
    expect(store.workspacePath.value).toBe('');

    cwd.resolve('/w');
    await load;
    expect(store.workspacePath.value).toBe('/w');
    expect(store.notice.value).toBe('');
    expect(store.busyKey.value).toBeNull();
  });

  it('shows the start failure but keeps what the other commands returned', async () => {
    const client = fakeClient({ checkDeskUpdate: () => Promise.reject("Couldn't connect to server") });
    const store = createStore(client);
    await store.start();

    expect(store.notice.value).toBe("初始化失败：Couldn't connect to server");
    expect(store.noticeIsError.value).toBe(true);
    expect(store.deskUpdate.value).toBeNull();
    expect(store.torvinInfo.value).toEqual(TORVIN);
    expect(store.ghosttyInfo.value).toEqual(GHOSTTY);
    expect(store.workspacePath.value).toBe('/home/user/project');
    expect(store.providerForm.value).toMatchObject({ id: PROFILE.id, name: 'Work', model: 'gpt-test' });
  });

  it('sends all five commands at once', async () => {
    const hold = deferred<never>();
    const client = fakeClient({
      getTorvinInfo: () => hold.promise,
      checkDeskUpdate: () => hold.promise,
      getGhosttyInfo: () => hold.promise,
      getAssistantProfiles: () => hold.promise,
      getWorkspaceCwd: () => hold.promise,
    });
    void createStore(client).start();
    for (const name of ['getTorvinInfo', 'checkDeskUpdate', 'getGhosttyInfo', 'getAssistantProfiles', 'getWorkspaceCwd'] as const) {
      expect(client[name]).toHaveBeenCalledTimes(1);
    }
  });

  it('a failed refresh reports under its label once every command has answered', async () => {
    const ghostty = deferred<typeof GHOSTTY>();
    const client = fakeClient({ getTorvinInfo: () => Promise.reject('which 失败'), getGhosttyInfo: () => ghostty.promise });
    const store = createStore(client);
    const run = store.refresh();
    await settle();
    expect(store.busyKey.value).toBe('refresh');
    expect(store.notice.value).toBe('刷新状态中…');

    ghostty.resolve(GHOSTTY);
    await run;
    expect(store.notice.value).toBe('刷新状态失败：which 失败');
    expect(store.ghosttyInfo.value).toEqual(GHOSTTY);
    expect(store.busyKey.value).toBeNull();
  });

  it('the refresh button works during the start load', async () => {
    const first = deferred<string>();
    const client = fakeClient({ getWorkspaceCwd: vi.fn().mockReturnValueOnce(first.promise).mockResolvedValue('/second') });
    const store = createStore(client);
    const start = store.start();
    await store.refresh();
    expect(store.notice.value).toBe('刷新状态完成');
    expect(store.workspacePath.value).toBe('/second');
    first.resolve('/first');
    await start;
    expect(store.workspacePath.value).toBe('/first');
  });

  it('replaces an unsaved workspace path on every successful load', async () => {
    const store = createStore(fakeClient());
    store.workspacePath.value = '/typed/but/not/saved';
    await store.refresh();
    expect(store.workspacePath.value).toBe('/home/user/project');
  });
});

describe('provider form refill', () => {
  it('starts from the defaults', () => {
    expect(createStore(fakeClient()).providerForm.value).toEqual({
      id: '',
      name: 'Default',
      apiUrl: 'https://api.openai.com/v1',
      model: 'gpt-4o-mini',
      apiKey: '',
    });
  });

  it.each([
    ['keeps the typed key when the form already holds that profile', PROFILE.id, 'sk-typed'],
    ['clears the typed key for a different profile', 'other-id', ''],
    ['clears the typed key for a form not yet saved', '', ''],
  ])('%s', async (_, formId, keptKey) => {
    const store = createStore(fakeClient());
    store.providerForm.value = { id: formId, name: 'n', apiUrl: 'u', model: 'm', apiKey: 'sk-typed' };
    await store.reloadAll();
    expect(store.providerForm.value).toEqual({
      id: PROFILE.id,
      name: PROFILE.name,
      apiUrl: PROFILE.apiUrl,
      model: PROFILE.model,
      apiKey: keptKey,
    });
  });

  it('leaves the form alone when there is no profile', async () => {
    const store = createStore(fakeClient({ getAssistantProfiles: async () => [] }));
    store.editProviderForm({ name: 'Mine', apiKey: 'sk' });
    await store.reloadAll();
    expect(store.providerForm.value).toMatchObject({ id: '', name: 'Mine', apiKey: 'sk' });
    expect(store.hasKey.value).toBe(false);
  });

  it('refills as soon as the profiles arrive, even when another command fails', async () => {
    const store = createStore(fakeClient({ getTorvinInfo: () => Promise.reject('x') }));
    await expect(store.reloadAll()).rejects.toBe('x');
    expect(store.providerForm.value.id).toBe(PROFILE.id);
    expect(store.hasKey.value).toBe(true);
  });
});
