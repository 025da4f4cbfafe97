// The status view's operations: the CLI's maintenance commands, whose report the
// view shows below the diagnosis card, and the install of a CLI when there is none.
import type { OperationContext } from '../store';

// npm's output kept for the page: its end, enough for every line of an install.
const INSTALL_OUTPUT_LIMIT = 64 * 1024;

export function statusOperations({ client, state, runAction, reloadAll }: OperationContext) {
  const { maintenanceOutput, installOutput } = state;
  let listening: Promise<unknown> | null = null;

  /** npm's output reaches the page from the first install on, as it comes. */
  function listenToInstall(): Promise<unknown> {
    listening ??= client
      .onInstallOutput(({ data }) => {
        const text = installOutput.value + data;
        installOutput.value = text.length > INSTALL_OUTPUT_LIMIT ? text.slice(-INSTALL_OUTPUT_LIMIT) : text;
      })
      .catch((error) => {
        listening = null;
        throw error;
      });
    return listening;
  }

  const installTorvin = () =>
    runAction(
      'installTorvin',
      '安装 torvin',
      async () => {
        installOutput.value = '';
        await listenToInstall();
        return client.installTorvinCli();
      },
      () => reloadAll(),
    );

  /** Not a runner action: it ends the action that holds the runner. */
  const cancelInstall = () => client.cancelTorvinInstall().catch(() => false);

  const doctor = () =>
    runAction('doctor', '诊断', () => client.runTorvinDoctor(), (text) => {
      maintenanceOutput.value = text;
    });

  const repair = () =>
    runAction('repair', '修复 torvin', () => client.runTorvinRepair(), (text) => {
      maintenanceOutput.value = text;
    });

  const updateTorvin = () =>
    runAction('updateTorvin', '检测并更新 torvin', () => client.runTorvinUpdate(), async (text) => {
      maintenanceOutput.value = text;
      await reloadAll();
    });

  return { doctor, repair, updateTorvin, installTorvin, cancelInstall };
}
