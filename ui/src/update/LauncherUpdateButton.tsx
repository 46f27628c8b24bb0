// The header's offer of a newer launcher, with its confirmation, and the notice of a failed
// apply in the main view.

import { CircleArrowUp, TriangleAlert } from 'lucide-react';
import { useState } from 'react';
import { useLocalStateQuery } from '../catalog/queries';
import { ExternalLink } from '../theme/ExternalLink';
import { Button } from '../theme/Button';
import { ConfirmDialog } from '../theme/Dialog';
import { troubleshootingUrl } from '../theme/links';
import type { LauncherSelfUpdate } from './launcherSelfUpdate';

export function confirmationText(runningApps: readonly string[]): string {
  if (runningApps.length === 0) return 'O launcher baixa a versão nova, fecha e reabre sozinho. Nenhum app está rodando agora.';
  return `O launcher baixa a versão nova, para ${runningApps.join(' e ')} para se trocar, e reabre sozinho. Eles sobem de volta em seguida.`;
}

export function LauncherUpdateButton({ selfUpdate }: { selfUpdate: LauncherSelfUpdate }) {
  const { update, isInstalling, isBlocked, install } = selfUpdate;
  const { data: state } = useLocalStateQuery();
  const [open, setOpen] = useState(false);
  if (!update) return null;

  const running = (state?.installed ?? []).filter((app) => app.running).map((app) => app.platform);
  const tooltip = isBlocked ? 'Espere a instalação em andamento terminar' : `Instalar a versão ${update.version}`;
  return (
    <>
      {/* The title sits on the wrapper too: a disabled button takes no pointer events. */}
      <span className="launcher-update" title={tooltip}>
        <Button
          size="sm"
          title={tooltip}
          aria-haspopup="dialog"
          disabled={isInstalling || isBlocked}
          onClick={() => setOpen(true)}
        >
          <CircleArrowUp size={16} className={isInstalling ? 'animate-pulse' : undefined} aria-hidden="true" />
          {isInstalling ? 'Atualizando…' : 'Atualizar launcher'}
        </Button>
      </span>
      <ConfirmDialog
        open={open}
        onOpenChange={setOpen}
        className="card launcher-update-panel"
        actionsClassName="launcher-update-actions"
        title={`Atualizar para a ${update.version}?`}
        description={confirmationText(running)}
        keepLabel="Agora não"
        action={
          <Button
            size="sm"
            onClick={() => {
              install();
              setOpen(false);
            }}
          >
            Atualizar
          </Button>
        }
      />
    </>
  );
}

// Shown above the catalogue after a failed apply, until the next apply starts.
export function LauncherUpdateFailure({ error }: { error: string | null }) {
  if (error === null) return null;
  return (
    <div className="card launcher-update-failure text-sm text-danger" role="alert">
      <TriangleAlert size={16} aria-hidden="true" />
      <span>
        Não foi possível atualizar o launcher: <span data-selectable>{error}</span>
      </span>
      <ExternalLink href={troubleshootingUrl('o-launcher-nao-atualiza')} className="text-xs">
        Como resolver
      </ExternalLink>
    </div>
  );
}
