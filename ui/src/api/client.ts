// ApiClient: the one way the UI calls the cloud API. Identity headers, the bearer token read at
// the moment of sending, one shared token refresh for every call that meets a 401, the 426
// must-update signal, and the failure hook of the error reporting.

import { LAUNCHER_PLATFORM, LAUNCHER_VERSION, settings } from '../settings';
import { authStore, type Tokens } from '../session/authStore';
import { mustUpdateStore } from '../session/mustUpdateStore';
import { ApiError, type ApiFailure } from './errors';

export { ApiError } from './errors';

export interface ApiRequest {
  method?: string;
  body?: unknown;
  anonymous?: boolean;
}

let reportFailure: (failure: ApiFailure) => void = () => {};

// The error reporting installs its reporter here when it starts; until then failures are not
// reported. The reporter must return at once and never throw.
export function setApiFailureReporter(reporter: (failure: ApiFailure) => void): void {
  reportFailure = reporter;
}

function report(failure: ApiFailure): void {
  try {
    reportFailure(failure);
  } catch {
    // Reporting never fails a call.
  }
}

let baseUrl = settings.cloudApiUrl;

// Tests of the client point it at their own cloud.
export function setCloudBaseUrl(url: string): void {
  baseUrl = url;
}

export function cloudBaseUrl(): string {
  return baseUrl;
}

interface Sent {
  response: Response;
  token: string | null;
}

async function send(path: string, method: string, options: ApiRequest): Promise<Sent> {
  const token = options.anonymous ? null : authStore.getState().accessToken;
  const headers: Record<string, string> = {
    'content-type': 'application/json',
    'x-pelto-app-platform': LAUNCHER_PLATFORM,
    'x-pelto-app-version': LAUNCHER_VERSION,
  };
  if (token) headers.authorization = `Bearer ${token}`;
  const init: RequestInit = { method, headers, credentials: 'omit' };
  if (options.body !== undefined) init.body = JSON.stringify(options.body);
  try {
    return { response: await fetch(baseUrl + path, init), token };
  } catch (error) {
    report({ method, path, status: 0 });
    throw error;
  }
}

function codeOf(body: unknown): string | null {
  if (body !== null && typeof body === 'object' && !Array.isArray(body)) {
    const code = (body as Record<string, unknown>).code;
    if (typeof code === 'string') return code;
  }
  return null;
}

export async function apiClient<T = unknown>(path: string, options: ApiRequest = {}): Promise<T> {
  const method = options.method ?? 'GET';
  const { response: firstResponse, token } = await send(path, method, options);
  let response = firstResponse;

  if (response.status === 401 && !options.anonymous) {
    // A call sent with a token that a refresh has replaced since needs no refresh of its own.
    const current = authStore.getState().accessToken;
    const replaced = token !== null && current !== null && current !== token;
    if (!replaced && !(await refreshTokens())) {
      authStore.getState().clearAuth();
      throw new ApiError('sessão expirada', 401, null);
    }
    ({ response } = await send(path, method, options));
  }

  const text = await response.text();
  const body: unknown = text === '' ? null : JSON.parse(text);
  if (response.status === 426) mustUpdateStore.getState().requireUpdate();
  if (response.status < 200 || response.status > 299) {
    const code = codeOf(body);
    report({ method, path, status: response.status, code });
    throw new ApiError(code ?? `HTTP ${response.status}`, response.status, body);
  }
  return body as T;
}

let refreshInFlight: Promise<boolean> | null = null;

// Trades the refresh token for a new pair. At most one refresh runs at a time; calls made while
// one runs share its outcome. Gives false when no refresh token is held, on any answer but 2xx
// with both tokens, and when the user signed out while it ran. Never fails.
export function refreshTokens(): Promise<boolean> {
  if (refreshInFlight) return refreshInFlight;
  const run = runRefresh();
  refreshInFlight = run;
  void run.then(() => {
    if (refreshInFlight === run) refreshInFlight = null;
  });
  return run;
}

export function readTokens(body: unknown): Tokens | null {
  if (body === null || typeof body !== 'object') return null;
  const { accessToken, refreshToken } = body as Record<string, unknown>;
  if (typeof accessToken !== 'string' || !accessToken) return null;
  if (typeof refreshToken !== 'string' || !refreshToken) return null;
  return { accessToken, refreshToken };
}

async function runRefresh(): Promise<boolean> {
  const { refreshToken, epoch } = authStore.getState();
  if (!refreshToken) return false;
  try {
    const response = await fetch(`${baseUrl}/auth/refresh`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ refreshToken }),
      credentials: 'omit',
    });
    if (response.status < 200 || response.status > 299) return false;
    const tokens = readTokens(JSON.parse(await response.text()));
    if (!tokens) return false;
    // Signed out meanwhile: the new pair belongs to nobody and is dropped, not saved.
    if (authStore.getState().epoch !== epoch) return false;
    authStore.getState().setTokens(tokens);
    return true;
  } catch {
    return false;
  }
}

// The routes of the sign-in.
export interface OtpRequestAnswer {
  userAuthenticationId: string;
}

export const requestOtp = (type: 'email' | 'whatsapp', destination: string) =>
  apiClient<OtpRequestAnswer>('/auth/otp/request', { method: 'POST', anonymous: true, body: { type, destination } });

export const verifyOtp = (userAuthenticationId: string, code: string, deviceName: string) =>
  apiClient<Tokens>('/auth/otp/verify', {
    method: 'POST',
    anonymous: true,
    body: { userAuthenticationId, code, deviceName },
  });

export const fetchMe = () => apiClient<Record<string, unknown>>('/auth/me');
