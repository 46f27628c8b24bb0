// The catalogue and the machine's local state, kept by the query cache for every view.

import { queryOptions, useQuery } from '@tanstack/react-query';
import { apiClient } from '../api/client';
import { localState } from '../bridge/commands';
import { uiQueryCache } from '../query/cache';
import { readCatalog } from './records';

export const REFRESH_INTERVAL_MS = 1_800_000;
export const URGENT_REFRESH_INTERVAL_MS = 60_000;
export const LOCAL_STATE_POLL_MS = 5_000;
export const UPTIME_TICK_MS = 1_000;
export const COPIED_SHOWN_MS = 1_500;

export const CATALOG_KEY = ['catalog'] as const;
export const LOCAL_STATE_KEY = ['local-state'] as const;
export const LAUNCHER_UPDATE_KEY = ['launcher-update'] as const;
export const HEARTBEAT_KEY = 'heartbeat';
export const installMutationKey = (app: string) => ['install', app] as const;

export async function fetchCatalog() {
  return readCatalog(await apiClient<unknown>('/me/catalog'));
}

const catalogQuery = queryOptions({
  queryKey: CATALOG_KEY,
  queryFn: fetchCatalog,
  refetchInterval: REFRESH_INTERVAL_MS,
  refetchIntervalInBackground: true,
  staleTime: REFRESH_INTERVAL_MS,
});

const localStateQuery = queryOptions({
  queryKey: LOCAL_STATE_KEY,
  queryFn: () => localState(),
  refetchInterval: LOCAL_STATE_POLL_MS,
  refetchIntervalInBackground: false,
});

export function useCatalogQuery() {
  return useQuery(catalogQuery);
}

export function useLocalStateQuery() {
  return useQuery(localStateQuery);
}

// Starts both queries before the catalogue is drawn (a returning user's session is known while
// the user's own record is still being asked for), so that its first frame already has them.
export function prefetchCatalogue(): void {
  void uiQueryCache.prefetchQuery(catalogQuery);
  void uiQueryCache.prefetchQuery(localStateQuery);
}
