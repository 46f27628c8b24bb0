import { createServer, type Server } from 'node:http';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { apiClient, refreshTokens, setApiFailureReporter, setCloudBaseUrl } from '../../src/api/client';
import { ApiError, type ApiFailure } from '../../src/api/errors';
import { uiQueryCache } from '../../src/query/cache';
import { authStore } from '../../src/session/authStore';
import { mustUpdateStore } from '../../src/session/mustUpdateStore';
import { RUNNING_VERSION } from '../versions.mjs';
import { installBridge, type Call } from './bridgeStandIn';
import { cloudTest, signIn as signInTo, startCloud, type Cloud } from './cloud';

let cloud: Cloud;
let calls: Call[];
const reports: ApiFailure[] = [];

const test = (path: string, body?: unknown) => cloudTest(cloud, path, body);
const signIn = (email?: string) => signInTo(cloud, email);
const refreshes = async () => ((await test('/__test/records')) as { refreshes: number }).refreshes;

beforeAll(async () => {
  cloud = await startCloud();
  setApiFailureReporter((failure) => reports.push(failure));
});

afterAll(async () => {
  await cloud.close();
});

beforeEach(async () => {
  calls = installBridge();
  authStore.setState({ accessToken: null, refreshToken: null, user: null });
  reports.length = 0;
  await test('/__test/reset', {});
});

describe('shared token refresh', () => {
  it.each([
    ['answered at once', 0],
    ['still running while the other 401s arrive', 300],
  ])('three calls that meet 401 together cause one refresh (%s)', async (_name, refreshDelayMs) => {
    await signIn();
    await test('/__test/config', { refreshDelayMs });
    await test('/__test/expire-access-tokens', {});
    const before = await refreshes();
    const oldToken = authStore.getState().accessToken;
    const answers = await Promise.all([
      apiClient('/me/catalog'),
      apiClient('/auth/me'),
      apiClient('/me/machines/heartbeat', { method: 'POST', body: { customerCompanyBranchId: 'x' } }),
    ]);
    expect((await refreshes()) - before).toBe(1);
    expect(answers[1]).toMatchObject({ email: 'loja@pelto.test' });
    expect(answers[2]).toBeNull(); // a 2xx answer without a body
    expect(authStore.getState().accessToken).not.toBe(oldToken);
    expect(calls.filter((c) => c.cmd === 'session_save').at(-1)?.args).toEqual({
      session: { accessToken: authStore.getState().accessToken, refreshToken: authStore.getState().refreshToken },
    });
  });

  it('gives false at once without a refresh token, and a later 401 after a sign-in refreshes for real', async () => {
    const before = await refreshes();
    expect(await refreshTokens()).toBe(false);
    expect(await refreshes()).toBe(before);
    await signIn();
    await test('/__test/expire-access-tokens', {});
    await apiClient('/me/catalog');
    expect((await refreshes()) - before).toBe(1);
  });

  it('starts a new refresh once the last one has settled', async () => {
    await signIn();
    const before = await refreshes();
    await test('/__test/expire-access-tokens', {});
    await apiClient('/me/catalog');
    await test('/__test/expire-access-tokens', {});
    await apiClient('/me/catalog');
    expect((await refreshes()) - before).toBe(2);
  });

  it('signs out with "sessão expirada" when the refresh is refused, clearing the cache', async () => {
    await signIn();
    uiQueryCache.setQueryData(['catalog'], [{ branch: { customerCompanyBranchId: 'b', name: 'Loja' }, items: [] }]);
    await test('/__test/reset', {}); // the cloud forgets every token
    const failure = await apiClient('/me/catalog').catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(ApiError);
    expect(failure).toMatchObject({ message: 'sessão expirada', status: 401, body: null });
    expect(authStore.getState()).toMatchObject({ accessToken: null, refreshToken: null, user: null });
    expect(calls.some((c) => c.cmd === 'session_clear')).toBe(true);
    expect(uiQueryCache.getQueryData(['catalog'])).toBeUndefined();
    expect(reports.filter((r) => r.status === 401)).toEqual([]);
  });

  it('meets a second 401 after a good refresh with an ApiError and stays signed in', async () => {
    await signIn();
    await test('/__test/config', { accessTtlSeconds: 0 });
    await test('/__test/expire-access-tokens', {});
    const failure = await apiClient('/me/catalog').catch((e: unknown) => e);
    expect(failure).toMatchObject({ name: 'ApiError', message: 'CLOUD_UNAUTHORIZED', status: 401 });
    expect(authStore.getState().user).not.toBeNull();
  });

  it('drops the new tokens of a refresh that ends after a sign-out', async () => {
    await signIn();
    await test('/__test/config', { refreshDelayMs: 300 });
    await test('/__test/expire-access-tokens', {});
    const pending = apiClient('/me/catalog').catch((e: unknown) => e);
    await new Promise((r) => setTimeout(r, 100));
    authStore.getState().clearAuth();
    const saves = calls.filter((c) => c.cmd === 'session_save').length;
    expect(await pending).toMatchObject({ message: 'sessão expirada' });
    expect(authStore.getState().accessToken).toBeNull();
    expect(calls.filter((c) => c.cmd === 'session_save').length).toBe(saves);
  });

  it('raises must-update on a 426 of an anonymous call and still fails', async () => {
    await test('/__test/config', { mustUpdate: true });
    const failure = await apiClient('/auth/otp/request', {
      method: 'POST',
      anonymous: true,
      body: { type: 'email', destination: 'loja@pelto.test' },
    }).catch((e: unknown) => e);
    expect(failure).toMatchObject({ message: 'CLOUD_CLIENT_OUTDATED', status: 426 });
    expect(mustUpdateStore.getState().mustUpdate).toBe(true);
    mustUpdateStore.setState({ mustUpdate: false });
  });
});

