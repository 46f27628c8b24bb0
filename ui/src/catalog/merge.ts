import type { LocalState } from '../bridge/records';
import type { CatalogItem, MergedItem } from './records';
import { isNewerVersion } from './version';

// Joins the catalogue's items with the machine's local state (none before its first answer).
export function mergeLocalState(items: readonly CatalogItem[], state: LocalState | null | undefined): MergedItem[] {
  if (!state) return items as MergedItem[];
  return items.map((item) => {
    const id = item.platform;
    const runtime = state.runtimes.find((r) => r.platform === id);
    const isRuntime = runtime !== undefined;
    const app = state.installed.find((a) => a.platform === id);
    const version = runtime && runtime.version !== null ? runtime.version : app?.version;
    if (version) {
      return {
        ...item,
        installedVersion: version,
        updateAvailable: isNewerVersion(item.latestVersion, version),
        running: app?.running ?? null,
        isRuntime,
      };
    }
    const { installedVersion: _v, updateAvailable: _u, ...rest } = item as MergedItem;
    return { ...rest, running: null, isRuntime };
  });
}

// Installed items first; the catalogue's order otherwise (Array.prototype.sort is stable).
export function installedFirst(items: readonly MergedItem[]): MergedItem[] {
  return [...items].sort((a, b) => Number(b.installedVersion !== undefined) - Number(a.installedVersion !== undefined));
}
