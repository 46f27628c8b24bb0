// The built UI in Debian's chromium against the test cloud, with a stand-in of the shell's
// bridge at the page boundary.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { RUNNING_VERSION } from '../versions.mjs';
import { framesDrawn, localState, shot, signInByEmail, until, worldForFile } from './harness.mjs';

let world;
const pages = [];

worldForFile(pages, (started) => {
  world = started;
});

async function open(options) {
  const opened = await world.openPage(options);
  pages.push(opened);
  return opened;
}

const branchSection = (page, name) => page.locator('section.branch-section', { hasText: name });
const records = () => world.cloudCall('/__test/records');

describe('sign-in', () => {
  it('signs in by e-mail and shows both branches of the account', async () => {
    const { page, calls } = await open();
    await page.getByRole('heading', { name: 'Pelto Suite' }).waitFor();
    assert.equal(await page.getByText('Entre com a mesma conta que você usa no painel.').count(), 1);
    assert.match(await page.locator('.legal-note').innerText(), /^Ao continuar, você concorda com os Termos de uso e a Política de privacidade da Pelto\.$/);
    await page.getByText('Termos de uso').click();
    await page.getByText('Política de privacidade').click();
    assert.deepEqual(
      calls.filter((c) => c.cmd === 'plugin:opener|open_url').map((c) => c.args.url),
      ['https://pelto.test/termos-de-uso', 'https://pelto.test/politica-de-privacidade'],
    );
    await shot(page, 'login-email');

    await signInByEmail(world, page);
    await branchSection(page, 'Loja Centro').waitFor();
    await branchSection(page, 'Loja Norte').waitFor();
    assert.equal(await page.locator('.header-user').innerText(), 'loja@pelto.test');
    const header = await page.locator('header.main-header').boundingBox();
    await page.mouse.move(header.x + header.width / 2, header.y + header.height / 2);
    await page.mouse.down();
    await page.mouse.up();
    await page.mouse.dblclick(header.x + header.width / 2, header.y + header.height / 2);
    await page.locator('.brand-word').hover(); // inside the region, but not marked itself
    await page.mouse.down();
    await page.mouse.up();
    assert.deepEqual(
      calls.filter((c) => c.cmd.startsWith('plugin:window|')).map((c) => c.cmd),
      ['plugin:window|start_dragging', 'plugin:window|start_dragging', 'plugin:window|internal_toggle_maximize'],
    );
    const saved = calls.filter((c) => c.cmd === 'session_save');
    assert.equal(saved.length, 1);
    assert.deepEqual(Object.keys(saved[0].args.session), ['accessToken', 'refreshToken']);
    const verify = (await records()).requests.find((r) => r.path === '/auth/otp/verify');
    assert.equal(verify.bearer, false);
    assert.equal(verify.version, RUNNING_VERSION);
    await shot(page, 'main-dark');
  });

  it('signs in by WhatsApp with the phone as typed', async () => {
    const { page } = await open();
    await page.getByRole('button', { name: 'WhatsApp' }).click();
    const phone = page.getByLabel('Telefone', { exact: true });
    await phone.fill('  +55 11 99999-0000 ');
    await page.getByRole('button', { name: 'Receber código' }).click();
    await page.getByText('Código enviado para').waitFor();
    assert.match(await page.locator('label[for=codigo]').innerText(), /Código enviado para\s+\+55 11 99999-0000/);
    const { code } = await world.cloudCall(`/__test/otp?destination=${encodeURIComponent('+55 11 99999-0000')}`);
    await page.locator('#codigo').fill(` ${code} `);
    await page.getByRole('button', { name: 'Entrar' }).click();
    await branchSection(page, 'Loja Centro').waitFor();
  });

  it('shows the cloud texts for a wrong code and an unknown contact, and keeps the step', async () => {
    const { page, calls } = await open();
    await page.getByLabel('E-mail', { exact: true }).fill('ninguem@pelto.test');
    await page.getByRole('button', { name: 'Receber código' }).click();
    await page.getByRole('alert').filter({ hasText: 'Não encontramos uma conta com esse contato.' }).waitFor();

    await page.getByLabel('E-mail', { exact: true }).fill('loja@pelto.test');
    await page.getByRole('button', { name: 'Receber código' }).click();
    await page.locator('#codigo').waitFor();
    assert.equal(await page.getByRole('alert').count(), 0);
    const { code } = await world.cloudCall('/__test/otp?destination=loja%40pelto.test');
    await page.locator('#codigo').fill(code === '000000' ? '111111' : '000000');
    await page.getByRole('button', { name: 'Entrar' }).click();
    await page.getByRole('alert').filter({ hasText: 'Código incorreto ou expirado.' }).waitFor();
    assert.equal(await page.locator('#codigo').count(), 1);
    assert.equal(calls.filter((c) => c.cmd === 'session_save').length, 0);
    await shot(page, 'login-wrong-code');

    const typed = await page.locator('#codigo').inputValue();
    await page.getByRole('button', { name: 'Usar outro contato' }).click();
    assert.equal(await page.getByLabel('E-mail', { exact: true }).inputValue(), 'loja@pelto.test');
    await page.getByRole('button', { name: 'Receber código' }).click();
    assert.equal(await page.locator('#codigo').inputValue(), typed);
  });

  it('keeps the tokens of a sign-in whose /auth/me fails, and the next start restores them', async () => {
    const { page, calls } = await open();
    let failMe = true;
    await page.route('**/auth/me', (route) => (failMe ? route.abort('connectionrefused') : route.continue()));
    await signInByEmail(world, page);
    await page.getByRole('alert').filter({ hasText: 'Não foi possível continuar. Tente de novo.' }).waitFor();
    assert.equal(await page.locator('#codigo').count(), 1);
    assert.equal(calls.filter((c) => c.cmd === 'session_save').length, 1);
    failMe = false;
    await page.reload();
    await branchSection(page, 'Loja Centro').waitFor();
  });

  it('shows the generic text when the cloud cannot be reached', async () => {
    const { page } = await open();
    await world.cloudCall('/__test/config', { mustUpdate: false });
    await page.route('**/auth/otp/request', (route) => route.abort('connectionrefused'));
    await page.getByLabel('E-mail', { exact: true }).fill('loja@pelto.test');
    await page.getByRole('button', { name: 'Receber código' }).click();
    await page.getByRole('alert').filter({ hasText: 'Não foi possível continuar. Tente de novo.' }).waitFor();
  });
});

