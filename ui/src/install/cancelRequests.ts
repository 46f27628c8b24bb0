// CancelRequests: the platforms whose running install or download the user asked to cancel, for
// the whole page. The flows read the mark only at their checkpoints; the backend learns of the
// request through `cancel_install`, which sets the cancel flag of the command running under that
// app name.

import { cancelInstall } from '../bridge/commands';

export const CANCELLED_TEXT = 'cancelado pelo usuário';

const requested = new Set<string>();

// Marks the platform, then asks the backend to cancel; a refusal ("nenhuma instalação de {} em
// andamento" when nothing runs under that name) is ignored, so this never fails.
export async function requestCancel(platform: string): Promise<void> {
  requested.add(platform);
  try {
    await cancelInstall(platform);
  } catch {
    // Nothing of that name runs in the backend: the UI mark alone stops the flow.
  }
}

export function clearCancel(platform: string): void {
  requested.delete(platform);
}

// The checkpoint: fails with "cancelado pelo usuário" when the platform is marked.
export function throwIfCancelled(platform: string): void {
  if (requested.has(platform)) throw new Error(CANCELLED_TEXT);
}

// A failure text means a cancellation when it holds "cancelado", whatever its source.
export function isCancellation(text: string): boolean {
  return text.includes('cancelado');
}