describe('answer step', () => {
  let server: Server;
  let base: string;
  const replies = new Map<string, { status: number; body: string }>();
  const seen: Array<Record<string, string | string[] | undefined>> = [];

  beforeAll(async () => {
    server = createServer((req, res) => {
      seen.push(req.headers);
      const reply = replies.get(req.url ?? '') ?? { status: 404, body: '' };
      res.writeHead(reply.status, { 'content-type': 'application/json' });
      res.end(reply.body);
    });
    await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
    const address = server.address();
    base = `http://127.0.0.1:${typeof address === 'object' && address ? address.port : 0}`;
  });
  afterAll(() => new Promise<void>((r) => server.close(() => r())));
  beforeEach(() => {
    setCloudBaseUrl(base);
    mustUpdateStore.setState({ mustUpdate: false });
    authStore.setState({ accessToken: 'at-123456789', refreshToken: null, user: { email: 'a' } });
  });
  afterAll(() => setCloudBaseUrl(cloud.url));

  const cases: Array<{
    name: string;
    status: number;
    body: string;
    result?: unknown;
    error?: { message: string; status?: number };
    report?: ApiFailure | null;
    mustUpdate?: boolean;
  }> = [
    { name: '2xx with an empty body gives null', status: 200, body: '', result: null, report: null },
    { name: '2xx with JSON gives the value', status: 201, body: '[1,"a"]', result: [1, 'a'], report: null },
    {
      name: 'a text code is the message',
      status: 403,
      body: '{"code":"CLOUD_FORBIDDEN"}',
      error: { message: 'CLOUD_FORBIDDEN', status: 403 },
      report: { method: 'GET', path: '/x', status: 403, code: 'CLOUD_FORBIDDEN' },
    },
    {
      name: 'a code that is a number gives HTTP and the status',
      status: 500,
      body: '{"code":7}',
      error: { message: 'HTTP 500', status: 500 },
      report: { method: 'GET', path: '/x', status: 500, code: null },
    },
    {
      name: 'an error without a body gives HTTP and the status',
      status: 502,
      body: '',
      error: { message: 'HTTP 502', status: 502 },
      report: { method: 'GET', path: '/x', status: 502, code: null },
    },
    {
      name: 'a 426 raises must-update and fails',
      status: 426,
      body: '{"code":"OLD"}',
      error: { message: 'OLD', status: 426 },
      mustUpdate: true,
      report: { method: 'GET', path: '/x', status: 426, code: 'OLD' },
    },
    {
      name: 'a body that is not JSON fails with the reader error, nothing raised or reported',
      status: 426,
      body: '<html>',
      error: { message: 'JSON' },
      mustUpdate: false,
      report: null,
    },
  ];
  it.each(cases)('$name', async ({ status, body, result, error, report, mustUpdate }) => {
    replies.set('/x', { status, body });
    reports.length = 0;
    const outcome = await apiClient('/x').then(
      (value) => ({ value }),
      (failure: unknown) => ({ failure }),
    );
    if (error) {
      const failure = (outcome as { failure: Error & { status?: number } }).failure;
      expect(failure.message).toContain(error.message);
      if (error.status !== undefined) expect(failure).toMatchObject({ name: 'ApiError', status: error.status });
    } else {
      expect(outcome).toEqual({ value: result });
    }
    expect(reports).toEqual(report ? [report] : []);
    if (mustUpdate !== undefined) expect(mustUpdateStore.getState().mustUpdate).toBe(mustUpdate);
  });

  it('sends the identity headers and the bearer token, and none on anonymous calls', async () => {
    replies.set('/h', { status: 200, body: '{}' });
    seen.length = 0;
    await apiClient('/h');
    await apiClient('/h', { method: 'POST', anonymous: true, body: {} });
    expect(seen[0]).toMatchObject({
      'content-type': 'application/json',
      'x-pelto-app-platform': 'pelto-launcher',
      'x-pelto-app-version': RUNNING_VERSION,
      authorization: 'Bearer at-123456789',
    });
    expect(seen[1]?.authorization).toBeUndefined();
    expect(seen[1]?.['x-pelto-app-version']).toBe(RUNNING_VERSION);
  });

  it('reports a call that gets no answer with status 0 and fails with the network error', async () => {
    setCloudBaseUrl('http://127.0.0.1:1');
    reports.length = 0;
    await expect(apiClient('/me/catalog?x=1', { method: 'POST' })).rejects.toBeInstanceOf(TypeError);
    expect(reports).toEqual([{ method: 'POST', path: '/me/catalog?x=1', status: 0 }]);
  });
});
