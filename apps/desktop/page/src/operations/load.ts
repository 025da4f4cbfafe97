// The status load: what the page asks the desk for when it starts and whenever
// the user refreshes.
import { batch } from '@preact/signals';
import { errorText, type AssistantProfile, type CommandClient, type TorvinInfo } from '../api';
import type { PageState } from '../store';
import type { RunAction } from './runner';

/** Resolves once the next frame has been drawn (at once where nothing draws frames). */
function afterNextFrame(): Promise<void> {
  return new Promise((resolve) => {
    if (typeof requestAnimationFrame !== 'function') return resolve();
    requestAnimationFrame(() => setTimeout(resolve, 0));
  });
}

export function loadOperations(client: CommandClient, state: PageState, runAction: RunAction) {
  const { torvinInfo, deskUpdate, ghosttyInfo, profiles, providerForm, workspacePath, notice } = state;

  function refillProviderForm(list: AssistantProfile[]) {
    const first = list[0];
    if (!first) return;
    const form = providerForm.value;
    providerForm.value = {
      id: first.id ?? '',
      name: first.name ?? '',
      apiUrl: first.apiUrl ?? '',
      model: first.model ?? '',
      apiKey: form.id !== '' && form.id === first.id ? form.apiKey : '',
    };
  }

  /**
   * The status load. The five commands go out together and each result is shown as
   * soon as its own command answers, so one unreachable service (the download site,
   * say) does not hide the others. The load fails with the first failure, after all
   * five have answered.
   */
  async function reloadAll(getTorvinInfo: () => Promise<TorvinInfo> = client.getTorvinInfo): Promise<void> {
    let failure: { error: unknown } | null = null;
    const apply = <T>(request: Promise<T>, set: (value: T) => void) =>
      request.then(set, (error) => {
        failure ??= { error };
      });
    await Promise.all([
      apply(getTorvinInfo(), (v) => (torvinInfo.value = v)),
      apply(client.checkDeskUpdate(), (v) => (deskUpdate.value = v)),
      apply(client.getGhosttyInfo(), (v) => (ghosttyInfo.value = v)),
      apply(client.getAssistantProfiles(), (v) => {
        const list = Array.isArray(v) ? v : [];
        batch(() => {
          profiles.value = list;
          refillProviderForm(list);
        });
      }),
      apply(client.getWorkspaceCwd(), (v) => (workspacePath.value = v ?? '')),
    ]);
    if (failure) throw (failure as { error: unknown }).error;
  }

  /**
   * The start load takes the CLI's version as the same CLI printed it last time, so
   * that the first paint does not wait for Node.js to start it; the CLI is then asked
   * itself, and a version that has changed after all replaces the remembered one.
   */
  async function start(): Promise<void> {
    try {
      await reloadAll(client.getRememberedTorvinInfo);
    } catch (error) {
      notice.value = `初始化失败：${errorText(error)}`;
      return;
    }
    if (torvinInfo.value?.versionRemembered !== true) return;
    // Node.js starting the CLI takes a core for a while: not before the frame
    // that shows the start load.
    await afterNextFrame();
    try {
      torvinInfo.value = await client.getTorvinInfo();
    } catch {
      // The remembered status stays; a refresh asks again.
    }
  }

  const refresh = () => runAction('refresh', '刷新状态', reloadAll);

  return { reloadAll, start, refresh };
}
