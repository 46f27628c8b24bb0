// The real launcher, driven through WebDriver (Debian's WebKitWebDriver) under Xvfb, against
// the test cloud: a fatal start-up error (no display) reported once, sign in, one heartbeat per
// branch with the machine's state, install the
// Node.js runtime and the pelto-quillet demo app from signed releases, see the card running and
// its console, stop and start it, change a setting, report a failed cloud call of the UI, answer
// the connector's driver request through the local API, refuse a launcher update with a bad
// signature, apply a signed one (download, stop, install, restart, the app back up), uninstall
// the app, and apply a must-update by itself once an install ends; behind each step the files,
// processes, launcher-log lines and the cloud's records are checked. A screenshot of each step
// is kept.
//
// The launcher runs from a copy in a folder of its own, which its self-updater replaces. A
// "newer launcher" is that program with a line appended (an ELF file runs the same with bytes
// after it), signed by the test cloud's key: after the restart the process runs those bytes.
// The version compiled into both stays the running one (RUNNING_VERSION), so the test cloud
// withdraws each offer once the launcher has downloaded it. A restart replaces the process image under the same process id;
// the suite then drives the new window through a second WebKitWebDriver attached to the
// launcher's inspector address.
//
// Run it through run.sh, which builds a launcher for the test cloud and gives it a display, a
// session bus and an unlocked keyring. Environment:
//   PELTO_LAUNCHER_BINARY   the launcher, built with PELTO_CLOUD_API_URL=http://127.0.0.1:<port>
//                           and PELTO_ARTIFACT_PUBLIC_KEY = the test cloud's key (below)
//   PELTO_E2E_CLOUD_PORT    <port>, where this suite starts the test cloud
//   PELTO_E2E_CLOUD_HTTPS_PORT  <https port>, where the test cloud answers over https; the
//                           launcher's PELTO_UPDATER_ENDPOINT is https://127.0.0.1:<https port>/…,
//                           its PELTO_UPDATER_PUBLIC_KEY the base64 of the cloud's minisign.pub
//                           and its PELTO_UPDATER_EXTRA_CA the cloud's certificate
//   PELTO_E2E_CLOUD_STATE   the test cloud's state folder, whose key the launcher was built with
//   PELTO_E2E_SCREENSHOTS   where the screenshots go
// The program allows WebDriver only when PELTO_TEST_AUTOMATION=1, which this suite sets.

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import {
  chmodSync,
  copyFileSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  readdirSync,
  readlinkSync,
  rmSync,
  statSync,
  writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { startTestCloud } from '../../../tools/test-cloud/server.mjs';
import { LATER_VERSION, NEWER_VERSION, RUNNING_VERSION } from '../versions.mjs';
import { freePort, Keys, Session, startDriver, xpathText } from './webdriver.mjs';

const binary = process.env.PELTO_LAUNCHER_BINARY;
const cloudPort = Number(process.env.PELTO_E2E_CLOUD_PORT);
const cloudHttpsPort = Number(process.env.PELTO_E2E_CLOUD_HTTPS_PORT);
const cloudState = process.env.PELTO_E2E_CLOUD_STATE;
const shots = resolve(process.env.PELTO_E2E_SCREENSHOTS ?? 'e2e-launcher-screenshots');
const missing = [
  !binary && 'PELTO_LAUNCHER_BINARY',
  !cloudPort && 'PELTO_E2E_CLOUD_PORT',
  !cloudHttpsPort && 'PELTO_E2E_CLOUD_HTTPS_PORT',
  !cloudState && 'PELTO_E2E_CLOUD_STATE',
  !process.env.DISPLAY && 'DISPLAY',
  !process.env.DBUS_SESSION_BUS_ADDRESS && 'DBUS_SESSION_BUS_ADDRESS',
].filter(Boolean);

const APP = 'pelto-quillet';

// Resolves once `child` has ended, or after `ms` when it has not.
const ended = (child, ms) =>
  new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve();
    const timer = setTimeout(resolve, ms);
    child.once('exit', () => {
      clearTimeout(timer);
      resolve();
    });
  });

let cloud;
let driver;
let session;
let env;
let home;
let launcherDir;
let launcher;
// The WebKitWebDriver processes attached to the launcher after each of its restarts.
const attached = [];
let data;
let appPort;
let newPort;
let step = 0;
let broken = false;

