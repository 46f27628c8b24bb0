import type { ReactNode } from 'react';
import { ApkCard } from '../cards/ApkCard';
import { AppCard } from '../cards/AppCard';
import { appKindOf } from '../catalog/knownApps';
import { installedFirst, mergeLocalState } from '../catalog/merge';
import { useLocalStateQuery } from '../catalog/queries';
import type { CatalogGroup, MergedItem } from '../catalog/records';
import { useBravikAutoUpdate } from '../duties/bravikAutoUpdate';
import { useHeartbeatDuty } from '../duties/heartbeat';
import { useInstallFlow } from '../install/installFlow';
import { OnlineDot } from '../theme/OnlineDot';

// The three lists of a branch, in the order they are drawn.
export function splitByKind(items: readonly MergedItem[]) {
  const machine: MergedItem[] = [];
  const runtimes: MergedItem[] = [];
  const android: MergedItem[] = [];
  for (const item of items) {
    const kind = appKindOf(item);
    if (kind === 'runtime') runtimes.push(item);
    else if (kind === 'android') android.push(item);
    else machine.push(item);
  }
  return { machine, runtimes, android };
}

export function countsLine(running: number, installed: number): string {
  return `${running} de ${installed} ${installed === 1 ? 'app' : 'apps'} no ar`;
}

export function BranchSection({ group }: { group: CatalogGroup }) {
  const branchId = group.branch.customerCompanyBranchId;
  useHeartbeatDuty(branchId);
  const { data: state } = useLocalStateQuery();
  const items = installedFirst(mergeLocalState(group.items, state));
  const connectorInstall = useInstallFlow(branchId, 'pelto-bravik');
  useBravikAutoUpdate(items, (item) => connectorInstall.mutateAsync({ item, controller: new AbortController() }));
  const { machine, runtimes, android } = splitByKind(items);
  const installed = machine.filter((i) => i.installedVersion !== undefined).length;
  const running = machine.filter((i) => i.running).length;
  const draw = (item: MergedItem) =>
    item.delivery === 'managed' ? (
      <AppCard key={item.platform} item={item} branchId={branchId} />
    ) : (
      <ApkCard key={item.platform} item={item} />
    );

  return (
    <section className="branch-section" data-branch={branchId}>
      <div className="branch-heading">
        <div>
          <div className="branch-label">Filial</div>
          <h2 className="branch-name" data-selectable>
            {group.branch.name}
          </h2>
        </div>
        {installed > 0 && (
          <div className="branch-counts">
            <OnlineDot online={running > 0} />
            <span className="text-xs text-dim">{countsLine(running, installed)}</span>
          </div>
        )}
      </div>
      <BranchList title="Nesta máquina" items={machine} draw={draw} />
      <BranchList title="Dependências" items={runtimes} draw={draw} />
      <BranchList title="Aparelhos Android" items={android} draw={draw} />
    </section>
  );
}

export function BranchList({
  title,
  items,
  draw,
}: {
  title: string;
  items: readonly MergedItem[];
  draw: (item: MergedItem) => ReactNode;
}) {
  if (items.length === 0) return null;
  return (
    <div className="branch-list" data-list={title}>
      <h3 className="branch-list-title text-xs text-faint">{title}</h3>
      <ul className="branch-list-items">{items.map(draw)}</ul>
    </div>
  );
}
