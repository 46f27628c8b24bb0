import { AlertTriangle, LogOut, RefreshCw } from 'lucide-react';
import { type MouseEvent, useEffect } from 'react';
import { startDragging, toggleMaximize } from '../bridge/framework';
import { useCatalogQuery } from '../catalog/queries';
import { useDriverEnsureHandler } from '../duties/driverEnsure';
import { useRefreshAll } from '../duties/refreshAll';
import { authStore, useAuth, userLabel } from '../session/authStore';
import { BrandMark } from '../theme/BrandMark';
import { Button } from '../theme/Button';
import { ExternalLink } from '../theme/ExternalLink';
import { troubleshootingUrl } from '../theme/links';
import { useLauncherSelfUpdate } from '../update/launcherSelfUpdate';
import { LauncherUpdateButton, LauncherUpdateFailure } from '../update/LauncherUpdateButton';
import { BranchSection } from './BranchSection';
import { CatalogSkeleton } from './CatalogSkeleton';

// A press on an element marked as drag region (not on its controls) moves the window; a
// double press toggles maximise.
function onDragRegionMouseDown(event: MouseEvent<HTMLElement>) {
  const target = event.target as HTMLElement;
  if (event.button !== 0 || !target.hasAttribute('data-drag-region')) return;
  event.preventDefault();
  const action = event.detail === 2 ? toggleMaximize() : startDragging();
  action.catch(() => {});
}

// Marks, once per page, the frame after the catalogue was first drawn ("pelto:catalogue" in the
// page's performance timeline), for the measures of how soon it shows.
let catalogueMarked = false;
function useCatalogueMark(shown: boolean) {
  useEffect(() => {
    if (!shown || catalogueMarked) return;
    catalogueMarked = true;
    requestAnimationFrame(() => performance.mark('pelto:catalogue'));
  }, [shown]);
}

export function MainView() {
  const user = useAuth((s) => s.user);
  const catalog = useCatalogQuery();
  useCatalogueMark(catalog.data !== undefined && catalog.data.length > 0);
  const { refresh, isRefreshing } = useRefreshAll();
  const selfUpdate = useLauncherSelfUpdate();
  useDriverEnsureHandler();

  return (
    <div className="main-view">
      {/* eslint-disable-next-line jsx-a11y/no-static-element-interactions -- dragging the window is a pointer gesture only */}
      <header className="main-header" data-drag-region onMouseDown={onDragRegionMouseDown}>
        <div className="header-left" data-drag-region>
          <BrandMark />
          <span className="header-divider" aria-hidden="true" />
          <span className="header-user text-xs text-faint" data-selectable>
            {userLabel(user)}
          </span>
        </div>
        <div className="header-right">
          <LauncherUpdateButton selfUpdate={selfUpdate} />
          <Button
            variant="ghost"
            size="icon"
            title="Procurar versões novas"
            aria-label="Procurar versões novas"
            disabled={isRefreshing}
            onClick={refresh}
          >
            <RefreshCw size={16} className={isRefreshing ? 'animate-spin' : undefined} aria-hidden="true" />
          </Button>
          <Button variant="ghost" size="sm" onClick={() => authStore.getState().clearAuth()}>
            <LogOut size={16} aria-hidden="true" />
            Sair
          </Button>
        </div>
      </header>
      <main className="main-body">
        <div className="main-content">
          <LauncherUpdateFailure error={selfUpdate.error} />
          {catalog.isPending && !catalog.isError && <CatalogSkeleton />}
          {catalog.isError && (
            <div className="card catalog-alert text-sm text-danger" role="alert">
              <AlertTriangle size={16} aria-hidden="true" />
              <span>Não foi possível carregar o catálogo. Confira a internet e tente de novo.</span>
              <ExternalLink href={troubleshootingUrl('o-catalogo-nao-carrega')} className="text-xs">
                Como resolver
              </ExternalLink>
            </div>
          )}
          {catalog.data?.map((group) => (
            <BranchSection key={group.branch.customerCompanyBranchId} group={group} />
          ))}
          {catalog.data && catalog.data.length === 0 && (
            <p className="text-sm text-faint">Nenhuma filial vinculada a esta conta.</p>
          )}
        </div>
      </main>
    </div>
  );
}
