// A stand-in of the launcher's backend at the bridge, for the browser tests of the flows that
// change the machine. Downloads are real: packages are fetched from the test cloud's address,
// their SHA-256 checked and their minisign signature verified with the cloud's public key, with
// "download-progress" after every piece and the cancel flag read between pieces. What lies
// behind a download (unpacking, processes, PostgreSQL, devices) is a small record of state; the
// real launcher's end-to-end suite covers it.

import { execFile } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { RUNNING_VERSION } from '../versions.mjs';

const run = promisify(execFile);
const CANCELLED = 'cancelado pelo usuário';
const RUNTIMES = ['pelto-postgres', 'pelto-node'];

export const DATA_ROOT = '/home/loja/.local/share/pelto';

function outcome(status, extra = {}) {
  return { status, failedStep: null, error: null, backupId: null, recovery: [], ...extra };
}

async function verifySignature(publicKeyFile, bytes, signature) {
  const dir = mkdtempSync(join(tmpdir(), 'pelto-sig-'));
  try {
    writeFileSync(join(dir, 'pkg'), bytes);
    writeFileSync(join(dir, 'pkg.minisig'), signature);
    await run('minisign', ['-V', '-q', '-p', publicKeyFile, '-m', join(dir, 'pkg'), '-x', join(dir, 'pkg.minisig')]);
    return true;
  } catch {
    return false;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// `options`: installed [{platform, version, running}], runtimes {name: version}, freeMb, the
// cloud (for its public key), adb {adbPath, bundled, devices}, logs {app: text}, settings
// {app: [AppSetting]}.
//
// The shell's self-updater and process restart stand in too: the check asks the test cloud's
// update route as the shell does, the download fetches the package and verifies its minisign
// signature with the cloud's key (refusing a bad one), the install takes only a downloaded
// package, and a restart that works never answers.
export function standInMachine(cloud, options = {}) {
  const machine = {
    installed: new Map((options.installed ?? []).map((a) => [a.platform, { ...a }])),
    runtimes: { ...(options.runtimes ?? {}) },
    freeMb: options.freeMb ?? 50_000,
    flags: new Map(),
    logs: { ...(options.logs ?? {}) },
    settings: options.settings ?? {},
    saved: [],
    adminCreated: false,
    adb: options.adb ?? { adbPath: '/opt/pelto/adb', bundled: true, devices: [] },
    // Set by a test: the outcome of the next plan, the answer of the next adb install.
    planOutcome: null,
    adbInstallFailure: null,
    drivers: [],
    failedDrivers: [],
    allStopped: false,
    updater: { offers: new Map(), nextRid: 1, downloaded: new Set(), installed: null, restarts: 0 },
    // Set by a test: the rejection text of the updater's install or of the restart.
    updaterInstallFailure: null,
    restartFailure: null,
    // Commands that wait until the test releases them.
    holds: new Map(),
    hold(cmd) {
      let release;
      const gate = new Promise((r) => {
        release = r;
      });
      this.holds.set(cmd, gate);
      return () => {
        this.holds.delete(cmd);
        release();
      };
    },
  };

  const runningRecord = (platform, port) => ({
    pid: 4000 + machine.installed.size,
    startedAt: new Date(Date.now() - 65_000).toISOString().replace('Z', '+00:00'),
    url: `http://192.168.0.10:${port}`,
  });

  const waitHold = async (cmd) => {
    const gate = machine.holds.get(cmd);
    if (gate) await gate;
  };

  // One download under the cancel key; gives the bytes, or fails with the backend's texts.
  async function download(key, url, sha256, signature, emit, { signatureRequired }) {
    const flag = { cancelled: false };
    machine.flags.set(key, flag);
    try {
      if (signatureRequired && !signature) throw 'artefato publicado sem assinatura: não é possível provar a origem';
      const response = await fetch(url);
      if (!response.ok) throw `passo download falhou: HTTP ${response.status}`;
      const total = Number(response.headers.get('content-length')) || null;
      const pieces = [];
      let downloaded = 0;
      for await (const piece of response.body) {
        if (flag.cancelled) throw CANCELLED;
        pieces.push(piece);
        downloaded += piece.length;
        await emit('download-progress', { platform: key, downloaded, total });
      }
      if (flag.cancelled) throw CANCELLED;
      const bytes = Buffer.concat(pieces);
      const actual = createHash('sha256').update(bytes).digest('hex');
      if (actual !== sha256) throw `checksum não confere (esperado ${sha256}, obtido ${actual})`;
      const signed = Boolean(signature) && (await verifySignature(cloud.publicKeyFile, bytes, signature));
      if (signature && !signed) throw 'assinatura inválida: a assinatura não confere';
      return { bytes, signed };
    } finally {
      if (machine.flags.get(key) === flag) machine.flags.delete(key);
    }
  }

  const appPorts = { 'pelto-sarn': 8080, 'pelto-quillet': 3100, 'pelto-oldra': 3200, 'pelto-bravik': 5000 };

  machine.commands = {
    local_state: () => ({
      machineId: 'maquina-teste',
      customerCompanyBranchId: null,
      specs: { os: 'linux', osVersion: '12', arch: 'x86_64', cpuCores: 8, memoryMb: 16000, diskFreeMb: machine.freeMb },
      installed: [...machine.installed.values()].map((app) => ({
        platform: app.platform,
        version: app.version,
        releaseId: app.releaseId ?? null,
        installedAt: '2026-01-01T00:00:00+00:00',
        running: app.running ?? null,
      })),
      runtimes: RUNTIMES.map((platform) => ({ platform, version: machine.runtimes[platform] ?? null })),
    }),
    runtime_target: () => 'linux-x64',
    ensure_disk_space: ({ neededBytes }) => {
      if (!Number.isInteger(neededBytes) || neededBytes < 0) {
        throw 'invalid args `neededBytes` for command `ensure_disk_space`: missing field `neededBytes`';
      }
      const need = Math.floor(neededBytes / 2 ** 20) * 3 + 500;
      if (machine.freeMb < need) {
        throw `espaço insuficiente: a instalação precisa de cerca de ${need} MB e há ${machine.freeMb} MB livres em ${DATA_ROOT}`;
      }
      return null;
    },
    install_runtime: async ({ platform, request }, { emit }) => {
      await waitHold('install_runtime');
      await download(platform, request.url, request.sha256, request.signature, emit, { signatureRequired: true });
      machine.runtimes[platform] = request.version;
      return null;
    },
    install_release: async ({ request }, { emit }) => {
      await waitHold('install_release');
      try {
        await download(request.app, request.url, request.sha256, request.signature, emit, { signatureRequired: true });
      } catch (text) {
        if (text === CANCELLED) return outcome('cancelled', { failedStep: 'download', error: CANCELLED });
        return outcome('failed', { failedStep: 'download', error: text });
      }
      if (machine.planOutcome) {
        const planned = machine.planOutcome;
        machine.planOutcome = null;
        return planned;
      }
      machine.installed.set(request.app, {
        platform: request.app,
        version: request.toVersion,
        releaseId: request.releaseId,
        running: runningRecord(request.app, appPorts[request.app] ?? 9000),
      });
      return outcome('succeeded');
    },
    cancel_install: ({ platform }) => {
      const flag = machine.flags.get(platform);
      if (!flag) throw `nenhuma instalação de ${platform} em andamento`;
      flag.cancelled = true;
      return null;
    },
    start_app: ({ platform }) => {
      const app = machine.installed.get(platform);
      if (!app) throw `${platform} ainda não foi instalado`;
      app.running = runningRecord(platform, appPorts[platform] ?? 9000);
      return app.running;
    },
    stop_app: ({ platform }) => {
      const app = machine.installed.get(platform);
      if (app) app.running = null;
      return null;
    },
    open_app_folder: () => null,
    uninstall_app: ({ platform }) => {
      if (RUNTIMES.includes(platform)) delete machine.runtimes[platform];
      else machine.installed.delete(platform);
      return null;
    },
    read_app_log: ({ platform }) => (machine.logs[platform] ?? '').split('\n').slice(-500).join('\n'),
    app_settings: ({ platform }) => machine.settings[platform] ?? [],
    save_app_settings: ({ platform, values }) => {
      const fields = machine.settings[platform] ?? [];
      for (const key of Object.keys(values)) {
        if (!fields.some((f) => f.key === key)) throw `${key} não é configurável em ${platform}`;
      }
      for (const field of fields) if (key(values, field.key)) field.value = values[field.key].trim();
      machine.saved.push({ platform, values });
      return null;
    },
    can_create_admin: () => !machine.adminCreated,
    create_admin: () => {
      if (machine.adminCreated) throw 'Esta instalação já tem usuário. O primeiro administrador só se cria uma vez.';
      machine.adminCreated = true;
      return { username: 'admin', pin: '482913' };
    },
    download_folder: () => '/home/loja/Downloads',
    download_artifact: async ({ request }, { emit }) => {
      const { bytes, signed } = await download(request.platform, request.url, request.sha256, request.signature, emit, {
        signatureRequired: false,
      });
      const path = join(request.directory, request.fileName);
      writeFileSync(`${path}.part`, bytes);
      renameSync(`${path}.part`, path);
      return { path, fileName: request.fileName, signed };
    },
    adb_devices: () => {
      if (machine.adb.failure) throw machine.adb.failure;
      return machine.adb;
    },
    adb_restart: () => null,
    adb_install: ({ serial, path }) => {
      if (machine.adbInstallFailure) throw machine.adbInstallFailure;
      machine.adb.installedOn = [...(machine.adb.installedOn ?? []), { serial, path }];
      return null;
    },
    'plugin:opener|reveal_item_in_dir': () => null,
    stop_all_apps: () => {
      machine.allStopped = true;
      const stopped = [];
      for (const app of machine.installed.values()) {
        if (!app.running) continue;
        app.running = null;
        stopped.push(app.platform);
      }
      return stopped;
    },
    install_driver: async (args, { emit }) => {
      const { package: pkg, target, url, sha256, signature } = args;
      await download(`driver:${pkg}`, url, sha256, signature, emit, { signatureRequired: true });
      machine.drivers.push({ package: pkg, target });
      return null;
    },
    driver_failed: ({ package: pkg, target }) => {
      machine.failedDrivers.push({ package: pkg, target });
      return null;
    },
    'plugin:updater|check': async () => {
      const res = await fetch(`${cloud.url}/public/launcher/update/linux/${RUNNING_VERSION}`);
      if (res.status === 204) return null;
      if (!res.ok) throw `falha ao consultar a atualização: HTTP ${res.status}`;
      const manifest = await res.json();
      const rid = machine.updater.nextRid++;
      machine.updater.offers.set(rid, manifest);
      return { rid, currentVersion: RUNNING_VERSION, version: manifest.version, date: manifest.pub_date, body: manifest.notes };
    },
    'plugin:updater|download': async ({ rid }, { emit }) => {
      const manifest = machine.updater.offers.get(rid);
      if (!manifest) throw 'atualização desconhecida';
      const response = await fetch(manifest.url);
      if (!response.ok) throw `falha ao baixar a atualização: HTTP ${response.status}`;
      const contentLength = Number(response.headers.get('content-length')) || null;
      const pieces = [];
      for await (const piece of response.body) {
        pieces.push(piece);
        await emit('updater:progress', { chunkLength: piece.length, contentLength });
      }
      const signature = Buffer.from(manifest.signature, 'base64').toString('utf8');
      if (!(await verifySignature(cloud.publicKeyFile, Buffer.concat(pieces), signature))) {
        throw 'assinatura inválida: o pacote da atualização não confere com a chave do launcher';
      }
      machine.updater.downloaded.add(rid);
      return null;
    },
    'plugin:updater|install': ({ rid }) => {
      if (!machine.updater.downloaded.has(rid)) throw 'nenhuma atualização baixada';
      if (machine.updaterInstallFailure) throw machine.updaterInstallFailure;
      machine.updater.installed = machine.updater.offers.get(rid).version;
      return null;
    },
    'plugin:process|restart': () => {
      machine.updater.restarts += 1;
      if (machine.restartFailure) throw machine.restartFailure;
      return new Promise(() => {});
    },
  };
  return machine;
}

function key(record, name) {
  return Object.prototype.hasOwnProperty.call(record, name);
}
