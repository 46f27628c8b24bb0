// The launcher's self-update: its schedule, which offers count, the check's log lines, and the
// apply's order with what each failing step leaves behind.
import { QueryClient } from '@tanstack/react-query';
import { beforeEach, describe, expect, it } from 'vitest';
import type { UpdateOffer } from '../../src/bridge/framework';
import {
  acceptedOffer,
  applyLauncherUpdate,
  checkLauncherUpdate,
  updateCheckInterval,
} from '../../src/update/launcherSelfUpdate';
import { NEWER_VERSION, NEXT_PATCH_VERSION, OLDER_VERSION, RUNNING_VERSION } from '../versions.mjs';
import { installBridge, type Call } from './bridgeStandIn';

const offer: UpdateOffer = { rid: 7, currentVersion: RUNNING_VERSION, version: NEWER_VERSION, date: null, body: 'Novidades' };
let calls: Call[];
const logs = () => calls.filter((c) => c.cmd === 'log_line').map((c) => c.args.line);
const commands = () => calls.filter((c) => c.cmd !== 'log_line').map((c) => c.cmd + (c.args.platform ? ` ${c.args.platform}` : ''));

describe('update check schedule', () => {
  it.each([
    ['no offer', null, false, 1_800_000],
    ['no offer under must-update', null, true, 60_000],
    ['no answer yet under must-update', undefined, true, 60_000],
    ['an offer known: polling stops', offer, false, false],
    ['an offer known under must-update: polling stops', offer, true, false],
  ] as const)('%s', (_name, known, mustUpdate, interval) => {
    expect(updateCheckInterval(known, mustUpdate)).toBe(interval);
  });
});

describe('which offers count', () => {
  it.each([
    ['a newer version', NEWER_VERSION, true],
    ['a newer patch', NEXT_PATCH_VERSION, true],
    ['a newer pre-release', `${NEWER_VERSION}-beta.1`, true],
    ['the running version', RUNNING_VERSION, false],
    ['an older version', OLDER_VERSION, false],
    ['a pre-release of the running version', `${RUNNING_VERSION}-rc.1`, false],
    ['no version at all', 'ultima', false],
  ])('%s', (_name, version, offered) => {
    expect(acceptedOffer({ ...offer, version })).toEqual(offered ? { ...offer, version } : null);
  });
});

describe('update check', () => {
  it.each([
    ['an offer', () => offer, offer, `launcher-update: versão ${NEWER_VERSION} disponível`],
    ['no update', () => null, null, 'launcher-update: em dia'],
    [
      'an offer that is not newer',
      () => ({ ...offer, version: RUNNING_VERSION }),
      null,
      `launcher-update: versão ${RUNNING_VERSION} não é mais nova que ${RUNNING_VERSION}; ignorada`,
    ],
    [
      'a failed check',
      () => {
        throw 'falha ao consultar o servidor de atualização: HTTP 502';
      },
      null,
      'launcher-update FALHOU: falha ao consultar o servidor de atualização: HTTP 502',
    ],
  ])('%s', async (_name, check, expected, line) => {
    calls = installBridge({ 'plugin:updater|check': check });
    await expect(checkLauncherUpdate()).resolves.toEqual(expected);
    expect(logs()).toEqual([line]);
  });
});

