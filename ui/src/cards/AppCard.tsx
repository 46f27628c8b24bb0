// The card of a managed item: an app or a runtime package that the launcher installs, updates,
// starts, stops, configures and removes on this machine.

import { useIsMutating } from '@tanstack/react-query';
import { ArrowDownToLine, CircleArrowUp } from 'lucide-react';
import { useSyncExternalStore } from 'react';
import type { Outcome } from '../bridge/records';
import { appKindOf } from '../catalog/knownApps';
import { installMutationKey } from '../catalog/queries';
import type { MergedItem } from '../catalog/records';
import { DownloadProgressBar } from '../install/DownloadProgressBar';
import { useInstallFlow } from '../install/installFlow';
import { uptimeClock } from './uptimeClock';
import { Button } from '../theme/Button';
import { OnlineDot } from '../theme/OnlineDot';
import { AddressBox } from './AddressBox';
import { ActionRow, CardFrame, CornerActions, DocsButton, ErrorNotice, OutcomeNotice, StatusDot } from './CardFrame';
import { formatUptime, secondsSince } from './format';
import { InstalledAppActions } from './InstalledAppActions';

// Whether any install of the app is pending, whichever card, branch or duty started it.
export function useInstalling(platform: string): boolean {
  return useIsMutating({ mutationKey: installMutationKey(platform) }) > 0;
}

// An outcome the card shows: a plan that failed, rolled back or not.
export function shownOutcome(outcome: Outcome | undefined): Outcome | null {
  if (!outcome || outcome.status === 'succeeded' || outcome.status === 'cancelled') return null;
  return outcome;
}

export function AppCard({ item, branchId }: { item: MergedItem; branchId: string }) {
  const kind = appKindOf(item);
  const installed = item.installedVersion !== undefined;
  const running = item.running ?? null;
  const installing = useInstalling(item.platform);
  const flow = useInstallFlow(branchId, item.platform);
  const outcome = shownOutcome(flow.data);

  const status = [];
  if (installed && kind !== 'runtime') {
    status.push(<OnlineDot online={running !== null} />);
    status.push(running ? <span className="text-ok">No ar</span> : <span>Parado</span>);
    status.push(<StatusDot />);
  }
  status.push(<VersionLabel item={item} />);
  if (running) {
    status.push(<StatusDot />);
    status.push(<UptimeLabel startedAt={running.startedAt} />);
  }

  const installButton =
    !installed || item.updateAvailable === true ? (
      <InstallButton
        installed={installed}
        installing={installing}
        onInstall={() => flow.mutate({ item, controller: new AbortController() })}
      />
    ) : null;

  const actions = installed ? (
    <InstalledAppActions item={item} installButton={installButton} installing={installing} />
  ) : (
    <>
      <ActionRow>{installButton}</ActionRow>
      <CornerActions>
        <DocsButton id={item.platform} />
      </CornerActions>
    </>
  );

  return (
    <CardFrame
      item={item}
      kind={kind}
      active={running !== null}
      status={status}
      actions={actions}
      body={
        <>
          {running && kind !== 'runtime' && <AddressBox kind={kind} url={running.url} />}
          <DownloadProgressBar platform={item.platform} active={installing} preparing />
          {flow.error && <ErrorNotice message={flow.error.message} anchor="disco-cheio" />}
          {outcome && <OutcomeNotice outcome={outcome} />}
        </>
      }
    />
  );
}

export function VersionLabel({ item }: { item: MergedItem }) {
  if (item.installedVersion !== undefined) {
    return (
      <span className="version-label">
        <span className="mono" data-selectable>
          v{item.installedVersion}
        </span>
        {item.updateAvailable === true && item.latestVersion !== '' && (
          <>
            <StatusDot />
            <span className="text-glow">nova versão {item.latestVersion}</span>
          </>
        )}
      </span>
    );
  }
  return (
    <span className="version-label">
      <span>Não instalado</span>
      {item.latestVersion !== '' && (
        <>
          <StatusDot />
          <span className="mono" data-selectable>
            v{item.latestVersion}
          </span>
        </>
      )}
    </span>
  );
}

export function UptimeLabel({ startedAt }: { startedAt: string }) {
  const now = useSyncExternalStore(uptimeClock.subscribe, uptimeClock.now);
  const start = new Date(startedAt);
  const since = Number.isNaN(start.getTime()) ? '' : start.toLocaleString('pt-BR');
  return (
    <span className="uptime" title={`No ar desde ${since}`}>
      {formatUptime(secondsSince(startedAt, now))}
    </span>
  );
}

export function InstallButton({
  installed,
  installing,
  onInstall,
}: {
  installed: boolean;
  installing: boolean;
  onInstall: () => void;
}) {
  const Icon = installed ? CircleArrowUp : ArrowDownToLine;
  return (
    <Button
      size="sm"
      variant={installed ? 'outline' : 'primary'}
      className="install-button"
      isLoading={installing}
      onClick={onInstall}
    >
      <Icon size={14} aria-hidden="true" />
      {installing ? 'Instalando…' : installed ? 'Atualizar' : 'Instalar'}
    </Button>
  );
}
