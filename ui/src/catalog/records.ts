// The catalogue the cloud answers for the signed-in account, one group per branch, and its
// reading. Only the keys below are read; a value of the wrong type refuses the answer, so that
// nothing but text ever reaches the views.

import type { ProcessInfo } from '../bridge/records';

export interface CatalogBranch {
  customerCompanyBranchId: string;
  name: string;
}

export interface CatalogItem {
  platform: string;
  displayName?: string | null;
  delivery: string;
  releaseId?: string | null;
  latestVersion: string;
  notes?: string | null;
}

export interface CatalogGroup {
  branch: CatalogBranch;
  items: CatalogItem[];
}

// A catalogue item after `mergeLocalState`.
export interface MergedItem extends CatalogItem {
  installedVersion?: string;
  updateAvailable?: boolean;
  running?: ProcessInfo | null;
  isRuntime?: boolean;
}

const UNREADABLE = 'catálogo ilegível';

function isObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function text(record: Record<string, unknown>, key: string): string {
  const value = record[key];
  if (typeof value !== 'string') throw new Error(`${UNREADABLE}: ${key}`);
  return value;
}

function optionalText(record: Record<string, unknown>, key: string): string | null | undefined {
  const value = record[key];
  if (value === undefined || value === null) return value;
  if (typeof value !== 'string') throw new Error(`${UNREADABLE}: ${key}`);
  return value;
}

function readItem(value: unknown): CatalogItem {
  if (!isObject(value)) throw new Error(UNREADABLE);
  const item: CatalogItem = {
    platform: text(value, 'platform'),
    delivery: text(value, 'delivery'),
    latestVersion: text(value, 'latestVersion'),
  };
  const displayName = optionalText(value, 'displayName');
  if (displayName !== undefined) item.displayName = displayName;
  const releaseId = optionalText(value, 'releaseId');
  if (releaseId !== undefined) item.releaseId = releaseId;
  const notes = optionalText(value, 'notes');
  if (notes !== undefined) item.notes = notes;
  return item;
}

export function readCatalog(value: unknown): CatalogGroup[] {
  if (!Array.isArray(value)) throw new Error(UNREADABLE);
  return value.map((group) => {
    if (!isObject(group) || !isObject(group.branch) || !Array.isArray(group.items)) throw new Error(UNREADABLE);
    return {
      branch: {
        customerCompanyBranchId: text(group.branch, 'customerCompanyBranchId'),
        name: text(group.branch, 'name'),
      },
      items: group.items.map(readItem),
    };
  });
}
