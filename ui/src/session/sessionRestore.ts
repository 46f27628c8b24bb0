// SessionRestore: brings the stored sign-in back once, when the UI starts.

import { useEffect, useRef, useState } from 'react';
import { fetchMe } from '../api/client';
import { sessionLoad } from '../bridge/commands';
import { prefetchCatalogue } from '../catalog/queries';
import { authStore, readUser } from './authStore';

export async function restoreSession(stillShown: () => boolean): Promise<void> {
  try {
    const stored = await sessionLoad();
    if (!stored) return;
    authStore.getState().restoreTokens({ accessToken: stored.accessToken, refreshToken: stored.refreshToken });
    prefetchCatalogue();
    const user = readUser(await fetchMe());
    if (stillShown()) authStore.getState().setUser(user);
  } catch {
    authStore.getState().clearAuth();
  }
}

export function useSessionRestore(): { isRestoring: boolean } {
  const [isRestoring, setRestoring] = useState(true);
  const started = useRef(false);
  useEffect(() => {
    let shown = true;
    if (!started.current) {
      started.current = true;
      void restoreSession(() => shown).finally(() => {
        if (shown) setRestoring(false);
      });
    }
    return () => {
      shown = false;
    };
  }, []);
  return { isRestoring };
}
