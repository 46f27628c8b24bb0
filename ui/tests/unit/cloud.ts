// The test cloud for unit tests that call the cloud through the UI's client.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { apiClient, setCloudBaseUrl } from '../../src/api/client';
import { authStore } from '../../src/session/authStore';
import { startTestCloud } from '../../../tools/test-cloud/server.mjs';

export type Cloud = Awaited<ReturnType<typeof startTestCloud>> & { close(): Promise<void> };

// Starts a test cloud in a fresh state folder and points the client at it.
export async function startCloud(): Promise<Cloud> {
  const state = mkdtempSync(join(tmpdir(), 'pelto-cloud-'));
  const cloud = await startTestCloud({ stateDir: state, log: () => {} });
  setCloudBaseUrl(cloud.url);
  return {
    ...cloud,
    async close() {
      await cloud.close();
      rmSync(state, { recursive: true, force: true });
    },
  };
}

// A call of the test cloud's own routes (/__test/…): GET without a body, else POST.
export async function cloudTest(cloud: Cloud, path: string, body?: unknown) {
  const res = await fetch(cloud.url + path, {
    method: body === undefined ? 'GET' : 'POST',
    headers: { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return res.json();
}

// Signs in through the one-time code routes and keeps the tokens and the user in the store.
export async function signIn(cloud: Cloud, email = 'loja@pelto.test') {
  const { userAuthenticationId } = (await apiClient('/auth/otp/request', {
    method: 'POST',
    anonymous: true,
    body: { type: 'email', destination: email },
  })) as { userAuthenticationId: string };
  const { code } = await cloudTest(cloud, `/__test/otp?destination=${encodeURIComponent(email)}`);
  const tokens = (await apiClient('/auth/otp/verify', {
    method: 'POST',
    anonymous: true,
    body: { userAuthenticationId, code, deviceName: 'Pelto Launcher' },
  })) as { accessToken: string; refreshToken: string };
  authStore.getState().setTokens(tokens);
  authStore.getState().setUser((await apiClient('/auth/me')) as Record<string, unknown>);
  return tokens;
}
