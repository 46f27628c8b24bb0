import { RefreshCw } from 'lucide-react';
import { AppLogo } from './AppLogo';

// Shown once the cloud has declared this version no longer served. The update check and its
// automatic apply live with the launcher's self-update; until an offer is known the screen
// waits for it.
export function ForcedUpdateScreen() {
  return (
    <div className="screen-center forced-update" data-screen="forced-update">
      <AppLogo />
      <h1 className="forced-title">Atualização necessária</h1>
      <p className="text-sm text-dim forced-text">
        Esta versão do launcher não é mais atendida. A atualização começa sozinha.
      </p>
      <p className="text-sm text-dim forced-status">
        <RefreshCw size={14} aria-hidden="true" />
        Procurando a versão nova…
      </p>
    </div>
  );
}
