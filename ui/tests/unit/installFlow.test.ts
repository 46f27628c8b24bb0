// InstallFlow against the test cloud, with the backend's commands answered at the bridge.
import { QueryClient } from '@tanstack/react-query';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { Outcome } from '../../src/bridge/records';
import { CATALOG_KEY, LOCAL_STATE_KEY } from '../../src/catalog/queries';
import { pendingRunsOn, requestCancel } from '../../src/install/cancelRequests';
import { CancelledOutcome, RuntimeSucceededOutcome, runInstallFlow } from '../../src/install/installFlow';
import { uiQueryCache } from '../../src/query/cache';
import { installBridge, type Call } from './bridgeStandIn';
import { cloudTest, signIn, startCloud, type Cloud } from './cloud';

let cloud: Cloud;
let calls: Call[];

type Answers = Parameters<typeof installBridge>[0];

const succeeded: Outcome = { status: 'succeeded', failedStep: null, error: null, backupId: 'bk-1', recovery: [] };
const diskFull = 'espaço insuficiente: a instalação precisa de cerca de 503 MB e há 10 MB livres em /home/loja/.local/share/pelto';

// The backend as the flow needs it; `extra` replaces single commands.
function backend(extra: Answers = {}): Answers {
  return {
    runtime_platforms: () => ['pelto-postgres', 'pelto-node'],
    runtime_target: () => 'linux-x64',
    ensure_disk_space: ({ neededBytes }) => {
      if (!Number.isInteger(neededBytes)) throw 'invalid args `neededBytes` for command `ensure_disk_space`';
      return null;
    },
    install_runtime: () => null,
    install_release: () => succeeded,
    cancel_install: ({ platform }) => {
      throw `nenhuma instalação de ${platform} em andamento`;
    },
    ...extra,
  };
}

const logs = () => calls.filter((c) => c.cmd === 'log_line').map((c) => c.args.line as string);
const called = (cmd: string) => calls.filter((c) => c.cmd === cmd);
const cloudRequests = async () =>
  ((await cloudTest(cloud, '/__test/records')) as { requests: { path: string }[] }).requests.filter((r) =>
    r.path.startsWith('/me/releases/'),
  );

const sarn = { platform: 'pelto-sarn', releaseId: 'rel-pelto-sarn-2.4.0' };
const node = { platform: 'pelto-node', releaseId: 'rel-pelto-node-22.12.0' };

beforeAll(async () => {
  cloud = await startCloud();
});
afterAll(async () => {
  await cloud.close();
});
beforeEach(async () => {
  await cloudTest(cloud, '/__test/reset', {});
  calls = installBridge(backend());
  await signIn(cloud);
});

describe('InstallFlow refuses before installing', () => {
  it('an item without a release fails at once and asks the cloud nothing', async () => {
    await expect(runInstallFlow({ platform: 'pelto-sarn', releaseId: null }, 'filial-centro')).rejects.toThrow(
      'release sem artefato publicado',
    );
    expect(logs()).toEqual([
      'instalar pelto-sarn — clicado',
      'instalar pelto-sarn FALHOU antes de terminar: release sem artefato publicado',
    ]);
    expect(await cloudRequests()).toEqual([]);
  });

  it.each([
    {
      name: 'an empty signature counts as unsigned, refused after the disk check',
      overrides: { signature: '' },
      answers: {},
      text: 'esta versão foi publicada sem assinatura e não pode ser instalada',
      cloudLine: /assinatura AUSENTE$/,
    },
    {
      name: 'a missing signature likewise',
      overrides: { signature: null },
      answers: {},
      text: 'esta versão foi publicada sem assinatura e não pode ser instalada',
      cloudLine: /assinatura AUSENTE$/,
    },
    {
      name: 'the disk check comes before the signature check',
      overrides: { signature: null },
      answers: { ensure_disk_space: () => Promise.reject(diskFull) },
      text: diskFull,
      cloudLine: /assinatura AUSENTE$/,
    },
    {
      name: 'an answer without sizeBytes fails at the disk check with the argument error',
      overrides: { sizeBytes: null },
      answers: {},
      text: 'invalid args `neededBytes` for command `ensure_disk_space`',
      cloudLine: /, undefined bytes, assinatura presente$/,
    },
  ])('$name', async ({ overrides, answers, text, cloudLine }) => {
    await cloudTest(cloud, '/__test/config', { releaseOverrides: { 'pelto-sarn': overrides } });
    calls = installBridge(backend(answers as Answers));
    await expect(runInstallFlow(sarn, 'filial-centro')).rejects.toThrow(text);
    expect(called('ensure_disk_space')).toHaveLength(1);
    expect(called('install_release')).toEqual([]);
    const lines = logs();
    expect(lines[1]).toBe('download rel-pelto-sarn-2.4.0 target=any kind=bundle — pedindo ao cloud…');
    expect(lines[2]).toMatch(cloudLine);
    expect(lines.at(-1)).toBe(`instalar pelto-sarn FALHOU antes de terminar: ${text}`);
  });

  it('a failed cloud request is logged twice: the request and the run', async () => {
    await expect(runInstallFlow({ platform: 'pelto-sarn', releaseId: 'rel-que-nao-existe' }, null)).rejects.toThrow(
      'CLOUD_RECORD_NOT_FOUND',
    );
    expect(logs().slice(-2)).toEqual([
      'download rel-que-nao-existe FALHOU: CLOUD_RECORD_NOT_FOUND',
      'instalar pelto-sarn FALHOU antes de terminar: CLOUD_RECORD_NOT_FOUND',
    ]);
  });
});

