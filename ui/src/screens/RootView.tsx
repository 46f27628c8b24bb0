import { useAuth } from '../session/authStore';
import { useMustUpdate } from '../session/mustUpdateStore';
import { useSessionRestore } from '../session/sessionRestore';
import { ForcedUpdateScreen } from './ForcedUpdateScreen';
import { LoginScreen } from './LoginScreen';
import { MainView } from './MainView';
import { SplashScreen } from './SplashScreen';

export function RootView() {
  const { isRestoring } = useSessionRestore();
  const mustUpdate = useMustUpdate();
  const signedIn = useAuth((s) => s.user !== null);
  let screen;
  if (mustUpdate) screen = <ForcedUpdateScreen />;
  else if (isRestoring) screen = <SplashScreen />;
  else if (signedIn) screen = <MainView />;
  else screen = <LoginScreen />;
  return <div className="root-view wash-copper">{screen}</div>;
}
