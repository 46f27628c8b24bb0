// A page of the shared controls alone, for the browser tests of their behaviour.
import '@fontsource-variable/inter';
import '../../../src/theme/theme.css';
import { Download } from 'lucide-react';
import { useState } from 'react';
import { createRoot } from 'react-dom/client';
import { Button } from '../../../src/theme/Button';
import { DialogBackdrop, DialogHeader, DialogPanel, ModalDialog } from '../../../src/theme/Dialog';
import { ExternalLink } from '../../../src/theme/ExternalLink';

declare global {
  interface Window {
    __closeRequests: string[];
  }
}
window.__closeRequests = [];

function Controls() {
  const [dialogOpen, setDialogOpen] = useState(false);
  const [alertOpen, setAlertOpen] = useState(false);
  return (
    <div style={{ padding: 24, display: 'flex', flexDirection: 'column', gap: 12, alignItems: 'flex-start' }}>
      <Button isLoading id="loading">
        <Download size={16} />
        Baixando
      </Button>
      <Button disabled id="disabled">
        Parado
      </Button>
      <p id="plain">Texto comum da janela</p>
      <p id="selectable" data-selectable>
        pelto-sarn 127.0.0.1
      </p>
      <ExternalLink href="https://docs.pelto.test/ajuda">Ajuda</ExternalLink>
      <ExternalLink href="ftp://arquivos.pelto.test/x">Arquivo</ExternalLink>
      <Button onClick={() => setDialogOpen(true)}>Abrir diálogo</Button>
      <ModalDialog
        open={dialogOpen}
        onOpenChange={(open) => {
          window.__closeRequests.push(`dialog:${open}`);
          setDialogOpen(open);
        }}
      >
        <DialogBackdrop />
        <DialogPanel className="test-dialog">
          <DialogHeader title="Diálogo" />
          <Button onClick={() => setAlertOpen(true)}>Abrir alerta</Button>
          <ModalDialog
            kind="alert"
            open={alertOpen}
            onOpenChange={(open) => {
              window.__closeRequests.push(`alert:${open}`);
              setAlertOpen(open);
            }}
          >
            <DialogBackdrop kind="alert" />
            <DialogPanel kind="alert" className="test-alert">
              <DialogHeader kind="alert" title="Alerta" />
            </DialogPanel>
          </ModalDialog>
        </DialogPanel>
      </ModalDialog>
    </div>
  );
}

createRoot(document.getElementById('root') as HTMLElement).render(<Controls />);
