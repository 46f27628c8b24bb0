// Progress of the backend's downloads, as the "download-progress" event reports it.

import { useEffect, useState } from 'react';
import { listen } from '../bridge/pelto';
import type { DownloadProgress } from '../bridge/records';

export const DOWNLOAD_PROGRESS_EVENT = 'download-progress';

// A size for people: megabytes with one decimal from 1 MiB up, else whole kilobytes (at least 1).
export function formatSize(bytes: number): string {
  const mb = bytes / 1048576;
  if (mb >= 1) return `${mb.toFixed(1)} MB`;
  return `${Math.max(1, Math.round(bytes / 1024))} KB`;
}

// The share downloaded, in whole percent up to 100; none while the total is unknown or 0.
export function progressPercent(progress: Pick<DownloadProgress, 'downloaded' | 'total'>): number | null {
  const { downloaded, total } = progress;
  if (total === null || total === undefined || total === 0) return null;
  return Math.min(100, Math.round((downloaded / total) * 100));
}

// The caption under a progress bar (no progress yet: "Preparando…").
export function progressCaption(progress: Pick<DownloadProgress, 'downloaded' | 'total'> | null): string {
  if (!progress) return 'Preparando…';
  const percent = progressPercent(progress);
  if (percent === 100) return 'Concluindo…';
  let caption = formatSize(progress.downloaded);
  if (percent !== null && progress.total) caption += ` de ${formatSize(progress.total)} · ${percent}%`;
  return caption;
}

function isProgress(value: unknown): value is DownloadProgress {
  if (value === null || typeof value !== 'object') return false;
  const p = value as Record<string, unknown>;
  return (
    typeof p.platform === 'string' &&
    typeof p.downloaded === 'number' &&
    (p.total === null || p.total === undefined || typeof p.total === 'number')
  );
}

// DownloadProgressWatch: the latest progress of the platform from any download, or none; cleared
// when the platform changes and whenever `active` turns false.
export function useDownloadProgressWatch(platform: string, active: boolean): DownloadProgress | null {
  const [latest, setLatest] = useState<DownloadProgress | null>(null);

  useEffect(() => {
    let current = true;
    setLatest(null);
    const stop = listen<unknown>(DOWNLOAD_PROGRESS_EVENT, (payload) => {
      if (current && isProgress(payload) && payload.platform === platform) setLatest(payload);
    });
    return () => {
      current = false;
      stop();
    };
  }, [platform]);

  useEffect(() => {
    if (!active) setLatest(null);
  }, [active]);

  return latest;
}
