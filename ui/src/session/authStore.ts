// AuthStore: the signed-in state. The tokens go to the desktop keyring through the backend; the
// user record is fetched anew at every start.

import { useStore } from 'zustand';
import { createStore } from 'zustand/vanilla';
import { sessionClear, sessionSave } from '../bridge/commands';
import { holdSecrets } from '../security/secrets';
import { resetUserScope } from './userScope';

export interface CloudUser {
  email?: string | null;
  name?: string | null;
  [key: string]: unknown;
}

export interface Tokens {
  accessToken: string;
  refreshToken: string;
}

interface AuthState {
  accessToken: string | null;
  refreshToken: string | null;
  user: CloudUser | null;
  // Counts sign-outs, so work that started under one sign-in can tell it no longer applies.
  epoch: number;
  setTokens(tokens: Tokens): void;
  restoreTokens(tokens: Tokens): void;
  setUser(user: CloudUser): void;
  clearAuth(): void;
}

export const authStore = createStore<AuthState>()((set, get) => ({
  accessToken: null,
  refreshToken: null,
  user: null,
  epoch: 0,
  setTokens(tokens) {
    get().restoreTokens(tokens);
    sessionSave(tokens).catch(() => {});
  },
  restoreTokens({ accessToken, refreshToken }) {
    holdSecrets([accessToken, refreshToken]);
    set({ accessToken, refreshToken });
  },
  setUser(user) {
    set({ user });
  },
  clearAuth() {
    set((s) => ({ accessToken: null, refreshToken: null, user: null, epoch: s.epoch + 1 }));
    sessionClear().catch(() => {});
    resetUserScope();
  },
}));

export function useAuth<T>(select: (state: AuthState) => T): T {
  return useStore(authStore, select);
}

// The line the header shows for the user: the e-mail, else the name.
export function userLabel(user: CloudUser | null): string {
  if (!user) return '';
  if (typeof user.email === 'string' && user.email) return user.email;
  if (typeof user.name === 'string') return user.name;
  return '';
}

// The answer of `/auth/me` as the store keeps it: an object, else the answer is refused.
export function readUser(value: unknown): CloudUser {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) throw new Error('usuário ilegível');
  return value as CloudUser;
}
