import { AppLogo } from './AppLogo';

export function SplashScreen() {
  return (
    <div className="screen-center splash">
      <AppLogo size="3.5rem" className="app-logo-splash animate-pulse" />
      <p className="text-sm text-faint">Abrindo…</p>
    </div>
  );
}
