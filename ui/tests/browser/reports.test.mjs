// The UI's error reports in Debian's chromium: the envelopes that reach the test cloud's
// recorder for an uncaught error and for failed cloud calls, with their tags, and without a
// secret or a contact in them.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { RUNNING_VERSION } from '../versions.mjs';
import { until, worldForFile } from './harness.mjs';

const KEY = process.env.PELTO_ERROR_REPORT_KEY ?? '5c0e2a7f9b8d4e61a3f07c2d9e4b1a68';

let world;
const pages = [];

worldForFile(pages, (started) => {
  world = started;
});

// Every recorded envelope taken apart: its header, and each item's header and payload.
async function envelopes() {
  const { errorReports } = await world.cloudCall('/__test/records');
  return errorReports.map((report) => {
    const lines = report.body.split('\n').filter((l) => l !== '');
    const items = [];
    for (let i = 1; i + 1 < lines.length; i += 2) items.push({ header: JSON.parse(lines[i]), payload: JSON.parse(lines[i + 1]) });
    return { ...report, header: JSON.parse(lines[0]), items };
  });
}
const events = async () => (await envelopes()).flatMap((e) => e.items.filter((i) => i.header.type === 'event').map((i) => i.payload));
const messageOf = (event) => (typeof event.message === 'string' ? event.message : event.message?.formatted ?? event.logentry?.message);
const peltoTags = (event) => Object.fromEntries(Object.entries(event.tags ?? {}).filter(([k]) => k.startsWith('pelto.')));

describe('error reports', () => {
  it('an uncaught error and failed cloud calls reach the endpoint, tagged, with no secret', async () => {
    const opened = await world.openPage();
    pages.push(opened);
    const { page } = opened;
    // Typed key by key, so that the client sees every key press.
    await page.getByLabel('E-mail', { exact: true }).pressSequentially('loja@pelto.test');
    await page.getByRole('button', { name: 'Receber código' }).click();
    await page.locator('#codigo').waitFor();
    const { code } = await world.cloudCall('/__test/otp?destination=loja%40pelto.test');
    await page.locator('#codigo').pressSequentially(code);
    await page.getByRole('button', { name: 'Entrar' }).click();
    await page.locator('section.branch-section').first().waitFor();
    const session = JSON.parse(await page.evaluate(() => localStorage.getItem('__pelto_keyring')));
    const refresh = page.getByRole('button', { name: 'Procurar versões novas' });
    const idle = () => page.waitForFunction(() => !document.querySelector('button[aria-label="Procurar versões novas"]')?.disabled);

    // A server failure, tried three times, reaches the endpoint once.
    await world.cloudCall('/__test/config', { catalogFailStatus: 500 });
    await refresh.click();
    await page.getByRole('alert').filter({ hasText: 'Não foi possível carregar o catálogo' }).waitFor();
    // A refusal (403), not retried, and a call that gets no answer at all.
    await world.cloudCall('/__test/config', { catalogFailStatus: 403 });
    await refresh.click();
    await idle();
    await world.cloudCall('/__test/config', { catalogFailStatus: 404 });
    await refresh.click();
    await idle();
    await world.cloudCall('/__test/config', { catalogFailStatus: null });
    await page.route('**/me/catalog', (route) => route.abort('connectionrefused'));
    await refresh.click();
    await idle();
    // An error nobody catches, whose text carries what must never leave.
    await page.evaluate(
      ([token]) =>
        setTimeout(() => {
          throw new Error(
            `quebrou com ${token} DATABASE_URL=postgres://pelto:s3nh4@127.0.0.1:55432/pelto PIN: 482913 loja@pelto.test +55 11 99999-0000`,
          );
        }),
      [session.accessToken],
    );
    // The uncaught error comes last, seconds after every cloud failure was shown: once its event
    // is here, any other report of those failures would have been sent.
    await until(async () => {
      const all = await events();
      return all.length >= 4 && all.some((e) => !messageOf(e));
    }, 'four events, the uncaught error among them');

    const all = await events();
    const api = all.filter((e) => e.tags?.['pelto.kind'] === 'api');
    assert.deepEqual(
      api.map((e) => [e.level, messageOf(e), peltoTags(e)]),
      [
        ['error', '500 GET /me/catalog', { 'pelto.kind': 'api', 'pelto.method': 'GET', 'pelto.route': '/me/catalog', 'pelto.status': '500', 'pelto.code': 'CLOUD_INTERNAL_ERROR' }],
        ['warning', '403 GET /me/catalog', { 'pelto.kind': 'api', 'pelto.method': 'GET', 'pelto.route': '/me/catalog', 'pelto.status': '403', 'pelto.code': 'CLOUD_FORBIDDEN' }],
        ['error', 'Falha de rede GET /me/catalog', { 'pelto.kind': 'api', 'pelto.method': 'GET', 'pelto.route': '/me/catalog', 'pelto.status': 'network' }],
      ],
    );
    // Cloud failures are message events; the uncaught error is the one event without a message.
    const crashes = all.filter((e) => !messageOf(e));
    assert.equal(crashes.length, 1);
    assert.deepEqual(peltoTags(crashes[0]), {}, 'the tags of a cloud failure belong to its message alone');
    assert.equal(
      crashes[0].exception.values[0].value,
      'quebrou com [oculto] DATABASE_URL=[oculto] PIN: [oculto] [oculto] [oculto]',
    );
    for (const event of all) {
      assert.equal(event.release, `pelto-launcher@${RUNNING_VERSION}`);
      assert.equal(event.environment, 'production');
      assert.equal(event.user, undefined);
      assert.ok(!(event.breadcrumbs ?? []).some((b) => b.category === 'ui.input'), 'a breadcrumb of typed keys');
      for (const b of (event.breadcrumbs ?? []).filter((b) => b.category === 'fetch')) {
        assert.deepEqual(Object.keys(b.data).sort(), ['method', 'status_code', 'url'].filter((k) => b.data[k] !== undefined).sort());
      }
    }

    for (const envelope of await envelopes()) {
      assert.match(envelope.path, /^\/api\/9\/envelope\/$/);
      assert.equal(envelope.query.sentry_key, KEY);
      assert.equal(envelope.query.sentry_version, '7');
    }
    const sent = (await envelopes()).map((e) => e.body).join('\n');
    for (const secret of [session.accessToken, session.refreshToken, 's3nh4', 'loja@pelto.test', '99999-0000']) {
      assert.ok(!sent.includes(secret), `a report carried ${secret}`);
    }
    // Digits alone may occur inside time stamps; a PIN or a code stands on its own.
    for (const digits of ['482913', code]) {
      assert.doesNotMatch(sent, new RegExp(`(?<![0-9.])${digits}(?![0-9])`), `a report carried ${digits}`);
    }
  });
});
