// Creates the store server's first administrator once and shows its credential once. The
// credential lives only in this section's state: it never reaches a store, the query cache, a
// log line or the console, and it is gone after "Fechar" or when the settings dialog closes.

import { Dialog } from '@base-ui/react/dialog';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { CircleCheck, TriangleAlert } from 'lucide-react';
import { useId, useState } from 'react';
import { canCreateAdmin, createAdmin } from '../bridge/commands';
import { failureText } from '../bridge/pelto';
import type { AdminCredentials } from '../bridge/records';
import { Button } from '../theme/Button';
import { DialogBackdrop } from '../theme/Dialog';
import { ExternalLink } from '../theme/ExternalLink';
import { LegalLinks } from '../theme/links';

export const CAN_CREATE_ADMIN_KEY = ['can-create-admin'] as const;

type CreateAction =
  | { status: 'idle' }
  | { status: 'pending' }
  | { status: 'error'; message: string }
  | { status: 'created'; credential: AdminCredentials };

export function InitialAdminSection({ running }: { running: boolean }) {
  const client = useQueryClient();
  const availability = useQuery({
    queryKey: CAN_CREATE_ADMIN_KEY,
    queryFn: () => canCreateAdmin(),
    enabled: running,
    staleTime: 0,
    retry: false,
  });
  const [accepted, setAccepted] = useState(false);
  const [triedWithoutTerms, setTriedWithoutTerms] = useState(false);
  const [acknowledged, setAcknowledged] = useState(false);
  const [create, setCreate] = useState<CreateAction>({ status: 'idle' });
  const termsLine = useId();

  if (!running) {
    return <p className="text-xs text-faint">Inicie o app para poder criar o administrador inicial.</p>;
  }
  if (create.status === 'created') {
    return (
      <CredentialDialog
        credential={create.credential}
        acknowledged={acknowledged}
        onAcknowledge={setAcknowledged}
        onClose={() => {
          setCreate({ status: 'idle' });
          setAcknowledged(false);
        }}
      />
    );
  }
  if (availability.data === false) {
    return (
      <p className="text-xs text-faint admin-done">
        <CircleCheck size={14} aria-hidden="true" />
        Esta instalação já tem usuário. Um novo administrador se cria pelo próprio sistema ou, se ninguém mais entra, pelo
        suporte.
      </p>
    );
  }

  const onCreate = async () => {
    if (!accepted) {
      setTriedWithoutTerms(true);
      return;
    }
    setCreate({ status: 'pending' });
    try {
      const credential = await createAdmin();
      setCreate({ status: 'created', credential });
      void client.invalidateQueries({ queryKey: CAN_CREATE_ADMIN_KEY });
    } catch (error) {
      setCreate({ status: 'error', message: failureText(error) });
    }
  };
  const showTermsLine = triedWithoutTerms && !accepted;

  return (
    <div className="admin-form">
      <label className="admin-terms text-xs text-dim">
        <input
          type="checkbox"
          required
          checked={accepted}
          onChange={(e) => setAccepted(e.target.checked)}
          aria-invalid={showTermsLine || undefined}
          aria-describedby={showTermsLine ? termsLine : undefined}
        />
        <span>
          Li e aceito os <ExternalLink href={LegalLinks.terms}>Termos de uso</ExternalLink> e a{' '}
          <ExternalLink href={LegalLinks.privacy}>Política de privacidade</ExternalLink> da Pelto.
        </span>
      </label>
      {showTermsLine && (
        <p id={termsLine} className="text-sm text-danger" role="alert">
          Aceite os termos para continuar.
        </p>
      )}
      <div>
        <Button
          variant="outline"
          size="sm"
          disabled={availability.isLoading}
          isLoading={create.status === 'pending'}
          onClick={onCreate}
        >
          Criar administrador
        </Button>
      </div>
      <p className="text-xs text-faint">Só para banco vazio: cria o usuário inicial e mostra o PIN uma única vez.</p>
      {create.status === 'error' && (
        <p className="text-sm text-danger" role="alert" data-selectable>
          {create.message}
        </p>
      )}
    </div>
  );
}

// The credential, shown once. Refuses every close request: only "Fechar", after "Anotei a
// credencial", ends it.
export function CredentialDialog({
  credential,
  acknowledged,
  onAcknowledge,
  onClose,
}: {
  credential: AdminCredentials;
  acknowledged: boolean;
  onAcknowledge: (value: boolean) => void;
  onClose: () => void;
}) {
  return (
    <Dialog.Root open onOpenChange={() => {}}>
      <Dialog.Portal>
        {/* Its own full-window backdrop hides the settings dialog it opens over. */}
        <DialogBackdrop className="credential-backdrop" nested />
        <Dialog.Popup className="card credential-panel">
          <Dialog.Title className="credential-title">Anote agora: não será exibido de novo</Dialog.Title>
          <Dialog.Description className="text-xs text-faint">
            Guarde antes de fechar. Esta credencial não fica salva em lugar nenhum e não há como consultá-la depois.
          </Dialog.Description>
          <dl className="credential-box">
            <div className="credential-row">
              <dt>Usuário</dt>
              <dd className="mono" data-selectable>
                {credential.username}
              </dd>
            </div>
            <div className="credential-row">
              <dt>PIN</dt>
              <dd className="mono credential-pin" data-selectable>
                {credential.pin}
              </dd>
            </div>
          </dl>
          <p className="text-xs text-dim credential-warning">
            <TriangleAlert size={14} aria-hidden="true" />
            No primeiro login o sistema vai exigir a troca deste PIN por um que só o administrador conheça.
          </p>
          <label className="credential-ack text-sm">
            <input type="checkbox" checked={acknowledged} onChange={(e) => onAcknowledge(e.target.checked)} />
            Anotei a credencial
          </label>
          <div className="dialog-actions">
            <Button variant="primary" size="sm" disabled={!acknowledged} onClick={onClose}>
              Fechar
            </Button>
          </div>
        </Dialog.Popup>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
