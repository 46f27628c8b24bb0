// UiQueryCache: the UI's one query cache. Queries are served from the cache for 30 s; a failed
// query is tried again twice (1 s, then 2 s) unless the cloud answered below 500; mutations are
// never retried.

import { QueryClient } from '@tanstack/react-query';
import { ApiError } from '../api/errors';

export const STALE_TIME_MS = 30_000;
export const MAX_RETRIES = 2;

export function shouldRetry(failureCount: number, error: unknown): boolean {
  if (error instanceof ApiError && error.status < 500) return false;
  return failureCount < MAX_RETRIES;
}

export const uiQueryCache = new QueryClient({
  defaultOptions: {
    queries: {
      staleTime: STALE_TIME_MS,
      retry: shouldRetry,
    },
    mutations: {
      retry: false,
    },
  },
});