const cloudCall = async (path, body) => {
  const res = await fetch(cloud.url + path, {
    method: body === undefined ? 'GET' : 'POST',
    headers: { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return res.status === 204 ? null : res.json();
};

// The launcher log without its time stamps.
function logLines() {
  const file = join(data, 'logs', 'launcher.log');
  if (!existsSync(file)) return [];
  return readFileSync(file, 'utf8')
    .split('\n')
    .filter(Boolean)
    .map((line) => line.slice(line.indexOf(' ') + 1));
}

const matches = (pattern) => (line) => (typeof pattern === 'string' ? line === pattern : pattern.test(line));

// Waits for a launcher-log line matching `pattern`, among the lines from number `since` on.
async function waitForLog(pattern, what, since = 0) {
  await session.waitFor(() => logLines().slice(since).some(matches(pattern)), {
    what: `the launcher-log line ${what ?? pattern}`,
    timeoutMs: 60_000,
  });
}

// The number of the first line matching `pattern` from `since` on (-1 when none).
const logIndex = (pattern, since = 0) => {
  const at = logLines().slice(since).findIndex(matches(pattern));
  return at < 0 ? -1 : since + at;
};

const readJson = (file) => JSON.parse(readFileSync(file, 'utf8'));
const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};
const markerPid = () => readJson(join(data, 'apps', APP, '.pelto-process.json')).pid;

// The app's /health answer, or null when nothing answers there. A port without a listener
// refuses at once; the long ceiling is for a busy app that does listen.
async function health(port) {
  try {
    const res = await fetch(`http://127.0.0.1:${port}/health`, { signal: AbortSignal.timeout(15_000) });
    return res.ok ? res.json() : null;
  } catch {
    return null;
  }
}

async function shot(name) {
  step += 1;
  mkdirSync(shots, { recursive: true });
  // What the page changed last is painted after two frames.
  await session
    .executeAsync('const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));')
    .catch(() => {});
  writeFileSync(join(shots, `${String(step).padStart(2, '0')}-${name}.png`), await session.screenshot());
}

// XPath of a card of the branch "Loja Centro", and of things inside it.
const card = (app) =>
  `//section[contains(@class,'branch-section')][.//h2[normalize-space(.)='Loja Centro']]//li[@data-app='${app}']`;
const button = (label, scope = '') => `${scope}//button[normalize-space(.)=${xpathText(label)}]`;
const status = async (app) => (await session.find(`${card(app)}//div[contains(@class,'card-status')]`)).text();

async function click(xpath, what) {
  const element = await session.find(xpath, { what });
  await session.waitFor(() => element.enabled(), { what: `${what} enabled` });
  await element.click();
}

async function menuEntry(app, entry) {
  await click(`${card(app)}//button[@aria-label='Mais ações']`, 'the actions menu');
  await click(`//*[@role='menuitem'][normalize-space(.)=${xpathText(entry)}]`, `the menu entry ${entry}`);
}

async function waitForStatus(app, pattern) {
  await session.waitFor(async () => pattern.test(await status(app)), {
    what: `the status of ${app} to match ${pattern}`,
    timeoutMs: 60_000,
  });
}

// Processes this suite's launcher started and that outlive it by design (apps), and the
// launcher itself: found by the HOME they run with, ended by their id.
function processesOfHome() {
  const pids = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const environ = readFileSync(`/proc/${name}/environ`, 'utf8').split('\0');
      if (environ.includes(`HOME=${home}`)) pids.push(Number(name));
    } catch {
      // Gone, or not ours to read.
    }
  }
  return pids.filter((pid) => pid !== process.pid && pid !== driver?.child.pid);
}

// The launcher's process (the one whose program is the copy this suite started), and the file
// it runs.
function launcherPid() {
  return processesOfHome().find((pid) => {
    try {
      return readlinkSync(`/proc/${pid}/exe`).startsWith(launcher);
    } catch {
      return false;
    }
  });
}
const runsInstalledFile = (pid) => {
  try {
    return readlinkSync(`/proc/${pid}/exe`) === launcher && statSync(`/proc/${pid}/exe`).ino === statSync(launcher).ino;
  } catch {
    return false;
  }
};

// A newer launcher: this launcher's program with a line naming `version` appended.
function newerLauncher(version) {
  const file = join(launcherDir, 'offered', `pelto-launcher-${version}`);
  mkdirSync(join(launcherDir, 'offered'), { recursive: true });
  writeFileSync(file, Buffer.concat([readFileSync(binary), Buffer.from(`\npelto-launcher ${version} (e2e)\n`)]));
  return file;
}

// The self-updater's downloads left in the launcher's temporary folder.
const leftDownloads = () => readdirSync(join(home, 'tmp')).filter((name) => name.startsWith('.pelto-update-'));

// Whether the launcher's file holds exactly the bytes of `file`.
function installedIs(file) {
  if (statSync(launcher).size !== statSync(file).size) return false;
  return readFileSync(launcher).equals(readFileSync(file));
}

const refreshButton = "//button[@aria-label='Procurar versões novas']";

