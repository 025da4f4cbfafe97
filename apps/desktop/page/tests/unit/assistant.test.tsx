import { afterEach, describe, expect, it } from 'vitest';
import { createStore } from '../../src/store';
import { deferred, fakeClient, settle } from './fakes';
import { act, buttonByText, keyDown, renderPage, typeInto } from './render';

let teardown: (() => void) | undefined;
afterEach(() => {
  teardown?.();
  teardown = undefined;
});

describe('send', () => {
  it('sends the trimmed text with the mode of the moment and appends the reply', async () => {
    const reply = deferred<string>();
    const client = fakeClient({ assistantChat: () => reply.promise });
    const store = createStore(client);
    store.composerText.value = '  hello\n';
    store.chatMode.value = 'agent';

    const sent = store.send();
    expect(client.assistantChat).toHaveBeenCalledWith('hello', 'agent');
    expect(store.composerText.value).toBe('');
    expect(store.sending.value).toBe(true);
    store.chatMode.value = 'chat';

    reply.resolve('  reply kept as is\n');
    await sent;
    expect(store.messages.value.map(({ role, content }) => [role, content])).toEqual([
      ['user', 'hello'],
      ['assistant', '  reply kept as is\n'],
    ]);
    expect(store.sending.value).toBe(false);
  });

  it('shows a failed chat as an assistant bubble and leaves the notice alone', async () => {
    const store = createStore(fakeClient({ assistantChat: () => Promise.reject('缺少 API Key') }));
    store.notice.value = '刷新状态完成';
    store.composerText.value = 'hi';
    await store.send();
    expect(store.messages.value.at(-1)).toMatchObject({ role: 'assistant', content: '错误: 缺少 API Key' });
    expect(store.notice.value).toBe('刷新状态完成');
    expect(store.sending.value).toBe(false);
  });

  it.each([' ', '\n\n', ' \t\n '])('sends nothing for a composer holding only %j', async (text) => {
    const client = fakeClient();
    const store = createStore(client);
    store.composerText.value = text;
    await store.send();
    expect(client.assistantChat).not.toHaveBeenCalled();
    expect(store.composerText.value).toBe(text);
    expect(store.messages.value).toEqual([]);
  });

  it('does not use the runner: it runs while a runner action is busy', async () => {
    const client = fakeClient();
    const store = createStore(client);
    const hold = deferred();
    const run = store.runAction('doctor', '诊断', () => hold.promise);
    store.composerText.value = 'x';
    await store.send();
    expect(client.assistantChat).toHaveBeenCalledTimes(1);
    expect(store.busyKey.value).toBe('doctor');
    hold.resolve();
    await run;
  });
});

describe('composer keys', () => {
  it('Enter sends without a line break; Shift+Enter is left to the text field', async () => {
    const client = fakeClient();
    const store = createStore(client);
    const page = renderPage(store);
    teardown = page.unmount;
    const textarea = page.root.querySelector('textarea')!;

    typeInto(textarea, 'line one');
    expect(store.composerText.value).toBe('line one');
    const shiftEnter = keyDown(textarea, { key: 'Enter', shiftKey: true });
    expect(shiftEnter.defaultPrevented).toBe(false);
    expect(client.assistantChat).not.toHaveBeenCalled();

    const enter = keyDown(textarea, { key: 'Enter' });
    expect(enter.defaultPrevented).toBe(true);
    expect(client.assistantChat).toHaveBeenCalledWith('line one', 'chat');
    await act(settle);
    expect(page.root.querySelectorAll('.msg.user')).toHaveLength(1);
    expect(page.root.querySelector('.msg.assistant')?.textContent).toBe('reply to line one');
  });

  it('Enter while a reply is outstanding neither sends nor inserts a line break', async () => {
    const reply = deferred<string>();
    const client = fakeClient({ assistantChat: () => reply.promise });
    const store = createStore(client);
    const page = renderPage(store);
    teardown = page.unmount;
    const textarea = page.root.querySelector('textarea')!;

    typeInto(textarea, 'first');
    keyDown(textarea, { key: 'Enter' });
    const sendButton = buttonByText(page.root, '发送中…');
    expect(sendButton.disabled).toBe(true);

    typeInto(textarea, 'second');
    const enter = keyDown(textarea, { key: 'Enter' });
    expect(enter.defaultPrevented).toBe(true);
    expect(client.assistantChat).toHaveBeenCalledTimes(1);
    expect(store.composerText.value).toBe('second');

    await act(async () => reply.resolve('ok'));
    expect(buttonByText(page.root, '发送').disabled).toBe(false);
  });

  it('Enter that confirms an input-method composition does not send', () => {
    const client = fakeClient();
    const store = createStore(client);
    const page = renderPage(store);
    teardown = page.unmount;
    const textarea = page.root.querySelector('textarea')!;
    typeInto(textarea, '你好');
    keyDown(textarea, { key: 'Enter', isComposing: true });
    expect(client.assistantChat).not.toHaveBeenCalled();
  });
});

