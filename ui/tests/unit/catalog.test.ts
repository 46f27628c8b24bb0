import { describe, expect, it } from 'vitest';
import type { LocalState } from '../../src/bridge/records';
import { appDocsUrl, appKindOf, displayNameOf } from '../../src/catalog/knownApps';
import { installedFirst, mergeLocalState } from '../../src/catalog/merge';
import { readCatalog, type CatalogItem } from '../../src/catalog/records';
import { countsLine, splitByKind } from '../../src/screens/BranchSection';
import { DOCS_BASE_URL, troubleshootingUrl, usbGuideUrl } from '../../src/theme/links';

const item = (platform: string, extra: Partial<CatalogItem> = {}): CatalogItem => ({
  platform,
  delivery: 'managed',
  releaseId: `rel-${platform}`,
  latestVersion: '2.0.0',
  ...extra,
});

const running = { pid: 42, startedAt: '2026-01-01T00:00:00+00:00', url: 'http://192.168.0.2:8080' };

function state(partial: Partial<LocalState>): LocalState {
  return {
    machineId: 'm-1',
    customerCompanyBranchId: null,
    specs: { os: 'linux', osVersion: '12', arch: 'x86_64', cpuCores: 4, memoryMb: 8000, diskFreeMb: 1000 },
    installed: [],
    runtimes: [
      { platform: 'pelto-postgres', version: null },
      { platform: 'pelto-node', version: null },
    ],
    ...partial,
  };
}

describe('mergeLocalState', () => {
  it('leaves the items as the catalogue gives them before the first local state', () => {
    const items = [item('pelto-sarn'), item('pelto-node')];
    expect(mergeLocalState(items, undefined)).toEqual(items);
    expect(mergeLocalState(items, null)).toEqual(items);
  });

  const cases: Array<{ name: string; items: CatalogItem[]; state: LocalState; expected: object[] }> = [
    {
      name: 'an installed, running app with an update',
      items: [item('pelto-sarn')],
      state: state({
        installed: [{ platform: 'pelto-sarn', version: '1.9.0', releaseId: null, installedAt: null, running }],
      }),
      expected: [{ platform: 'pelto-sarn', installedVersion: '1.9.0', updateAvailable: true, running, isRuntime: false }],
    },
    {
      name: 'an installed app at the latest version, stopped',
      items: [item('pelto-sarn')],
      state: state({
        installed: [{ platform: 'pelto-sarn', version: '2.0.0', releaseId: 'r', installedAt: null, running: null }],
      }),
      expected: [{ installedVersion: '2.0.0', updateAvailable: false, running: null, isRuntime: false }],
    },
    {
      name: 'a runtime not installed: no version, no app',
      items: [item('pelto-postgres')],
      state: state({}),
      expected: [{ platform: 'pelto-postgres', running: null, isRuntime: true }],
    },
    {
      name: 'an installed runtime takes the runtime version and never runs',
      items: [item('pelto-node', { latestVersion: '22.12.0' })],
      state: state({
        runtimes: [
          { platform: 'pelto-postgres', version: null },
          { platform: 'pelto-node', version: '20.1.0' },
        ],
        installed: [{ platform: 'pelto-node', version: '1.0.0', releaseId: null, installedAt: null, running }],
      }),
      expected: [{ installedVersion: '20.1.0', updateAvailable: true, running, isRuntime: true }],
    },
    {
      name: 'a runtime with a null version falls back to an app entry',
      items: [item('pelto-node')],
      state: state({
        installed: [{ platform: 'pelto-node', version: '1.0.0', releaseId: null, installedAt: null, running: null }],
      }),
      expected: [{ installedVersion: '1.0.0', isRuntime: true }],
    },
    {
      name: 'an empty local version counts as not installed',
      items: [item('pelto-sarn')],
      state: state({ installed: [{ platform: 'pelto-sarn', version: '', releaseId: null, installedAt: null, running }] }),
      expected: [{ platform: 'pelto-sarn', running: null, isRuntime: false }],
    },
    {
      name: 'the first of two entries with the same id wins',
      items: [item('pelto-sarn')],
      state: state({
        installed: [
          { platform: 'pelto-sarn', version: '1.0.0', releaseId: null, installedAt: null, running: null },
          { platform: 'pelto-sarn', version: '3.0.0', releaseId: null, installedAt: null, running },
        ],
      }),
      expected: [{ installedVersion: '1.0.0', updateAvailable: true, running: null }],
    },
  ];
  it.each(cases)('$name', ({ items, state: s, expected }) => {
    const merged = mergeLocalState(items, s);
    expect(merged).toHaveLength(expected.length);
    merged.forEach((m, i) => expect(m).toMatchObject(expected[i] as object));
    if (!('installedVersion' in (expected[0] as object))) {
      expect(merged[0]).not.toHaveProperty('installedVersion');
      expect(merged[0]).not.toHaveProperty('updateAvailable');
    }
  });

  it('puts installed items first and keeps the catalogue order within each group', () => {
    const items = ['a', 'b', 'c', 'd', 'e'].map((id) => item(`pelto-${id}`));
    const local = state({
      installed: ['pelto-d', 'pelto-b'].map((platform) => ({
        platform,
        version: '1.0.0',
        releaseId: null,
        installedAt: null,
        running: null,
      })),
    });
    expect(installedFirst(mergeLocalState(items, local)).map((i) => i.platform)).toEqual([
      'pelto-b',
      'pelto-d',
      'pelto-a',
      'pelto-c',
      'pelto-e',
    ]);
  });
});