// After the launcher replaced its process image (same process id): waits for it to run the
// installed file, then drives its new window through a WebKitWebDriver attached to its
// inspector address (which it keeps in its environment).
async function attachAfterRestart(pid) {
  // Read once the exec has laid out the new environment: the kernel names the new file a moment
  // before, and the environment reads empty meanwhile.
  let inspector;
  const restarted = () => {
    inspector = readFileSync(`/proc/${pid}/environ`, 'utf8')
      .split('\0')
      .find((v) => v.startsWith('WEBKIT_INSPECTOR_SERVER='))
      ?.slice('WEBKIT_INSPECTOR_SERVER='.length);
    return inspector !== undefined;
  };
  await session.waitFor(() => runsInstalledFile(pid) && restarted(), {
    what: 'the launcher to restart on the installed file, keeping its inspector address',
    timeoutMs: 60_000,
  });
  assert.ok(inspector, 'the launcher keeps its inspector address');
  const next = await startDriver(env, [], inspector);
  attached.push(next);
  let opened = null;
  await session.waitFor(
    async () => {
      opened = await Session.start(next.url, null, [], 30_000);
      return true;
    },
    { what: 'a WebDriver session on the restarted launcher', timeoutMs: 120_000 },
  );
  session = opened;
  await session.waitFor(async () => (await session.url()) === 'pelto://localhost/index.html', {
    what: 'the restarted window on the embedded UI',
  });
}

// Runs one step; after a failed step the rest are skipped, since each builds on the last.
function stepIt(name, body) {
  it(name, async (t) => {
    if (broken) return t.skip('an earlier step failed');
    try {
      await body();
    } catch (error) {
      broken = true;
      await shot(`failed-${name.replace(/\W+/g, '-')}`).catch(() => {});
      throw error;
    }
  });
}

