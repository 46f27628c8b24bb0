// The cloud's download address, checksum, signature and install plan of one release.

import { apiClient } from '../api/client';
import { failureText } from '../bridge/pelto';
import { logLine } from '../bridge/commands';

export interface ReleaseDownload {
  version: string;
  sizeBytes: number;
  url: string;
  sha256: string;
  signature?: string | null;
  installSteps?: unknown[] | null;
}

export type ReleaseKind = 'bundle' | 'apk';

export function isSigned(answer: Pick<ReleaseDownload, 'signature'>): boolean {
  return typeof answer.signature === 'string' && answer.signature !== '';
}

// GET /me/releases/{releaseId}/download with `target`, `kind` and, when given, the branch. Logs the
// request, the answer and a failure; fails with the cloud client's error.
export async function fetchReleaseDownload(
  releaseId: string,
  target = 'any',
  branchId: string | null = null,
  kind: ReleaseKind = 'bundle',
): Promise<ReleaseDownload> {
  const query = new URLSearchParams({ target, kind });
  if (branchId) query.append('customerCompanyBranchId', branchId);
  await logLine(`download ${releaseId} target=${target} kind=${kind} — pedindo ao cloud…`);
  try {
    // The id is one path segment: encoded, so that no id can reach another route.
    const answer = await apiClient<ReleaseDownload>(
      `/me/releases/${encodeURIComponent(releaseId)}/download?${query.toString()}`,
    );
    await logLine(
      `download ${releaseId} — cloud respondeu ${answer.version}, ${answer.sizeBytes} bytes, assinatura ${isSigned(answer) ? 'presente' : 'AUSENTE'}`,
    );
    return answer;
  } catch (error) {
    await logLine(`download ${releaseId} FALHOU: ${failureText(error)}`);
    throw error;
  }
}
