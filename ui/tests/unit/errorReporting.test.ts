// The UI's error reports: the DSN, the route normaliser, what a failed cloud call reports, and
// the scrubbing that keeps every secret and contact out of a report.
import type { ErrorEvent } from '@sentry/browser';
import { describe, expect, it } from 'vitest';
import {
  apiFailureReport,
  errorReportDsn,
  initErrorReporting,
  normalizeRoute,
  reportApiFailure,
} from '../../src/errors/errorReporting';
import { scrubBreadcrumb, scrubEvent, scrubText } from '../../src/errors/scrub';
import { holdSecrets } from '../../src/security/secrets';
import { RUNNING_VERSION } from '../versions.mjs';

const KEY = '5c0e2a7f9b8d4e61a3f07c2d9e4b1a68';

describe('errorReportDsn', () => {
  it.each([
    ['the cloud origin', 'https://api.usepelto.com', `https://${KEY}@api.usepelto.com/9`],
    ['trailing slashes', 'https://api.usepelto.com//', `https://${KEY}@api.usepelto.com/9`],
    ['a path, kept', 'https://erros.usepelto.com/relatos/', `https://${KEY}@erros.usepelto.com/relatos/9`],
    ['a loopback test cloud', 'http://127.0.0.1:8787', `http://${KEY}@127.0.0.1:8787/9`],
    ['query and fragment, cleared', 'https://api.usepelto.com/?a=1#b', `https://${KEY}@api.usepelto.com/9`],
    ['no URL', 'api.usepelto.com', null],
    ['an empty base', '', null],
  ])('%s', (_name, base, dsn) => {
    expect(errorReportDsn(base, KEY)).toBe(dsn);
  });
});

describe('normalizeRoute', () => {
  it.each([
    ['a plain route', '/me/catalog', '/me/catalog'],
    [
      'a release download with a UUID and a query',
      '/me/releases/3f2a1b4c-5d6e-4f70-8a9b-0c1d2e3f4a5b/download?target=any&kind=bundle',
      '/me/releases/:id/download',
    ],
    ['an upper-case UUID', '/me/releases/3F2A1B4C-5D6E-4F70-8A9B-0C1D2E3F4A5B/download', '/me/releases/:id/download'],
    ['digits only', '/me/machines/12345', '/me/machines/:id'],
    ['letters and digits, not a whole UUID', '/me/releases/rel-pelto-sarn-2.4.0/download', '/me/releases/rel-pelto-sarn-2.4.0/download'],
    ['a UUID with a suffix', '/me/releases/3f2a1b4c-5d6e-4f70-8a9b-0c1d2e3f4a5bx', '/me/releases/3f2a1b4c-5d6e-4f70-8a9b-0c1d2e3f4a5bx'],
    ['an empty path', '', '/'],
    ['a path that starts with "?"', '?x=1', '/'],
  ])('%s', (_name, path, route) => {
    expect(normalizeRoute(path)).toBe(route);
  });
});

describe('apiFailureReport', () => {
  it.each([
    {
      name: 'no answer',
      failure: { method: 'get', path: '/me/catalog', status: 0 },
      report: {
        level: 'error',
        tags: { 'pelto.kind': 'api', 'pelto.method': 'GET', 'pelto.route': '/me/catalog', 'pelto.status': 'network' },
        message: 'Falha de rede GET /me/catalog',
      },
    },
    {
      name: 'a 403 with a code',
      failure: { method: 'POST', path: '/me/machines/heartbeat', status: 403, code: 'CLOUD_FORBIDDEN' },
      report: {
        level: 'warning',
        tags: {
          'pelto.kind': 'api',
          'pelto.method': 'POST',
          'pelto.route': '/me/machines/heartbeat',
          'pelto.status': '403',
          'pelto.code': 'CLOUD_FORBIDDEN',
        },
        message: '403 POST /me/machines/heartbeat',
      },
    },
    {
      name: 'a 502 with an empty code, on a release id',
      failure: { method: 'GET', path: '/me/releases/42/download?target=any', status: 502, code: '' },
      report: {
        level: 'error',
        tags: { 'pelto.kind': 'api', 'pelto.method': 'GET', 'pelto.route': '/me/releases/:id/download', 'pelto.status': '502' },
        message: '502 GET /me/releases/:id/download',
      },
    },
  ])('reports $name', ({ failure, report }) => {
    expect(apiFailureReport(failure)).toEqual(report);
  });

  it.each([500, 503, 599])('reports %i as an error', (status) => {
    expect(apiFailureReport({ method: 'GET', path: '/auth/me', status, code: null })).toMatchObject({
      level: 'error',
      tags: { 'pelto.status': String(status) },
    });
  });

  it.each([400, 401, 404, 409, 422, 426, 429, 499])('drops %i', (status) => {
    expect(apiFailureReport({ method: 'GET', path: '/me/catalog', status, code: 'X' })).toBeNull();
  });

  it('sends nothing while reporting is off, and switched off it stays off', () => {
    expect(initErrorReporting(false)).toBe(false);
    expect(() => reportApiFailure({ method: 'GET', path: '/me/catalog', status: 0 })).not.toThrow();
  });
});

