// The branch duties' rules: the heartbeat body, the driver package's name and version, and the
// connector's automatic update loop with its back-off, on a controllable clock.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { LocalState, Outcome, Veredito } from '../../src/bridge/records';
import type { MergedItem } from '../../src/catalog/records';
import { bravikBackoffMs, startBravikLoop, type BravikLoopDeps } from '../../src/duties/bravikAutoUpdate';
import { splitDriverPackage } from '../../src/duties/driverEnsure';
import { machineHeartbeat } from '../../src/duties/heartbeat';
import { RUNNING_VERSION } from '../versions.mjs';

describe('MachineHeartbeat', () => {
  it('is built from the branch, the local state and the launcher version, keys in order, nulls kept', () => {
    const installed = [
      {
        platform: 'pelto-sarn',
        version: '2.4.0',
        releaseId: null,
        installedAt: '2026-01-01T00:00:00+00:00',
        running: { pid: 42, startedAt: '2026-01-01T00:00:00+00:00', url: null },
      },
    ];
    const state: LocalState = {
      machineId: 'maquina-1',
      customerCompanyBranchId: 'outra-filial',
      specs: { os: 'linux', osVersion: null, arch: 'x86_64', cpuCores: null, memoryMb: 8000, diskFreeMb: null },
      installed,
      runtimes: [{ platform: 'pelto-node', version: '22.12.0' }],
    };
    const body = machineHeartbeat('filial-centro', state);
    expect(JSON.stringify(body)).toBe(
      JSON.stringify({
        customerCompanyBranchId: 'filial-centro',
        machineId: 'maquina-1',
        launcherVersion: RUNNING_VERSION,
        os: 'linux',
        osVersion: null,
        arch: 'x86_64',
        cpuCores: null,
        memoryMb: 8000,
        diskFreeMb: null,
        installedApps: installed,
      }),
    );
  });
});

describe('driver package', () => {
  it.each([
    ['name and version', 'epson@2.1.0', 'epson', '2.1.0'],
    ['a further "@" ends the version', 'epson@2.1.0@x', 'epson', '2.1.0'],
    ['no "@": no version', 'epson', 'epson', ''],
    ['an empty version', 'epson@', 'epson', ''],
  ])('%s', (_name, pkg, name, version) => {
    expect(splitDriverPackage(pkg)).toEqual({ name, version });
  });
});

const MIN = 60_000;
const postpone: Veredito = { aplicar: false, motivo: 'bravik ocupado (imprimindo ou em cobrança), adiando' };
const apply: Veredito = { aplicar: true, motivo: 'versão nova e bravik livre em duas leituras, atualizando' };
const noNews: Veredito = { aplicar: false, motivo: 'sem versão nova' };
const outcome = (status: Outcome['status']): Outcome => ({ status, failedStep: null, error: null, backupId: null, recovery: [] });

function bravik(installed: string, latest: string, extra: Partial<MergedItem> = {}): MergedItem {
  return {
    platform: 'pelto-bravik',
    delivery: 'managed',
    releaseId: `rel-pelto-bravik-${latest}`,
    latestVersion: latest,
    installedVersion: installed,
    updateAvailable: installed !== latest,
    ...extra,
  };
}

// A loop on the fake clock: `verdicts` answer the gate in turn (the last one repeats); the
// gate's calls are recorded with the minute they came at.
function loop(options: {
  items?: () => MergedItem[];
  verdicts?: Array<Veredito | Error>;
  install?: (item: MergedItem) => Promise<Outcome | undefined>;
  pending?: () => number;
  gateMs?: number;
}) {
  const gateCalls: Array<{ at: number; installed: string | null; latest: string | null }> = [];
  const logs: string[] = [];
  const installs: string[] = [];
  const verdicts = [...(options.verdicts ?? [postpone])];
  const start = Date.now();
  const deps: BravikLoopDeps = {
    items: options.items ?? (() => [bravik('1.8.0', '1.8.2')]),
    install: async (item) => {
      installs.push(item.latestVersion);
      return (options.install ?? (async () => outcome('succeeded')))(item);
    },
    pendingInstalls: options.pending ?? (() => 0),
    gate: async (installed, latest) => {
      gateCalls.push({ at: (Date.now() - start) / MIN, installed, latest });
      if (options.gateMs) await new Promise((r) => setTimeout(r, options.gateMs));
      const next = verdicts.length > 1 ? verdicts.shift()! : verdicts[0]!;
      if (next instanceof Error) throw next;
      return next;
    },
    log: async (line) => {
      logs.push(line);
    },
    setTimer: (run, ms) => setTimeout(run, ms),
    clearTimer: (timer) => clearTimeout(timer as ReturnType<typeof setTimeout>),
  };
  const stop = startBravikLoop(deps);
  return { stop, gateCalls, logs, installs, at: () => gateCalls.map((c) => c.at) };
}

