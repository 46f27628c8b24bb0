// The confirmation before an app or a runtime package is removed from the machine.

import { displayNameOf } from '../catalog/knownApps';
import type { MergedItem } from '../catalog/records';
import type { AppActions } from '../cards/InstalledAppActions';
import { Button } from '../theme/Button';
import { DialogBackdrop, DialogDescription, DialogPanel, DialogTitle, ModalDialog } from '../theme/Dialog';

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
    <ModalDialog kind="alert" open={open} onOpenChange={onOpenChange}>
      <DialogBackdrop kind="alert" />
      <DialogPanel kind="alert" className="uninstall-panel">
        <DialogTitle kind="alert">{`Desinstalar ${displayNameOf(item)}?`}</DialogTitle>
        <DialogDescription kind="alert" className="text-sm text-dim dialog-description">
          {uninstallDescription(Boolean(item.running))}
        </DialogDescription>
        <div className="dialog-actions uninstall-actions">
          <Button variant="outline" size="sm" onClick={() => onOpenChange(false)}>
            Cancelar
          </Button>
          <Button
            variant="danger"
            size="sm"
            isLoading={uninstall.isPending}
            disabled={installing}
            onClick={() => uninstall.mutate(undefined, { onSuccess: () => onOpenChange(false) })}
          >
            Desinstalar
          </Button>
        </div>
      </DialogPanel>
    </ModalDialog>
  );
}