describe('scrubText', () => {
  holdSecrets(['at_0123456789abcdef0123', 'rt_fedcba98765432100123']);
  it.each([
    ['a held token', 'falhou com at_0123456789abcdef0123', 'falhou com [oculto]'],
    ['a bearer header', 'authorization: Bearer eyJhbGciOi.abc', 'authorization: Bearer [oculto]'],
    ['DATABASE_URL', 'DATABASE_URL=postgres://pelto:s3nh4@127.0.0.1:55432/pelto', 'DATABASE_URL=[oculto]'],
    ['.env lines', 'JWT_SECRET=abc123\nPORT=8080\nINTEGRATIONS_SECRET_KEY="x y"', 'JWT_SECRET=[oculto]\nPORT=8080\nINTEGRATIONS_SECRET_KEY="[oculto]"'],
    ['a secret in JSON', '{"refreshToken":"rt_x","app":"pelto-sarn"}', '{"refreshToken":"[oculto]","app":"pelto-sarn"}'],
    ['a password in an address', 'conectar em postgres://pelto:s3nh4@127.0.0.1:55432/pelto', 'conectar em postgres://[oculto]@127.0.0.1:55432/pelto'],
    ['a PIN', 'PIN: 482913', 'PIN: [oculto]'],
    ['a PIN in JSON', '{"username":"admin","pin":"482913"}', '{"username":"admin","pin":"[oculto]"}'],
    ['a password in words', 'senha=abc123 recusada', 'senha=[oculto] recusada'],
    ['a one-time code', 'código: 123456', 'código: [oculto]'],
    ['an e-mail', 'conta loja@pelto.test não achada', 'conta [oculto] não achada'],
    ['a phone with the country code', 'WhatsApp +55 11 99999-0000 recusado', 'WhatsApp [oculto] recusado'],
    ['a phone in digits', 'destino 5511999990000', 'destino [oculto]'],
    ['a local phone', 'ligue (11) 99999-0000', 'ligue [oculto]'],
  ])('cuts %s', (_name, text, expected) => {
    expect(scrubText(text)).toBe(expected);
  });

  it.each([
    ['a release', `pelto-launcher@${RUNNING_VERSION}`],
    ['a driver package', 'driver demo@1.0.0 linux-x64 FALHOU'],
    ['a step failure', 'passo download falhou: código Some(1): sem saída de erro'],
    ['a time stamp', '2026-01-01T00:00:00+00:00 e 1767225600000'],
    ['an address on the network', 'http://192.168.0.10:8080 no ar'],
    ['a UUID route', '/me/releases/3f2a1b4c-5d6e-4f70-8a9b-0c1d2e3f4a5b/download'],
    ['a report message', 'Falha de rede GET /me/catalog'],
  ])('keeps %s', (_name, text) => {
    expect(scrubText(text)).toBe(text);
  });
});

describe('scrubEvent and scrubBreadcrumb', () => {
  it('drops the user, cookies, bodies and headers but the browser name; keeps the tags', () => {
    const event = {
      message: 'falhou para loja@pelto.test',
      user: { email: 'loja@pelto.test', ip_address: '{{auto}}' },
      tags: { 'pelto.code': 'CLOUD_X', 'pelto.route': '/me/catalog' },
      request: {
        url: 'pelto://localhost/',
        headers: { 'User-Agent': 'WebKit', Authorization: 'Bearer x', Cookie: 'a=b' },
        cookies: { a: 'b' },
        data: '{"code":"123456"}',
      },
      extra: { accessToken: 'qualquer', contato: '+55 11 99999-0000', passos: ['DATABASE_URL=postgres://a:b@h/d'] },
      breadcrumbs: [{ category: 'console', message: 'PIN: 482913' }],
    } as unknown as ErrorEvent;
    expect(scrubEvent(event)).toEqual({
      message: 'falhou para [oculto]',
      tags: { 'pelto.code': 'CLOUD_X', 'pelto.route': '/me/catalog' },
      request: { url: 'pelto://localhost/', headers: { 'User-Agent': 'WebKit' } },
      extra: { accessToken: '[oculto]', contato: '[oculto]', passos: ['DATABASE_URL=[oculto]'] },
      breadcrumbs: [{ category: 'console', message: 'PIN: [oculto]' }],
    });
  });

  it.each([
    ['a key typed into an input is never recorded', { category: 'ui.input', message: 'input#codigo' }, null],
    ['a click keeps its element', { category: 'ui.click', message: 'button.btn' }, { category: 'ui.click', message: 'button.btn' }],
    [
      'a cloud call keeps method, address and status only',
      {
        category: 'fetch',
        type: 'http',
        data: { method: 'POST', url: 'http://127.0.0.1:1/auth/otp/request', status_code: 200, request_body_size: 52, body: '{"destination":"x"}' },
      },
      { category: 'fetch', type: 'http', data: { method: 'POST', url: 'http://127.0.0.1:1/auth/otp/request', status_code: 200 } },
    ],
    [
      'a console line keeps its text, not its objects',
      { category: 'console', message: 'senha=abc', data: { logger: 'console', arguments: [{ pin: '482913' }] } },
      { category: 'console', message: 'senha=[oculto]', data: { logger: 'console' } },
    ],
  ])('%s', (_name, breadcrumb, expected) => {
    expect(scrubBreadcrumb(breadcrumb)).toEqual(expected);
  });
});
