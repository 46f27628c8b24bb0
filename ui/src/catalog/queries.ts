// The catalogue and the machine's local state, kept by the query cache for every view.

import { useQuery } from '@tanstack/react-query';
import { apiClient } from '../api/client';
import { localState } from '../bridge/commands';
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

export function useCatalogQuery() {
  return useQuery({
    queryKey: CATALOG_KEY,
    queryFn: fetchCatalog,
    refetchInterval: REFRESH_INTERVAL_MS,
    refetchIntervalInBackground: true,
    staleTime: REFRESH_INTERVAL_MS,
  });
}

export function useLocalStateQuery() {
  return useQuery({
    queryKey: LOCAL_STATE_KEY,
    queryFn: () => localState(),
    refetchInterval: LOCAL_STATE_POLL_MS,
    refetchIntervalInBackground: false,
  });
}