describe('apply', () => {
  const stopped = ['pelto-sarn', 'pelto-bravik'];
  const failWith = (text: string) => () => {
    throw text;
  };
  let answers: Record<string, (args: Record<string, unknown>) => unknown>;
  beforeEach(() => {
    answers = {
      'plugin:updater|download': () => null,
      'plugin:updater|install': () => null,
      'plugin:process|restart': () => new Promise(() => {}),
      stop_all_apps: () => stopped,
      start_app: () => ({ pid: 1, startedAt: '2026-01-01T00:00:00+00:00', url: null }),
    };
  });

  it('downloads, stops the apps, installs and restarts, in that order', async () => {
    calls = installBridge(answers);
    void applyLauncherUpdate(offer, new QueryClient());
    await new Promise((r) => setTimeout(r, 20));
    expect(commands()).toEqual([
      'plugin:updater|download',
      'stop_all_apps',
      'plugin:updater|install',
      'plugin:process|restart',
    ]);
    expect(calls.find((c) => c.cmd === 'plugin:updater|install')?.args).toEqual({ rid: 7 });
    expect(logs()).toEqual([
      `launcher-update: ${NEWER_VERSION} baixada`,
      'launcher-update: parados para atualizar — pelto-sarn, pelto-bravik',
    ]);
  });

  it.each([
    {
      name: 'a refused download (bad signature) stops nothing',
      failing: 'plugin:updater|download',
      error: 'assinatura inválida: a assinatura não confere',
      commands: ['plugin:updater|download'],
      logs: [],
    },
    {
      name: 'a failed stop_all_apps stopped nothing and installs nothing',
      failing: 'stop_all_apps',
      error: 'HOME não está definida',
      commands: ['plugin:updater|download', 'stop_all_apps'],
      logs: [`launcher-update: ${NEWER_VERSION} baixada`],
    },
    {
      name: 'a failed install starts the stopped apps again',
      failing: 'plugin:updater|install',
      error: 'falha ao instalar a atualização: sem espaço',
      commands: [
        'plugin:updater|download',
        'stop_all_apps',
        'plugin:updater|install',
        'start_app pelto-sarn',
        'start_app pelto-bravik',
      ],
      logs: [
        `launcher-update: ${NEWER_VERSION} baixada`,
        'launcher-update: parados para atualizar — pelto-sarn, pelto-bravik',
        'launcher-update: atualização não terminou, iniciando de novo — pelto-sarn, pelto-bravik',
      ],
    },
    {
      name: 'a failed restart starts the stopped apps again',
      failing: 'plugin:process|restart',
      error: 'não foi possível reiniciar',
      commands: [
        'plugin:updater|download',
        'stop_all_apps',
        'plugin:updater|install',
        'plugin:process|restart',
        'start_app pelto-sarn',
        'start_app pelto-bravik',
      ],
      logs: [
        `launcher-update: ${NEWER_VERSION} baixada`,
        'launcher-update: parados para atualizar — pelto-sarn, pelto-bravik',
        'launcher-update: atualização não terminou, iniciando de novo — pelto-sarn, pelto-bravik',
      ],
    },
  ])('$name', async ({ failing, error, commands: expected, logs: lines }) => {
    calls = installBridge({ ...answers, [failing]: failWith(error) });
    await expect(applyLauncherUpdate(offer, new QueryClient())).rejects.toBe(error);
    expect(commands()).toEqual(expected);
    expect(logs()).toEqual(lines);
  });

  it('a failed install with nothing running starts nothing and says "nada rodando"', async () => {
    calls = installBridge({ ...answers, stop_all_apps: () => [], 'plugin:updater|install': failWith('falhou') });
    await expect(applyLauncherUpdate(offer, new QueryClient())).rejects.toBe('falhou');
    expect(commands()).toEqual(['plugin:updater|download', 'stop_all_apps', 'plugin:updater|install']);
    expect(logs()).toEqual([`launcher-update: ${NEWER_VERSION} baixada`, 'launcher-update: parados para atualizar — nada rodando']);
  });

  it('one stopped app that does not start again does not keep the others down', async () => {
    calls = installBridge({
      ...answers,
      'plugin:updater|install': failWith('falhou'),
      start_app: ({ platform }) => {
        if (platform === 'pelto-sarn') throw 'start pelto-sarn FALHOU';
        return null;
      },
    });
    await expect(applyLauncherUpdate(offer, new QueryClient())).rejects.toBe('falhou');
    expect(commands().filter((c) => c.startsWith('start_app'))).toEqual(['start_app pelto-sarn', 'start_app pelto-bravik']);
  });

  it('an install that began during the download ends before any app is stopped', async () => {
    calls = installBridge(answers);
    const client = new QueryClient();
    let finish!: () => void;
    const pending = client.getMutationCache().build(client, {
      mutationKey: ['install', 'pelto-sarn'],
      mutationFn: () => new Promise<void>((r) => (finish = r)),
    });
    void pending.execute(undefined);
    void applyLauncherUpdate(offer, client);
    await new Promise((r) => setTimeout(r, 20));
    expect(commands()).toEqual(['plugin:updater|download']);
    finish();
    await new Promise((r) => setTimeout(r, 20));
    expect(commands()).toEqual(['plugin:updater|download', 'stop_all_apps', 'plugin:updater|install', 'plugin:process|restart']);
  });
});
