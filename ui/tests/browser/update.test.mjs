// The launcher's self-update in Debian's chromium against the test cloud's update route, with the
// shell's updater standing in at the bridge (machine.mjs): the package is really downloaded and
// its minisign signature really checked with the cloud's key.

import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, describe, it } from 'node:test';
import { NEWER_VERSION, OLDER_VERSION, RUNNING_VERSION } from '../versions.mjs';
import { callsOf, framesDrawn, isOpen, logLines, shot, signInWith, until, worldForFile } from './harness.mjs';
import { standInMachine } from './machine.mjs';

let world;
const pages = [];
const folder = mkdtempSync(join(tmpdir(), 'pelto-launcher-update-'));
const launcherPackage = join(folder, `pelto-launcher-${NEWER_VERSION}.tar.gz`);
writeFileSync(launcherPackage, randomBytes(200_000));

worldForFile(pages, (started) => {
  world = started;
});
after(() => {
  rmSync(folder, { recursive: true, force: true });
});

const running = { pid: 4321, startedAt: '2026-01-01T00:00:00+00:00', url: 'http://192.168.0.10:8080' };
const shopApps = () => [
  { platform: 'pelto-sarn', version: '2.4.0', running: { ...running } },
  { platform: 'pelto-bravik', version: '1.8.2', running: { ...running, url: null } },
  { platform: 'pelto-quillet', version: '3.1.0', running: null },
];
const publish = (extra = {}) =>
  world.cloudCall('/__test/config', {
    launcherUpdate: { version: NEWER_VERSION, notes: 'Painel novo.\nCorreções.', path: launcherPackage, ...extra },
  });
// The update's own steps, in the order they were called.
const UPDATE_STEPS = new Set(['plugin:updater|download', 'stop_all_apps', 'plugin:updater|install', 'plugin:process|restart', 'start_app']);
const steps = (calls) =>
  calls.filter((c) => UPDATE_STEPS.has(c.cmd)).map((c) => (c.cmd === 'start_app' ? `start_app ${c.args.platform}` : c.cmd));
const runningApps = (machine) => [...machine.installed.values()].filter((a) => a.running).map((a) => a.platform);
const updateLines = (calls) => logLines(calls).filter((l) => l.startsWith('launcher-update'));
const updateButton = (page) => page.getByRole('button', { name: /^(Atualizar launcher|Atualizando…)$/ });

async function confirmUpdate(page) {
  await updateButton(page).click();
  const dialog = page.getByRole('alertdialog', { name: `Atualizar para a ${NEWER_VERSION}?` });
  await dialog.waitFor();
  await dialog.getByRole('button', { name: 'Atualizar', exact: true }).click();
  await dialog.waitFor({ state: 'detached' });
}

