// The flows that change the machine, in Debian's chromium against the test cloud: installs with
// progress and cancel, the app cards, Android packages and devices, settings with the first
// administrator, the console and uninstalls. The backend is a stand-in at the bridge
// (machine.mjs) whose downloads are real downloads from the test cloud.

import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, describe, it } from 'node:test';
import {
  callsOf,
  framesDrawn,
  isOpen,
  logLines,
  queuedTasksRun,
  shot,
  signInWith,
  until,
  untilTexts,
  worldForFile,
} from './harness.mjs';
import { standInMachine } from './machine.mjs';

let world;
const pages = [];
const folders = [];

worldForFile(pages, (started) => {
  world = started;
});
after(() => {
  for (const folder of folders) rmSync(folder, { recursive: true, force: true });
});

const DOCS = 'https://docs.pelto.test';
const minutesAgo = (m) => new Date(Date.now() - m * 60_000).toISOString().replace('Z', '+00:00');
const running = (url, startedAt = minutesAgo(1)) => ({ pid: 4321, startedAt, url });

function tempFolder() {
  const folder = mkdtempSync(join(tmpdir(), 'pelto-apk-'));
  folders.push(folder);
  return folder;
}

const signedIn = (machine, extra = {}, options = {}) => signInWith(world, pages, machine, extra, options);

const section = (page, name = 'Loja Centro') => page.locator('section.branch-section', { hasText: name });
const card = (page, app, branch) => section(page, branch).locator(`li[data-app="${app}"]`);
const opened = (calls) => callsOf(calls, 'plugin:opener|open_url').map((c) => c.args.url);
const releaseRequests = async () =>
  (await world.cloudCall('/__test/records')).requests.filter((r) => r.path.startsWith('/me/releases/'));

// How many calls of `cmd` the page has made, by its own record (complete the moment a call is made).
const callsInPage = (page, cmd) => page.evaluate((name) => window.__standIn.calls.filter((c) => c.cmd === name).length, cmd);

// On a page opened with `clock`: moves its clock 5 s on at once, firing every timer due meanwhile,
// and waits for the local-state poll (every 5 s) that this brings, which shows the page's polls
// run on that clock. Every poll of a shorter period had its turn as well.
async function passLocalStatePoll(page) {
  const before = await callsInPage(page, 'local_state');
  await page.clock.runFor(5_000);
  await until(async () => (await callsInPage(page, 'local_state')) > before, 'a local-state poll on the page clock');
}

async function menu(page, appCard, entry) {
  await appCard.getByRole('button', { name: 'Mais ações' }).click();
  const item = page.getByRole('menuitem', { name: entry });
  await item.waitFor();
  return item;
}

