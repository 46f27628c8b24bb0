// The confirmation before an app or a runtime package is removed from the machine.

import { displayNameOf } from '../catalog/knownApps';
import type { MergedItem } from '../catalog/records';
import type { AppActions } from '../cards/InstalledAppActions';
import { Button } from '../theme/Button';
import { ConfirmDialog } from '../theme/Dialog';

export function uninstallDescription(running: boolean): string {
  return `Remove os arquivos desta máquina${running ? ' e para o processo em execução' : ''}. Dá para instalar de novo quando quiser.`;
}

export function UninstallDialog({
  item,
  uninstall,
  installing,
  open,
  onOpenChange,
}: {
  item: MergedItem;
  uninstall: AppActions['uninstall'];
  installing: boolean;
  open: boolean;
  onOpenChange: (open: boolean) => void;
}) {
  return (
    <ConfirmDialog
      open={open}
      onOpenChange={onOpenChange}
      className="uninstall-panel"
      actionsClassName="uninstall-actions"
      title={`Desinstalar ${displayNameOf(item)}?`}
      description={uninstallDescription(Boolean(item.running))}
      keepLabel="Cancelar"
      action={
        <Button
          variant="danger"
          size="sm"
          isLoading={uninstall.isPending}
          disabled={installing}
          onClick={() => uninstall.mutate(undefined, { onSuccess: () => onOpenChange(false) })}
        >
          Desinstalar
        </Button>
      }
    />
  );
}
