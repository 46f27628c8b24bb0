// InstallFlow: installs or updates one managed catalogue item through the backend. Runtime
// packages go through `install_runtime`; apps wait for the runtime installs in flight and go
// through `install_release` with the release's plan. Each run is a mutation of the query cache
// keyed ["install", app id], by which cards and duties find the installs that are pending and
// the cancel control finds the controller of each.

import { useMutation } from '@tanstack/react-query';
import {
  ensureDiskSpace,
  installRelease,
  installRuntime,
  logLine,
  runtimePlatforms,
  runtimeTarget,
} from '../bridge/commands';
import { failureText } from '../bridge/pelto';
import type { InstallRequest, Outcome } from '../bridge/records';
import { CATALOG_KEY, installMutationKey, LOCAL_STATE_KEY } from '../catalog/queries';
import type { MergedItem } from '../catalog/records';
import { uiQueryCache } from '../query/cache';
import { isCancellation, throwIfCancelled, type Cancellable } from './cancelRequests';
import { fetchReleaseDownload, isSigned } from './releaseDownload';

export const NO_RELEASE_TEXT = 'release sem artefato publicado';
export const UNSIGNED_TEXT = 'esta versão foi publicada sem assinatura e não pode ser instalada';

export const RuntimeSucceededOutcome: Outcome = Object.freeze({
  status: 'succeeded',
  failedStep: null,
  error: null,
  backupId: null,
  recovery: [],
}) as Outcome;

export const CancelledOutcome: Outcome = Object.freeze({
  status: 'cancelled',
  failedStep: null,
  error: null,
  backupId: null,
  recovery: [],
}) as Outcome;

// The pending `install_runtime` calls of the whole page.
const RuntimeInstallsInFlight = new Set<Promise<unknown>>();

export type InstallItem = Pick<MergedItem, 'platform' | 'releaseId' | 'installedVersion'>;

// The variables of one run of the flow as a mutation.
export interface InstallRun extends Cancellable {
  item: InstallItem;
}

async function installSteps(item: InstallItem, branchId: string | null, signal: AbortSignal): Promise<Outcome> {
  const platform = item.platform;
  if (!item.releaseId) throw new Error(NO_RELEASE_TEXT);
  const isRuntime = (await runtimePlatforms()).includes(platform);
  const target = isRuntime ? await runtimeTarget() : 'any';
  const release = await fetchReleaseDownload(item.releaseId, target, branchId, 'bundle');
  await ensureDiskSpace(release.sizeBytes);
  if (!isSigned(release)) throw new Error(UNSIGNED_TEXT);
  throwIfCancelled(signal);

  if (isRuntime) {
    const call = installRuntime(platform, {
      version: release.version,
      releaseId: item.releaseId,
      url: release.url,
      sha256: release.sha256,
      signature: release.signature,
    });
    RuntimeInstallsInFlight.add(call);
    try {
      await call;
    } finally {
      RuntimeInstallsInFlight.delete(call);
    }
    await logLine(`instalar ${platform} ok (runtime)`);
    return RuntimeSucceededOutcome;
  }

  await Promise.allSettled([...RuntimeInstallsInFlight]);
  throwIfCancelled(signal);
  const request: InstallRequest = {
    app: platform,
    ...(item.installedVersion !== undefined ? { fromVersion: item.installedVersion } : {}),
    toVersion: release.version,
    steps: release.installSteps ?? [],
    releaseId: item.releaseId,
    url: release.url,
    sha256: release.sha256,
    signature: release.signature,
  };
  const outcome = await installRelease(request);
  await logLine(`instalar ${platform} — mutação terminou em ${outcome.status}`);
  return outcome;
}

// One run of the flow, which stops at its next checkpoint once `signal` is aborted. Answers the
// outcome (the backend's, the fixed runtime success, or `CancelledOutcome` for any failure that
// reads as a cancellation); fails with an error whose message is the failure text. The catalogue
// and the local state are fetched again at the end.
export async function runInstallFlow(
  item: InstallItem,
  branchId: string | null,
  signal: AbortSignal = new AbortController().signal,
): Promise<Outcome> {
  const platform = item.platform;
  await logLine(`instalar ${platform} — clicado`);
  try {
    return await installSteps(item, branchId, signal);
  } catch (error) {
    const text = failureText(error);
    if (isCancellation(text)) {
      await logLine(`instalar ${platform} — cancelado pela loja`);
      return CancelledOutcome;
    }
    await logLine(`instalar ${platform} FALHOU antes de terminar: ${text}`);
    throw new Error(text);
  } finally {
    void uiQueryCache.invalidateQueries({ queryKey: CATALOG_KEY });
    void uiQueryCache.invalidateQueries({ queryKey: LOCAL_STATE_KEY });
  }
}

// The flow as a mutation of the query cache, keyed ["install", key]. Cards use their item's
// platform as the key; the connector's automatic update uses "pelto-bravik". Each run is started
// with a controller of its own: `mutate({ item, controller: new AbortController() })`.
export function useInstallFlow(branchId: string | null, key: string) {
  return useMutation<Outcome, Error, InstallRun>({
    mutationKey: installMutationKey(key),
    mutationFn: ({ item, controller }) => runInstallFlow(item, branchId, controller.signal),
  });
}

// The filter of every pending install, whatever its app.
export const ANY_INSTALL = { mutationKey: ['install'] } as const;
