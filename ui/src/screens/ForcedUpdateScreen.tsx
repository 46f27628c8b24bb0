import { LoaderCircle, Search, TriangleAlert } from 'lucide-react';
import { DOWNLOAD_SITE_HOST, useLauncherSelfUpdate } from '../update/launcherSelfUpdate';
import { AppLogo } from './AppLogo';

const FAILURE_LINE = `Não foi possível atualizar automaticamente. Baixe a versão nova em ${DOWNLOAD_SITE_HOST}.`;

export function forcedUpdateText(version: string | null): string {
  return `Esta versão do launcher não é mais atendida. A atualização${version ? ` para a ${version}` : ''} começa sozinha.`;
}

// Shown once the cloud has declared this version no longer served. It has no button: it waits
// for the offer and for the installs in flight, applies the update by itself, and after a
// failure stays as it is until the user closes the launcher.
export function ForcedUpdateScreen() {
  const { update, isBlocked, isInstalling, error } = useLauncherSelfUpdate();
  let status = 'Procurando a versão nova…';
  if (isBlocked) status = 'Esperando a instalação em andamento terminar…';
  else if (isInstalling) status = 'Parando os apps, baixando e instalando…';
  const StatusIcon = isInstalling || isBlocked ? LoaderCircle : Search;

  return (
    <div className="screen-center forced-update" data-screen="forced-update">
      <AppLogo className={isInstalling ? 'animate-pulse' : undefined} />
      <h1 className="forced-title">Atualização necessária</h1>
      <p className="text-sm text-dim forced-text">{forcedUpdateText(update?.version ?? null)}</p>
      {update?.body && (
        <div className="card forced-notes">
          <div className="forced-notes-label">O que mudou</div>
          <p className="forced-notes-text text-sm" data-selectable>
            {update.body}
          </p>
        </div>
      )}
      <p className="text-sm text-dim forced-status" role="status">
        <StatusIcon size={14} className={isInstalling ? 'animate-spin' : undefined} aria-hidden="true" />
        {status}
      </p>
      {error !== null && (
        <div className="forced-failure text-sm text-danger" role="alert">
          <p className="forced-failure-line">
            <TriangleAlert size={14} aria-hidden="true" />
            {FAILURE_LINE}
          </p>
          <p className="text-xs" data-selectable>
            {error}
          </p>
        </div>
      )}
    </div>
  );
}
