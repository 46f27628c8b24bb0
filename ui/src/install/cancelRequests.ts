// CancelRequests: how the user's cancel reaches a running install or download. Each run is a
// mutation of the query cache keyed [kind, platform] whose variables carry an AbortController
// of its own; the run checks the controller's signal at its checkpoints. The backend learns of
// the request through `cancel_install`, which sets the cancel flag of the command running under
// that app name.

import type { QueryClient } from '@tanstack/react-query';
import { cancelInstall } from '../bridge/commands';

export const CANCELLED_TEXT = 'cancelado pelo usuário';

// The variables every cancellable run carries: a new controller for each run, so that a cancel
// never reaches a later run.
export interface Cancellable {
  controller: AbortController;
}

function isCancellable(variables: unknown): variables is Cancellable {
  return (
    typeof variables === 'object' &&
    variables !== null &&
    (variables as Partial<Cancellable>).controller instanceof AbortController
  );
}

// The controllers of the pending runs on the platform, whatever their kind.
export function pendingRunsOn(client: QueryClient, platform: string): AbortController[] {
  return client
    .getMutationCache()
    .findAll({ status: 'pending', predicate: (mutation) => mutation.options.mutationKey?.[1] === platform })
    .map((mutation) => mutation.state.variables)
    .filter(isCancellable)
    .map((variables) => variables.controller);
}

// Aborts the runs, then asks the backend to cancel; a refusal ("nenhuma instalação de {} em
// andamento" when nothing runs under that name) is ignored, so this never fails.
export async function requestCancel(platform: string, runs: readonly AbortController[]): Promise<void> {
  for (const run of runs) run.abort();
  try {
    await cancelInstall(platform);
  } catch {
    // Nothing of that name runs in the backend: the aborted signals alone stop the runs.
  }
}

// The checkpoint: fails with "cancelado pelo usuário" once the run's signal is aborted.
export function throwIfCancelled(signal: AbortSignal): void {
  if (signal.aborted) throw new Error(CANCELLED_TEXT);
}

// A failure text means a cancellation when it holds "cancelado", whatever its source.
export function isCancellation(text: string): boolean {
  return text.includes('cancelado');
}