describe('session', () => {
  it('restores the stored sign-in after a reload', async () => {
    const { page, calls } = await open();
    await signInByEmail(world, page);
    await branchSection(page, 'Loja Centro').waitFor();
    const before = (await records()).requests.filter((r) => r.path.startsWith('/auth/otp')).length;
    let releaseMe;
    const meHeld = new Promise((r) => (releaseMe = r));
    await page.route('**/auth/me', async (route) => {
      await meHeld;
      await route.continue();
    });
    await page.reload();
    await page.getByText('Abrindo…').waitFor();
    releaseMe();
    await branchSection(page, 'Loja Centro').waitFor();
    assert.equal(calls.filter((c) => c.cmd === 'session_load').length, 2);
    assert.equal((await records()).requests.filter((r) => r.path.startsWith('/auth/otp')).length, before);
    assert.equal(calls.filter((c) => c.cmd === 'session_save').length, 1); // restored tokens are not saved again
  });

  for (const [why, breakCloud] of [
    ['the cloud no longer accepts', () => world.cloudCall('/__test/reset', {})],
    ['the cloud cannot be reached', (page) => page.route(/\/auth\//, (route) => route.abort('connectionrefused'))],
  ]) {
  it(`deletes a stored sign-in ${why} and shows the sign-in`, async () => {
    const { page, calls } = await open();
    await signInByEmail(world, page);
    await branchSection(page, 'Loja Centro').waitFor();
    await breakCloud(page);
    await page.reload();
    await page.getByRole('button', { name: 'Receber código' }).waitFor();
    assert.ok(calls.some((c) => c.cmd === 'session_clear'));
    assert.equal(await page.evaluate(() => localStorage.getItem('__pelto_keyring')), null);
  });
  }

  it('signing out clears every account datum: the next account never sees the last one', async () => {
    const { page, calls } = await open();
    await signInByEmail(world, page);
    await branchSection(page, 'Loja Centro').waitFor();
    await page.evaluate(() => {
      window.__sawOldBranch = false;
      new MutationObserver(() => {
        if (document.body.innerText.includes('Loja Centro')) window.__sawOldBranch = true;
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await page.getByRole('button', { name: 'Sair' }).click();
    await page.getByRole('button', { name: 'Receber código' }).waitFor();
    assert.ok(calls.some((c) => c.cmd === 'session_clear'));
    await signInByEmail(world, page, 'vazia@pelto.test');
    await page.getByText('Nenhuma filial vinculada a esta conta.').waitFor();
    assert.equal(await page.evaluate(() => window.__sawOldBranch), false);
    assert.equal(await page.locator('.header-user').innerText(), 'vazia@pelto.test');
  });

  it('three calls that meet 401 together cause one refresh and are each sent again', async () => {
    const { page } = await open();
    await signInByEmail(world, page);
    await branchSection(page, 'Loja Norte').waitFor();
    await page.waitForFunction(() => document.querySelectorAll('section.branch-section').length === 2);
    // Both heartbeats start once the sections show; wait for them so the refresh below starts
    // all three calls together.
    await until(async () => (await records()).heartbeats.length >= 2, 'the first heartbeats');
    await world.cloudCall('/__test/config', { refreshDelayMs: 300 });
    await world.cloudCall('/__test/expire-access-tokens', {});
    const { requests: earlier, refreshes: refreshesBefore } = await records();
    await page.getByRole('button', { name: 'Procurar versões novas' }).click();
    // Each call is sent again only after the refresh it waited for: once all three went through,
    // every refresh has been asked for.
    const fresh = (requests) =>
      requests.slice(earlier.length).filter((r) => r.path === '/me/catalog' || r.path === '/me/machines/heartbeat');
    const through = (r) => r.status >= 200 && r.status < 300;
    await until(async () => {
      const now = await records();
      return now.heartbeats.length >= 4 && fresh(now.requests).filter(through).length >= 3;
    }, 'the three calls sent again');
    const after = await records();
    assert.equal(after.refreshes - refreshesBefore, 1);
    assert.equal(fresh(after.requests).filter((r) => r.status === 401).length, 3);
    assert.equal(fresh(after.requests).filter(through).length, 3);
    assert.deepEqual(after.heartbeats.slice(2).map((h) => h.body.customerCompanyBranchId).sort(), ['filial-centro', 'filial-norte']);
    assert.equal(await page.getByRole('alert').count(), 0);
  });

  it('never puts a token into a log line or the console', async () => {
    const opened = await open();
    const { page, calls } = opened;
    await signInByEmail(world, page);
    await branchSection(page, 'Loja Centro').waitFor();
    await world.cloudCall('/__test/expire-access-tokens', {});
    await page.getByRole('button', { name: 'Procurar versões novas' }).click();
    await page.waitForFunction(() => !document.querySelector('button[aria-label="Procurar versões novas"]')?.disabled);
    await world.cloudCall('/__test/reset', {}); // the next 401 cannot be mended: signed out
    await page.getByRole('button', { name: 'Procurar versões novas' }).click();
    await page.getByRole('button', { name: 'Receber código' }).waitFor();
    const tokens = calls
      .filter((c) => c.cmd === 'session_save')
      .flatMap((c) => [c.args.session.accessToken, c.args.session.refreshToken]);
    assert.ok(tokens.length >= 4);
    const written = [
      ...calls.filter((c) => c.cmd === 'log_line').map((c) => c.args.line),
      ...opened.console,
    ].join('\n');
    for (const token of tokens) assert.ok(!written.includes(token), 'a token reached a log line or the console');
  });
});

describe('must-update and catalogue failures', () => {
  it('switches to the forced-update screen on a 426', async () => {
    const { page } = await open();
    await signInByEmail(world, page);
    await branchSection(page, 'Loja Centro').waitFor();
    await world.cloudCall('/__test/config', { mustUpdate: true });
    await page.getByRole('button', { name: 'Procurar versões novas' }).click();
    await page.getByRole('heading', { name: 'Atualização necessária' }).waitFor();
    assert.equal(await page.locator('section.branch-section').count(), 0);
    await shot(page, 'forced-update');
  });

  it('switches to the forced-update screen on a 426 of the first sign-in step', async () => {
    const { page } = await open();
    await world.cloudCall('/__test/config', { mustUpdate: true });
    await page.getByLabel('E-mail', { exact: true }).fill('loja@pelto.test');
    await page.getByRole('button', { name: 'Receber código' }).click();
    await page.getByRole('heading', { name: 'Atualização necessária' }).waitFor();
  });

  it('keeps the last sections under the alert when the catalogue fails, until it loads again', async () => {
    const { page } = await open();
    await signInByEmail(world, page);
    await branchSection(page, 'Loja Centro').waitFor();
    await world.cloudCall('/__test/config', { catalogFailStatus: 500 });
    await page.getByRole('button', { name: 'Procurar versões novas' }).click();
    const alert = page.getByRole('alert').filter({ hasText: 'Não foi possível carregar o catálogo. Confira a internet e tente de novo.' });
    await alert.waitFor();
    assert.equal(await branchSection(page, 'Loja Centro').count(), 1);
    assert.equal(await alert.getByText('Como resolver').count(), 1);
    const tries = (await records()).requests.filter((r) => r.path === '/me/catalog' && r.status === 500).length;
    assert.equal(tries, 3); // the first attempt and two retries
    await shot(page, 'catalog-failure');
    await world.cloudCall('/__test/config', { catalogFailStatus: null });
    await page.getByRole('button', { name: 'Procurar versões novas' }).click();
    await alert.waitFor({ state: 'detached' });
    assert.equal(await branchSection(page, 'Loja Centro').count(), 1);
  });
});

describe('catalogue', () => {
  const installedState = localState({
    installed: [
      { platform: 'pelto-bravik', version: '1.8.2', running: true },
      { platform: 'pelto-quillet', version: '3.0.0', running: false },
    ],
    runtimes: { 'pelto-node': '22.12.0' },
  });

  it('lists installed items first in each list, with the counts line', async () => {
    const { page } = await open({ state: installedState });
    await signInByEmail(world, page);
    const centro = branchSection(page, 'Loja Centro');
    await centro.locator('[data-list="Dependências"]').waitFor();
    const order = (list) => centro.locator(`[data-list="${list}"] [data-app]`).evaluateAll((els) => els.map((e) => e.dataset.app));
    assert.deepEqual(await order('Nesta máquina'), ['pelto-quillet', 'pelto-bravik', 'pelto-sarn']);
    assert.deepEqual(await order('Dependências'), ['pelto-node', 'pelto-postgres']);
    assert.deepEqual(await order('Aparelhos Android'), ['pelto-tamsel']);
    assert.equal(await centro.locator('.branch-counts').innerText(), '1 de 2 apps no ar');
    assert.equal(await centro.locator('[data-app="pelto-bravik"]').getAttribute('data-running'), 'true');
    assert.equal(await centro.locator('[data-app="pelto-quillet"] .card-name').innerText(), 'Plataforma');

    const norte = branchSection(page, 'Loja Norte');
    assert.deepEqual(
      await norte.locator('[data-list="Nesta máquina"] [data-app]').evaluateAll((els) => els.map((e) => e.dataset.app)),
      ['pelto-sarn', 'pelto-oldra'],
    );
    assert.equal(await norte.locator('.branch-counts').count(), 0);
    await shot(page, 'catalog-installed');

    await until(async () => (await records()).heartbeats.length >= 2, 'the heartbeats');
    const beat = (await records()).heartbeats.find((h) => h.body.customerCompanyBranchId === 'filial-centro');
    assert.deepEqual(Object.keys(beat.body), [
      'customerCompanyBranchId', 'machineId', 'launcherVersion', 'os', 'osVersion', 'arch',
      'cpuCores', 'memoryMb', 'diskFreeMb', 'installedApps',
    ]);
    assert.equal(beat.body.launcherVersion, RUNNING_VERSION);
    assert.equal(beat.body.machineId, 'maquina-teste');
    assert.deepEqual(beat.body.installedApps, installedState.installed);
  });

  it('shows names from the cloud as text, never as markup', async () => {
    await world.cloudCall('/__test/config', {
      displayNames: { 'pelto-sarn': '<img src=x onerror="window.__injected=1">Servidor <b>novo</b>' },
    });
    const { page } = await open();
    await signInByEmail(world, page);
    const item = branchSection(page, 'Loja Centro').locator('[data-app="pelto-sarn"] .card-name');
    await item.waitFor();
    assert.equal(await item.innerText(), '<img src=x onerror="window.__injected=1">Servidor <b>novo</b>');
    assert.equal(await page.locator('.app-card img, .app-card b').count(), 0);
    assert.equal(await page.evaluate(() => window.__injected), undefined);
  });
});

describe('theme', () => {
  for (const [scheme, background, text] of [
    ['dark', 'rgb(11, 11, 14)', 'rgb(246, 246, 245)'],
    ['light', 'rgb(238, 240, 243)', 'rgb(26, 29, 36)'],
  ]) {
    it(`follows the system's ${scheme} scheme`, async () => {
      const { page } = await open({ colorScheme: scheme });
      await page.getByRole('button', { name: 'Receber código' }).waitFor();
      const colours = await page.evaluate(() => ({
        background: getComputedStyle(document.body).backgroundColor,
        text: getComputedStyle(document.querySelector('.root-view')).color,
        font: getComputedStyle(document.body).fontFamily,
        selectable: getComputedStyle(document.querySelector('.login-title')).userSelect,
      }));
      assert.equal(colours.background, background);
      assert.equal(colours.text, text);
      assert.match(colours.font, /^"Inter Variable"/);
      assert.equal(colours.selectable, 'none');
      assert.ok(await page.evaluate(() => document.fonts.check('16px "Inter Variable"')));
      await shot(page, `login-${scheme}`);
      await signInByEmail(world, page);
      await branchSection(page, 'Loja Centro').waitFor();
      await shot(page, `main-${scheme}`);
    });
  }

  it('changes scheme at once, without a reload', async () => {
    const { page } = await open({ colorScheme: 'dark' });
    await page.getByRole('button', { name: 'Receber código' }).waitFor();
    await page.emulateMedia({ colorScheme: 'light' });
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(238, 240, 243)');
  });
});

describe('shared controls', () => {
  it('a loading button shows its ring and label, hides its icon, is disabled and busy', async () => {
    const { page } = await world.openControls();
    pages.push({ context: page.context() });
    const loading = page.locator('#loading');
    await loading.waitFor();
    assert.equal(await loading.getAttribute('aria-busy'), 'true');
    assert.equal(await loading.isDisabled(), true);
    assert.equal(await loading.locator('.btn-spinner').isVisible(), true);
    assert.equal(await loading.locator('svg').isVisible(), false);
    assert.equal(await loading.innerText(), 'Baixando');
    const disabled = await page.locator('#disabled').evaluate((el) => [getComputedStyle(el).opacity, getComputedStyle(el).pointerEvents]);
    assert.deepEqual(disabled, ['0.5', 'none']);
  });

  it('links open outside and never navigate the window; a refused address shows nothing', async () => {
    const { page, calls } = await world.openControls();
    pages.push({ context: page.context() });
    const start = page.url();
    // Whether each click was left to follow its link, heard after the page's own handlers.
    await page.evaluate(() => {
      window.__followed = [];
      window.addEventListener('click', (event) => window.__followed.push(!event.defaultPrevented));
    });
    await page.getByText('Ajuda').click();
    await page.getByText('Arquivo').click();
    assert.deepEqual(await page.evaluate(() => window.__followed), [false, false]);
    assert.equal(page.url(), start);
    assert.deepEqual(
      calls.filter((c) => c.cmd === 'plugin:opener|open_url').map((c) => c.args.url),
      ['https://docs.pelto.test/ajuda', 'ftp://arquivos.pelto.test/x'],
    );
    // The refusal has reached the page and anything it set off has been drawn.
    await framesDrawn(page);
    assert.equal(await page.getByRole('alert').count(), 0);
  });

  it('text is selectable only where marked', async () => {
    const { page } = await world.openControls();
    pages.push({ context: page.context() });
    const selected = async (selector) => {
      await page.locator(selector).click({ clickCount: 3 });
      return page.evaluate(() => window.getSelection().toString().trim());
    };
    assert.equal(await selected('#plain'), '');
    assert.equal(await selected('#selectable'), 'pelto-sarn 127.0.0.1');
  });

  it('a press outside closes a dialog but not an alert dialog; Escape acts on the top one only', async () => {
    const { page } = await world.openControls();
    pages.push({ context: page.context() });
    const dialog = page.locator('.test-dialog');
    const alert = page.locator('.test-alert');
    await page.getByRole('button', { name: 'Abrir diálogo' }).click();
    await dialog.waitFor();
    assert.equal(await dialog.getAttribute('role'), 'dialog');
    await page.mouse.click(5, 5);
    await dialog.waitFor({ state: 'detached' });

    await page.getByRole('button', { name: 'Abrir diálogo' }).click();
    await page.getByRole('button', { name: 'Abrir alerta' }).click();
    await alert.waitFor();
    assert.equal(await alert.getAttribute('role'), 'alertdialog');
    await page.mouse.click(5, 5);
    await framesDrawn(page);
    // A dialog closes only on its owner's word, and the press outside asked for nothing.
    assert.deepEqual(await page.evaluate(() => window.__closeRequests), ['dialog:false']);
    assert.equal(await alert.count(), 1);
    assert.equal(await dialog.count(), 1);
    await page.keyboard.press('Escape');
    await alert.waitFor({ state: 'detached' });
    assert.equal(await dialog.count(), 1);
    await page.getByRole('button', { name: 'Fechar' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual(await page.evaluate(() => window.__closeRequests), ['dialog:false', 'alert:false', 'dialog:false']);
  });
});