describe('launcher self-update', () => {
  it('offers a newer launcher in the header and applies it: download, stop, install, restart', async () => {
    await publish();
    const machine = standInMachine(world.cloud, { installed: shopApps() });
    const { page, calls } = await signInWith(world, pages, machine);
    const button = updateButton(page);
    await button.waitFor();
    assert.equal(await button.getAttribute('title'), `Instalar a versão ${NEWER_VERSION}`);
    await button.click();
    const dialog = page.getByRole('alertdialog', { name: `Atualizar para a ${NEWER_VERSION}?` });
    await dialog.waitFor();
    assert.equal(
      await dialog.locator('.dialog-description').innerText(),
      'O launcher baixa a versão nova, para pelto-sarn e pelto-bravik para se trocar, e reabre sozinho. Eles sobem de volta em seguida.',
    );
    await shot(page, 'launcher-update-confirm');
    await page.mouse.click(5, 5);
    await framesDrawn(page);
    assert.equal(await isOpen(dialog), true, 'a press outside does not close the confirmation');
    await dialog.getByRole('button', { name: 'Agora não' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual(steps(calls), []);

    await confirmUpdate(page);
    await until(() => machine.updater.restarts === 1, 'the restart');
    assert.deepEqual(steps(calls), ['plugin:updater|download', 'stop_all_apps', 'plugin:updater|install', 'plugin:process|restart']);
    assert.equal(machine.updater.installed, NEWER_VERSION);
    assert.deepEqual(runningApps(machine), []);
    assert.deepEqual(updateLines(calls), [
      `launcher-update: versão ${NEWER_VERSION} disponível`,
      `launcher-update: ${NEWER_VERSION} baixada`,
      'launcher-update: parados para atualizar — pelto-sarn, pelto-bravik',
    ]);
    assert.equal(await updateButton(page).innerText(), 'Atualizando…');
    assert.equal(await updateButton(page).isDisabled(), true);
  });

  it('offers nothing that is not newer than the running launcher', async () => {
    await publish({ version: OLDER_VERSION });
    const machine = standInMachine(world.cloud);
    const { page, calls } = await signInWith(world, pages, machine);
    await until(() => updateLines(calls).length > 0, 'the check');
    assert.deepEqual(updateLines(calls), [
      `launcher-update: versão ${OLDER_VERSION} não é mais nova que ${RUNNING_VERSION}; ignorada`,
    ]);
    assert.equal(await updateButton(page).count(), 0);
  });

  for (const { name, publishWith, fail, steps: expected, line } of [
    {
      name: 'a bad signature stops at the download: no app is stopped',
      publishWith: { badSignature: true },
      steps: ['plugin:updater|download'],
      line: 'assinatura inválida: o pacote da atualização não confere com a chave do launcher',
    },
    {
      name: 'a failed install starts the stopped apps again and shows the failure',
      fail: (machine) => {
        machine.updaterInstallFailure = 'falha ao instalar a atualização: sem espaço em disco';
      },
      steps: ['plugin:updater|download', 'stop_all_apps', 'plugin:updater|install', 'start_app pelto-sarn', 'start_app pelto-bravik'],
      line: 'falha ao instalar a atualização: sem espaço em disco',
    },
  ]) {
    it(name, async () => {
      await publish(publishWith);
      const machine = standInMachine(world.cloud, { installed: shopApps() });
      fail?.(machine);
      const { page, calls } = await signInWith(world, pages, machine);
      await updateButton(page).waitFor();
      await confirmUpdate(page);
      const notice = page.getByRole('alert').filter({ hasText: 'Não foi possível atualizar o launcher:' });
      await notice.waitFor();
      assert.equal(await notice.locator('[data-selectable]').innerText(), line);
      assert.deepEqual(steps(calls), expected);
      assert.deepEqual(runningApps(machine), ['pelto-sarn', 'pelto-bravik']);
      assert.equal(machine.updater.installed, null);
      assert.equal(machine.updater.restarts, 0);
      assert.equal(await updateButton(page).isEnabled(), true, 'the button can be used again');
      await shot(page, `launcher-update-${fail ? 'install' : 'signature'}-failed`);
    });
  }

  it('under must-update waits for the install in flight, then applies by itself', async () => {
    await publish();
    const machine = standInMachine(world.cloud, { installed: shopApps().slice(0, 2) });
    const releaseInstall = machine.hold('install_release');
    const { page, calls } = await signInWith(world, pages, machine);
    await updateButton(page).waitFor();
    const quillet = page.locator('section.branch-section', { hasText: 'Loja Centro' }).locator('li[data-app="pelto-quillet"]');
    await quillet.getByRole('button', { name: 'Instalar' }).click();
    await until(() => callsOf(calls, 'install_release').length === 1, 'the install');
    assert.equal(await updateButton(page).isDisabled(), true);
    assert.equal(await page.locator('.launcher-update').getAttribute('title'), 'Espere a instalação em andamento terminar');

    await world.cloudCall('/__test/config', { mustUpdate: true });
    await page.getByRole('button', { name: 'Procurar versões novas' }).click();
    await page.getByRole('heading', { name: 'Atualização necessária' }).waitFor();
    assert.equal(
      await page.locator('.forced-text').innerText(),
      `Esta versão do launcher não é mais atendida. A atualização para a ${NEWER_VERSION} começa sozinha.`,
    );
    assert.equal(await page.locator('.forced-notes-label').innerText(), 'O QUE MUDOU');
    assert.equal(await page.locator('.forced-notes-text').innerText(), 'Painel novo.\nCorreções.');
    await page.getByRole('status').filter({ hasText: 'Esperando a instalação em andamento terminar…' }).waitFor();
    await shot(page, 'forced-update-waiting');
    // The screen says it waits, and the effects of that render, where an apply would start, have run.
    await framesDrawn(page);
    assert.deepEqual(steps(calls), []);

    releaseInstall();
    await until(() => machine.updater.restarts === 1, 'the automatic apply');
    const order = calls.map((c) => c.cmd);
    assert.ok(order.lastIndexOf('install_release') < order.indexOf('plugin:updater|download'));
    assert.deepEqual(steps(calls), ['plugin:updater|download', 'stop_all_apps', 'plugin:updater|install', 'plugin:process|restart']);
    assert.deepEqual(updateLines(calls).slice(-1), ['launcher-update: parados para atualizar — pelto-sarn, pelto-bravik, pelto-quillet']);
    await page.getByRole('status').filter({ hasText: 'Parando os apps, baixando e instalando…' }).waitFor();
  });

  it('under must-update a failed apply shows the alert and is not tried again', async () => {
    await publish({ badSignature: true });
    const machine = standInMachine(world.cloud, { installed: shopApps() });
    const { page, calls } = await signInWith(world, pages, machine);
    await updateButton(page).waitFor();
    await world.cloudCall('/__test/config', { mustUpdate: true });
    await page.getByRole('button', { name: 'Procurar versões novas' }).click();
    const alert = page.getByRole('alert');
    await alert.waitFor();
    assert.equal(
      await alert.locator('.forced-failure-line').innerText(),
      'Não foi possível atualizar automaticamente. Baixe a versão nova em usepelto.com.',
    );
    assert.match(await alert.locator('[data-selectable]').innerText(), /^assinatura inválida: /);
    await shot(page, 'forced-update-failed');
    // The effects of the failure's render, where a second apply would start, have run by now.
    await framesDrawn(page);
    assert.deepEqual(steps(calls), ['plugin:updater|download']);
    assert.deepEqual(runningApps(machine), ['pelto-sarn', 'pelto-bravik']);
  });
});