describe('install flow', () => {
  it('installs the runtime, then an app with live progress; its cards show it running in every branch', async () => {
    const machine = standInMachine(world.cloud);
    const { page, calls } = await signedIn(machine);
    const node = card(page, 'pelto-node');
    await node.getByRole('button', { name: 'Instalar' }).click();
    await node.locator('.card-status', { hasText: 'v22.12.0' }).waitFor();
    assert.equal(await node.getByRole('button', { name: 'Instalar' }).count(), 0);

    await world.cloudCall('/__test/config', { downloadBytesPerSecond: 1500 });
    const sarn = card(page, 'pelto-sarn');
    await sarn.getByRole('button', { name: 'Instalar' }).click();
    const busy = sarn.getByRole('button', { name: 'Instalando…' });
    await busy.waitFor();
    assert.equal(await busy.isDisabled(), true);
    assert.equal(await card(page, 'pelto-sarn', 'Loja Norte').getByRole('button', { name: 'Instalando…' }).isDisabled(), true);
    await sarn.locator('.progress-caption').filter({ hasText: /^\d+ KB de \d+ KB · \d+%$/ }).waitFor();
    await shot(page, 'install-progress');
    await sarn.getByText('No ar', { exact: true }).waitFor();
    assert.equal(await sarn.locator('.address-url').innerText(), 'http://192.168.0.10:8080');
    assert.equal(await card(page, 'pelto-sarn', 'Loja Norte').getByText('No ar', { exact: true }).count(), 1);
    assert.equal(await sarn.locator('[role=progressbar]').count(), 0);
    await shot(page, 'install-done');

    const sarnLines = logLines(calls).filter((l) => l.includes('pelto-sarn'));
    assert.equal(sarnLines.length, 4);
    assert.equal(sarnLines[0], 'instalar pelto-sarn — clicado');
    assert.equal(sarnLines[1], 'download rel-pelto-sarn-2.4.0 target=any kind=bundle — pedindo ao cloud…');
    assert.match(sarnLines[2], /^download rel-pelto-sarn-2\.4\.0 — cloud respondeu 2\.4\.0, \d+ bytes, assinatura presente$/);
    assert.equal(sarnLines[3], 'instalar pelto-sarn — mutação terminou em succeeded');
    assert.ok(logLines(calls).includes('instalar pelto-node ok (runtime)'));
    const request = callsOf(calls, 'install_release')[0].args.request;
    assert.deepEqual(Object.keys(request), ['app', 'toVersion', 'steps', 'releaseId', 'url', 'sha256', 'signature']);
    assert.deepEqual(
      (await releaseRequests()).map((r) => r.path),
      [
        '/me/releases/rel-pelto-node-22.12.0/download?target=linux-x64&kind=bundle&customerCompanyBranchId=filial-centro',
        '/me/releases/rel-pelto-sarn-2.4.0/download?target=any&kind=bundle&customerCompanyBranchId=filial-centro',
      ],
    );
  });

  const diskFull = /^espaço insuficiente: a instalação precisa de cerca de \d+ MB e há 100 MB livres em \/home\/loja\/\.local\/share\/pelto$/;
  for (const { name, overrides, freeMb, text } of [
    {
      name: 'an unsigned release is refused',
      overrides: { signature: null },
      freeMb: 50_000,
      text: /^esta versão foi publicada sem assinatura e não pode ser instalada$/,
    },
    { name: 'a full disk is refused', overrides: {}, freeMb: 100, text: diskFull },
    { name: 'a full disk is refused before the signature is looked at', overrides: { signature: '' }, freeMb: 100, text: diskFull },
  ]) {
    it(`${name}: the card says why, with the disk help, and nothing is installed`, async () => {
      await world.cloudCall('/__test/config', { releaseOverrides: { 'pelto-quillet': overrides } });
      const machine = standInMachine(world.cloud, { freeMb });
      const { page, calls } = await signedIn(machine);
      const quillet = card(page, 'pelto-quillet');
      await quillet.getByRole('button', { name: 'Instalar' }).click();
      const notice = quillet.getByRole('alert');
      await notice.waitFor();
      assert.match(await notice.locator('.error-notice-text').innerText(), text);
      await notice.getByText('Como resolver').click();
      assert.deepEqual(opened(calls), [`${DOCS}/instalacao/resolver-problemas#disco-cheio`]);
      assert.equal(await quillet.getByRole('button', { name: 'Instalar' }).isEnabled(), true);
      assert.equal(callsOf(calls, 'install_release').length, 0);
      assert.match(logLines(calls).at(-1), /^instalar pelto-quillet FALHOU antes de terminar: /);
      await shot(page, `install-refused-${freeMb}-${overrides.signature === undefined ? 'signed' : 'unsigned'}`);
    });
  }

  // The throttles keep each package's download a few seconds long.
  for (const { app, throttle, last } of [
    { app: 'pelto-node', throttle: 20, last: 'instalar pelto-node — cancelado pela loja' },
    { app: 'pelto-sarn', throttle: 150, last: 'instalar pelto-sarn — mutação terminou em cancelled' },
  ]) {
    it(`a cancelled download of ${app} shows nothing afterwards`, async () => {
      await world.cloudCall('/__test/config', { downloadBytesPerSecond: throttle });
      const machine = standInMachine(world.cloud);
      const { page, calls } = await signedIn(machine);
      const item = card(page, app);
      await item.getByRole('button', { name: 'Instalar' }).click();
      await item.locator('.progress-caption').filter({ hasText: /KB/ }).waitFor();
      const trigger = item.getByRole('button', { name: 'Cancelar download' });
      await trigger.click();
      const confirm = page.getByRole('alertdialog');
      await confirm.waitFor();
      assert.equal(await confirm.getByText('Cancelar o download?').count(), 1);
      assert.equal(await confirm.getByText('O que já baixou é descartado. Dá para tentar de novo quando quiser.').count(), 1);
      await page.mouse.click(5, 5);
      await framesDrawn(page);
      assert.equal(await isOpen(confirm), true, 'a press outside leaves the confirmation open');
      await page.keyboard.press('Escape');
      await confirm.waitFor({ state: 'detached' });
      await trigger.click();
      await shot(page, `cancel-confirm-${app}`);
      await confirm.getByRole('button', { name: 'Cancelar download' }).click();
      await item.getByRole('button', { name: 'Instalar' }).waitFor();
      assert.equal(await item.getByRole('alert').count(), 0);
      assert.equal(await item.locator('.progress').count(), 0);
      assert.deepEqual(callsOf(calls, 'cancel_install').map((c) => c.args), [{ platform: app }]);
      assert.equal(logLines(calls).at(-1), last);
      await shot(page, `cancelled-${app}`);
    });
  }

  for (const { name, outcome, title, where, recovery } of [
    {
      name: 'rolled back',
      outcome: {
        status: 'rolled_back',
        failedStep: 'healthcheck',
        error: 'o app não respondeu em 30 s',
        backupId: 'bk-1',
        recovery: ['versão 2.3.0 restaurada', 'banco intacto'],
      },
      title: 'A atualização falhou e foi desfeita',
      where: 'Parou em healthcheck: o app não respondeu em 30 s',
      recovery: ['versão 2.3.0 restaurada', 'banco intacto'],
    },
    {
      name: 'failed before any step',
      outcome: { status: 'failed', failedStep: null, error: null, backupId: null, recovery: [] },
      title: 'A atualização falhou e não pôde ser desfeita',
      where: 'Parou em início:',
      recovery: [],
    },
  ]) {
    it(`an outcome ${name} stays on the card that ran it`, async () => {
      const machine = standInMachine(world.cloud, {
        installed: [{ platform: 'pelto-sarn', version: '2.3.0', running: running('http://192.168.0.10:8080') }],
      });
      machine.planOutcome = outcome;
      const { page, calls } = await signedIn(machine);
      const sarn = card(page, 'pelto-sarn');
      await sarn.getByRole('button', { name: 'Atualizar' }).click();
      const notice = sarn.locator('.outcome-notice');
      await notice.waitFor();
      assert.equal(await notice.getAttribute('role'), 'alert');
      assert.equal(await notice.locator('.outcome-title').innerText(), title);
      assert.equal((await notice.locator('.outcome-where').innerText()).trim(), where);
      assert.deepEqual(await notice.locator('.outcome-recovery li').allInnerTexts(), recovery);
      await notice.getByText('Como resolver').click();
      assert.deepEqual(opened(calls), [`${DOCS}/instalacao/resolver-problemas#a-atualizacao-falhou`]);
      assert.equal(await card(page, 'pelto-sarn', 'Loja Norte').locator('.outcome-notice').count(), 0);
      assert.equal(callsOf(calls, 'install_release')[0].args.request.fromVersion, '2.3.0');
      await shot(page, `outcome-${outcome.status}`);
    });
  }

  it('the progress bar follows its platform only, pulses without a total, finishes without a cancel', async () => {
    const machine = standInMachine(world.cloud);
    const release = machine.hold('install_release');
    const { page, emit, calls } = await signedIn(machine);
    const quillet = card(page, 'pelto-quillet');
    await quillet.getByRole('button', { name: 'Instalar' }).click();
    const caption = quillet.locator('.progress-caption');
    await caption.filter({ hasText: 'Preparando…' }).waitFor();
    assert.equal(await quillet.locator('.progress-fill-pulse').count(), 1);
    await until(() => callsOf(calls, 'install_release').length === 1, 'install_release');

    await emit('download-progress', { platform: 'pelto-sarn', downloaded: 5, total: 10 });
    await framesDrawn(page);
    assert.equal(await caption.innerText(), 'Preparando…');
    await emit('download-progress', { platform: 'pelto-quillet', downloaded: 12 * 1048576, total: 48 * 1048576 });
    await caption.filter({ hasText: '12.0 MB de 48.0 MB · 25%' }).waitFor();
    assert.equal(await quillet.locator('.progress-fill').getAttribute('style'), 'width: 25%;');
    await shot(page, 'progress-quarter');

    // Nothing runs under that name in the backend yet: the cancel shows nothing and stays spent.
    const trigger = quillet.getByRole('button', { name: 'Cancelar download' });
    await trigger.click();
    await page.getByRole('alertdialog').getByRole('button', { name: 'Cancelar download' }).click();
    await until(() => callsOf(calls, 'cancel_install').length === 1, 'cancel_install');
    await until(async () => await trigger.isDisabled(), 'the spent cancel trigger');
    assert.equal(await quillet.getByRole('alert').count(), 0);

    await emit('download-progress', { platform: 'pelto-quillet', downloaded: 870_400, total: null });
    await caption.filter({ hasText: /^850 KB$/ }).waitFor();
    assert.equal(await quillet.locator('.progress-fill-pulse').count(), 1);
    await emit('download-progress', { platform: 'pelto-quillet', downloaded: 48, total: 48 });
    await caption.filter({ hasText: 'Concluindo…' }).waitFor();
    assert.equal(await trigger.count(), 0);
    release();
    await quillet.getByText('No ar', { exact: true }).waitFor();
  });

  it('while an app installs, its cards offer no second install, start, stop or uninstall', async () => {
    const machine = standInMachine(world.cloud, {
      installed: [{ platform: 'pelto-sarn', version: '2.3.0', running: running('http://192.168.0.10:8080') }],
    });
    const release = machine.hold('install_release');
    const { page, calls } = await signedIn(machine);
    for (const branch of ['Loja Centro', 'Loja Norte']) {
      assert.equal(await card(page, 'pelto-sarn', branch).getByRole('button', { name: 'Parar' }).isEnabled(), true);
    }
    await card(page, 'pelto-sarn').getByRole('button', { name: 'Atualizar' }).click();
    for (const branch of ['Loja Centro', 'Loja Norte']) {
      const sarn = card(page, 'pelto-sarn', branch);
      await sarn.getByRole('button', { name: 'Instalando…' }).waitFor();
      assert.equal(await sarn.getByRole('button', { name: 'Instalando…' }).isDisabled(), true);
      assert.equal(await sarn.getByRole('button', { name: 'Parar' }).isDisabled(), true);
      const uninstall = await menu(page, sarn, 'Desinstalar');
      assert.equal(await uninstall.getAttribute('aria-disabled'), 'true');
      await uninstall.click({ force: true });
      await page.keyboard.press('Escape');
      assert.equal(await page.getByRole('alertdialog').count(), 0);
    }
    await shot(page, 'installing-sound-form');
    release();
    await card(page, 'pelto-sarn').getByRole('button', { name: 'Parar' }).waitFor();
    await until(async () => await card(page, 'pelto-sarn').getByRole('button', { name: 'Parar' }).isEnabled(), 'stop again');
    assert.equal(callsOf(calls, 'install_release').length, 1);
    assert.equal(callsOf(calls, 'stop_app').length + callsOf(calls, 'uninstall_app').length, 0);
  });
});