describe('InstallFlow installs', () => {
  it('a runtime through install_runtime with the linux-x64 package, and answers the fixed success', async () => {
    expect(await runInstallFlow(node, 'filial-centro')).toBe(RuntimeSucceededOutcome);
    const [call] = called('install_runtime');
    const info = (await cloudTest(cloud, '/__test/info')) as { packages: Record<string, { sha256: string }> };
    expect(call?.args.platform).toBe('pelto-node');
    const request = call?.args.request as Record<string, unknown>;
    expect(Object.keys(request)).toEqual(['version', 'releaseId', 'url', 'sha256', 'signature']);
    expect(request).toMatchObject({ version: '22.12.0', releaseId: node.releaseId, sha256: info.packages['pelto-node']?.sha256 });
    expect((await cloudRequests()).map((r) => r.path)).toEqual([
      '/me/releases/rel-pelto-node-22.12.0/download?target=linux-x64&kind=bundle&customerCompanyBranchId=filial-centro',
    ]);
    expect(logs().at(-1)).toBe('instalar pelto-node ok (runtime)');
  });

  it.each([
    ['a first install leaves fromVersion out', undefined, ['app', 'toVersion', 'steps', 'releaseId', 'url', 'sha256', 'signature']],
    ['an update carries the installed version', '2.3.0', ['app', 'fromVersion', 'toVersion', 'steps', 'releaseId', 'url', 'sha256', 'signature']],
  ])('an app through install_release: %s', async (_name, installedVersion, keys) => {
    const item = installedVersion ? { ...sarn, installedVersion } : sarn;
    expect(await runInstallFlow(item, 'filial-centro')).toBe(succeeded);
    const request = called('install_release')[0]?.args.request as Record<string, unknown>;
    expect(Object.keys(request)).toEqual(keys);
    expect(request).toMatchObject({ app: 'pelto-sarn', toVersion: '2.4.0', releaseId: sarn.releaseId });
    expect((request.steps as { kind: string }[]).map((s) => s.kind)).toEqual(['stop', 'extract', 'swap', 'start', 'healthcheck']);
    expect(logs().at(-1)).toBe('instalar pelto-sarn — mutação terminou em succeeded');
  });

  it.each<[string, Outcome]>([
    ['rolled back', { status: 'rolled_back', failedStep: 'healthcheck', error: 'sem resposta', backupId: 'bk', recovery: ['versão 2.3.0 de volta'] }],
    ['cancelled by the backend', { status: 'cancelled', failedStep: 'download', error: 'cancelado pelo usuário', backupId: null, recovery: [] }],
  ])('the backend outcome is returned unchanged when %s', async (_name, outcome) => {
    calls = installBridge(backend({ install_release: () => outcome }));
    expect(await runInstallFlow(sarn, null)).toEqual(outcome);
    expect(logs().at(-1)).toBe(`instalar pelto-sarn — mutação terminou em ${outcome.status}`);
  });

  it('fetches the catalogue and the local state again after every run, failed ones too', async () => {
    for (const run of [() => runInstallFlow(sarn, null), () => runInstallFlow({ platform: 'pelto-sarn' }, null).catch(() => {})]) {
      uiQueryCache.setQueryData(CATALOG_KEY, []);
      uiQueryCache.setQueryData(LOCAL_STATE_KEY, {});
      await run();
      expect(uiQueryCache.getQueryState(CATALOG_KEY)?.isInvalidated).toBe(true);
      expect(uiQueryCache.getQueryState(LOCAL_STATE_KEY)?.isInvalidated).toBe(true);
    }
  });
});