describe('connector automatic update', () => {
  const stops: Array<() => void> = [];
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    while (stops.length) stops.pop()!();
    vi.useRealTimers();
  });
  const run = (options: Parameters<typeof loop>[0]) => {
    const l = loop(options);
    stops.push(l.stop);
    return l;
  };
  const minutes = (m: number) => vi.advanceTimersByTimeAsync(m * MIN);

  it.each([
    [1, 2],
    [2, 4],
    [3, 8],
    [4, 16],
    [5, 30],
    [6, 30],
  ])('the wait after "adiando" number %i is %i min', (n, m) => {
    expect(bravikBackoffMs(n)).toBe(m * MIN);
  });

  it('asks the gate 2 min after the section shows, then backs off 2, 4, 8, 16, 30, 30 min', async () => {
    const l = run({});
    await minutes(1.99);
    expect(l.gateCalls).toEqual([]);
    await minutes(0.02 + 2 + 4 + 8 + 16 + 30 + 30);
    expect(l.at()).toEqual([2, 4, 8, 16, 32, 62, 92]);
    expect(l.gateCalls[0]).toMatchObject({ installed: '1.8.0', latest: '1.8.2' });
    expect(l.logs).toEqual([]);
  });

  it('a verdict that lets the update run resets the back-off, and logs the install', async () => {
    const l = run({ verdicts: [postpone, postpone, apply, postpone] });
    await minutes(2 + 2 + 4 + 30 + 2);
    expect(l.at()).toEqual([2, 4, 8, 38, 40]);
    expect(l.installs).toEqual(['1.8.2']);
    expect(l.logs).toEqual(['auto-update pelto-bravik 1.8.0 -> 1.8.2: iniciando', 'auto-update pelto-bravik: terminou em succeeded']);
  });

  it('a run with nothing to do resets the back-off', async () => {
    let updateShown = true;
    const l = run({
      items: () => [bravik('1.8.0', '1.8.2', { updateAvailable: updateShown })],
      verdicts: [postpone],
    });
    await minutes(2 + 2); // two postponed: the next wait would be 4 min
    updateShown = false;
    await minutes(4); // finds nothing to do: count back to 0, next in 30 min
    updateShown = true;
    await minutes(30 + 2);
    expect(l.at()).toEqual([2, 4, 38, 40]);
  });

  it('another verdict changes neither the count nor the wait', async () => {
    const l = run({ verdicts: [postpone, noNews, postpone] });
    await minutes(2 + 2 + 30 + 4);
    expect(l.at()).toEqual([2, 4, 34, 38]);
  });

  it.each([
    ['rolled_back', async () => outcome('rolled_back'), 'auto-update pelto-bravik: terminou em rolled_back'],
    ['failed', async () => outcome('failed'), 'auto-update pelto-bravik: terminou em failed'],
    ['cancelled', async () => outcome('cancelled'), 'auto-update pelto-bravik: terminou em cancelled'],
    ['no outcome', async () => undefined, 'auto-update pelto-bravik: terminou em desconhecido'],
    [
      'a failed install operation',
      async () => {
        throw new Error('release sem artefato publicado');
      },
      'auto-update pelto-bravik FALHOU: release sem artefato publicado',
    ],
  ])('an install ending %s blocks that version until a newer one is published', async (_name, install, line) => {
    let latest = '1.8.2';
    const l = run({ items: () => [bravik('1.8.0', latest)], verdicts: [apply], install });
    await minutes(2 + 30 + 30);
    expect(l.installs).toEqual(['1.8.2']);
    expect(l.logs).toEqual(['auto-update pelto-bravik 1.8.0 -> 1.8.2: iniciando', line]);
    latest = '1.8.3';
    await minutes(30);
    expect(l.installs).toEqual(['1.8.2', '1.8.3']);
  });

  it('a failed gate call is logged and waits 30 min, count unchanged', async () => {
    const l = run({ verdicts: [postpone, new Error('bravik_update_gate: HOME não está definida'), postpone] });
    await minutes(2 + 2 + 30 + 4);
    expect(l.at()).toEqual([2, 4, 34, 38]);
    expect(l.logs).toEqual(['auto-update pelto-bravik: gate falhou: bravik_update_gate: HOME não está definida']);
  });

  it('waits while any install is pending, and asks nothing without a managed connector item', async () => {
    let pending = 1;
    const l = run({ pending: () => pending });
    await minutes(2 + 30);
    expect(l.gateCalls).toEqual([]);
    pending = 0;
    await minutes(30);
    expect(l.at()).toEqual([62]);
    const none = run({ items: () => [bravik('1.8.0', '1.8.2', { delivery: 'download' })] });
    await minutes(62);
    expect(none.gateCalls).toEqual([]);
  });

  it('two branch loops never ask the gate at once', async () => {
    const a = run({ gateMs: 10_000 });
    const b = run({ gateMs: 10_000 });
    await minutes(2);
    expect(a.gateCalls.length + b.gateCalls.length).toBe(1);
    await minutes(1);
    // The one that was turned away tries again after 30 min; the other backs off.
    expect(a.gateCalls.length + b.gateCalls.length).toBe(1);
  });

  it('ends with its section: no timer stays, a run under way schedules no further one', async () => {
    const l = run({ gateMs: 10_000 });
    await minutes(2);
    expect(l.gateCalls.length).toBe(1);
    l.stop();
    await minutes(120);
    expect(l.gateCalls.length).toBe(1);
    expect(vi.getTimerCount()).toBe(0);
  });
});
