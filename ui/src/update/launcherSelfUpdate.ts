// LauncherSelfUpdate: the launcher's own update. One shared check of the self-updater (query
// "launcher-update") and, per view, the apply of an offer: download (the self-updater verifies
// the package's signature there), stop every app, install, restart the process.
//
// The shop's apps are never left down by it: nothing is stopped before the download and its
// signature check have passed, and when the install or the restart fails after the apps were
// stopped, the apps that were stopped are started again before the failure is shown.

import { useIsMutating, useQuery, useQueryClient, type QueryClient } from '@tanstack/react-query';
import { useCallback, useEffect, useRef, useState } from 'react';
import { logLine, startApp, stopAllApps } from '../bridge/commands';
import { restartProcess, updaterCheck, updaterDownload, updaterInstall, type UpdateOffer } from '../bridge/framework';
import { failureText } from '../bridge/pelto';
import { LAUNCHER_UPDATE_KEY, REFRESH_INTERVAL_MS, URGENT_REFRESH_INTERVAL_MS } from '../catalog/queries';
import { isNewerVersion } from '../catalog/version';
import { ANY_INSTALL } from '../install/installFlow';
import { uiQueryCache } from '../query/cache';
import { useMustUpdate } from '../session/mustUpdateStore';
import { LAUNCHER_VERSION } from '../settings';

// Where the forced-update screen sends the user after a failed automatic update.
export const DOWNLOAD_SITE_HOST = 'usepelto.com';

// How long until the next check: none while an offer is known, 60 s under must-update, else
// 30 min.
export function updateCheckInterval(offer: UpdateOffer | null | undefined, mustUpdate: boolean): number | false {
  if (offer) return false;
  return mustUpdate ? URGENT_REFRESH_INTERVAL_MS : REFRESH_INTERVAL_MS;
}

function isOffer(value: unknown): value is UpdateOffer {
  if (value === null || typeof value !== 'object') return false;
  const { rid, version } = value as Record<string, unknown>;
  return typeof rid === 'number' && typeof version === 'string';
}

// Only a strictly newer launcher than this one is an offer; anything else counts as none.
export function acceptedOffer(value: unknown): UpdateOffer | null {
  return isOffer(value) && isNewerVersion(value.version, LAUNCHER_VERSION) ? value : null;
}

// The check: the self-updater's offer, or null. Never fails: a failed check is logged and
// counts as no update, so polling goes on.
export async function checkLauncherUpdate(): Promise<UpdateOffer | null> {
  let answer: unknown;
  try {
    answer = await updaterCheck();
  } catch (error) {
    await logLine(`launcher-update FALHOU: ${failureText(error)}`);
    return null;
  }
  if (answer === null || answer === undefined) {
    await logLine('launcher-update: em dia');
    return null;
  }
  const offer = acceptedOffer(answer);
  if (!offer) {
    const version = isOffer(answer) ? answer.version : 'ilegível';
    await logLine(`launcher-update: versão ${version} não é mais nova que ${LAUNCHER_VERSION}; ignorada`);
    return null;
  }
  await logLine(`launcher-update: versão ${offer.version} disponível`);
  return offer;
}

// Resolves once no install of `InstallFlow` is pending (at once when none is).
export function untilNoInstallPending(client: QueryClient = uiQueryCache): Promise<void> {
  if (client.isMutating(ANY_INSTALL) === 0) return Promise.resolve();
  return new Promise((resolve) => {
    const unsubscribe = client.getMutationCache().subscribe(() => {
      if (client.isMutating(ANY_INSTALL) === 0) {
        unsubscribe();
        resolve();
      }
    });
  });
}

function textList(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string') : [];
}

// Starts again, one after the other, the apps that the update stopped; a start that fails is
// logged by the backend and does not keep the others down.
async function startAgain(stopped: readonly string[]): Promise<void> {
  if (stopped.length === 0) return;
  await logLine(`launcher-update: atualização não terminou, iniciando de novo — ${stopped.join(', ')}`);
  for (const name of stopped) {
    try {
      await startApp(name);
    } catch {
      // The backend has logged "start {} FALHOU: …".
    }
  }
}

// One apply of an offer. Fails with the failing step's error; a restart that works never
// returns (the process ends).
export async function applyLauncherUpdate(offer: UpdateOffer, client: QueryClient = uiQueryCache): Promise<void> {
  await updaterDownload(offer.rid);
  await logLine(`launcher-update: ${offer.version} baixada`);
  // An install that began while the package downloaded ends before anything is stopped.
  await untilNoInstallPending(client);
  const stopped = textList(await stopAllApps());
  await logLine(`launcher-update: parados para atualizar — ${stopped.length > 0 ? stopped.join(', ') : 'nada rodando'}`);
  try {
    await updaterInstall(offer.rid);
    await restartProcess();
  } catch (error) {
    await startAgain(stopped);
    throw error;
  }
}

// The apply running in this page, shared by every view: a second view that applies meanwhile
// waits for that one instead of stopping the apps a second time.
let applyInFlight: Promise<void> | null = null;

function applyOnce(offer: UpdateOffer, client: QueryClient): Promise<void> {
  if (!applyInFlight) {
    const run = applyLauncherUpdate(offer, client).finally(() => {
      if (applyInFlight === run) applyInFlight = null;
    });
    applyInFlight = run;
  }
  return applyInFlight;
}

export type ApplyState = 'idle' | 'running' | 'succeeded' | 'failed';

export interface LauncherSelfUpdate {
  update: UpdateOffer | null;
  mustUpdate: boolean;
  isChecking: boolean;
  isInstalling: boolean;
  isBlocked: boolean;
  error: string | null;
  install(): void;
}

export function useLauncherUpdateCheck() {
  const mustUpdate = useMustUpdate();
  return useQuery({
    queryKey: LAUNCHER_UPDATE_KEY,
    queryFn: checkLauncherUpdate,
    staleTime: REFRESH_INTERVAL_MS,
    refetchInterval: (query) => updateCheckInterval(query.state.data, mustUpdate),
    refetchIntervalInBackground: true,
    retry: false,
  });
}

export function useLauncherSelfUpdate(): LauncherSelfUpdate {
  const client = useQueryClient();
  const mustUpdate = useMustUpdate();
  const check = useLauncherUpdateCheck();
  const update = check.data ?? null;
  const isBlocked = useIsMutating(ANY_INSTALL) > 0;
  const [state, setState] = useState<ApplyState>('idle');
  const [error, setError] = useState<string | null>(null);
  const running = useRef(false);

  const start = useCallback(
    (offer: UpdateOffer) => {
      if (running.current) return;
      running.current = true;
      setState('running');
      setError(null);
      applyOnce(offer, client)
        .then(
          () => setState('succeeded'),
          (failure: unknown) => {
            setError(failureText(failure));
            setState('failed');
          },
        )
        .finally(() => {
          running.current = false;
        });
    },
    [client],
  );

  // Under must-update the apply starts by itself, once, as soon as an offer is known and no
  // install is pending; a failed automatic apply is not started again.
  useEffect(() => {
    if (mustUpdate && update && !isBlocked && state === 'idle') start(update);
  }, [mustUpdate, update, isBlocked, state, start]);

  const install = useCallback(() => {
    if (update && client.isMutating(ANY_INSTALL) === 0) start(update);
  }, [update, client, start]);

  return {
    update,
    mustUpdate,
    isChecking: check.isFetching,
    isInstalling: state === 'running',
    isBlocked,
    error,
    install,
  };
}
