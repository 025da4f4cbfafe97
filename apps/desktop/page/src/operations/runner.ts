// The runner every view's buttons go through: one user action at a time, each
// reported in the notice line.
import { batch } from '@preact/signals';
import { errorText } from '../api';
import type { ActionKey, PageState } from '../store';

export type RunAction = ReturnType<typeof createRunner>;

export function createRunner({ busyKey, notice }: PageState) {
  /**
   * Runs one user action at a time and reports it in the notice line. A press while
   * another action runs is ignored without a word. Resolves true when the action ran.
   */
  async function runAction<T>(
    key: ActionKey,
    label: string,
    work: () => Promise<T>,
    onResult?: (result: T) => void | Promise<void>,
  ): Promise<boolean> {
    if (busyKey.value !== null) return false;
    batch(() => {
      busyKey.value = key;
      notice.value = `${label}中…`;
    });
    try {
      const result = await work();
      if (onResult) await onResult(result);
      notice.value = `${label}完成`;
    } catch (error) {
      notice.value = `${label}失败：${errorText(error)}`;
    } finally {
      busyKey.value = null;
    }
    return true;
  }

  return runAction;
}