describe('quick actions', () => {
  it.each([
    ['cuts a long listing to its first 40 entries', Array.from({ length: 100 }, (_, i) => `f${i}`), Array.from({ length: 40 }, (_, i) => `f${i}`).join('\n')],
    ['shows a short listing whole', ['a', 'b/c'], 'a\nb/c'],
    ['shows (空) for an empty listing', [], '(空)'],
    ['shows (空) when the entries join to nothing', [''], '(空)'],
  ])('list files %s', async (_, entries, content) => {
    const client = fakeClient({ listWorkspaceFiles: async () => entries });
    const store = createStore(client);
    await store.listFiles();
    expect(client.listWorkspaceFiles).toHaveBeenCalledWith(2);
    expect(store.messages.value).toHaveLength(1);
    expect(store.messages.value[0]).toMatchObject({ role: 'assistant', content });
    expect(store.notice.value).toBe('列出工作区文件完成');
  });

  it('a failed quick action adds no message', async () => {
    const store = createStore(fakeClient({ readConfigSummary: () => Promise.reject('读取失败') }));
    await store.readConfig();
    expect(store.messages.value).toEqual([]);
    expect(store.notice.value).toBe('读取配置摘要失败：读取失败');
  });

  it('quick-action buttons show their busy caption; 打开设置 works while busy', async () => {
    const summary = deferred<string>();
    const store = createStore(fakeClient({ readConfigSummary: () => summary.promise }));
    const page = renderPage(store);
    teardown = page.unmount;

    act(() => buttonByText(page.root, '读取配置摘要').click());
    expect(buttonByText(page.root, '读取中…').disabled).toBe(true);
    expect(buttonByText(page.root, '列出文件').disabled).toBe(false);

    act(() => buttonByText(page.root, '打开设置').click());
    expect(store.activeView.value).toBe('settings');
    expect(store.settingsSection.value).toBe('assistant');
    expect(store.notice.value).toBe('已打开助手 Provider 设置');
    expect(page.root.querySelector('.notice')?.className).toBe('notice notice-ok');

    await act(async () => summary.resolve('five lines'));
    expect(store.messages.value.at(-1)?.content).toBe('five lines');
  });
});

describe('sidebar', () => {
  it('before any load shows the fallbacks and the missing-key notice', () => {
    const store = createStore(fakeClient());
    const page = renderPage(store);
    teardown = page.unmount;
    const pills = [...page.root.querySelectorAll('.sidebar-header .pill')].map((p) => p.textContent);
    expect(pills).toEqual(['未选择工作区', '未配置 model']);
    expect(page.root.querySelector('.sidebar .notice')?.textContent).toBe('缺少 API Key。请在设置 → 助手 Provider 中配置。');
    expect(page.root.querySelector('.messages .card h3')?.textContent).toBe('配置协助');
  });

  it('after a load shows the workspace and model and hides the notice', async () => {
    const store = createStore(fakeClient());
    const page = renderPage(store);
    teardown = page.unmount;
    await act(() => store.start());
    const pills = [...page.root.querySelectorAll('.sidebar-header .pill')].map((p) => p.textContent);
    expect(pills).toEqual(['/home/user/project', 'gpt-test']);
    expect(page.root.querySelector('.sidebar .notice')).toBeNull();
  });
});
