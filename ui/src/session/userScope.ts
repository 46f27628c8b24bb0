// Everything that belongs to the signed-in user and must go when they sign out: the query cache
// and the stores that register here. Signing out, a failed token refresh and a failed restore
// all end in `resetUserScope`, so the next user never sees the previous account's data.

import { uiQueryCache } from '../query/cache';

const resets = new Set<() => void>();

// Registers the reset of a per-user store; returns the function that removes it.
export function registerUserScopedReset(reset: () => void): () => void {
  resets.add(reset);
  return () => resets.delete(reset);
}

export function resetUserScope(): void {
  void uiQueryCache.cancelQueries();
  uiQueryCache.clear();
  for (const reset of resets) {
    try {
      reset();
    } catch {
      // One store failing to reset must not keep the others' data.
    }
  }
}
