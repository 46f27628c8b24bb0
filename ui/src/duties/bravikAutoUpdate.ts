// BravikAutoUpdate: keeps the connector service `pelto-bravik` current without the user, one
// loop per branch section, whenever the backend's update gate allows it. A gate that postpones
// ("adiando") is asked again sooner, backing off 2, 4, 8, 16, then 30 min.

import { useQueryClient } from '@tanstack/react-query';
import { useEffect, useRef } from 'react';
import { bravikUpdateGate, logLine } from '../bridge/commands';
import { failureText } from '../bridge/pelto';
import type { Outcome, Veredito } from '../bridge/records';
import { REFRESH_INTERVAL_MS } from '../catalog/queries';
import type { MergedItem } from '../catalog/records';
import { ANY_INSTALL } from '../install/installFlow';

export const BRAVIK = 'pelto-bravik';
export const BRAVIK_FIRST_RUN_MS = 120_000;
export const BRAVIK_BACKOFF_BASE_MS = 120_000;

// The wait after the n-th "adiando" in a row (n from 1).
export function bravikBackoffMs(n: number): number {
  return Math.min(BRAVIK_BACKOFF_BASE_MS * 2 ** (n - 1), REFRESH_INTERVAL_MS);
}

// One run at a time across every branch's loop.
const shared = { inProgress: false };

export interface BravikLoopDeps {
  // Each read when a run starts, as things are at that moment.
  items(): readonly MergedItem[];
  install(item: MergedItem): Promise<Outcome | undefined>;
  pendingInstalls(): number;
  gate(installed: string | null, latest: string | null): Promise<Veredito>;
  log(line: string): Promise<void>;
  setTimer(run: () => void, ms: number): unknown;
  clearTimer(timer: unknown): void;
}

// Starts one loop; the returned function ends it: the pending timer is cleared and a run under
// way schedules no further one.
export function startBravikLoop(deps: BravikLoopDeps): () => void {
  let stopped = false;
  let timer: unknown = null;
  let postponed = 0;
  let failedVersion: string | null = null;

  const schedule = (ms: number) => {
    if (!stopped) timer = deps.setTimer(() => void run(), ms);
  };

  async function applyVerdict(item: MergedItem): Promise<number> {
    const installed = item.installedVersion ?? null;
    const latest = item.latestVersion;
    let verdict: Veredito;
    try {
      verdict = await deps.gate(installed, latest);
      if (verdict === null || typeof verdict !== 'object') throw new Error('veredito ilegível');
    } catch (error) {
      await deps.log(`auto-update ${BRAVIK}: gate falhou: ${failureText(error)}`);
      return REFRESH_INTERVAL_MS;
    }
    if (verdict.aplicar) {
      postponed = 0;
      await deps.log(`auto-update ${BRAVIK} ${installed} -> ${latest}: iniciando`);
      try {
        const outcome = await deps.install(item);
        if (outcome?.status !== 'succeeded') failedVersion = latest;
        await deps.log(`auto-update ${BRAVIK}: terminou em ${outcome?.status ?? 'desconhecido'}`);
      } catch (error) {
        failedVersion = latest;
        await deps.log(`auto-update ${BRAVIK} FALHOU: ${failureText(error)}`);
      }
      return REFRESH_INTERVAL_MS;
    }
    if (typeof verdict.motivo === 'string' && verdict.motivo.includes('adiando')) {
      postponed += 1;
      return bravikBackoffMs(postponed);
    }
    return REFRESH_INTERVAL_MS;
  }

  async function run(): Promise<void> {
    timer = null;
    let wait = REFRESH_INTERVAL_MS;
    try {
      const item = deps.items().find((i) => i.platform === BRAVIK && i.delivery === 'managed');
      if (
        item &&
        !shared.inProgress &&
        deps.pendingInstalls() === 0 &&
        item.updateAvailable === true &&
        item.latestVersion !== failedVersion
      ) {
        shared.inProgress = true;
        try {
          wait = await applyVerdict(item);
        } finally {
          shared.inProgress = false;
        }
      } else {
        postponed = 0;
      }
    } catch {
      // Nothing above throws by design; should it, the loop still goes on.
    } finally {
      schedule(wait);
    }
  }

  schedule(BRAVIK_FIRST_RUN_MS);
  return () => {
    stopped = true;
    if (timer !== null) deps.clearTimer(timer);
    timer = null;
  };
}

// The loop of one branch section, with the branch's merged items and its connector install.
export function useBravikAutoUpdate(items: readonly MergedItem[], install: (item: MergedItem) => Promise<Outcome>): void {
  const client = useQueryClient();
  const current = useRef({ items, install });
  current.current = { items, install };
  useEffect(
    () =>
      startBravikLoop({
        items: () => current.current.items,
        install: (item) => current.current.install(item),
        pendingInstalls: () => client.isMutating(ANY_INSTALL),
        gate: bravikUpdateGate,
        log: logLine,
        setTimer: (run, ms) => setTimeout(run, ms),
        clearTimer: (timer) => clearTimeout(timer as ReturnType<typeof setTimeout>),
      }),
    [client],
  );
}