describe('kinds, lists and counts', () => {
  it('lists runtimes under "Nesta máquina" until the local state arrives, then under "Dependências"', () => {
    const items = [item('pelto-sarn'), item('pelto-quillet'), item('pelto-node'), item('pelto-tamsel', { delivery: 'download' })];
    const before = splitByKind(mergeLocalState(items, undefined));
    expect(before.machine.map((i) => i.platform)).toEqual(['pelto-sarn', 'pelto-quillet', 'pelto-node']);
    const after = splitByKind(mergeLocalState(items, state({})));
    expect(after.machine.map((i) => i.platform)).toEqual(['pelto-sarn', 'pelto-quillet']);
    expect(after.runtimes.map((i) => i.platform)).toEqual(['pelto-node']);
    expect(after.android.map((i) => i.platform)).toEqual(['pelto-tamsel']);
  });

  const kinds: Array<[string, CatalogItem, boolean | undefined, string]> = [
    ['download delivery is android, also for a runtime id', item('pelto-node', { delivery: 'download' }), true, 'android'],
    ['a runtime', item('pelto-postgres'), true, 'runtime'],
    ['a front end', item('pelto-oldra'), false, 'frontend'],
    ['any other managed app', item('pelto-sarn'), false, 'backend'],
    ['an unknown delivery is listed by its kind', item('pelto-wenna', { delivery: 'side-load' }), false, 'frontend'],
  ];
  it.each(kinds)('appKindOf: %s', (_n, i, isRuntime, kind) => {
    expect(appKindOf({ ...i, isRuntime })).toBe(kind);
  });

  it.each([
    [0, 1, '0 de 1 app no ar'],
    [1, 1, '1 de 1 app no ar'],
    [0, 2, '0 de 2 apps no ar'],
  ])('counts line %i of %i', (run, installed, text) => {
    expect(countsLine(run, installed)).toBe(text);
  });
});

describe('names and addresses', () => {
  it.each([
    ['the displayName when present', item('pelto-sarn', { displayName: 'Meu servidor' }), 'Meu servidor'],
    ['an empty displayName is still the name', item('pelto-sarn', { displayName: '' }), ''],
    ['the known name when displayName is null', item('pelto-sarn', { displayName: null }), 'Servidor da loja'],
    ['the known name when absent', item('pelto-rugo'), 'App do garçom'],
    ['the id for an unknown app', item('pelto-zzz'), 'pelto-zzz'],
    ['the id for a name of Object.prototype', item('constructor'), 'constructor'],
  ])('displayNameOf: %s', (_n, i, name) => {
    expect(displayNameOf(i)).toBe(name);
  });

  it('builds documentation addresses', () => {
    expect(appDocsUrl('pelto-tamsel')).toBe(`${DOCS_BASE_URL}/app-cozinha/app-de-cozinha`);
    expect(appDocsUrl('pelto-zzz')).toBe(`${DOCS_BASE_URL}/instalacao`);
    expect(troubleshootingUrl('disco-cheio')).toBe(`${DOCS_BASE_URL}/instalacao/resolver-problemas#disco-cheio`);
    expect(usbGuideUrl()).toBe(`${DOCS_BASE_URL}/instalacao/instalar-pelo-cabo-usb`);
    expect(usbGuideUrl('xiaomi')).toBe(`${DOCS_BASE_URL}/instalacao/instalar-pelo-cabo-usb#xiaomi`);
  });
});

describe('readCatalog', () => {
  it('keeps the read keys and refuses values of the wrong type', () => {
    const good = [
      {
        branch: { customerCompanyBranchId: 'b1', name: 'Loja', extra: 1 },
        items: [{ platform: 'pelto-sarn', delivery: 'managed', latestVersion: '1.0.0', displayName: null, other: {} }],
      },
    ];
    expect(readCatalog(good)).toEqual([
      {
        branch: { customerCompanyBranchId: 'b1', name: 'Loja' },
        items: [{ platform: 'pelto-sarn', delivery: 'managed', latestVersion: '1.0.0', displayName: null }],
      },
    ]);
    expect(readCatalog([])).toEqual([]);
    for (const bad of [
      {},
      [{ branch: { customerCompanyBranchId: 'b1', name: { html: '<b>' } }, items: [] }],
      [{ branch: { customerCompanyBranchId: 'b1', name: 'x' }, items: [{ platform: 'p', delivery: 'managed', latestVersion: 1 }] }],
      [{ branch: { customerCompanyBranchId: 'b1', name: 'x' }, items: [{ platform: 'p', delivery: 'managed', latestVersion: '1', displayName: ['<i>'] }] }],
    ]) {
      expect(() => readCatalog(bad)).toThrow('catálogo ilegível');
    }
  });
});
