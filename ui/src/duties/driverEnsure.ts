// DriverEnsureHandler: answers the connector service's driver requests, which the backend
// forwards as "driver:ensure" {package, target}. The driver's release is found in the catalogue,
// its download address asked of the cloud, and the package handed to `install_driver`; any
// failure is logged and reported back through `driver_failed`.

import { useQueryClient, type QueryClient } from '@tanstack/react-query';
import { useEffect } from 'react';
import { driverFailed, installDriver, logLine } from '../bridge/commands';
import { failureText, listen } from '../bridge/pelto';
import type { DriverEnsure } from '../bridge/records';
import { CATALOG_KEY, fetchCatalog } from '../catalog/queries';
import type { CatalogGroup } from '../catalog/records';
import { fetchReleaseDownload } from '../install/releaseDownload';

export const DRIVER_EVENT = 'driver:ensure';
export const DRIVER_ITEM_PREFIX = 'pelto-bravik-driver-';

// The name (before the first "@") and the requested version (after it, up to a further "@").
export function splitDriverPackage(pkg: string): { name: string; version: string } {
  const at = pkg.indexOf('@');
  if (at < 0) return { name: pkg, version: '' };
  return { name: pkg.slice(0, at), version: pkg.slice(at + 1).split('@')[0]! };
}

function readRequest(payload: unknown): DriverEnsure | null {
  if (payload === null || typeof payload !== 'object') return null;
  const { package: pkg, target } = payload as Record<string, unknown>;
  return typeof pkg === 'string' && typeof target === 'string' ? { package: pkg, target } : null;
}

// The catalogue as the cache holds it, of any age; fetched only when the cache has none.
function catalog(client: QueryClient): Promise<CatalogGroup[]> {
  return client.ensureQueryData({ queryKey: CATALOG_KEY, queryFn: fetchCatalog });
}

async function installFromCloud(client: QueryClient, { package: pkg, target }: DriverEnsure): Promise<void> {
  const { name, version } = splitDriverPackage(pkg);
  const platform = DRIVER_ITEM_PREFIX + name;
  const item = (await catalog(client)).flatMap((group) => group.items).find((i) => i.platform === platform);
  if (!item?.releaseId) throw new Error(`o cloud não publicou o driver ${name} para esta conta`);
  const release = await fetchReleaseDownload(item.releaseId, target, null, 'bundle');
  if (release.version !== version) {
    throw new Error(`o cloud tem ${release.version} do driver ${name}, o bravik pediu ${version}`);
  }
  await installDriver(pkg, target, release.url, release.sha256, release.signature);
}

// Handles one event; never fails. A payload without the two texts cannot be answered and is
// dropped (the backend's job runs out on its own).
export async function handleDriverEnsure(client: QueryClient, payload: unknown): Promise<void> {
  const request = readRequest(payload);
  if (!request) return;
  try {
    await installFromCloud(client, request);
  } catch (error) {
    await logLine(`driver ${request.package} ${request.target} FALHOU: ${failureText(error)}`);
    try {
      await driverFailed(request.package, request.target);
    } catch {
      // The connector asks again; its job runs out on its own.
    }
  }
}

// Listens while the view that uses it shows; events are handled as they come, several at once.
export function useDriverEnsureHandler(): void {
  const client = useQueryClient();
  useEffect(() => listen<unknown>(DRIVER_EVENT, (payload) => void handleDriverEnsure(client, payload)), [client]);
}