describe('InstallFlow cancellation', () => {
  it('a cancel during the cloud request lets the disk check finish, then installs nothing', async () => {
    const run = new AbortController();
    let cancelled: Promise<void> | undefined;
    calls = installBridge(
      backend({
        log_line: ({ line }) => {
          if (String(line).endsWith('pedindo ao cloud…')) cancelled = requestCancel('pelto-sarn', [run]);
          return null;
        },
      }),
    );
    expect(await runInstallFlow(sarn, null, run.signal)).toBe(CancelledOutcome);
    await cancelled;
    expect(called('cancel_install').map((c) => c.args)).toEqual([{ platform: 'pelto-sarn' }]);
    expect(called('ensure_disk_space')).toHaveLength(1);
    expect(called('install_release')).toEqual([]);
    expect(logs().at(-1)).toBe('instalar pelto-sarn — cancelado pela loja');
  });

  it('a text holding "cancelado" from any command is a cancellation', async () => {
    calls = installBridge(backend({ install_runtime: () => Promise.reject('instalação interrompida: cancelado no meio') }));
    expect(await runInstallFlow(node, null)).toBe(CancelledOutcome);
    expect(logs().at(-1)).toBe('instalar pelto-node — cancelado pela loja');
  });

  it('the mark of a cancelled run never reaches the next run', async () => {
    await requestCancel('pelto-sarn', [new AbortController()]);
    expect(await runInstallFlow(sarn, null)).toBe(succeeded);
  });
});

describe('the cancel control finds the pending runs of its platform', () => {
  it.each([
    { name: 'a pending install of the platform', key: ['install', 'pelto-sarn'], held: true, withController: true, found: true },
    { name: 'a pending APK download of the platform', key: ['apk-download', 'pelto-sarn'], held: true, withController: true, found: true },
    { name: 'not a run of another platform', key: ['install', 'pelto-node'], held: true, withController: true, found: false },
    { name: 'not a run that has ended', key: ['install', 'pelto-sarn'], held: false, withController: true, found: false },
    { name: 'not a mutation without a controller', key: ['install', 'pelto-sarn'], held: true, withController: false, found: false },
  ])('$name', async ({ key, held, withController, found }) => {
    const client = new QueryClient();
    const controller = new AbortController();
    const mutation = client.getMutationCache().build(client, {
      mutationKey: key,
      mutationFn: () => (held ? new Promise<void>(() => {}) : Promise.resolve()),
    });
    const run = mutation.execute(withController ? { controller } : { serial: 'R58N12' });
    if (!held) await run;
    expect(pendingRunsOn(client, 'pelto-sarn')).toEqual(found ? [controller] : []);
  });
});

describe('InstallFlow and runtime installs in flight', () => {
  // An install_runtime that settles when the test says so.
  function heldRuntime() {
    let settle: (fail: boolean) => void = () => {};
    const answer = () =>
      new Promise((resolve, reject) => {
        settle = (fail) => (fail ? reject('passo download falhou: conexão fechada') : resolve(null));
      });
    return { answer, settle: (fail: boolean) => settle(fail) };
  }

  it.each([
    ['succeeds', false],
    ['fails', true],
  ])('an app install waits for the runtime install, and goes on when that %s', async (_name, fail) => {
    const runtime = heldRuntime();
    calls = installBridge(backend({ install_runtime: runtime.answer }));
    const runtimeRun = runInstallFlow(node, null).catch((e: Error) => e.message);
    while (called('install_runtime').length === 0) await new Promise((r) => setTimeout(r, 5));
    const appRun = runInstallFlow(sarn, null);
    await new Promise((r) => setTimeout(r, 300));
    expect(called('install_release')).toEqual([]);
    runtime.settle(fail);
    expect(await appRun).toBe(succeeded);
    await runtimeRun;
    expect(called('install_release')).toHaveLength(1);
  });

  it('a cancel during the wait ends the app install without install_release', async () => {
    const runtime = heldRuntime();
    calls = installBridge(backend({ install_runtime: runtime.answer }));
    const runtimeRun = runInstallFlow(node, null);
    while (called('install_runtime').length === 0) await new Promise((r) => setTimeout(r, 5));
    const appCancel = new AbortController();
    const appRun = runInstallFlow(sarn, null, appCancel.signal);
    while (called('ensure_disk_space').length < 2) await new Promise((r) => setTimeout(r, 5));
    await new Promise((r) => setTimeout(r, 50));
    await requestCancel('pelto-sarn', [appCancel]);
    runtime.settle(false);
    expect(await appRun).toBe(CancelledOutcome);
    expect(await runtimeRun).toBe(RuntimeSucceededOutcome);
    expect(called('install_release')).toEqual([]);
  });
});
