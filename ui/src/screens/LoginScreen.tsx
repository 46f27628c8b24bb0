import { useEffect, useRef, useState, type FormEvent } from 'react';
import { fetchMe, readTokens, requestOtp, verifyOtp } from '../api/client';
import { ApiError } from '../api/errors';
import { authStore, readUser } from '../session/authStore';
import { Button } from '../theme/Button';
import { ExternalLink } from '../theme/ExternalLink';
import { LegalLinks } from '../theme/links';
import { AppLogo } from './AppLogo';

type Channel = 'email' | 'whatsapp';

export const DEVICE_NAME = 'Pelto Launcher';

export const CloudErrorTexts: Readonly<Record<string, string>> = {
  CLOUD_INVALID_CREDENTIALS: 'Código incorreto ou expirado.',
  CLOUD_RECORD_NOT_FOUND: 'Não encontramos uma conta com esse contato.',
};

const GENERIC_ERROR = 'Não foi possível continuar. Tente de novo.';

export function loginErrorText(error: unknown): string {
  if (error instanceof ApiError && Object.prototype.hasOwnProperty.call(CloudErrorTexts, error.message)) {
    return CloudErrorTexts[error.message] as string;
  }
  return GENERIC_ERROR;
}

export function LoginScreen() {
  const [channel, setChannel] = useState<Channel>('email');
  const [contact, setContact] = useState('');
  const [code, setCode] = useState('');
  const [authId, setAuthId] = useState<string | null>(null);
  const [requesting, setRequesting] = useState(false);
  const [verifying, setVerifying] = useState(false);
  const [contactError, setContactError] = useState<string | null>(null);
  const [codeError, setCodeError] = useState<string | null>(null);
  const contactRef = useRef<HTMLInputElement>(null);
  const codeRef = useRef<HTMLInputElement>(null);

  useEffect(() => {
    (authId === null ? contactRef : codeRef).current?.focus();
  }, [authId]);

  const onRequest = async (event: FormEvent) => {
    event.preventDefault();
    if (requesting) return;
    setRequesting(true);
    setContactError(null);
    try {
      const answer = await requestOtp(channel, contact.trim());
      const id = answer && typeof answer === 'object' ? answer.userAuthenticationId : undefined;
      if (typeof id !== 'string' || id === '') throw new Error('resposta sem userAuthenticationId');
      setAuthId(id);
    } catch (error) {
      setContactError(loginErrorText(error));
    } finally {
      setRequesting(false);
    }
  };

  const onVerify = async (event: FormEvent) => {
    event.preventDefault();
    if (verifying || authId === null) return;
    setVerifying(true);
    setCodeError(null);
    try {
      const tokens = readTokens(await verifyOtp(authId, code.trim(), DEVICE_NAME));
      if (!tokens) throw new Error('resposta sem tokens');
      authStore.getState().setTokens(tokens);
      const user = readUser(await fetchMe());
      authStore.getState().setUser(user);
    } catch (error) {
      setCodeError(loginErrorText(error));
      setVerifying(false);
    }
  };

  const useOtherContact = () => {
    setAuthId(null);
  };

  const errorLine = contactError ?? codeError;

  return (
    <div className="screen-center login">
      <div className="login-column">
        <header className="login-header">
          <AppLogo />
          <h1 className="login-title">Pelto Suite</h1>
          <p className="text-sm text-dim">Entre com a mesma conta que você usa no painel.</p>
        </header>
        <div className="card login-card">
          {authId === null ? (
            <form key="contact" onSubmit={onRequest} className="login-form">
              <div className="login-channels">
                <Button
                  size="sm"
                  variant={channel === 'email' ? 'secondary' : 'ghost'}
                  onClick={() => setChannel('email')}
                  aria-pressed={channel === 'email'}
                >
                  E-mail
                </Button>
                <Button
                  size="sm"
                  variant={channel === 'whatsapp' ? 'secondary' : 'ghost'}
                  onClick={() => setChannel('whatsapp')}
                  aria-pressed={channel === 'whatsapp'}
                >
                  WhatsApp
                </Button>
              </div>
              <label htmlFor="contato" className="field-label">
                {channel === 'email' ? 'E-mail' : 'Telefone'}
              </label>
              <input
                id="contato"
                ref={contactRef}
                className="text-field"
                type={channel === 'email' ? 'email' : 'tel'}
                autoComplete={channel === 'email' ? 'email' : 'tel'}
                value={contact}
                onChange={(e) => setContact(e.target.value)}
              />
              <Button type="submit" fullWidth isLoading={requesting}>
                {requesting ? 'Enviando…' : 'Receber código'}
              </Button>
            </form>
          ) : (
            <form key="code" onSubmit={onVerify} className="login-form">
              <label htmlFor="codigo" className="field-label">
                Código enviado para <span data-selectable>{contact}</span>
              </label>
              <input
                id="codigo"
                ref={codeRef}
                className="text-field code-field"
                inputMode="numeric"
                autoComplete="one-time-code"
                value={code}
                onChange={(e) => setCode(e.target.value)}
              />
              <Button type="submit" fullWidth isLoading={verifying}>
                {verifying ? 'Entrando…' : 'Entrar'}
              </Button>
              <Button variant="ghost" fullWidth onClick={useOtherContact}>
                Usar outro contato
              </Button>
            </form>
          )}
          <p className="legal-note text-xs text-dim">
            Ao continuar, você concorda com os <ExternalLink href={LegalLinks.terms}>Termos de uso</ExternalLink> e a{' '}
            <ExternalLink href={LegalLinks.privacy}>Política de privacidade</ExternalLink> da Pelto.
          </p>
          {errorLine && (
            <p role="alert" className="text-sm text-danger login-error">
              {errorLine}
            </p>
          )}
        </div>
      </div>
    </div>
  );
}