describe('the launcher, end to end', { skip: missing.length ? `needs ${missing.join(', ')} (see run.sh)` : false }, () => {
  before(async () => {
    appPort = await freePort();
    newPort = await freePort();
    cloud = await startTestCloud({
      stateDir: cloudState,
      port: cloudPort,
      httpsPort: cloudHttpsPort,
      appPorts: { [APP]: appPort },
      log: () => {},
    });
    // The connector's driver is in the catalogue from the sign-in on.
    await cloudCall('/__test/config', { publishDrivers: true });
    home = mkdtempSync(join(tmpdir(), 'pelto-e2e-home-'));
    mkdirSync(join(home, '.config'), { recursive: true });
    data = join(home, '.local', 'share', 'pelto');
    // The self-updater replaces the program it runs from: a copy, never the build's.
    launcherDir = mkdtempSync(join(tmpdir(), 'pelto-e2e-launcher-'));
    launcher = join(launcherDir, 'pelto-launcher');
    copyFileSync(binary, launcher);
    chmodSync(launcher, 0o755);
    // A temporary folder of its own, where the self-updater's downloads go.
    mkdirSync(join(home, 'tmp'));
    env = { ...process.env, HOME: home, TMPDIR: join(home, 'tmp'), PELTO_TEST_AUTOMATION: '1' };
    delete env.XDG_DATA_HOME;
    delete env.XDG_CONFIG_HOME;
    driver = await startDriver(env);
    session = await Session.start(driver.url, launcher);
  });

  after(async () => {
    if (session) await session.end();
    for (const other of attached) other.child.kill('SIGTERM');
    await Promise.all(attached.map((other) => ended(other.child, 10_000)));
    if (home) {
      for (const pid of processesOfHome()) {
        try {
          process.kill(pid, 'SIGKILL');
        } catch {
          // Already gone.
        }
      }
    }
    if (driver) driver.child.kill('SIGTERM');
    if (cloud) await cloud.close();
    if (launcherDir) rmSync(launcherDir, { recursive: true, force: true });
    if (home && !broken) rmSync(home, { recursive: true, force: true });
    else if (home) console.log(`launcher home kept for inspection: ${home}`);
  });

  it('reports a fatal start-up error (no display) once to the error-report endpoint and ends with 101', async () => {
    const alone = mkdtempSync(join(tmpdir(), 'pelto-e2e-nodisplay-'));
    try {
      const childEnv = { ...env, HOME: alone };
      delete childEnv.DISPLAY;
      delete childEnv.WAYLAND_DISPLAY;
      const child = spawn(launcher, [], { env: childEnv, stdio: ['ignore', 'ignore', 'pipe'] });
      let errors = '';
      child.stderr.on('data', (d) => (errors += d));
      const status = await new Promise((resolve) => child.on('exit', (code, signal) => resolve(code ?? signal)));
      const text = 'falha ao executar o aplicativo: não foi possível abrir a tela: nenhuma tela indicada';
      assert.equal(status, 101, errors);
      assert.ok(errors.split('\n').includes(`pelto: ${text}`), errors);
      // Posted before the process ended: there without waiting.
      const reports = (await cloudCall('/__test/records')).errorReports.filter((r) => r.body.includes('abrir a tela'));
      assert.equal(reports.length, 1);
      const [report] = reports;
      assert.equal(report.path, '/api/9/envelope/');
      assert.deepEqual(Object.keys(report.query).sort(), ['sentry_key', 'sentry_version']);
      assert.match(report.query.sentry_key, /^[0-9a-f]{32}$/);
      assert.equal(report.query.sentry_version, '7');
      assert.deepEqual(Object.keys(report.headers).sort(), ['content-length', 'content-type', 'host']);
      assert.equal(report.headers['content-type'], 'application/x-sentry-envelope');
      assert.equal(report.headers.host, `127.0.0.1:${cloudPort}`);
      const [, item, event] = report.body.split('\n').filter(Boolean).map((line) => JSON.parse(line));
      assert.equal(item.type, 'event');
      assert.equal(event.release, `pelto-launcher@${RUNNING_VERSION}`);
      assert.equal(event.level, 'fatal');
      assert.deepEqual(
        event.exception.values.map((v) => [v.type, v.value]),
        [['panic', text]],
      );
      assert.equal(event.threads.values[0].name, 'main');
    } finally {
      rmSync(alone, { recursive: true, force: true });
    }
  });

  stepIt('opens the window on the embedded UI with the sign-in', async () => {
    assert.equal(await session.title(), 'Pelto Suite');
    assert.equal(await session.url(), 'pelto://localhost/index.html');
    await session.find("//input[@id='contato']", { timeoutMs: 30_000 });
    assert.equal(
      await session.execute('return typeof window.__PELTO__.invoke + typeof window.__PELTO__.listen'),
      'functionfunction',
    );
    await shot('sign-in');
  });

  stepIt('signs in with a one-time code and keeps the session in the keyring', async () => {
    await (await session.find("//input[@id='contato']")).type('loja@pelto.test');
    await click(button('Receber código'), 'Receber código');
    const codeField = await session.find("//input[@id='codigo']");
    const { code } = await cloudCall('/__test/otp?destination=loja%40pelto.test');
    await codeField.type(code);
    await click(button('Entrar'), 'Entrar');
    await session.find(card(APP), { timeoutMs: 30_000 });
    await shot('catalogue');
    const stored = JSON.parse(
      execFileSync('secret-tool', ['lookup', 'service', 'com.usepelto.launcher', 'account', 'session'], { encoding: 'utf8' }),
    );
    assert.deepEqual(Object.keys(stored).sort(), ['accessToken', 'refreshToken']);
    const me = (await cloudCall('/__test/records')).requests.find((r) => r.path === '/auth/me');
    assert.equal(me.version, RUNNING_VERSION);
    assert.equal(me.platform, 'pelto-launcher');
  });

  stepIt("sends one heartbeat per branch with this machine's state", async () => {
    let heartbeats = [];
    await session.waitFor(
      async () => {
        heartbeats = (await cloudCall('/__test/records')).heartbeats;
        return heartbeats.length >= 2;
      },
      { what: 'the heartbeats of both branches', timeoutMs: 30_000 },
    );
    const state = await session.executeAsync(
      'const done = arguments[arguments.length - 1]; window.__PELTO__.invoke("local_state", {}).then(done, (e) => done({ failed: String(e) }));',
    );
    assert.equal(state.failed, undefined, state.failed);
    const bodies = heartbeats.slice(0, 2).map((h) => h.body);
    assert.deepEqual(bodies.map((b) => b.customerCompanyBranchId).sort(), ['filial-centro', 'filial-norte']);
    for (const body of bodies) {
      assert.deepEqual(Object.keys(body), [
        'customerCompanyBranchId', 'machineId', 'launcherVersion', 'os', 'osVersion', 'arch', 'cpuCores', 'memoryMb',
        'diskFreeMb', 'installedApps',
      ]);
      const { diskFreeMb, ...rest } = body;
      const { diskFreeMb: stateDiskFreeMb, ...specs } = state.specs;
      assert.deepEqual(rest, {
        customerCompanyBranchId: body.customerCompanyBranchId,
        machineId: state.machineId,
        launcherVersion: RUNNING_VERSION,
        ...specs,
        installedApps: [],
      });
      assert.match(state.machineId, /\S/);
      assert.ok(Number.isInteger(diskFreeMb) && Math.abs(diskFreeMb - stateDiskFreeMb) < 1024, `${diskFreeMb} ${stateDiskFreeMb}`);
    }
    assert.ok(heartbeats.slice(0, 2).every((h) => h.accountId === 'usr-loja'));
  });

  stepIt('installs the Node.js runtime from its signed package', async () => {
    await click(button('Instalar', card('pelto-node')), 'Instalar on pelto-node');
    await waitForStatus('pelto-node', /v22\.12\.0/);
    // The UI logs the end of its install through a command of its own, which may land after the
    // card has drawn the new state.
    await waitForLog('instalar pelto-node ok (runtime)');
    await shot('runtime-installed');
    const marker = readJson(join(data, 'runtime', 'node', '.pelto-runtime.json'));
    assert.equal(marker.version, '22.12.0');
    assert.equal(marker.releaseId, 'rel-pelto-node-22.12.0');
    assert.ok(statSync(join(data, 'runtime', 'node', 'bin', 'node')).mode & 0o100);
    const lines = logLines();
    assert.ok(lines.includes('instalar pelto-node — clicado'));
    assert.ok(lines.includes('install_runtime pelto-node 22.12.0'));
    assert.ok(lines.includes('  pelto-node instalado'));
    assert.ok(lines.includes('instalar pelto-node ok (runtime)'));
  });

  stepIt('installs the demo app with live progress and sees its card running', async () => {
    await cloudCall('/__test/config', { downloadBytesPerSecond: 1000 });
    await click(button('Instalar', card(APP)), `Instalar on ${APP}`);
    await session.find(`${card(APP)}//div[contains(@class,'progress-caption')]`, { what: 'the progress caption' });
    await shot('install-progress');
    await waitForStatus(APP, /^No ar/);
    await waitForLog(`instalar ${APP} — mutação terminou em succeeded`);
    await shot('app-running');
    await cloudCall('/__test/config', { downloadBytesPerSecond: null });

    const release = readJson(join(data, 'apps', APP, '.pelto-release.json'));
    assert.equal(release.version, '3.1.0');
    assert.equal(release.releaseId, 'rel-pelto-quillet-3.1.0');
    const pid = markerPid();
    assert.ok(alive(pid), 'the app process runs');
    assert.deepEqual(await health(appPort), { status: 'ok', app: APP, version: '3.1.0' });
    assert.ok(readJson(join(data, 'settings.json')).shouldBeRunning.includes(APP));
    const lines = logLines();
    assert.ok(lines.includes(`install_release ${APP} nada -> 3.1.0 (5 passos)`));
    assert.ok(lines.includes(`install_release ${APP} terminou em Succeeded`));
    assert.ok(lines.includes(`instalar ${APP} — mutação terminou em succeeded`));
    assert.ok(lines.some((l) => /^download rel-pelto-quillet-3\.1\.0 — cloud respondeu 3\.1\.0, \d+ bytes, assinatura presente$/.test(l)));
    const progress = await session.execute('return document.querySelectorAll("[role=progressbar]").length');
    assert.equal(progress, 0);
  });

  stepIt('shows the app address or its wait, and the console output', async () => {
    await session.find(`${card(APP)}//div[contains(@class,'address-box')]`);
    const address = await session.execute(
      `const box = document.querySelector('li[data-app="${APP}"] .address-box');
       const url = box.querySelector('.address-url');
       return url ? url.textContent : box.textContent;`,
    );
    assert.ok(
      address === 'Aguardando o app abrir a porta…' || new RegExp(`^http://[0-9.]+:${appPort}$`).test(address),
      address,
    );
    await menuEntry(APP, 'Console');
    const output = await session.find("//div[@role='dialog']//div[contains(@class,'console-text')]");
    await session.waitFor(async () => (await output.text()).includes(`${APP} 3.1.0 ouvindo ${appPort}`), {
      what: 'the app output in the console',
      timeoutMs: 60_000,
    });
    await shot('console');
    await session.pressKey(Keys.Escape);
    await session.waitFor(async () => (await session.findAll("//div[@role='dialog']")).length === 0, { what: 'the console to close' });
  });

  stepIt('stops and starts the app', async () => {
    const before = markerPid();
    await click(button('Parar', card(APP)), 'Parar');
    await waitForStatus(APP, /^Parado/);
    await shot('stopped');
    await session.waitFor(() => !alive(before), { what: 'the app process to end' });
    await waitForLog(`stop_app ${APP} ok`);
    assert.ok(!readJson(join(data, 'settings.json')).shouldBeRunning.includes(APP));
    assert.equal(await health(appPort), null);

    await click(button('Iniciar', card(APP)), 'Iniciar');
    await waitForStatus(APP, /^No ar/);
    const pid = markerPid();
    assert.notEqual(pid, before);
    assert.ok(alive(pid));
    await waitForLog(`start ${APP} ok (pid ${pid})`);
    assert.ok(readJson(join(data, 'settings.json')).shouldBeRunning.includes(APP));
    await session.waitFor(async () => (await health(appPort)) !== null, { what: 'the app to answer again' });
    await shot('started');
  });

  stepIt('changes its port in the settings, and the restarted app listens there', async () => {
    await menuEntry(APP, 'Configurar');
    const port = await session.find("//div[@role='dialog']//input[@aria-label='Porta']");
    await port.clear();
    await port.type(String(newPort));
    await shot('settings');
    await click(button('Salvar', "//div[@role='dialog']"), 'Salvar');
    await session.waitFor(async () => (await session.findAll("//div[@role='dialog']")).length === 0, {
      what: 'the settings to close',
    });
    await waitForLog(`save_app_settings ${APP} — configuração gravada`);
    const env = join(data, 'apps', APP, '.env');
    assert.match(readFileSync(env, 'utf8'), new RegExp(`^PORT=${newPort}$`, 'm'));
    assert.equal(statSync(env).mode & 0o777, 0o600);

    await click(button('Parar', card(APP)), 'Parar');
    await waitForStatus(APP, /^Parado/);
    await click(button('Iniciar', card(APP)), 'Iniciar');
    await waitForStatus(APP, /^No ar/);
    await session.waitFor(async () => (await health(newPort)) !== null, { what: `the app on port ${newPort}`, timeoutMs: 30_000 });
    assert.equal(await health(appPort), null);
    await shot('new-port');
  });

  stepIt('reports a failed cloud call of its UI to the error-report endpoint', async () => {
    const earlier = (await cloudCall('/__test/records')).errorReports.length;
    await cloudCall('/__test/config', { catalogFailStatus: 500 });
    await click(refreshButton, 'Procurar versões novas');
    await session.find("//div[@role='alert'][contains(., 'Não foi possível carregar o catálogo')]", { timeoutMs: 30_000 });
    let events = [];
    await session.waitFor(
      async () => {
        events = (await cloudCall('/__test/records')).errorReports.slice(earlier).flatMap((report) => {
          const lines = report.body.split('\n').filter(Boolean).map((line) => JSON.parse(line));
          return lines.filter((line) => line.event_id && line.release).map((event) => ({ report, event }));
        });
        return events.some(({ event }) => event.message === '500 GET /me/catalog' || event.message?.formatted === '500 GET /me/catalog');
      },
      { what: 'the report of the failed catalogue call', timeoutMs: 30_000 },
    );
    await shot('catalogue-failed');
    const { report, event } = events.find(({ event }) => JSON.stringify(event.message ?? '').includes('500 GET /me/catalog'));
    assert.equal(report.path, '/api/9/envelope/');
    assert.match(report.query.sentry_key, /^[0-9a-f]{32}$/);
    assert.equal(event.release, `pelto-launcher@${RUNNING_VERSION}`);
    assert.equal(event.level, 'error');
    assert.equal(event.tags['pelto.kind'], 'api');
    assert.equal(event.tags['pelto.status'], '500');
    assert.equal(event.tags['pelto.code'], 'CLOUD_INTERNAL_ERROR');
    assert.equal(event.user, undefined);

    await cloudCall('/__test/config', { catalogFailStatus: null });
    await click(refreshButton, 'Procurar versões novas');
    await session.waitFor(async () => (await session.findAll("//div[@role='alert'][contains(., 'Não foi possível carregar o catálogo')]")).length === 0, {
      what: 'the catalogue back',
      timeoutMs: 30_000,
    });
  });

  stepIt("answers the connector's driver request through the local API with the signed driver package", async () => {
    const api = readJson(join(data, 'local-api.json'));
    assert.match(api.url, /^http:\/\/127\.0\.0\.1:\d+$/);
    const ensure = async (token = api.token) => {
      const res = await fetch(`${api.url}/drivers/ensure`, {
        method: 'POST',
        headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' },
        body: JSON.stringify({ package: 'demo@1.0.0', target: 'linux-x64' }),
      });
      const text = await res.text();
      return { status: res.status, body: res.status === 200 ? JSON.parse(text) : text };
    };
    assert.equal((await ensure('0'.repeat(64))).status, 401);
    const since = logLines().length;
    assert.deepEqual(await ensure(), { status: 200, body: { status: 'downloading' } });
    // The launcher's UI takes the request ("driver:ensure"), asks the cloud for the package and
    // installs it; the connector asks again until the job ends.
    let last = null;
    await session.waitFor(
      async () => {
        last = (await ensure()).body.status;
        if (last === 'failed') throw new Error('the driver job failed');
        return last === 'ready';
      },
      { what: 'the driver job to end "ready"', timeoutMs: 60_000 },
    );
    const folder = join(home, '.local', 'share', 'pelto-bravik', 'drivers', 'demo', '1.0.0', 'linux-x64');
    const manifest = readJson(join(folder, 'driver.json'));
    const library = readFileSync(join(folder, 'lib', 'libpelto-demo.so'));
    assert.equal(library.toString(), 'driver demo 1.0.0 da nuvem de teste\n');
    assert.deepEqual(manifest, {
      files: { 'lib/libpelto-demo.so': createHash('sha256').update(library).digest('hex').toUpperCase() },
      library: 'lib/libpelto-demo.so',
      name: 'demo',
      version: '1.0.0',
    });
    const lines = logLines().slice(since);
    assert.ok(lines.includes('install_driver demo@1.0.0 linux-x64'), lines.join('\n'));
    assert.ok(lines.includes(`  driver demo@1.0.0 instalado em ${folder}`), lines.join('\n'));
    assert.ok(!lines.some((l) => l.includes('FALHOU')), lines.join('\n'));
    const asked = (await cloudCall('/__test/records')).requests.filter((r) =>
      r.path.startsWith('/me/releases/rel-pelto-bravik-driver-demo-1.0.0/download?'),
    );
    assert.equal(asked.length, 1);
    assert.match(asked[0].path, /[?&]target=linux-x64(&|$)/);
    assert.equal(asked[0].status, 200);
  });

  stepIt('refuses a launcher update with a bad signature before stopping anything, and shows why', async () => {
    const appPid = markerPid();
    const pid = launcherPid();
    const before = statSync(launcher);
    const offered = newerLauncher(NEWER_VERSION);
    const since = logLines().length;
    await cloudCall('/__test/config', {
      launcherUpdate: { version: NEWER_VERSION, notes: 'Launcher mais novo.', path: offered, badSignature: true },
    });
    await click(refreshButton, 'Procurar versões novas');
    await click(button('Atualizar launcher'), 'Atualizar launcher');
    const dialog = await session.find("//div[@role='alertdialog']");
    await session.waitFor(
      async () =>
        (await dialog.text()).includes(
          `O launcher baixa a versão nova, para ${APP} para se trocar, e reabre sozinho. Eles sobem de volta em seguida.`,
        ),
      { what: 'the update confirmation naming the running app' },
    );
    await shot('launcher-update-confirm');
    await click(button('Atualizar', "//div[@role='alertdialog']"), 'Atualizar');
    const failure = await session.find("//div[@role='alert'][contains(@class,'launcher-update-failure')]", {
      timeoutMs: 60_000,
    });
    assert.match(await failure.text(), /^Não foi possível atualizar o launcher: assinatura inválida: /);
    // The offer stays, to be tried again.
    await session.find(button('Atualizar launcher'), { what: 'the update button back' });
    await shot('launcher-update-bad-signature');

    const lines = logLines().slice(since);
    assert.ok(lines.includes(`launcher-update: versão ${NEWER_VERSION} disponível`), lines.join('\n'));
    assert.ok(!lines.some((l) => l.startsWith(`launcher-update: ${NEWER_VERSION} baixada`)), lines.join('\n'));
    assert.ok(!lines.some((l) => l.startsWith('stop_all_apps') || l.startsWith('launcher-update: parados')), lines.join('\n'));
    assert.equal(markerPid(), appPid);
    assert.ok(alive(appPid), 'the app still runs');
    assert.notEqual(await health(newPort), null);
    assert.equal(statSync(launcher).ino, before.ino, 'the launcher file is untouched');
    assert.deepEqual(leftDownloads(), [], 'the refused download is gone');
    assert.equal(launcherPid(), pid);
    assert.equal(readlinkSync(`/proc/${pid}/exe`), launcher);
    const fetched = (await cloudCall('/__test/records')).requests.filter((r) => r.path === `/files/pelto-launcher-${NEWER_VERSION}`);
    assert.deepEqual(
      fetched.map((r) => [r.https, r.status]),
      [[true, 200]],
      'the package came over https',
    );
  });

  stepIt('applies a signed launcher update: download, the app stopped, install, restart, the app back up', async () => {
    const appPid = markerPid();
    const pid = launcherPid();
    const offered = newerLauncher(NEWER_VERSION);
    const since = logLines().length;
    const offers = () => logLines().slice(since).filter((l) => l === `launcher-update: versão ${NEWER_VERSION} disponível`).length;
    await cloudCall('/__test/config', {
      launcherUpdate: { version: NEWER_VERSION, notes: 'Launcher mais novo.', path: offered },
    });
    // The refreshed check holds the offer with the good signature before the apply starts.
    await click(refreshButton, 'Procurar versões novas');
    await session.waitFor(() => offers() >= 1, { what: 'the new check of the launcher update' });
    await click(button('Atualizar launcher'), 'Atualizar launcher');
    await click(button('Atualizar', "//div[@role='alertdialog']"), 'Atualizar');

    await waitForLog(`launcher-update: ${NEWER_VERSION} baixada`, undefined, since);
    // The restarted launcher is the running version inside as well: the offer ends here.
    await cloudCall('/__test/config', { launcherUpdate: null });
    await waitForLog(`launcher-update: parados para atualizar — ${APP}`, undefined, since);
    await attachAfterRestart(pid);
    assert.ok(installedIs(offered), 'the launcher file holds the offered program');
    assert.equal(statSync(launcher).mode & 0o777, 0o755);
    assert.equal(launcherPid(), pid, 'restarted in place');
    assert.deepEqual(
      readdirSync(launcherDir).sort(),
      ['offered', 'pelto-launcher'],
      'nothing is left beside the launcher',
    );
    assert.deepEqual(leftDownloads(), [], 'nor the download in the temporary folder');

    // The app that was stopped comes back in the restarted launcher.
    await waitForLog(new RegExp(`^watchdog: ${APP} não estava de pé — subiu \\(pid \\d+\\)$`), undefined, since);
    await session.find(card(APP), { timeoutMs: 30_000 });
    await waitForStatus(APP, /^No ar/);
    const back = markerPid();
    assert.notEqual(back, appPid);
    assert.ok(alive(back));
    assert.ok(!alive(appPid));
    await session.waitFor(async () => (await health(newPort)) !== null, { what: 'the app to answer again' });
    await shot('launcher-updated');

    await waitForLog('launcher-update: em dia', 'of the restarted launcher', since);
    const lines = logLines().slice(since);
    const order = [
      `launcher-update: ${NEWER_VERSION} baixada`,
      `stop_all_apps ${APP} ok`,
      `launcher-update: parados para atualizar — ${APP}`,
      'launcher-update: em dia',
    ].map((line) => lines.indexOf(line));
    assert.ok(order.every((at, i) => at >= 0 && (i === 0 || at > order[i - 1])), `${order}\n${lines.join('\n')}`);
    assert.equal(await session.execute('return document.querySelectorAll(".launcher-update").length'), 0);
  });

  stepIt('uninstalls the app after confirming', async () => {
    const pid = markerPid();
    await menuEntry(APP, 'Desinstalar');
    const dialog = await session.find("//div[@role='alertdialog']");
    // The text counts once the dialog has faded in.
    await session.waitFor(async () => /e para o processo em execução/.test(await dialog.text()), {
      what: 'the uninstall confirmation of a running app',
    });
    await shot('uninstall-confirm');
    await click(button('Desinstalar', "//div[@role='alertdialog']"), 'Desinstalar');
    await session.find(button('Instalar', card(APP)), { timeoutMs: 60_000 });
    await shot('uninstalled');
    await waitForLog(`uninstall_app ${APP} ok`);
    assert.equal(existsSync(join(data, 'apps', APP)), false);
    await session.waitFor(() => !alive(pid), { what: 'the app process to end' });
    assert.equal(await health(newPort), null);
    assert.ok(!readJson(join(data, 'settings.json')).shouldBeRunning.includes(APP));
  });
  stepIt('applies a must-update by itself once the install in flight ends', async () => {
    const pid = launcherPid();
    const offered = newerLauncher(LATER_VERSION);
    const since = logLines().length;
    // The package's download is held (10 bytes a second) until the test lets it go.
    await cloudCall('/__test/config', { downloadBytesPerSecond: 10 });
    const earlier = (await cloudCall('/__test/records')).requests.length;
    await click(button('Instalar', card(APP)), `Instalar on ${APP}`);
    await session.waitFor(
      async () =>
        (await cloudCall('/__test/records')).requests
          .slice(earlier)
          .some((r) => r.path.startsWith(`/files/${APP}-`) && r.status === null),
      { what: 'the download of the package under way' },
    );
    await cloudCall('/__test/config', {
      mustUpdate: true,
      launcherUpdate: { version: LATER_VERSION, notes: 'Versão exigida.', path: offered },
    });
    // The next call of the UI to the cloud answers 426: a refresh makes one, unless a call of
    // its own came first.
    const forced = "//div[@data-screen='forced-update']";
    await session.waitFor(
      async () => {
        if ((await session.findAll(forced)).length > 0) return true;
        for (const refresh of await session.findAll(refreshButton)) {
          if (await refresh.enabled()) await refresh.click();
        }
        return false;
      },
      { what: 'the forced-update screen', timeoutMs: 30_000 },
    );
    const screen = await session.find(forced);
    await session.waitFor(
      async () => {
        const text = await screen.text();
        return (
          text.includes(`A atualização para a ${LATER_VERSION} começa sozinha.`) &&
          text.includes('Esperando a instalação em andamento terminar…')
        );
      },
      { what: 'the forced-update screen waiting for the install' },
    );
    await shot('must-update-waiting');
    assert.equal(logIndex(/^launcher-update: 1\.6\.1 baixada$|^stop_all_apps /, since), -1);

    await cloudCall('/__test/config', { downloadBytesPerSecond: null });
    await waitForLog(`launcher-update: ${LATER_VERSION} baixada`, undefined, since);
    await cloudCall('/__test/config', { mustUpdate: false, launcherUpdate: null });
    await attachAfterRestart(pid);
    assert.ok(installedIs(offered), 'the launcher file holds the required program');
    assert.deepEqual(leftDownloads(), []);

    const installed = logIndex(`install_release ${APP} terminou em Succeeded`, since);
    const downloaded = logIndex(`launcher-update: ${LATER_VERSION} baixada`, since);
    const stopped = logIndex(`launcher-update: parados para atualizar — ${APP}`, since);
    assert.ok(installed >= 0 && installed < downloaded && downloaded < stopped, `${installed} ${downloaded} ${stopped}`);
    // The app installed meanwhile comes back after the restart.
    await session.find(card(APP), { timeoutMs: 30_000 });
    await waitForStatus(APP, /^No ar/);
    await session.waitFor(async () => (await health(appPort)) !== null, { what: 'the app on its port' });
    assert.deepEqual(readJson(join(data, 'apps', APP, '.pelto-release.json')).version, '3.1.0');
    await shot('must-update-applied');
  });
});
