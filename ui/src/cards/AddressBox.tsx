import { Check, Copy, Globe, SquareArrowOutUpRight } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { openUrl } from '../bridge/framework';
import type { AppKind } from '../catalog/knownApps';
import { COPIED_SHOWN_MS } from '../catalog/queries';
import { Button } from '../theme/Button';

// The network address of a running app, or the wait for its port.
export function AddressBox({ kind, url }: { kind: AppKind; url: string | null }) {
  return (
    <div className="address-box">
      <div className="address-row">
        <Globe size={16} aria-hidden="true" className="address-globe" />
        {url === null ? (
          <span className="address-wait text-xs">
            <span className="ring-spinner" aria-hidden="true" />
            Aguardando o app abrir a porta…
          </span>
        ) : (
          <>
            <span className="address-url" title={url} data-selectable>
              {url}
            </span>
            <CopyAddressButton text={url} />
            {kind === 'frontend' && (
              <Button
                variant="ghost"
                size="sm"
                title={`Abrir ${url} no navegador`}
                aria-label="Abrir no navegador"
                onClick={() => openUrl(url).catch(() => {})}
              >
                <SquareArrowOutUpRight size={14} aria-hidden="true" />
                <span className="address-open-words">Abrir no navegador</span>
              </Button>
            )}
          </>
        )}
      </div>
    </div>
  );
}

// Copies the address; "Copiado" shows for 1.5 s after each successful write.
export function CopyAddressButton({ text }: { text: string }) {
  const [copied, setCopied] = useState(false);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());

  useEffect(() => {
    const pending = timers.current;
    return () => {
      for (const timer of pending) clearTimeout(timer);
    };
  }, []);

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      return;
    }
    setCopied(true);
    const timer = setTimeout(() => {
      timers.current.delete(timer);
      setCopied(false);
    }, COPIED_SHOWN_MS);
    timers.current.add(timer);
  };

  return (
    <Button variant="ghost" size="sm" className="copy-button" title="Copiar o endereço na rede" aria-label="Copiar URL" onClick={copy}>
      {copied ? <Check size={14} aria-hidden="true" className="text-ok" /> : <Copy size={14} aria-hidden="true" />}
      <span className="copy-words">{copied ? 'Copiado' : 'Copiar URL'}</span>
    </Button>
  );
}
