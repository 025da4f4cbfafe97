import { afterEach, describe, expect, it } from 'vitest';
import type { TorvinInfo } from '../../src/api';
import { createStore } from '../../src/store';
import { deferred, fakeClient, settle, TORVIN } from './fakes';
import { act, buttonByText, renderPage } from './render';

let teardown: (() => void) | undefined;
afterEach(() => {
  teardown?.();
  teardown = undefined;
});

// What the desk answers when it finds no CLI: the lookup's bare name, the
// fallback version on the wire, and no version read.
const NO_CLI: TorvinInfo = {
  bundledVersion: '8.28.15',
  path: 'torvin',
  npmLatest: '8.29.0',
  updateAvailable: false,
  installedAvailable: false,
  installedVersion: null,
  installedPath: null,
  activeSource: '系统 PATH',
  versionKnown: false,
};

async function pageWith(info: TorvinInfo, overrides = {}) {
  const client = fakeClient({ getTorvinInfo: async () => info, ...overrides });
  const store = createStore(client);
  await store.reloadAll();
  store.activeView.value = 'workspace';
  const page = renderPage(store);
  teardown = page.unmount;
  return { client, store, root: page.root };
}

const text = (root: ParentNode, selector: string) => root.querySelector(selector)?.textContent ?? null;
const cells = (root: ParentNode) =>
  [...(root.querySelector('.content > .card')?.querySelectorAll('.status-grid > div') ?? [])].map((c) => c.textContent);

describe('a version that could not be read', () => {
  const cases: { name: string; info: TorvinInfo; topbar: string; cell: string; card: string; deps: string }[] = [
    {
      name: 'no CLI at all',
      info: NO_CLI,
      topbar: 'torvin 版本未检测到',
      cell: '捆绑版本未检测到',
      card: '未检测到当前版本',
      deps: '捆绑 torvin 版本：未检测到',
    },
    {
      // An older desk's record, or a wire that still says the registry differs.
      name: 'a CLI whose --version failed, with the registry holding another version',
      info: { ...TORVIN, updateAvailable: true, versionKnown: false },
      topbar: 'torvin 版本未检测到',
      cell: '捆绑版本未检测到',
      card: '未检测到当前版本',
      deps: '捆绑 torvin 版本：未检测到',
    },
    {
      name: 'a CLI that told its version',
      info: { ...TORVIN, updateAvailable: true },
      topbar: 'torvin 8.28.15',
      cell: '捆绑版本8.28.15',
      card: '可更新到 8.29.0',
      deps: '捆绑 torvin 版本：8.28.15',
    },
  ];
  for (const c of cases) {
    it(`${c.name}: top bar, status cards and settings`, async () => {
      const { store, root } = await pageWith(c.info);
      expect(text(root, '.topbar-version')).toBe(c.topbar);
      expect(text(root, '.topbar-update') !== null).toBe(c.info.versionKnown !== false);
      expect(cells(root)[0]).toBe(c.cell);
      expect(text(root, '.content > .card.row > span')).toBe(c.card);
      act(() => {
        store.activeView.value = 'settings';
      });
      act(() => buttonByText(root, '工作空间依赖').click());
      const deps = [...root.querySelectorAll('.content .card p')].map((p) => p.textContent);
      expect(deps).toContain(c.deps);
    });
  }
});

describe('installing the CLI when there is none', () => {
  it('is offered only when no CLI is found', async () => {
    const { root } = await pageWith(TORVIN);
    expect([...root.querySelectorAll('button')].some((b) => b.textContent === '安装 torvin')).toBe(false);
  });

  it('shows npm output as it comes, can be cancelled, and reloads the status when done', async () => {
    const install = deferred<string>();
    const infos = [NO_CLI, { ...TORVIN, path: '/data/Torvin Desk/torvin-cli/node_modules/torvin/dist/cli.js' }];
    let calls = 0;
    const { client, store, root } = await pageWith(NO_CLI, {
      getTorvinInfo: async () => infos[Math.min(calls++, 1)],
      installTorvinCli: () => install.promise,
    });
    expect(text(root, 'p.cli-missing')).toContain('未找到 torvin CLI');

    await act(async () => {
      buttonByText(root, '安装 torvin').click();
      await settle();
    });
    expect(store.notice.value).toBe('安装 torvin中…');
    expect(buttonByText(root, '安装中…').disabled).toBe(true);
    act(() => client.emitEvent('torvin-install-output', { stream: 'stderr', data: 'npm http fetch GET 200 /torvin\n' }));
    act(() => client.emitEvent('torvin-install-output', { stream: 'stdout', data: 'added 2 packages\n' }));
    expect(text(root, 'pre.install-output')).toBe('npm http fetch GET 200 /torvin\nadded 2 packages\n');

    act(() => buttonByText(root, '取消安装').click());
    expect(client.cancelTorvinInstall).toHaveBeenCalledTimes(1);

    await act(async () => {
      install.resolve('/data/cli.js');
      await settle();
    });
    expect(store.notice.value).toBe('安装 torvin完成');
    expect(cells(root)[1]).toBe('捆绑路径/data/Torvin Desk/torvin-cli/node_modules/torvin/dist/cli.js');
    expect(root.querySelector('p.cli-missing')).toBeNull();
  });

  it('a failed install shows npm\'s words in the notice and offers the install again', async () => {
    const { client, store, root } = await pageWith(NO_CLI, {
      installTorvinCli: async () => {
        throw 'npm install 失败（退出码 1）：\nnpm error code ECONNREFUSED';
      },
    });
    await act(async () => {
      buttonByText(root, '安装 torvin').click();
      await settle();
    });
    expect(store.notice.value).toBe('安装 torvin失败：npm install 失败（退出码 1）：\nnpm error code ECONNREFUSED');
    expect(store.noticeIsError.value).toBe(true);
    expect(buttonByText(root, '安装 torvin').disabled).toBe(false);
    // One subscription, however many installs.
    await act(async () => {
      buttonByText(root, '安装 torvin').click();
      await settle();
    });
    expect(client.onInstallOutput).toHaveBeenCalledTimes(1);
  });
});
