import { useAuth } from '../session/authStore';
import { useMustUpdate } from '../session/mustUpdateStore';
import { useSessionRestore } from '../session/sessionRestore';
import { type ComponentType, useEffect, useState } from 'react';
import { ForcedUpdateScreen } from './ForcedUpdateScreen';
import { LoginScreen } from './LoginScreen';
import { SplashScreen } from './SplashScreen';

// The catalogue and everything it brings come in a script of their own, so that the first
// screen does not wait for them. RootView starts fetching it as soon as it is drawn, and shows the
// splash in its place until it is there. (Not React's `lazy`: a screen that replaces a Suspense
// fallback is held back up to 300 ms, which a returning user would see on every start.)
function useMainView(): ComponentType | null {
  const [view, setView] = useState<{ MainView: ComponentType } | null>(null);
  useEffect(() => {
    let shown = true;
    // A script that cannot be loaded is an unhandled rejection, which the error reports catch.
    void import('./MainView').then((module) => {
      if (shown) setView({ MainView: module.MainView });
    });
    return () => {
      shown = false;
    };
  }, []);
  return view?.MainView ?? null;
}

export function RootView() {
  const { isRestoring } = useSessionRestore();
  const mustUpdate = useMustUpdate();
  const signedIn = useAuth((s) => s.user !== null);
  const MainView = useMainView();
  let screen;
  if (mustUpdate) screen = <ForcedUpdateScreen />;
  else if (isRestoring) screen = <SplashScreen />;
  else if (signedIn) screen = MainView ? <MainView /> : <SplashScreen />;
  else screen = <LoginScreen />;
  return <div className="root-view wash-copper">{screen}</div>;
}
