// The real launcher, driven through WebDriver (Debian's WebKitWebDriver) under Xvfb, against
// the test cloud: sign in, install the Node.js runtime and the pelto-quillet demo app from
// signed releases, see the card running and its console, stop and start it, change a setting,
// uninstall it; behind each step the files, processes and launcher-log lines are checked.
// A screenshot of each step is kept.
//
// Run it through run.sh, which builds a launcher for the test cloud and gives it a display, a
// session bus and an unlocked keyring. Environment:
//   PELTO_LAUNCHER_BINARY   the launcher, built with PELTO_CLOUD_API_URL=http://127.0.0.1:<port>
//                           and PELTO_ARTIFACT_PUBLIC_KEY = the test cloud's key (below)
//   PELTO_E2E_CLOUD_PORT    <port>, where this suite starts the test cloud
//   PELTO_E2E_CLOUD_STATE   the test cloud's state folder, whose key the launcher was built with
//   PELTO_E2E_SCREENSHOTS   where the screenshots go
// The program allows WebDriver only when PELTO_TEST_AUTOMATION=1, which this suite sets.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { startTestCloud } from '../../../tools/test-cloud/server.mjs';
import { freePort, Keys, Session, startDriver, xpathText } from './webdriver.mjs';

const binary = process.env.PELTO_LAUNCHER_BINARY;
const cloudPort = Number(process.env.PELTO_E2E_CLOUD_PORT);
const cloudState = process.env.PELTO_E2E_CLOUD_STATE;
const shots = resolve(process.env.PELTO_E2E_SCREENSHOTS ?? 'e2e-launcher-screenshots');
const missing = [
  !binary && 'PELTO_LAUNCHER_BINARY',
  !cloudPort && 'PELTO_E2E_CLOUD_PORT',
  !cloudState && 'PELTO_E2E_CLOUD_STATE',
  !process.env.DISPLAY && 'DISPLAY',
  !process.env.DBUS_SESSION_BUS_ADDRESS && 'DBUS_SESSION_BUS_ADDRESS',
].filter(Boolean);

const APP = 'pelto-quillet';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let cloud;
let driver;
let session;
let home;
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

async function waitForLog(pattern, what) {
  await session.waitFor(() => logLines().some((l) => (typeof pattern === 'string' ? l === pattern : pattern.test(l))), {
    what: `the launcher-log line ${what ?? pattern}`,
    timeoutMs: 60_000,
  });
}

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

async function health(port) {
  try {
    const res = await fetch(`http://127.0.0.1:${port}/health`, { signal: AbortSignal.timeout(2000) });
    return res.ok ? res.json() : null;
  } catch {
    return null;
  }
}

async function shot(name) {
  step += 1;
  mkdirSync(shots, { recursive: true });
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
      appPorts: { [APP]: appPort },
      log: () => {},
    });
    home = mkdtempSync(join(tmpdir(), 'pelto-e2e-home-'));
    mkdirSync(join(home, '.config'), { recursive: true });
    data = join(home, '.local', 'share', 'pelto');
    const env = { ...process.env, HOME: home, PELTO_TEST_AUTOMATION: '1' };
    delete env.XDG_DATA_HOME;
    delete env.XDG_CONFIG_HOME;
    driver = await startDriver(env);
    session = await Session.start(driver.url, binary);
  });

  after(async () => {
    if (session) await session.end();
    await sleep(500);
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
    if (home && !broken) rmSync(home, { recursive: true, force: true });
    else if (home) console.log(`launcher home kept for inspection: ${home}`);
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
    assert.equal(me.version, '1.5.3');
    assert.equal(me.platform, 'pelto-launcher');
  });

  stepIt('installs the Node.js runtime from its signed package', async () => {
    await click(button('Instalar', card('pelto-node')), 'Instalar on pelto-node');
    await waitForStatus('pelto-node', /v22\.12\.0/);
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
      timeoutMs: 20_000,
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
});