describe('app cards', () => {
  const cardsState = () =>
    standInMachine(world.cloud, {
      installed: [
        { platform: 'pelto-sarn', version: '2.4.0', running: running(null) },
        { platform: 'pelto-quillet', version: '3.1.0', running: running('http://192.168.0.10:3100', minutesAgo(61)) },
        { platform: 'pelto-bravik', version: '1.8.0', running: null },
      ],
      runtimes: { 'pelto-node': '22.10.0' },
    });

  it('show each state: address, uptime, update, runtime, not installed', async () => {
    const { page, calls } = await signedIn(cardsState());
    const status = (app) => card(page, app).locator('.card-status').innerText();
    await card(page, 'pelto-quillet').locator('.address-url').waitFor();

    assert.match(await status('pelto-quillet'), /^No ar\s*·\s*v3\.1\.0\s*·\s*1:01:0\d$/);
    const uptime = card(page, 'pelto-quillet').locator('.uptime');
    assert.match(await uptime.getAttribute('title'), /^No ar desde \d{2}\/\d{2}\/\d{4},? \d{2}:\d{2}:\d{2}$/);
    const first = await uptime.innerText();
    await until(async () => (await uptime.innerText()) !== first, 'the uptime to tick');
    assert.equal(await card(page, 'pelto-quillet').getByRole('button', { name: 'Abrir no navegador' }).count(), 1);

    const sarn = card(page, 'pelto-sarn');
    assert.equal(await sarn.getByText('Aguardando o app abrir a porta…').count(), 1);
    assert.equal(await sarn.getByRole('button', { name: 'Copiar URL' }).count(), 0);
    assert.equal(await sarn.getByRole('button', { name: 'Atualizar' }).count(), 0);
    assert.equal(await sarn.locator('.kind-tile.active').count(), 1);

    const bravik = card(page, 'pelto-bravik');
    assert.match(await status('pelto-bravik'), /^Parado\s*·\s*v1\.8\.0\s*·\s*nova versão 1\.8\.2$/);
    assert.deepEqual(await bravik.locator('.action-row button').allInnerTexts(), ['Atualizar', 'Iniciar']);
    assert.equal(await bravik.locator('.address-box').count(), 0);
    assert.equal(await bravik.locator('.kind-tile.active').count(), 0);

    const node = card(page, 'pelto-node');
    assert.match(await status('pelto-node'), /^v22\.10\.0\s*·\s*nova versão 22\.12\.0$/);
    assert.equal(await node.locator('.online-dot').count(), 0);
    assert.deepEqual(await node.locator('.action-row button').allInnerTexts(), ['Atualizar']);
    await menu(page, node, 'Abrir pasta');
    await untilTexts(page.getByRole('menuitem'), ['Abrir pasta', 'Desinstalar']);
    await page.getByRole('menuitem', { name: 'Abrir pasta' }).click();
    await until(() => callsOf(calls, 'open_app_folder').length === 1, 'open_app_folder');
    assert.deepEqual(callsOf(calls, 'open_app_folder')[0].args, { platform: 'pelto-node' });

    assert.match(await status('pelto-postgres'), /^Não instalado\s*·\s*v17\.2\.0$/);
    await card(page, 'pelto-postgres').getByRole('button', { name: 'Documentação' }).click();
    await card(page, 'pelto-quillet').getByRole('button', { name: 'Abrir no navegador' }).click();
    assert.deepEqual(opened(calls), [`${DOCS}/instalacao/dependencias-node-e-postgres`, 'http://192.168.0.10:3100']);
    await shot(page, 'cards-states');
  });

  it('move little at rest: the halos step together, stop under a dialog, and rest with reduced motion', async () => {
    const { page } = await signedIn(cardsState());
    await card(page, 'pelto-quillet').locator('.address-url').waitFor();
    // Each running app's dot has its halo, in every place it is shown; all start together, on a
    // whole period of the wall clock (where the uptime labels tick too), so that they change in
    // the same frames.
    const halos = () =>
      page.evaluate(() =>
        document.getAnimations().flatMap((a) => {
          if (!a.effect.target.classList.contains('online-dot-halo')) return [];
          const phase = (Date.now() - a.currentTime) % 2000;
          return [{ state: a.playState, start: a.startTime, onTheClock: Math.min(phase, 2000 - phase) < 50 }];
        }),
      );
    // Every halo has started and taken the shared start (an animation has no start time until its
    // first frame, and takes the shared one when its start is heard).
    const inStep = async (count) => {
      const now = await halos();
      return now.length === count && now.every((halo) => halo.state === 'running' && halo.start !== null && halo.start === now[0].start && halo.onTheClock);
    };
    const count = await page.locator('.online-dot-halo').count();
    await until(() => inStep(count), 'every halo to ping, in step');
    assert.ok(count >= 2, 'two running apps, two halos at least');

    // Under a dialog's backdrop nothing moves; once it closes the halos ping again, in step.
    await (await menu(page, card(page, 'pelto-quillet'), 'Configurar')).click();
    await page.getByRole('dialog').waitFor();
    await until(async () => (await halos()).length === 0, 'the halos to stop under the dialog');
    await page.keyboard.press('Escape');
    await until(() => inStep(count), 'the halos to ping again, in step');

    await page.emulateMedia({ reducedMotion: 'reduce' });
    await until(async () => (await halos()).length === 0, 'no halo with reduced motion');
    assert.equal(await page.locator('.online-dot-halo').first().isVisible(), false);
  });

  it('copy the address, and say so for 1.5 s after each copy', async () => {
    // The page's clock stands still from the first copy on and moves only in the steps below,
    // so the 1.5 s are counted exactly.
    const { page } = await signedIn(cardsState(), {}, { clock: true });
    const quillet = card(page, 'pelto-quillet');
    const copy = quillet.getByRole('button', { name: 'Copiar URL' });
    const label = () => copy.locator('.copy-words').innerText();
    // The label once the page's clock has moved `ms` on and the renders its timers set off have run.
    const labelAfter = async (ms) => {
      await page.clock.runFor(ms);
      await queuedTasksRun(page);
      return label();
    };
    await copy.waitFor();
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1_000);
    await copy.click();
    await quillet.getByText('Copiado').waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'http://192.168.0.10:3100');
    assert.equal(await labelAfter(500), 'Copiado');
    await copy.click();
    assert.equal(await labelAfter(999), 'Copiado', 'shown until 1.5 s after the first copy');
    await page.clock.runFor(1);
    await until(async () => (await label()) === 'Copiar URL', 'the label back 1.5 s after the first copy');
    assert.equal(await labelAfter(1_000), 'Copiar URL', "nothing left over when the second copy's 1.5 s end");
  });

  it('start and stop through the backend; a failed start shows its text until the next start', async () => {
    const machine = cardsState();
    let failStart = true;
    const { page, calls } = await signedIn(machine, {
      start_app: (args) => {
        if (failStart) throw 'start pelto-bravik FALHOU: porta 5000 ocupada';
        return machine.commands.start_app(args);
      },
    });
    const bravik = card(page, 'pelto-bravik');
    await bravik.getByRole('button', { name: 'Iniciar' }).click();
    const notice = bravik.getByRole('alert');
    await notice.waitFor();
    assert.equal(await notice.locator('.error-notice-text').innerText(), 'start pelto-bravik FALHOU: porta 5000 ocupada');
    await notice.getByText('Como resolver').click();
    assert.deepEqual(opened(calls), [`${DOCS}/instalacao/resolver-problemas#o-app-nao-inicia`]);
    await shot(page, 'start-failed');
    failStart = false;
    await bravik.getByRole('button', { name: 'Iniciar' }).click();
    await bravik.getByRole('button', { name: 'Parar' }).waitFor();
    assert.equal(await notice.count(), 0);
    await bravik.getByRole('button', { name: 'Parar' }).click();
    await bravik.getByRole('button', { name: 'Iniciar' }).waitFor();
    assert.deepEqual(callsOf(calls, 'stop_app').map((c) => c.args), [{ platform: 'pelto-bravik' }]);
  });

  for (const { name, notes, shown } of [
    {
      name: 'markup and the changelog line',
      notes: '<b>Novo</b> caixa <img src=x onerror="window.__injected=1">\n**Full Changelog**: https://x.test/a...b\n  Correções   na impressão.',
      shown: '<b>Novo</b> caixa <img src=x onerror="window.__injected=1">\nCorreções na impressão.',
    },
    { name: 'only a changelog line', notes: '\n**Full Changelog**: https://x.test/a...b\n', shown: null },
  ]) {
    it(`release notes with ${name} are plain text, closed at first`, async () => {
      await world.cloudCall('/__test/config', { releaseOverrides: { 'pelto-oldra': { notes } } });
      const { page } = await signedIn(standInMachine(world.cloud));
      const oldra = card(page, 'pelto-oldra', 'Loja Norte');
      await oldra.waitFor();
      if (shown === null) {
        assert.equal(await oldra.getByText('Notas da versão').count(), 0);
        return;
      }
      const text = oldra.locator('.release-notes-text');
      assert.equal(await text.isVisible(), false);
      await oldra.getByText('Notas da versão').click();
      assert.equal(await text.innerText(), shown);
      assert.equal(await oldra.locator('.release-notes b, .release-notes img').count(), 0);
      assert.equal(await page.evaluate(() => window.__injected), undefined);
      await shot(page, 'release-notes');
    });
  }
});

