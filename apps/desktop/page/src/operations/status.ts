// The status view's operations: the CLI's maintenance commands, whose report the
// view shows below the diagnosis card.
import type { OperationContext } from '../store';

export function statusOperations({ client, state, runAction, reloadAll }: OperationContext) {
  const { maintenanceOutput } = state;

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

  return { doctor, repair, updateTorvin };
}