describe('Android packages', () => {
  it('saves the package into the chosen folder, shows where, and reveals it', async () => {
    const folder = tempFolder();
    const machine = standInMachine(world.cloud);
    const { page, calls } = await signedIn(machine, { 'plugin:dialog|open': () => folder });
    const tamsel = card(page, 'pelto-tamsel');
    await tamsel.getByRole('button', { name: 'Baixar APK' }).click();
    const box = tamsel.locator('.saved-file');
    await box.waitFor();
    const path = join(folder, 'pelto-tamsel-1.0.5.apk');
    assert.equal(await box.locator('.saved-file-path').innerText(), path);
    assert.equal(await box.getByText(/Publicado sem assinatura/).count(), 0);
    const info = await world.cloudCall('/__test/info');
    assert.deepEqual(readFileSync(path), readFileSync(info.packages['pelto-tamsel'].file));
    assert.deepEqual(callsOf(calls, 'plugin:dialog|open')[0].args, {
      directory: true,
      multiple: false,
      title: 'Onde salvar o pelto-tamsel',
      defaultPath: '/home/loja/Downloads',
    });
    const request = callsOf(calls, 'download_artifact')[0].args.request;
    assert.deepEqual(Object.keys(request), ['platform', 'fileName', 'directory', 'url', 'sha256', 'signature']);
    await box.getByRole('button', { name: 'Mostrar na pasta' }).click();
    await until(() => callsOf(calls, 'plugin:opener|reveal_item_in_dir').length === 1, 'reveal');
    assert.deepEqual(callsOf(calls, 'plugin:opener|reveal_item_in_dir')[0].args, { path });
    assert.equal(logLines(calls).at(-1), `baixar pelto-tamsel ok — ${path}`);
    assert.deepEqual(
      (await releaseRequests()).map((r) => r.path),
      ['/me/releases/rel-pelto-tamsel-1.0.5/download?target=any&kind=apk'],
    );
    await shot(page, 'apk-saved');
  });

  it('an unsigned package is saved with the warning line', async () => {
    await world.cloudCall('/__test/config', { releaseOverrides: { 'pelto-tamsel': { signature: null } } });
    const folder = tempFolder();
    const { page, calls } = await signedIn(standInMachine(world.cloud), { 'plugin:dialog|open': () => folder });
    const tamsel = card(page, 'pelto-tamsel');
    await tamsel.getByRole('button', { name: 'Baixar APK' }).click();
    await tamsel
      .getByText('Publicado sem assinatura: o arquivo chegou inteiro, mas não dá para provar a origem.')
      .waitFor();
    assert.equal('signature' in callsOf(calls, 'download_artifact')[0].args.request, false);
  });

  for (const { name, picker, throttle, cancel, failure, last } of [
    { name: 'closing the folder picker', picker: null, last: null },
    { name: 'cancelling the download', picker: 'folder', throttle: 150, cancel: true, last: 'baixar pelto-tamsel — cancelado pela loja' },
    {
      name: 'a refused folder',
      picker: 'folder',
      failure: 'a pasta /nao/existe não existe',
      last: 'baixar pelto-tamsel FALHOU: a pasta /nao/existe não existe',
    },
  ]) {
    it(`${name} leaves ${failure ? 'the error' : 'nothing'} on the card`, async () => {
      if (throttle) await world.cloudCall('/__test/config', { downloadBytesPerSecond: throttle });
      const folder = tempFolder();
      const machine = standInMachine(world.cloud);
      const { page, calls } = await signedIn(machine, {
        'plugin:dialog|open': () => (picker ? folder : null),
        ...(failure
          ? {
              download_artifact: () => {
                throw failure;
              },
            }
          : {}),
      });
      const tamsel = card(page, 'pelto-tamsel');
      await tamsel.getByRole('button', { name: 'Baixar APK' }).click();
      if (cancel) {
        await tamsel.locator('.progress-caption').filter({ hasText: /KB/ }).waitFor();
        await tamsel.getByRole('button', { name: 'Cancelar download' }).click();
        await page.getByRole('alertdialog').getByRole('button', { name: 'Cancelar download' }).click();
      }
      // The button says "Baixando…" until the download's run ends: back after the picker was
      // asked, the run has settled, its log line included.
      await until(() => callsOf(calls, 'plugin:dialog|open').length === 1, 'the picker');
      await tamsel.getByRole('button', { name: 'Baixar APK' }).waitFor();
      assert.equal(await tamsel.locator('.saved-file').count(), 0);
      if (failure) {
        assert.equal(await tamsel.locator('.error-notice-text').innerText(), failure);
        await tamsel.getByText('Como resolver').click();
        assert.deepEqual(opened(calls), [`${DOCS}/instalacao/resolver-problemas#disco-cheio`]);
      } else {
        assert.equal(await tamsel.getByRole('alert').count(), 0);
      }
      const lines = logLines(calls).filter((l) => l.startsWith('baixar'));
      assert.deepEqual(lines, last ? [last] : []);
      if (!picker) assert.equal(callsOf(calls, 'download_artifact').length, 0);
      assert.deepEqual(readdirSync(folder), []);
    });
  }

  it('installs the saved package on a ready device without asking the cloud again', async () => {
    const folder = tempFolder();
    const machine = standInMachine(world.cloud, {
      adb: {
        adbPath: '/opt/pelto/adb',
        bundled: true,
        devices: [
          { serial: 'R58N12', state: 'device', model: 'Galaxy A12' },
          { serial: 'ZY22', state: 'unauthorized', model: null },
          { serial: 'EMU5554', state: 'host', model: null },
        ],
      },
    });
    const { page, calls } = await signedIn(machine, { 'plugin:dialog|open': () => folder });
    const tamsel = card(page, 'pelto-tamsel');
    await tamsel.getByRole('button', { name: 'Baixar APK' }).click();
    await tamsel.locator('.saved-file').waitFor();
    const downloads = (await releaseRequests()).length;

    await tamsel.getByRole('button', { name: 'Instalar no aparelho' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText('Instalar App da cozinha pelo cabo USB').waitFor();
    const row = (serial) => dialog.locator(`li[data-serial="${serial}"]`);
    await row('R58N12').waitFor();
    assert.equal(await row('ZY22').locator('.adb-device-model').innerText(), 'Aparelho Android');
    assert.equal(await row('ZY22').locator('.adb-device-line').innerText(), 'ZY22 · Desbloqueie o aparelho e toque em Permitir ajuda');
    assert.equal(await row('EMU5554').locator('.adb-device-line').innerText(), 'EMU5554 · host ajuda');
    assert.equal(await row('ZY22').getByRole('button', { name: 'Instalar' }).isDisabled(), true);
    assert.equal(await dialog.locator('details.usb-help').getAttribute('open'), null);
    assert.equal(await dialog.locator('.adb-path').innerText(), 'ADB embutido · platform-tools r37.0.1');
    await row('ZY22').getByText('ajuda').click();
    await row('EMU5554').getByText('ajuda').click();
    await shot(page, 'adb-devices');

    await row('R58N12').getByRole('button', { name: 'Instalar' }).click();
    await row('R58N12').getByText('Instalado').waitFor();
    const path = join(folder, 'pelto-tamsel-1.0.5.apk');
    assert.deepEqual(callsOf(calls, 'adb_install').map((c) => c.args), [{ serial: 'R58N12', path }]);
    assert.equal((await releaseRequests()).length, downloads);
    assert.equal(callsOf(calls, 'download_artifact').length, 1);
    assert.equal(logLines(calls).at(-1), `adb pelto-tamsel → R58N12: ${path}`);
    assert.deepEqual(opened(calls).slice(-2), [
      `${DOCS}/instalacao/instalar-pelo-cabo-usb#o-aparelho-pede-permissao-ou-aparece-como-nao-autorizado`,
      `${DOCS}/instalacao/instalar-pelo-cabo-usb#o-aparelho-nao-aparece`,
    ]);
  });

  it('polls the devices only while open; the help opens while none is ready', async () => {
    const machine = standInMachine(world.cloud);
    const { page, calls } = await signedIn(machine, {}, { clock: true });
    await card(page, 'pelto-tamsel').getByRole('button', { name: 'Instalar no aparelho' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText('Aguardando um aparelho…').waitFor();
    assert.equal(await dialog.getByText('Nada apareceu? Veja o passo a passo abaixo.').count(), 1);
    const help = dialog.locator('details.usb-help');
    assert.notEqual(await help.getAttribute('open'), null);
    assert.deepEqual(await help.locator('.usb-help-title').allInnerTexts(), [
      'Use um cabo de dados',
      'Ligue a depuração USB',
      'Aceite a autorização no aparelho',
      'Troque o modo USB',
      'No Windows, instale o driver do fabricante',
      'Ainda nada?',
    ]);
    assert.match(await help.locator('.usb-help-step').nth(2).innerText(), /aparece "Permitir depuração USB\?"\. Marque "Sempre permitir deste computador" e toque em Permitir\. Detalhes$/);
    await shot(page, 'adb-waiting');
    machine.adb.devices = [{ serial: 'R58N12', state: 'device', model: 'Galaxy A12' }];
    await dialog.locator('li[data-serial="R58N12"]').waitFor();
    await until(async () => (await help.getAttribute('open')) === null, 'the help to close');

    await dialog.getByRole('button', { name: 'Reiniciar ADB' }).click();
    await until(() => callsOf(calls, 'adb_restart').length === 1, 'adb_restart');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    const polls = await callsInPage(page, 'adb_devices');
    await passLocalStatePoll(page);
    assert.equal(await callsInPage(page, 'adb_devices'), polls, 'the devices are still polled after the dialog closed');
  });

  it('a device install downloads once, reuses the package, and shows a refusal with its help', async () => {
    const folder = tempFolder();
    const machine = standInMachine(world.cloud, {
      adb: { adbPath: '/opt/pelto/adb', bundled: true, devices: [{ serial: 'R58N12', state: 'device', model: 'Galaxy A12' }] },
    });
    const { page, calls } = await signedIn(machine, { download_folder: () => folder });
    await card(page, 'pelto-tamsel').getByRole('button', { name: 'Instalar no aparelho' }).click();
    const dialog = page.getByRole('dialog');
    const install = dialog.getByRole('button', { name: 'Instalar', exact: true });
    await install.click();
    await dialog.getByText('Instalado').waitFor();
    assert.equal(callsOf(calls, 'download_artifact')[0].args.request.directory, folder);

    machine.adbInstallFailure = 'O aparelho já tem uma versão mais nova deste app.';
    // A second device to install on, through the same dialog.
    machine.adb.devices = [...machine.adb.devices, { serial: 'R99', state: 'device', model: 'Moto G' }];
    await dialog.locator('li[data-serial="R99"] button').click();
    const alert = dialog.getByRole('alert');
    await alert.waitFor();
    assert.equal(await alert.innerText(), 'O aparelho já tem uma versão mais nova deste app. Ver soluções');
    await alert.getByText('Ver soluções').click();
    assert.deepEqual(opened(calls), [`${DOCS}/instalacao/instalar-pelo-cabo-usb#erros-na-instalacao`]);
    assert.equal(callsOf(calls, 'download_artifact').length, 1);
    assert.deepEqual(
      callsOf(calls, 'adb_install').map((c) => c.args.serial),
      ['R58N12', 'R99'],
    );
    await shot(page, 'adb-refused');
  });

  for (const { name, adb, footer } of [
    { name: 'no adb program', adb: { adbPath: null, bundled: false, devices: [] }, footer: '' },
    { name: 'an adb of the system', adb: { adbPath: '/usr/bin/adb', bundled: false, devices: [] }, footer: '/usr/bin/adb' },
  ]) {
    it(`the device dialog with ${name}`, async () => {
      const { page } = await signedIn(standInMachine(world.cloud, { adb }));
      await card(page, 'pelto-tamsel').getByRole('button', { name: 'Instalar no aparelho' }).click();
      const dialog = page.getByRole('dialog');
      await dialog.locator('.adb-area > *').filter({ hasNotText: 'Procurando aparelhos…' }).waitFor();
      assert.equal(await dialog.locator('.adb-path').innerText(), footer);
      const missing = dialog.getByText('O ADB embutido no launcher não foi encontrado. Reinstale o launcher para recuperá-lo.');
      assert.equal(await missing.count(), adb.adbPath ? 0 : 1);
      assert.equal(await dialog.getByRole('button', { name: 'Reiniciar ADB' }).isDisabled(), !adb.adbPath);
      assert.equal(await dialog.locator('details.usb-help').count(), adb.adbPath ? 1 : 0);
      if (!adb.adbPath) await shot(page, 'adb-missing');
    });
  }
});

describe('settings and the first administrator', () => {
  const quilletFields = () => [
    { key: 'PORT', label: 'Porta', help: 'Porta HTTP do app.', default: '3100', kind: 'number', value: '' },
    { key: 'PUBLIC_URL', label: 'Endereço público', help: 'Como o cliente chega.', default: '', kind: 'text', value: 'https://loja.test' },
    { key: 'PIX_ENABLED', label: 'Pix', help: 'Aceitar Pix no caixa.', default: 'true', kind: 'boolean', value: '' },
    {
      key: 'THEME',
      label: 'Tema',
      help: 'Aparência do painel.',
      default: 'escuro',
      kind: 'choice',
      options: ['claro', 'escuro', 'Automático (sistema)'],
      value: '',
    },
  ];
  const machineWithSettings = () =>
    standInMachine(world.cloud, {
      installed: [
        { platform: 'pelto-quillet', version: '3.1.0', running: running('http://192.168.0.10:3100') },
        { platform: 'pelto-bravik', version: '1.8.2', running: null },
      ],
      settings: { 'pelto-quillet': quilletFields() },
    });

  async function openSettings(page, app) {
    await (await menu(page, card(page, app), 'Configurar')).click();
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    return dialog;
  }

  it('saves every field: unchanged ones as they are, edits as typed and chosen', async () => {
    const machine = machineWithSettings();
    const { page, calls } = await signedIn(machine);
    let dialog = await openSettings(page, 'pelto-quillet');
    await dialog.getByText('Configurar Plataforma').waitFor();
    await dialog.locator('[data-setting="THEME"]').waitFor();
    assert.equal(await dialog.getByText('Reinicie o app para valer.').count(), 1);
    assert.equal(await dialog.getByRole('radio', { name: 'Verdadeiro' }).getAttribute('aria-checked'), 'true');
    assert.equal(await dialog.getByLabel('Porta').getAttribute('placeholder'), '3100');
    assert.equal(await dialog.getByLabel('Tema').inputValue(), 'escuro');
    await shot(page, 'settings');
    await dialog.getByRole('button', { name: 'Salvar' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual(machine.saved.at(-1), {
      platform: 'pelto-quillet',
      values: { PORT: '', PUBLIC_URL: 'https://loja.test', PIX_ENABLED: '', THEME: '' },
    });

    dialog = await openSettings(page, 'pelto-quillet');
    const port = dialog.getByLabel('Porta');
    await port.pressSequentially('80a-1');
    assert.equal(await port.inputValue(), '801');
    await dialog.getByRole('radio', { name: 'Falso' }).click();
    const theme = dialog.getByLabel('Tema');
    await theme.click();
    await untilTexts(page.getByRole('option'), ['claro', 'escuro', 'Automático (sistema)']);
    await theme.fill('AUTOMATICO');
    await untilTexts(page.getByRole('option'), ['Automático (sistema)']);
    await shot(page, 'settings-choice');
    await theme.fill('zzz');
    await page.getByText('Nenhuma opção encontrada').waitFor();
    await theme.fill('sist');
    await page.getByRole('option', { name: 'Automático (sistema)' }).click();
    await dialog.getByRole('button', { name: 'Salvar' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual(machine.saved.at(-1).values, {
      PORT: '801',
      PUBLIC_URL: 'https://loja.test',
      PIX_ENABLED: 'false',
      THEME: 'Automático (sistema)',
    });
    assert.equal(callsOf(calls, 'save_app_settings').length, 2);
    assert.equal(callsOf(calls, 'stop_app').length + callsOf(calls, 'start_app').length, 0);
  });

  it('a failed save keeps the edits and the error; reopening shows the saved values and still the error', async () => {
    const machine = machineWithSettings();
    const { page } = await signedIn(machine, {
      save_app_settings: () => {
        throw 'erro de arquivo: disco somente leitura';
      },
    });
    let dialog = await openSettings(page, 'pelto-quillet');
    await dialog.getByLabel('Endereço público').fill('https://nova.test');
    await dialog.getByRole('button', { name: 'Salvar' }).click();
    const error = dialog.getByRole('alert');
    await error.waitFor();
    assert.equal(await error.innerText(), 'erro de arquivo: disco somente leitura');
    assert.equal(await dialog.getByLabel('Endereço público').inputValue(), 'https://nova.test');
    await dialog.getByRole('button', { name: 'Cancelar' }).click();
    await dialog.waitFor({ state: 'detached' });
    dialog = await openSettings(page, 'pelto-quillet');
    await dialog.getByLabel('Endereço público').waitFor();
    assert.equal(await dialog.getByLabel('Endereço público').inputValue(), 'https://loja.test');
    assert.equal(await dialog.getByRole('alert').innerText(), 'erro de arquivo: disco somente leitura');
  });

  it('an app without settings says so, and saving sends nothing and closes', async () => {
    const machine = machineWithSettings();
    const { page, calls } = await signedIn(machine);
    const dialog = await openSettings(page, 'pelto-bravik');
    await dialog.getByText('Este app não expõe nada configurável.').waitFor();
    assert.equal(await dialog.getByText('Reinicie o app para valer.').count(), 0);
    await dialog.getByRole('button', { name: 'Salvar' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual(callsOf(calls, 'save_app_settings').at(-1).args, { platform: 'pelto-bravik', values: {} });
  });

  // Everything the page keeps that is not the screen: the query and mutation caches (found
  // through the view tree), the page's storages.
  async function keptByThePage(page) {
    return page.evaluate(() => {
      const root = document.getElementById('root');
      const key = Object.keys(root).find((k) => k.startsWith('__reactContainer$'));
      const stack = [root[key]];
      let client = null;
      while (stack.length && !client) {
        const fiber = stack.pop();
        if (!fiber) continue;
        if (fiber.memoizedProps?.client?.getQueryCache) client = fiber.memoizedProps.client;
        stack.push(fiber.child, fiber.sibling);
      }
      const plain = (state) => JSON.stringify(state, (_k, v) => (v instanceof Error ? v.message : v));
      return [
        ...client.getQueryCache().getAll().map((q) => plain({ key: q.queryKey, state: q.state })),
        ...client.getMutationCache().getAll().map((m) => plain(m.state)),
        JSON.stringify({ ...localStorage }),
        JSON.stringify({ ...sessionStorage }),
      ].join('\n');
    });
  }

  it('creates the first administrator once: terms first, the credential shown once, the PIN kept nowhere', async () => {
    const machine = standInMachine(world.cloud, {
      installed: [{ platform: 'pelto-sarn', version: '2.4.0', running: running('http://192.168.0.10:8080') }],
    });
    const { page, calls, console: consoleLines } = await signedIn(machine);
    const dialog = await openSettings(page, 'pelto-sarn');
    await dialog.getByText('Administrador inicial').waitFor();
    const create = dialog.getByRole('button', { name: 'Criar administrador' });
    await until(async () => await create.isEnabled(), 'the availability answer');
    await create.click();
    const terms = dialog.getByText('Aceite os termos para continuar.');
    await terms.waitFor();
    const box = dialog.getByRole('checkbox');
    assert.equal(await box.getAttribute('aria-invalid'), 'true');
    assert.equal(callsOf(calls, 'create_admin').length, 0);
    await dialog.getByText('Termos de uso').click();
    await dialog.getByText('Política de privacidade').click();
    assert.deepEqual(opened(calls), ['https://pelto.test/termos-de-uso', 'https://pelto.test/politica-de-privacidade']);
    assert.equal(await box.isChecked(), false, 'the links do not tick the box');
    await box.check();
    assert.equal(await terms.count(), 0);
    await box.uncheck();
    await terms.waitFor();
    await box.check();
    await shot(page, 'admin-form');
    await create.click();

    const credential = page.getByRole('dialog', { name: 'Anote agora: não será exibido de novo' });
    await credential.waitFor();
    assert.equal(await credential.locator('.credential-pin').innerText(), '482913');
    assert.equal(await credential.locator('.credential-row dd').first().innerText(), 'admin');
    await shot(page, 'admin-credential');
    // Its own full-window backdrop, black at 80 %, lies over the settings dialog: no edge of that
    // dialog shows around the credential.
    const cover = await page.evaluate(() => {
      const backdrop = document.querySelector('.credential-backdrop');
      if (!backdrop) return { backdrop: false };
      const inside = (r, x, y) => x >= r.left && x <= r.right && y >= r.top && y <= r.bottom;
      const settings = document.querySelector('.dialog-panel').getBoundingClientRect();
      const panel = document.querySelector('.credential-panel').getBoundingClientRect();
      const corners = [
        [settings.left + 2, settings.top + 2],
        [settings.right - 2, settings.top + 2],
        [settings.left + 2, settings.bottom - 2],
        [settings.right - 2, settings.bottom - 2],
      ].filter(([x, y]) => !inside(panel, x, y));
      const whole = backdrop.getBoundingClientRect();
      return {
        backdrop: true,
        color: getComputedStyle(backdrop).backgroundColor,
        wholeWindow: whole.left === 0 && whole.top === 0 && whole.width === innerWidth && whole.height === innerHeight,
        cornersChecked: corners.length,
        cornersCovered: corners.every(([x, y]) => document.elementFromPoint(x, y) === backdrop),
      };
    });
    assert.deepEqual(cover, { backdrop: true, color: 'rgba(0, 0, 0, 0.8)', wholeWindow: true, cornersChecked: cover.cornersChecked, cornersCovered: true });
    assert.ok(cover.cornersChecked > 0, 'the credential panel hides the whole settings dialog');
    await page.keyboard.press('Escape');
    await page.mouse.click(5, 5);
    await framesDrawn(page);
    assert.equal(await isOpen(credential), true, 'Escape or a press outside closed the credential');
    assert.equal(await isOpen(page.locator('.dialog-panel')), true, 'Escape or a press outside closed the settings');
    assert.equal(await credential.count(), 1);
    assert.equal(await dialog.count(), 1);
    const close = credential.getByRole('button', { name: 'Fechar' });
    assert.equal(await close.isDisabled(), true);
    assert.ok(!(await keptByThePage(page)).includes('482913'), 'the PIN is in a cache or a storage');
    // An error while the credential shows: its report carries no PIN.
    await credential.locator('.credential-pin').click();
    await page.evaluate(() =>
      setTimeout(() => {
        throw new Error('falha com a credencial aberta');
      }),
    );
    const reports = async () => (await world.cloudCall('/__test/records')).errorReports.map((r) => r.body).join('\n');
    await until(async () => (await reports()).includes('falha com a credencial aberta'), 'the error report');
    assert.doesNotMatch(await reports(), /(?<![0-9.])482913(?![0-9])/, 'the PIN reached an error report');

    await credential.getByRole('checkbox', { name: 'Anotei a credencial' }).check();
    await close.click();
    await dialog
      .getByText('Esta instalação já tem usuário. Um novo administrador se cria pelo próprio sistema ou, se ninguém mais entra, pelo suporte.')
      .waitFor();
    await shot(page, 'admin-done');
    const written = [...logLines(calls), ...consoleLines, await keptByThePage(page), await page.content()].join('\n');
    assert.ok(!written.includes('482913'), 'the PIN outlived its dialog');
  });

  for (const { name, sarnRunning, create, shown } of [
    { name: 'a stopped store server', sarnRunning: false, shown: 'Inicie o app para poder criar o administrador inicial.' },
    {
      name: 'a second creation, refused by the store server',
      sarnRunning: true,
      create: () => {
        throw 'Esta instalação já tem usuário. O primeiro administrador só se cria uma vez.';
      },
      shown: 'Esta instalação já tem usuário. O primeiro administrador só se cria uma vez.',
    },
    {
      name: 'a store server that does not answer',
      sarnRunning: true,
      create: () => {
        throw 'O pelto-sarn não respondeu. Ele precisa estar em execução.';
      },
      shown: 'O pelto-sarn não respondeu. Ele precisa estar em execução.',
    },
  ]) {
    it(`the first administrator with ${name}`, async () => {
      const machine = standInMachine(world.cloud, {
        installed: [
          { platform: 'pelto-sarn', version: '2.4.0', running: sarnRunning ? running('http://192.168.0.10:8080') : null },
        ],
      });
      const { page, calls } = await signedIn(machine, create ? { can_create_admin: () => true, create_admin: create } : {});
      const dialog = await openSettings(page, 'pelto-sarn');
      if (!create) {
        await dialog.getByText(shown).waitFor();
        // The section's effects, where its availability query would start, have run by now.
        await framesDrawn(page);
        assert.equal(callsOf(calls, 'can_create_admin').length, 0);
        return;
      }
      await dialog.getByRole('checkbox').check();
      await dialog.getByRole('button', { name: 'Criar administrador' }).click();
      const alert = dialog.getByRole('alert');
      await alert.waitFor();
      assert.equal(await alert.innerText(), shown);
      assert.equal(await dialog.getByRole('button', { name: 'Criar administrador' }).isEnabled(), true);
    });
  }
});

describe('console and uninstall', () => {
  it('tails the log, keeps the newest line in view, and stops reading when closed', async () => {
    const lines = Array.from({ length: 600 }, (_, i) => `linha ${i + 1}`);
    lines[549] = '<b>negrito</b> <img src=x onerror="window.__injected=1">';
    const machine = standInMachine(world.cloud, {
      installed: [
        { platform: 'pelto-sarn', version: '2.4.0', running: running('http://192.168.0.10:8080') },
        { platform: 'pelto-quillet', version: '3.1.0', running: null },
      ],
      logs: { 'pelto-sarn': lines.join('\n') },
    });
    const { page } = await signedIn(machine, {}, { clock: true });
    await (await menu(page, card(page, 'pelto-sarn'), 'Console')).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText('Console · Servidor da loja').waitFor();
    const text = dialog.locator('.console-text');
    await text.filter({ hasText: 'linha 600' }).waitFor();
    const shown = await text.innerText();
    assert.ok(shown.startsWith('linha 101\n') && shown.endsWith('linha 600'));
    assert.ok(shown.includes('<b>negrito</b> <img src=x onerror="window.__injected=1">'));
    assert.equal(await text.locator('b, img').count(), 0);
    assert.equal(await page.evaluate(() => window.__injected), undefined);
    const atEnd = () => text.evaluate((el) => el.scrollTop + el.clientHeight >= el.scrollHeight - 1);
    assert.equal(await atEnd(), true);
    await shot(page, 'console');

    await text.evaluate((el) => {
      el.scrollTop = 0;
    });
    machine.logs['pelto-sarn'] += '\nlinha 601';
    await text.filter({ hasText: 'linha 601' }).waitFor();
    await until(atEnd, 'the view back at the newest line');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    const reads = await callsInPage(page, 'read_app_log');
    await passLocalStatePoll(page);
    assert.equal(await callsInPage(page, 'read_app_log'), reads, 'the log is still read after the console closed');

    await (await menu(page, card(page, 'pelto-quillet'), 'Console')).click();
    await page.getByRole('dialog').getByText('Nada aqui ainda.').waitFor();
  });

  it('uninstalls a running app after confirming; a refusal keeps the dialog open with the error on the card', async () => {
    const machine = standInMachine(world.cloud, {
      installed: [{ platform: 'pelto-sarn', version: '2.4.0', running: running('http://192.168.0.10:8080') }],
    });
    let refuse = true;
    const { page, calls } = await signedIn(machine, {
      uninstall_app: (args) => {
        if (refuse) throw 'Permission denied (os error 13)';
        return machine.commands.uninstall_app(args);
      },
    });
    const sarn = card(page, 'pelto-sarn');
    await (await menu(page, sarn, 'Desinstalar')).click();
    const dialog = page.getByRole('alertdialog');
    await dialog.getByText('Desinstalar Servidor da loja?').waitFor();
    assert.equal(
      await dialog.locator('.dialog-description').innerText(),
      'Remove os arquivos desta máquina e para o processo em execução. Dá para instalar de novo quando quiser.',
    );
    await page.mouse.click(5, 5);
    await framesDrawn(page);
    assert.equal(await isOpen(dialog), true, 'a press outside closed the confirmation');
    await shot(page, 'uninstall-confirm');
    await dialog.getByRole('button', { name: 'Desinstalar' }).click();
    // Under the open dialog the card is hidden from the accessibility tree: found by its class.
    await sarn.locator('.error-notice').waitFor();
    assert.equal(await sarn.locator('.error-notice-text').innerText(), 'Permission denied (os error 13)');
    assert.equal(await dialog.count(), 1);
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });

    refuse = false;
    await (await menu(page, sarn, 'Desinstalar')).click();
    await page.getByRole('alertdialog').getByRole('button', { name: 'Desinstalar' }).click();
    await page.getByRole('alertdialog').waitFor({ state: 'detached' });
    await sarn.getByRole('button', { name: 'Instalar' }).waitFor();
    assert.equal(await card(page, 'pelto-sarn', 'Loja Norte').getByRole('button', { name: 'Instalar' }).count(), 1);
    assert.deepEqual(callsOf(calls, 'uninstall_app').map((c) => c.args), [{ platform: 'pelto-sarn' }, { platform: 'pelto-sarn' }]);
  });

  it('uninstalls a runtime package after confirming', async () => {
    const machine = standInMachine(world.cloud, { runtimes: { 'pelto-node': '22.12.0' } });
    const { page } = await signedIn(machine);
    const node = card(page, 'pelto-node');
    await (await menu(page, node, 'Desinstalar')).click();
    const dialog = page.getByRole('alertdialog');
    await dialog.getByText('Desinstalar Node.js?').waitFor();
    assert.equal(
      await dialog.locator('.dialog-description').innerText(),
      'Remove os arquivos desta máquina. Dá para instalar de novo quando quiser.',
    );
    await dialog.getByRole('button', { name: 'Desinstalar' }).click();
    await node.getByRole('button', { name: 'Instalar' }).waitFor();
    assert.equal(machine.runtimes['pelto-node'], undefined);
  });
});
